// Schedules: any expression reads or is refused; a schedule read always
// gives a next target after a fixed instant, or none, promptly.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cronjob/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const date::time_zone* zone = date::locate_zone("Europe/Zagreb");
  auto schedule = zd::cron::Schedule::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule) return 0;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1729990000));  // autumn 2024
  auto next = schedule->next_after(t, zone);
  if (next && *next <= std::chrono::floor<std::chrono::seconds>(t)) std::abort();
  return 0;
}
