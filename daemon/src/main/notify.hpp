#pragma once
// Readiness and watchdog notices to the service manager, when it asks for
// them through NOTIFY_SOCKET and WATCHDOG_USEC.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zd {

// Sends one notice ("READY=1", "WATCHDOG=1"); false when there is no
// service manager to tell or the send failed.
bool notify_service_manager(std::string_view state);

// Half the watchdog interval the service manager set for this process.
std::optional<std::chrono::microseconds> watchdog_period();

// "WATCHDOG=1" every half interval, from the run-time, while `alive` says
// the daemon can serve: it stops when the run-time's threads stop running or
// the daemon is stuck.
boost::asio::awaitable<void> watchdog_loop(std::chrono::microseconds period, std::function<bool()> alive);

}  // namespace zd
