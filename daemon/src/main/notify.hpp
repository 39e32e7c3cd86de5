#pragma once
// Readiness and watchdog notices to the service manager, when it asks for
// them through NOTIFY_SOCKET and WATCHDOG_USEC: one datagram per notice, as
// the service manager's notify protocol has it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zd {

// What the service manager put in the environment.
struct ServiceManager {
  std::optional<std::string> notify_socket;  // a path, or "@name" in the abstract namespace
  std::optional<std::string> watchdog_usec;
  std::optional<std::string> watchdog_pid;   // the interval is for this process only
};

// Sends one notice ("READY=1", "WATCHDOG=1"); false when there is no
// service manager to tell or the send failed.
bool notify_service_manager(const ServiceManager& manager, std::string_view state);

// Half the watchdog interval the service manager set for process `pid`.
// Pure.
std::optional<std::chrono::microseconds> watchdog_period(const ServiceManager& manager, long pid);

// "WATCHDOG=1" every half interval, from the run-time, while `alive` says
// the daemon can serve: it stops when the run-time's threads stop running or
// the daemon is stuck.
boost::asio::awaitable<void> watchdog_loop(ServiceManager manager, std::chrono::microseconds period,
                                           std::function<bool()> alive);

}  // namespace zd
