#include "ws/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd::ws {
namespace {
namespace asio = boost::asio;

asio::awaitable<void> produce(QueuePtr queue, int first, int count, int& sent, std::size_t bytes = 0) {
  for (int i = first; i < first + count; ++i) {
    WsCommand envelope = State{nlohmann::json(i)};
    co_await queue->send(std::move(envelope), bytes);
    ++sent;
  }
}

asio::awaitable<void> consume(QueuePtr queue, int count, std::vector<int>& received) {
  for (int i = 0; i < count; ++i) {
    WsCommand envelope = co_await queue->receive();
    received.push_back(std::get<State>(envelope).payload.get<int>());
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
  asio::co_spawn(loop, consume(queue, 1500, received), asio::detached);
  loop.run();
  EXPECT_EQ(sent, 1500);
  ASSERT_EQ(received.size(), 1500u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

// Few envelopes can take much memory: producers also wait while what is
// queued takes the byte bound or more.
TEST(Queue, ProducersWaitWhileTheBytesQueuedReachTheBound) {
  asio::io_context loop;
  auto queue = make_queue(loop.get_executor(), 1000, 1000);
  int sent = 0;
  asio::co_spawn(loop, produce(queue, 0, 5, sent, 600), asio::detached);
  loop.poll();
  EXPECT_EQ(sent, 2);  // 600, then 1200: the third waits
  EXPECT_EQ(queue->bytes(), 1200u);
  std::vector<int> received;
  asio::co_spawn(loop, consume(queue, 1, received), asio::detached);
  loop.poll();
  EXPECT_EQ(sent, 3);
  asio::co_spawn(loop, consume(queue, 4, received), asio::detached);
  loop.run();
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(queue->bytes(), 0u);
}

}  // namespace
}  // namespace zd::ws
