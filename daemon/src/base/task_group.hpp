#pragma once
// Tasks that live and end together: one connection's reader, writer and
// watch, say. Each runs as a coroutine of its own on the caller's executor;
// how the group ends is chosen by `GroupEnd`, and the group returns only
// once every one of its tasks has ended (a cancelled task ends at its next
// wait), so nothing of it outlives its owner.

#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zd {

enum class GroupEnd {
  first,     // the first task to end, by returning or by throwing, ends the others
  an_error,  // every task runs to its end, unless one throws: that ends the others
};

// Runs the tasks side by side as `end` says; rethrows the first exception a
// task threw (in the order they ended), once all have ended.
boost::asio::awaitable<void> run_group(std::vector<boost::asio::awaitable<void>> tasks, GroupEnd end);

}  // namespace zd
