/*
 * Reads the kernel's figures from /proc and /sys and turns them into numbers: processor time
 * totals, memory, one entry per process, the hottest thermal zone and this process's resident
 * size. The parse_ functions take text and return nothing on malformed input, and the readers
 * fetch a file with read_file and hand its text to them. ProcessorUse keeps the two latest
 * /proc/stat samples, so a usage figure needs two reads: the constructor takes the first.
 * read_process_table feeds descendants, which follows the parent links of one snapshot.
 */
#include "base/proc.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <limits>

#include "base/system.hpp"

namespace zd {
namespace {

using text::next_word;

// Accepts a word only if it is entirely an unsigned decimal number: "12" gives 12, while "12kB",
// "-1", "" or a value past 64 bits give nothing.
std::optional<std::uint64_t> number(std::string_view word) {
  std::uint64_t v = 0;
  const auto res = std::from_chars(word.data(), word.data() + word.size(), v);
  if (res.ec != std::errc{} || res.ptr != word.data() + word.size()) return std::nullopt;
  return v;
}

}  // namespace

// Only a line whose first word is exactly "cpu" counts, so the per-processor "cpu0" lines are
// skipped; nothing is returned when there is no such line.
std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text::next_line(text);
    if (next_word(line) != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    CpuTimes t;
    int fields = 0;
    // The loop stops at the first empty word; `fields` counts every number read, and a non-number
    // anywhere rejects the whole line.
    for (std::string_view w = next_word(line); !w.empty(); w = next_word(line), ++fields) {
      const auto v = number(w);
      if (!v) return std::nullopt;
      if (fields >= 8) continue;  // guest time is already part of user time
      t.total += *v;
      // Example: "cpu 10 2 3 100 5 1 1 0" gives total 122 and busy 17, since the 100 idle and 5
      // iowait count only toward the total.
      if (fields != 3 && fields != 4) t.busy += *v;  // idle and iowait are not busy
    }
    // With fewer than four numbers there is no idle figure.
    if (fields < 4) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// Each line is read as key, number, unit, and a line whose second word is not a number is skipped;
// a key that repeats keeps its last value. "MemTotal: 2048 kB" gives 2097152 bytes, and a value
// with no "kB" unit is taken as bytes.
std::optional<Memory> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  while (!text.empty()) {
    std::string_view line = text::next_line(text);
    const auto key = next_word(line);
    const auto value = number(next_word(line));
    const auto unit = next_word(line);
    if (!value) continue;
    const std::uint64_t factor = unit == "kB" ? 1024 : 1;
    if (key == "MemTotal:") total = *value * factor;
    if (key == "MemAvailable:") available = *value * factor;
  }
  if (!total || !available) return std::nullopt;
  return Memory{*total, *available};
}

std::optional<ProcessEntry> parse_process_stat(std::string_view text) {
  // The name is in brackets and may hold anything, brackets and spaces too:
  // the fields start after the last closing bracket.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcessEntry e;
  // The pid is the text before the first '(', trimmed of spaces.
  std::string_view head = text.substr(0, text.find('('));
  const auto pid = number(text::trim(head));
  // For "1234 (a) b) S 1 1234", the rest is " S 1 1234": state 'S', ppid 1, pgid 1234.
  std::string_view rest = text.substr(close + 1);
  const auto state = next_word(rest);
  const auto ppid = number(next_word(rest));
  const auto pgid = number(next_word(rest));
  if (!pid || state.size() != 1 || !ppid || !pgid) return std::nullopt;
  e.pid = static_cast<pid_t>(*pid);
  e.state = state.front();
  e.ppid = static_cast<pid_t>(*ppid);
  e.pgid = static_cast<pid_t>(*pgid);
  return e;
}

// Only all-digit entries are processes; one that exits mid-scan (so its stat is unreadable or
// unparsable) is skipped, and a /proc that cannot be opened yields an empty table.
std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const auto text = read_file(entry.path() / "stat")) {
      if (auto e = parse_process_stat(*text)) table.push_back(*e);
    }
  }
  return table;
}

// Walks depth first, using `parents` as a stack and scanning the whole table for each popped pid.
// For entries 2→1, 4→1 and 3→2, descendants(1) gives 2, 4, 3. Skipping `root` and pids already
// found makes the walk end even if the table holds a cycle.
std::vector<pid_t> descendants(pid_t root, std::span<const ProcessEntry> table) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& e : table) {
      // A pid seen already would be a loop in a table read while it changed.
      if (e.ppid == parent && e.pid != root && std::find(found.begin(), found.end(), e.pid) == found.end()) {
        found.push_back(e.pid);
        parents.push_back(e.pid);
      }
    }
  }
  return found;
}

std::optional<double> parse_first_number(std::string_view text) {
  const auto word = next_word(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<double> highest_temperature(const std::filesystem::path& root) {
  std::optional<double> highest;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (!entry.path().filename().string().starts_with("thermal_zone")) continue;
    const auto text = read_file(entry.path() / "temp");
    if (!text) continue;
    const auto millidegrees = parse_first_number(*text);
    if (!millidegrees) continue;
    // The zone files hold millidegrees: 42500 gives 42.5.
    const double celsius = *millidegrees / 1000.0;
    // Unreadable or unparsable zones are skipped; the result is empty only when no zone gave a
    // number.
    if (!highest || celsius > *highest) highest = celsius;
  }
  return highest;
}

std::optional<std::uint64_t> own_rss() {
  const auto text = read_file("/proc/self/statm");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  (void)next_word(rest);  // the size
  // The second field of statm is the resident size in pages: 300 pages at a 4096-byte page size
  // give 1228800 bytes.
  const auto pages = number(next_word(rest));
  if (!pages) return std::nullopt;
  return *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<Memory> read_memory() {
  const auto text = read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

ProcessorUse::ProcessorUse() { refresh(); }

void ProcessorUse::refresh() {
  // The shift comes before the read, so a failed read leaves `latest_` empty, and usage stays NaN
  // until two good samples follow one another.
  previous_ = latest_;
  const auto text = read_file("/proc/stat");
  latest_ = text ? parse_proc_stat(*text) : std::nullopt;
}

float ProcessorUse::usage() const {
  // The total must have advanced and busy must not have gone back, or there is no valid interval
  // to divide by.
  if (!previous_ || !latest_ || latest_->total <= previous_->total || latest_->busy < previous_->busy) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  const auto total = static_cast<float>(latest_->total - previous_->total);
  const auto busy = static_cast<float>(latest_->busy - previous_->busy);
  // Example: previous {busy 100, total 1000} and latest {busy 150, total 1200} give 50 / 200 × 100
  // = 25.
  return busy / total * 100.0f;
}

}  // namespace zd
