/*
 * Starts each task as a deferred co_spawn on the caller's executor and runs them together in an
 * Asio parallel group. The group's wait condition decides when the others are cancelled. Once
 * every task has finished, the first exception in completion order is rethrown.
 */
#include "base/task_group.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd {
namespace asio = boost::asio;

asio::awaitable<void> run_group(std::vector<asio::awaitable<void>> tasks, GroupEnd end) {
  auto executor = co_await asio::this_coro::executor;
  using Start = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Start> starts;
  starts.reserve(tasks.size());
  // Deferred operations start only when the group launches them.
  for (auto& task : tasks) starts.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(starts));
  std::vector<std::size_t> order;
  std::vector<std::exception_ptr> errors;
  if (end == GroupEnd::first) {
    // Cancels the remaining tasks as soon as any one completes.
    const auto condition = asio::experimental::wait_for_one();
    std::tie(order, errors) = co_await group.async_wait(condition, asio::use_awaitable);
  } else {
    const auto condition = asio::experimental::wait_for_one_error();
    std::tie(order, errors) = co_await group.async_wait(condition, asio::use_awaitable);
  }
  // order lists task indices by completion, while errors is indexed by task.
  for (const std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
}

}  // namespace zd
