#pragma once
// The device's health in the state report (ZENDRIK_HEALTH=on): free and total
// space of the working directory's file system and of /, available and total
// memory, uptime, the load of the last minute, the highest temperature, the
// daemon's own memory and the app's restarts. All from /proc, /sys and
// statvfs: no script runs for it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zd::task {

struct HealthInputs {
  std::optional<std::uint64_t> disk_free, disk_total;  // the working directory's file system, bytes
  std::optional<std::uint64_t> root_free, root_total;  // /, bytes
  std::optional<std::uint64_t> mem_available, mem_total;
  std::optional<double> uptime_s;
  std::optional<double> load_1m;
  std::optional<double> temperature_c;  // absent on a device without a thermal zone
  std::optional<std::uint64_t> daemon_rss;
  unsigned app_restarts = 0;
};

// {"app_restarts":0,"daemon_rss_bytes":…,"disk_free_bytes":…, …}; a figure
// that could not be read is left out. Pure.
nlohmann::json health_json(const HealthInputs& in);

// Reads the figures (the working directory is the process's own).
HealthInputs gather_health(unsigned app_restarts);

// Says once when the working directory's file system runs short (under 5 %
// or 100 MB free: saving a setting could fail), and once when it has room
// again.
class LowSpaceWatch {
 public:
  static constexpr std::uint64_t low_bytes = 100ull << 20;
  static constexpr double low_share = 0.05;
  // The line to log for these figures, if any (warn when it runs short, info
  // when it is back). Pure but for the state it keeps.
  std::optional<std::string> look(std::uint64_t free, std::uint64_t total);
  bool low() const { return low_; }

 private:
  bool low_ = false;
};

}  // namespace zd::task
