#pragma once
// The asynchronous run-time: one event loop per worker thread, one worker per
// processor. A task keeps to the worker it was started on, so work handed
// from one task to another on the same worker (the reader, the dispatch and
// the writer of the link) never wakes a second thread. Nothing that runs here
// may block: scripts and file reads go to the blocking pool.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zd {

class Runtime {
 public:
  // Throws when the system refuses the event loops' resources.
  explicit Runtime(unsigned workers);

  // The executor of a worker; `index` counts modulo the number of workers.
  boost::asio::any_io_executor executor(unsigned index) const;

  // Runs the first worker on the calling thread and the others on threads of
  // their own, for ever. Throws when a worker's thread cannot be started.
  void run();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;  // the loops never run out of work
};

}  // namespace zd
