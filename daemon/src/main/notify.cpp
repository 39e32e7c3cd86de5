#include "main/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace zd {

bool notify_service_manager(std::string_view state) {
  const std::string text(state);
  return ::sd_notify(0, text.c_str()) > 0;
}

std::optional<std::chrono::microseconds> watchdog_period() {
  std::uint64_t usec = 0;
  // Also checks WATCHDOG_PID: the interval may be meant for another process.
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

boost::asio::awaitable<void> watchdog_loop(std::chrono::microseconds period, std::function<bool()> alive) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    if (alive()) notify_service_manager("WATCHDOG=1");
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace zd
