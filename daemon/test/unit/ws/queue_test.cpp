#include "ws/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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
    if (!co_await queue->send(std::move(envelope), bytes)) co_return;
    ++sent;
  }
}

asio::awaitable<void> consume(QueuePtr queue, int count, std::vector<int>& received) {
  for (int i = 0; i < count; ++i) {
    std::optional<WsCommand> envelope = co_await queue->receive();
    if (!envelope) co_return;
    received.push_back(std::get<State>(*envelope).payload.get<int>());
  }
}

WsCommand numbered(int i) { return State{nlohmann::json(i)}; }

// While no connection takes envelopes, the queue holds 1000 and producers
// wait; nothing is dropped and the order is kept once it drains.
TEST(Queue, ProducersWaitAtTheLimitAndNothingIsDropped) {
  asio::io_context loop;
  auto queue = make_queue();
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
  auto queue = make_queue(1000, 1000);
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
    auto queue = make_queue();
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
  auto queue = make_queue(8, 1000);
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
    auto full = make_queue(1, 1000);
    auto empty = make_queue();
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

// Closing wakes every wait, the consumers' and the producers', with an end;
// what is queued can still be taken, then every receive ends at once.
TEST(Queue, CloseEndsEveryWait) {
  asio::io_context loop;
  auto empty = make_queue();
  auto full = make_queue(1, 1000);
  std::vector<int> received;
  int sent = 0;
  asio::co_spawn(loop, consume(empty, 1, received), asio::detached);
  asio::co_spawn(loop, consume(empty, 1, received), asio::detached);
  asio::co_spawn(loop, produce(full, 0, 3, sent), asio::detached);
  loop.poll();
  EXPECT_EQ(sent, 1);
  std::vector<bool> sends;
  auto send_after_close = [&]() -> asio::awaitable<void> {
    WsCommand envelope = numbered(9);
    sends.push_back(co_await full->send(std::move(envelope)));
  };
  empty->close();
  full->close();
  asio::co_spawn(loop, send_after_close(), asio::detached);
  loop.run();  // returns: nothing waits any more
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(sent, 1);  // the second send ended without giving
  EXPECT_EQ(sends, std::vector<bool>{false});
  WsCommand more = numbered(10);
  EXPECT_FALSE(full->try_send(more, 10));
  loop.restart();
  asio::co_spawn(loop, consume(full, 2, received), asio::detached);
  loop.run();
  EXPECT_EQ(received, std::vector<int>{0});  // the one queued before, then the end
}

// A wait that loses a race of the awaitable operators is cancelled: it ends
// at once and takes (or gives) nothing, so the next envelope goes to the next
// consumer and a cancelled producer's envelope never arrives.
TEST(Queue, ACancelledWaitTakesAndGivesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context loop;
  auto queue = make_queue(1, 1000);
  auto timeout = [](std::chrono::milliseconds after) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
  };
  std::optional<bool> got;
  auto receive_or_time_out = [&]() -> asio::awaitable<void> {
    auto receive = queue->receive();
    auto time_out = timeout(std::chrono::milliseconds(20));
    auto which = co_await (std::move(receive) || std::move(time_out));
    got = which.index() == 0;
  };
  asio::co_spawn(loop, receive_or_time_out(), asio::detached);
  loop.run();
  EXPECT_EQ(got, false);
  std::vector<int> received;
  int sent = 0;
  asio::co_spawn(loop, produce(queue, 1, 2, sent), asio::detached);  // the second waits for room
  loop.restart();
  loop.poll();
  EXPECT_EQ(sent, 1);
  std::optional<bool> given;
  auto send_or_time_out = [&]() -> asio::awaitable<void> {
    auto send = queue->send(numbered(99), 10);
    auto time_out = timeout(std::chrono::milliseconds(20));
    auto which = co_await (std::move(send) || std::move(time_out));
    given = which.index() == 0;
  };
  asio::co_spawn(loop, send_or_time_out(), asio::detached);
  loop.restart();
  loop.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(given, false);
  asio::co_spawn(loop, consume(queue, 2, received), asio::detached);
  loop.restart();
  loop.run();
  EXPECT_EQ(received, (std::vector<int>{1, 2}));  // not 99
  EXPECT_EQ(queue->bytes(), 0u);
}

// An envelope a writer took but could not send goes back in front of every
// other, whatever the bounds, and reaches a consumer that waits.
TEST(Queue, AnEnvelopePutBackIsTheNextOneTaken) {
  asio::io_context loop;
  auto queue = make_queue(2, 1000);
  int sent = 0;
  asio::co_spawn(loop, produce(queue, 1, 2, sent), asio::detached);
  loop.poll();
  queue->put_back(numbered(0));  // beyond the capacity: it was in the queue before
  std::vector<int> received;
  asio::co_spawn(loop, consume(queue, 3, received), asio::detached);
  loop.restart();
  loop.poll();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2}));
  asio::co_spawn(loop, consume(queue, 1, received), asio::detached);
  loop.restart();
  loop.poll();
  queue->put_back(numbered(3));  // to the consumer that waits
  loop.poll();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3}));
}

// A wait belongs to the event loop it waits on, not to where the queue came
// from: each loop destroys its own waits when it goes, in either order, and a
// queue that outlives both loops is destroyed later without touching them
// (AddressSanitizer watches for a use after free).
TEST(Queue, WaitsOfEachLoopGoWithThatLoop) {
  for (const bool consumers_loop_first : {true, false}) {
    auto consumers = std::make_unique<asio::io_context>();
    auto producers = std::make_unique<asio::io_context>();
    auto incoming = make_queue();
    auto outgoing = make_queue(1, 1000);
    std::vector<int> received;
    int sent = 0;
    asio::co_spawn(*consumers, consume(incoming, 5, received), asio::detached);
    asio::co_spawn(*producers, produce(outgoing, 0, 3, sent), asio::detached);
    consumers->poll();
    producers->poll();
    EXPECT_EQ(sent, 1);
    if (consumers_loop_first) {
      consumers.reset();
      producers.reset();
    } else {
      producers.reset();
      consumers.reset();
    }
    // The queues outlive both loops and work on.
    asio::io_context later;
    asio::co_spawn(later, produce(incoming, 7, 1, sent), asio::detached);
    asio::co_spawn(later, consume(incoming, 1, received), asio::detached);
    later.run();
    EXPECT_EQ(received, std::vector<int>{7});
  }
}

}  // namespace
}  // namespace zd::ws
