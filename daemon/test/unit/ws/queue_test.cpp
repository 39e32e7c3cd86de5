#include "ws/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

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

// A consumer waiting on the producer's own thread runs before try_send
// returns when asked to (a request reaches the dispatch without a pass through
// the event loop), and only from the loop otherwise (a producer inside the
// WebSocket engine's callback must not run it).
TEST(Queue, AWaitingConsumerRunsAtOnceOnlyWhenAsked) {
  for (const auto resume : {Queue::Resume::now, Queue::Resume::later}) {
    asio::io_context loop;
    auto queue = make_queue(loop.get_executor());
    std::vector<int> received;
    asio::co_spawn(loop, consume(queue, 2, received), asio::detached);
    loop.poll();
    bool sent = false;
    asio::post(loop, [&] {
      WsCommand envelope = State{nlohmann::json(7)};
      sent = queue->try_send(envelope, 10, resume);
      EXPECT_EQ(received.size(), resume == Queue::Resume::now ? 1u : 0u);
    });
    loop.poll();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, std::vector<int>{7});
    EXPECT_EQ(queue->bytes(), 0u);
  }
}

// Producers on other threads: every envelope arrives, each producer's in its
// order, through waits for room on both sides.
TEST(Queue, ProducersOnOtherThreadsLoseNothingAndKeepTheirOrder) {
  asio::io_context loop;
  auto queue = make_queue(loop.get_executor(), 8, 1000);
  constexpr int per_producer = 2000;
  std::vector<int> received;
  asio::co_spawn(loop, consume(queue, 3 * per_producer, received), asio::detached);
  std::vector<std::unique_ptr<asio::io_context>> others;
  std::vector<std::thread> threads;
  std::vector<int> sent(3, 0);
  for (int p = 0; p < 3; ++p) {
    others.push_back(std::make_unique<asio::io_context>());
    asio::co_spawn(*others.back(), produce(queue, p * per_producer, per_producer, sent[p], 100), asio::detached);
    threads.emplace_back([&loop = *others.back()] { loop.run(); });
  }
  loop.run();
  for (auto& t : threads) t.join();
  ASSERT_EQ(received.size(), 3u * per_producer);
  std::vector<int> last(3, -1);
  for (const int value : received) {
    const int p = value / per_producer;
    ASSERT_GT(value, last[p]);
    last[p] = value;
  }
  EXPECT_EQ(queue->bytes(), 0u);
}

// Coroutines still waiting when their event loop goes are destroyed with it,
// their queue with them (the leak checker of the sanitizer build watches).
TEST(Queue, WaitingCoroutinesAreDestroyedWithTheirLoop) {
  auto loop = std::make_unique<asio::io_context>();
  std::weak_ptr<Queue> watched;
  {
    auto full = make_queue(loop->get_executor(), 1, 1000);
    auto empty = make_queue(loop->get_executor());
    watched = full;
    int sent = 0;
    std::vector<int> received;
    asio::co_spawn(*loop, produce(full, 0, 3, sent), asio::detached);
    asio::co_spawn(*loop, consume(empty, 1, received), asio::detached);
    loop->poll();
    EXPECT_EQ(sent, 1);
  }
  EXPECT_FALSE(watched.expired());
  loop.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zd::ws
