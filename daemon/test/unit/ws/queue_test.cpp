#include "ws/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd::ws {
namespace {
namespace asio = boost::asio;

asio::awaitable<void> produce(QueuePtr queue, int first, int count, int& sent) {
  for (int i = first; i < first + count; ++i) {
    WsCommand envelope = State{nlohmann::json(i)};
    co_await send_or_log(queue, std::move(envelope), "test");
    ++sent;
  }
}

// While no connection takes envelopes, the queue holds 1000 and producers
// wait; nothing is dropped and the order is kept once it drains.
TEST(Queue, ProducersWaitAtTheLimitAndNothingIsDropped) {
  asio::io_context loop;
  auto queue = make_queue(loop.get_executor());
  int sent = 0;
  asio::co_spawn(loop, produce(queue, 0, 1500, sent), asio::detached);
  loop.poll();
  EXPECT_EQ(sent, 1000);

  std::vector<int> received;
  auto consume = [](QueuePtr queue, std::vector<int>& received) -> asio::awaitable<void> {
    for (int i = 0; i < 1500; ++i) {
      WsCommand envelope = co_await queue->async_receive(asio::use_awaitable);
      received.push_back(std::get<State>(envelope).payload.get<int>());
    }
  };
  asio::co_spawn(loop, consume(queue, received), asio::detached);
  loop.run();
  EXPECT_EQ(sent, 1500);
  ASSERT_EQ(received.size(), 1500u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace zd::ws
