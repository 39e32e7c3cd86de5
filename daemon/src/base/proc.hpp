#pragma once
// Readers of the kernel's processor and memory figures. The parsers are
// pure; ProcessorUse and read_memory read /proc.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zd {

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The aggregate "cpu" line of /proc/stat.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

struct Memory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};

// MemTotal and MemAvailable of /proc/meminfo.
std::optional<Memory> parse_meminfo(std::string_view text);
std::optional<Memory> read_memory();

// One process as /proc/<pid>/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // R, S, D, Z, ...
  pid_t ppid = 0;
  pid_t pgid = 0;
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// "1234 (name with ) in it) S 1 1234 ...". Pure.
std::optional<ProcessEntry> parse_process_stat(std::string_view text);

// Every process of the system, as far as it can be read.
std::vector<ProcessEntry> read_process_table();

// The processes below `root` in the tree of parents (not `root` itself). Pure.
std::vector<pid_t> descendants(pid_t root, std::span<const ProcessEntry> table);

// The first number of /proc/uptime (seconds since boot) and of
// /proc/loadavg (the load over the last minute). Pure.
std::optional<double> parse_first_number(std::string_view text);

// The highest temperature, in °C, of the thermal zones under `root`
// (/sys/class/thermal): each zone's "temp" holds millidegrees. Nothing when
// there is no zone.
std::optional<double> highest_temperature(const std::filesystem::path& root = "/sys/class/thermal");

// This process's resident memory, in bytes (/proc/self/statm).
std::optional<std::uint64_t> own_rss();

// Overall processor use, in percent, between the last two refreshes.
class ProcessorUse {
 public:
  ProcessorUse();  // takes the first sample
  void refresh();
  float usage() const;  // NaN when no time has passed or /proc/stat is unreadable

 private:
  std::optional<CpuTimes> previous_, latest_;
};

}  // namespace zd
