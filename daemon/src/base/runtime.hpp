#pragma once
// The asynchronous run-time: one event loop per worker thread (the daemon
// uses two: the link's, and the periodic tasks'), and a small pool of
// threads for blocking work. A task keeps to
// the worker it was started on, so work handed from one task to another on
// the same worker (the reader, the dispatch and the writer of the link) never
// wakes a second thread. Nothing that runs on a worker may block: scripts and
// file reads go to the blocking pool through run_blocking.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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
  // their own, for ever. Throws when a worker's thread cannot be started.
  void run();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;  // the loops never run out of work
  boost::asio::thread_pool blocking_;
};

template <class T>
boost::asio::awaitable<T> call_blocking(std::function<T()> work) {
  co_return work();
}

// Runs `work` on the blocking pool and resumes with its result on the
// caller's executor. `work` reports its failures as values; should it throw
// nonetheless, the exception reaches the caller.
template <class T>
boost::asio::awaitable<T> run_blocking(boost::asio::any_io_executor pool, std::function<T()> work) {
  auto task = call_blocking<T>(std::move(work));
  co_return co_await boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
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

}  // namespace zd
