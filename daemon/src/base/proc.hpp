#pragma once
// Readers of the kernel's processor and memory figures. The parsers are
// pure; ProcessorUse and read_memory read /proc.

#include <cstdint>
#include <optional>
#include <string_view>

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
