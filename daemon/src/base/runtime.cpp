#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"

namespace zd {
namespace asio = boost::asio;

namespace {

[[noreturn]] void task_ended(const std::string& name, std::exception_ptr error) {
  std::string why = "it returned";
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "an unknown exception";
    }
  }
  log::error(log::target::main, "The {} task ended: {}; exiting so that the daemon is started again", name, why);
  // No destructors: other threads are still running.
  std::_Exit(task_ended_status);
}

// For the end-to-end test of the above (ZD_TEST_FAULT, from the daemon's own
// environment): the task that throws a second after it starts, in place of
// its work.
std::string& faulty_task() {
  static std::string name;
  return name;
}
bool fault_injected(std::string_view name) { return !faulty_task().empty() && name == faulty_task(); }

asio::awaitable<void> injected_fault() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("fault injected for a test");
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(std::max(1u, blocking_threads)) {
  workers = std::max(1u, workers);
  for (unsigned i = 0; i < workers; ++i) {
    // One thread runs each loop: the hint lets a loop hand work to itself
    // without waking anything.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

asio::any_io_executor Runtime::executor(unsigned index) const { return loops_[index % loops_.size()]->get_executor(); }

void Runtime::stop() {
  for (auto& loop : loops_) loop->stop();
}

void Runtime::run() {
  std::exception_ptr failure;
  std::mutex failure_mutex;
  // Runs one loop; whatever ends it ends the others too.
  auto serve = [this, &failure, &failure_mutex](std::size_t index) {
    try {
      loops_[index]->run();
    } catch (const std::exception& e) {
      std::lock_guard lock(failure_mutex);
      if (!failure) {
        failure = std::make_exception_ptr(
            std::runtime_error(fmt::format("event loop {} failed: {}", index, e.what())));
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::make_exception_ptr(std::runtime_error(fmt::format("event loop {} failed", index)));
    }
    stop();
  };
  {
    std::vector<std::jthread> threads;
    try {
      for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back(serve, i);
    } catch (...) {
      // Stop the loops already running, so that joining their threads on the
      // way out does not wait for ever.
      stop();
      throw;
    }
    serve(0);
  }  // the other loops' threads are joined here
  if (failure) std::rethrow_exception(failure);
}

bool take_injected_fault(std::string_view part) {
  static std::atomic<bool> taken{false};
  return fault_injected(part) && !taken.exchange(true);
}

void inject_task_fault(std::string task) { faulty_task() = std::move(task); }

void spawn_for_life(const asio::any_io_executor& executor, std::string_view name, asio::awaitable<void> task) {
  auto ended = [name = std::string(name)](std::exception_ptr error) { task_ended(name, error); };
  if (fault_injected(name)) {
    auto fault = injected_fault();
    asio::co_spawn(executor, std::move(fault), std::move(ended));
    return;
  }
  asio::co_spawn(executor, std::move(task), std::move(ended));
}

}  // namespace zd
