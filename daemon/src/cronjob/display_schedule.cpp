#include "cronjob/display_schedule.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace zd::cron {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr int day_minutes = 24 * 60;

std::optional<int> day_named(std::string_view name) {
  for (std::size_t i = 0; i < day_names.size(); ++i) {
    if (name.size() == 3 && std::equal(name.begin(), name.end(), day_names[i].begin(), [](char a, char b) {
          return (a | 0x20) == (b | 0x20);
        })) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// "HH:MM" as minutes after midnight, 00:00 to 24:00.
std::optional<int> clock_time(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  // Digits only: from_chars would take a sign ("-1") for a number.
  for (const std::size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int hours = 0, minutes = 0;
  const auto [h_end, h_ec] = std::from_chars(text.data(), text.data() + 2, hours);
  const auto [m_end, m_ec] = std::from_chars(text.data() + 3, text.data() + 5, minutes);
  if (h_ec != std::errc{} || m_ec != std::errc{} || h_end != text.data() + 2 || m_end != text.data() + 5) {
    return std::nullopt;
  }
  if (minutes > 59 || hours > 24 || (hours == 24 && minutes != 0)) return std::nullopt;
  return hours * 60 + minutes;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto cut = text.find(at);
    parts.push_back(text::trim(text.substr(0, cut)));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

Result<std::vector<int>> read_days(std::string_view text) {
  std::vector<int> days;
  for (const auto part : split(text, ',')) {
    const auto dash = part.find('-');
    const auto first = day_named(part.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : day_named(part.substr(dash + 1));
    if (!first || !last) {
      return fail("'" + std::string(part) + "' names no days (Mon, Tue, Wed, Thu, Fri, Sat, Sun, or a range Mon-Fri)");
    }
    for (int d = *first;; d = (d + 1) % 7) {
      days.push_back(d);
      if (d == *last) break;
    }
  }
  return days;
}

}  // namespace

Result<DisplaySchedule> DisplaySchedule::parse(std::string_view text) {
  DisplaySchedule schedule;
  bool any = false;
  for (const auto entry : split(text, ';')) {
    if (entry.empty()) continue;
    std::string_view rest = entry;
    const auto days_text = text::next_word(rest);
    const auto intervals_text = text::trim(rest);
    if (intervals_text.empty()) return fail("'" + std::string(entry) + "' has no hours (Mon-Fri 07:00-19:00)");
    ZD_TRY(days, read_days(days_text));
    for (const auto interval : split(intervals_text, ',')) {
      const auto dash = interval.find('-');
      const auto start = clock_time(interval.substr(0, dash));
      const auto end = dash == std::string_view::npos ? std::nullopt : clock_time(interval.substr(dash + 1));
      if (!start || !end || *start == *end || *start == day_minutes) {
        return fail("'" + std::string(interval) + "' is no interval of hours (07:00-19:00, or 20:00-02:00 past midnight)");
      }
      // Past midnight: it belongs to the day it starts.
      const int until = *end > *start ? *end : *end + day_minutes;
      for (int d : days) schedule.days_[static_cast<std::size_t>(d)].push_back({*start, until});
    }
    any = true;
  }
  if (!any) return fail("it names no days and hours (Mon-Fri 07:00-19:00; Sat 09:00-13:00)");
  return schedule;
}

bool DisplaySchedule::on_at(date::local_seconds t) const {
  const auto day = floor<date::days>(t);
  const auto minute = static_cast<int>(duration_cast<minutes>(t - day).count());
  const auto weekday = static_cast<std::size_t>(date::weekday(day).c_encoding());
  for (const auto& i : days_[weekday]) {
    if (i.start <= minute && minute < i.end) return true;
  }
  // The day before's intervals that run past midnight.
  for (const auto& i : days_[(weekday + 6) % 7]) {
    if (minute + day_minutes < i.end) return true;
  }
  return false;
}

std::optional<date::local_seconds> DisplaySchedule::next_change(date::local_seconds t) const {
  const auto today = floor<date::days>(t);
  std::vector<date::local_seconds> boundaries;
  for (int offset = -1; offset <= 8; ++offset) {
    const auto day = today + date::days(offset);
    const auto weekday = static_cast<std::size_t>(date::weekday(day).c_encoding());
    for (const auto& i : days_[weekday]) {
      for (int at : {i.start, i.end}) {
        const date::local_seconds boundary = day + minutes(at);
        if (boundary > t) boundaries.push_back(boundary);
      }
    }
  }
  std::sort(boundaries.begin(), boundaries.end());
  for (const auto boundary : boundaries) {
    // One interval ending where the next begins is no change.
    if (on_at(boundary) != on_at(boundary - seconds(1))) return boundary;
  }
  return std::nullopt;
}

date::sys_seconds instant_of(date::local_seconds t, const date::time_zone* zone) {
  const auto info = zone->get_info(t);
  switch (info.result) {
    case date::local_info::unique: return date::sys_seconds(t.time_since_epoch()) - info.first.offset;
    case date::local_info::ambiguous: return date::sys_seconds(t.time_since_epoch()) - info.first.offset;
    case date::local_info::nonexistent: return info.second.begin;
  }
  return date::sys_seconds(t.time_since_epoch()) - info.first.offset;
}

}  // namespace zd::cron
