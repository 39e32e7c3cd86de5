#pragma once
// The desktop captured by zendrix_screen_capture (ZENDRIK_CAPTURE=native)
// instead of the scripts: the screen read once, scaled and encoded by a
// helper process that stays between screenshots (it keeps its display and
// its shared memory, and ends after a minute without one), so that an X
// error never reaches the daemon and a screenshot costs milliseconds.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/shell.hpp"

namespace zd {

enum class CaptureWay { scripts, native };

// How the helper's answer line reads: written, a visual it cannot read
// ("unreadable <why>", the scripts can), or an error. Pure.
struct CaptureAnswer {
  bool written = false;
  std::optional<std::string> unreadable;  // why, when the visual cannot be read
};
Result<CaptureAnswer> parse_capture_answer(std::string_view line);

// The desktop into `jpeg` (25 %, quality 30) by the helper, started when
// needed. One capture at a time; a helper that takes longer than `limit` is
// killed.
Result<CaptureAnswer> capture_natively(const std::filesystem::path& jpeg, TimeLimit limit);

// How long the helper stays without a request.
inline constexpr std::chrono::seconds capture_helper_idle{60};

}  // namespace zd
