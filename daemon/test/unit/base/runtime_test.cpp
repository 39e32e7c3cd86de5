#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace zd {
namespace {
namespace asio = boost::asio;

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheCaller) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  std::thread::id worker, resumed;
  int result = 0;
  auto task = [](asio::any_io_executor pool, std::thread::id& worker, std::thread::id& resumed,
                 int& result) -> asio::awaitable<void> {
    std::function<int()> work = [&worker] {
      worker = std::this_thread::get_id();
      return 42;
    };
    result = co_await run_blocking<int>(pool, std::move(work));
    resumed = std::this_thread::get_id();
  };
  asio::co_spawn(loop, task(pool.get_executor(), worker, resumed, result), asio::detached);
  loop.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

// Work that throws after all: the caller gets the exception, on its own
// thread.
TEST(Runtime, WhatBlockingWorkThrowsReachesTheCaller) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  std::string caught;
  auto task = [](asio::any_io_executor pool, std::string& caught) -> asio::awaitable<void> {
    std::function<int()> work = []() -> int { throw std::runtime_error("out of memory"); };
    try {
      co_await run_blocking<int>(pool, std::move(work));
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  };
  asio::co_spawn(loop, task(pool.get_executor(), caught), asio::detached);
  loop.run();
  EXPECT_EQ(caught, "out of memory");
}

asio::awaitable<void> throws_at_once() {
  throw std::runtime_error("the queue is gone");
  co_return;
}
asio::awaitable<void> returns_at_once() { co_return; }

// A task meant to run for ever that ends anyway takes the process with it,
// saying which task and why.
TEST(RuntimeDeathTest, ALifelongTaskThatEndsEndsTheProcess) {
  const struct {
    const char* name;
    asio::awaitable<void> (*task)();
    const char* log;
  } cases[] = {
      {"throwing", throws_at_once, "ERROR zendrix_daemon\\] The dispatch task ended: the queue is gone; exiting"},
      {"returning", returns_at_once, "ERROR zendrix_daemon\\] The dispatch task ended: it returned; exiting"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          asio::io_context loop;
          spawn_for_life(loop.get_executor(), "dispatch", c.task());
          loop.run();
          std::exit(0);
        },
        testing::ExitedWithCode(task_ended_status), c.log)
        << c.name;
  }
}

// A handler that throws out of one loop ends run(): every loop stops, every
// thread is joined, and the exception names the loop, whichever it was.
TEST(Runtime, ALoopThatThrowsStopsEveryLoop) {
  for (const unsigned failing : {0u, 1u, 2u}) {
    Runtime runtime(3);  // its loops never run out of work on their own
    asio::post(runtime.executor(failing), [] { throw std::runtime_error("out of descriptors"); });
    std::string what;
    try {
      runtime.run();
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "event loop " + std::to_string(failing) + " failed: out of descriptors") << failing;
  }
  // Stopped on purpose, it returns.
  Runtime runtime(2);
  asio::post(runtime.executor(1), [&runtime] { runtime.stop(); });
  runtime.run();
}

}  // namespace
}  // namespace zd
