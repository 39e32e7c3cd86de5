/*
 * Sends state notices to the service manager as single datagrams on a Unix socket named in the
 * environment, and derives a watchdog cadence from its interval. notify_service_manager opens a
 * fresh socket for each notice. watchdog_period parses the interval and checks that it is meant
 * for this pid. watchdog_loop, a coroutine, feeds the watchdog once per period whenever the
 * liveness check passes.
 */
#include "main/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace zd {

bool notify_service_manager(const ServiceManager& manager, std::string_view state) {
  if (!manager.notify_socket) return false;
  const std::string& name = *manager.notify_socket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must be at least two bytes, shorter than sun_path and start with '/' or '@';
  // otherwise nothing is sent.
  if (name.size() < 2 || name.size() >= sizeof(address.sun_path) || (name[0] != '/' && name[0] != '@')) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  // The length counts only the name's bytes, with no terminating NUL, which is how an abstract
  // name's length is given; "@x" gives the offset of sun_path plus 2.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return false;
  const auto sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> watchdog_period(const ServiceManager& manager, long pid) {
  if (!manager.watchdog_usec) return std::nullopt;
  const auto usec = text::positive_whole<std::uint64_t>(*manager.watchdog_usec);
  if (!usec) return std::nullopt;
  if (manager.watchdog_pid) {
    const auto for_pid = text::positive_whole<std::uint64_t>(*manager.watchdog_pid);
    // A WATCHDOG_PID naming another process, or not a positive number, means the interval is not
    // for us.
    if (!for_pid || *for_pid != static_cast<std::uint64_t>(pid)) return std::nullopt;
  }
  // WATCHDOG_USEC=30000000 gives a period of 15000000 microseconds.
  return std::chrono::microseconds(*usec / 2);
}

boost::asio::awaitable<void> watchdog_loop(ServiceManager manager, std::chrono::microseconds period,
                                           std::function<bool()> alive) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    if (alive()) notify_service_manager(manager, "WATCHDOG=1");
    timer.expires_after(period);
    // as_tuple keeps a failed or cancelled wait from throwing; the loop just goes round again.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace zd
