/*
 * Reads the device's figures from statvfs, /proc and helper readers into a HealthInputs, which
 * health_json then turns into JSON, dropping each figure that was not read or is out of range.
 * Each reading fills only its own fields, so one failed reading empties just those. LowSpaceWatch
 * keeps one flag across calls and returns a line only when that flag changes.
 */
#include "task/health.hpp"

#include <sys/statvfs.h>

#include <cmath>

#include <fmt/format.h>

#include "base/proc.hpp"
#include "base/system.hpp"

namespace zd::task {
namespace {

// On a failed statvfs both figures keep their prior value, which is empty in a fresh HealthInputs.
// The casts make the product 64-bit: 1000 available blocks of 4096 bytes give 4096000 free bytes.
void space_of(const char* path, std::optional<std::uint64_t>& free, std::optional<std::uint64_t>& total) {
  struct statvfs fs {};
  if (::statvfs(path, &fs) != 0) return;
  free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
}

}  // namespace

namespace {

// What a sensor or the kernel can really say; anything else is a broken
// reading, left out rather than shown (a thermal zone that says 1e20 °C).
bool plausible(const std::optional<double>& value, double lowest, double highest) {
  return value && std::isfinite(*value) && *value >= lowest && *value <= highest;
}

}  // namespace

nlohmann::json health_json(const HealthInputs& in) {
  nlohmann::json out = nlohmann::json::object();
  // Only an engaged optional becomes a member, so a missing figure is absent from the object
  // rather than null.
  auto put = [&](const char* name, const auto& value) {
    if (value) out[name] = *value;
  };
  out["app_restarts"] = in.app_restarts;
  put("daemon_rss_bytes", in.daemon_rss);
  put("disk_free_bytes", in.disk_free);
  put("disk_total_bytes", in.disk_total);
  if (plausible(in.load_1m, 0, 100000)) put("load_1m", in.load_1m);
  put("mem_available_bytes", in.mem_available);
  put("mem_total_bytes", in.mem_total);
  put("root_free_bytes", in.root_free);
  put("root_total_bytes", in.root_total);
  // The bounds are inclusive. Below, an uptime of 12345.67 s is sent truncated to 12345.
  if (plausible(in.temperature_c, -60, 200)) put("temperature_c", in.temperature_c);
  // Seconds since the boot, and less than a century of them.
  if (plausible(in.uptime_s, 1, 100.0 * 365 * 86400)) out["uptime_s"] = static_cast<std::uint64_t>(*in.uptime_s);
  return out;
}

HealthInputs gather_health(unsigned app_restarts) {
  HealthInputs in;
  space_of(".", in.disk_free, in.disk_total);
  space_of("/", in.root_free, in.root_total);
  if (const auto memory = read_memory()) {
    in.mem_available = memory->available;
    in.mem_total = memory->total;
  }
  if (const auto text = read_file("/proc/uptime")) in.uptime_s = parse_first_number(*text);
  if (const auto text = read_file("/proc/loadavg")) in.load_1m = parse_first_number(*text);
  in.temperature_c = highest_temperature();
  in.daemon_rss = own_rss();
  in.app_restarts = app_restarts;
  return in;
}

// Low means under 100 MiB free, or under 5 % of a non-zero total. A line comes only when that
// differs from the last call, so a first call with room returns none. Free 2 GiB of 50 GiB is 4 %,
// so it is low: "2048 MB (4.0 %) free".
std::optional<std::string> LowSpaceWatch::look(std::uint64_t free, std::uint64_t total) {
  const bool low = free < low_bytes || (total > 0 && static_cast<double>(free) < low_share * static_cast<double>(total));
  if (low == low_) return std::nullopt;
  low_ = low;
  const double share = total > 0 ? 100.0 * static_cast<double>(free) / static_cast<double>(total) : 0;
  if (low) {
    return fmt::format("The working directory's file system is nearly full: {} MB ({:.1f} %) free; saving a setting "
                       "may fail",
                       free >> 20, share);
  }
  return fmt::format("The working directory's file system has room again: {} MB ({:.1f} %) free", free >> 20, share);
}

}  // namespace zd::task
