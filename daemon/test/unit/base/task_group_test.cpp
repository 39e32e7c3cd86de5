#include "base/task_group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// What each task did: "done" (its work finished), "cancelled" (its wait was
// cut short), or nothing yet.
using Log = std::vector<std::string>;

asio::awaitable<void> waits(std::chrono::milliseconds how_long, std::string name, Log& log) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  log.push_back(name + (ec ? " cancelled" : " done"));
}

asio::awaitable<void> throws(std::chrono::milliseconds after, std::string name, Log& log) {
  co_await waits(after, name, log);
  throw std::runtime_error(name + " failed");
}

std::string run(std::vector<asio::awaitable<void>> tasks, GroupEnd end) {
  asio::io_context loop;
  std::string outcome = "not ended";
  asio::co_spawn(loop, run_group(std::move(tasks), end), [&](std::exception_ptr e) {
    outcome = "returned";
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        outcome = x.what();
      }
    }
  });
  loop.run();  // returns only once every task has ended
  return outcome;
}

// A connection's group: the reader and the forwarder run together (either
// throwing ends both), beside the watch and the writer (the first of the
// three to end, however, ends the others).
TEST(TaskGroup, TheFirstToEndEndsTheOthersAndItsErrorIsKept) {
  Log log;
  {
    std::vector<asio::awaitable<void>> reading;
    reading.push_back(waits(1h, "reader", log));
    reading.push_back(throws(10ms, "forwarder", log));
    std::vector<asio::awaitable<void>> connection;
    connection.push_back(run_group(std::move(reading), GroupEnd::an_error));
    connection.push_back(waits(1h, "watch", log));
    connection.push_back(waits(1h, "writer", log));
    EXPECT_EQ(run(std::move(connection), GroupEnd::first), "forwarder failed");
  }
  EXPECT_EQ(log, (Log{"forwarder done", "reader cancelled", "watch cancelled", "writer cancelled"}));

  log.clear();
  {
    std::vector<asio::awaitable<void>> connection;
    connection.push_back(waits(1h, "reader", log));
    connection.push_back(waits(10ms, "writer", log));  // its connection died: it returns
    EXPECT_EQ(run(std::move(connection), GroupEnd::first), "returned");
  }
  EXPECT_EQ(log, (Log{"writer done", "reader cancelled"}));
}

TEST(TaskGroup, UnlessOneThrowsEveryTaskRunsToItsEnd) {
  Log log;
  {
    std::vector<asio::awaitable<void>> reading;
    reading.push_back(waits(20ms, "reader", log));
    reading.push_back(waits(40ms, "forwarder", log));  // drains what the reader left
    EXPECT_EQ(run(std::move(reading), GroupEnd::an_error), "returned");
  }
  EXPECT_EQ(log, (Log{"reader done", "forwarder done"}));
}

}  // namespace
}  // namespace zd
