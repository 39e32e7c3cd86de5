#pragma once
// Blocking work (scripts, file reads) runs on a small pool of its own so that
// the run-time's I/O threads stay free for the link.

#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd {

boost::asio::thread_pool& blocking_pool();

template <class T>
boost::asio::awaitable<T> call_blocking(std::function<T()> work) {
  co_return work();
}

// Runs `work` on the blocking pool and resumes with its result on the
// caller's executor.
template <class T>
boost::asio::awaitable<T> run_blocking(std::function<T()> work) {
  auto task = call_blocking<T>(std::move(work));
  co_return co_await boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
}

}  // namespace zd
