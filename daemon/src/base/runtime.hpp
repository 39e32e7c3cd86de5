#pragma once
// The asynchronous run-time: one event loop per worker thread (the daemon
// uses two: the link's, and the periodic tasks'), and a small pool of
// threads for blocking work. A task keeps to
// the worker it was started on, so work handed from one task to another on
// the same worker (the reader, the dispatch and the writer of the link) never
// wakes a second thread. Nothing that runs on a worker may block: scripts and
// file reads go to the blocking pool through run_blocking.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd {

class Runtime {
 public:
  // Throws when the system refuses the event loops' resources.
  explicit Runtime(unsigned workers, unsigned blocking_threads = 2);

  // The executor of a worker; `index` counts modulo the number of workers.
  boost::asio::any_io_executor executor(unsigned index) const;

  // The blocking pool's executor: one thread for the dispatch's handlers,
  // one for the state reports by default.
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Runs the first worker on the calling thread and the others on threads of
  // their own, until one of them stops. Whatever ends one loop (stop(), or
  // an exception out of a handler) stops the others, and their threads are
  // joined before this returns or throws: what a loop threw is rethrown,
  // naming the loop. Throws when a worker's thread cannot be started.
  void run();

  // Stops every loop: run() returns. Safe from any thread.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;  // the loops never run out of work
  boost::asio::thread_pool blocking_;
};

namespace detail {

// Runs `work` on the pool, then hands its result (or what it threw) to the
// waiting coroutine on that coroutine's own executor: one hand-off each way.
template <class T>
struct BlockingCall {
  boost::asio::any_io_executor pool;
  std::function<T()> work;

  template <class Handler>
  void operator()(Handler handler) {
    // The caller's event loop waits for the answer as for any operation.
    auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto run = [work = std::move(work), handler = std::move(handler), home = std::move(home)]() mutable {
      std::exception_ptr error;
      std::optional<T> result;
      try {
        result.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      auto answer = [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      };
      boost::asio::dispatch(home.get_executor(), std::move(answer));
    };
    boost::asio::post(pool, std::move(run));
  }
};

}  // namespace detail

// Runs `work` on the blocking pool and resumes with its result on the
// caller's executor. `work` reports its failures as values; should it throw
// nonetheless, the exception reaches the caller.
template <class T>
boost::asio::awaitable<T> run_blocking(boost::asio::any_io_executor pool, std::function<T()> work) {
  detail::BlockingCall<T> call{std::move(pool), std::move(work)};
  std::optional<T> result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<T>)>(call, boost::asio::use_awaitable);
  co_return std::move(*result);
}

// Starts a task that must run for the life of the process (the connection,
// the dispatch, the Ping loop, the state reports, the watchdog). Should it
// ever end, by returning or by throwing, the daemon would go on half alive
// (connected, say, but deaf): the end is logged at error level with the
// task's name and reason, and the process exits with status
// `task_ended_status` so that the service manager starts it again.
void spawn_for_life(const boost::asio::any_io_executor& executor, std::string_view name,
                    boost::asio::awaitable<void> task);

inline constexpr int task_ended_status = 70;

// For a test of the above: the task named `task` throws a second after it
// starts, in place of its work. Set once at start, before any task starts.
void inject_task_fault(std::string task);

// For tests of the parts of a task that may fail alone (the link's
// forwarder): true once when the fault injected names `part`.
bool take_injected_fault(std::string_view part);

}  // namespace zd
