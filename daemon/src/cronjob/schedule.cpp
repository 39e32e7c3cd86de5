#include "cronjob/schedule.hpp"

#include <charconv>
#include <vector>

namespace zd::cron {
namespace {

using namespace std::chrono;

std::optional<int> number(std::string_view s) {
  int v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Sets the values of one field (from `low` to `high`) in `bits`, value v at
// bit v - `base`.
template <std::size_t N>
Result<void> parse_field(std::string_view text, int low, int high, int base, std::bitset<N>& bits,
                         std::string_view name) {
  const std::string whole(text);
  auto bad = [&] { return fail("invalid " + std::string(name) + " field `" + whole + "`"); };
  bool more = true;
  while (more) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) text = text.substr(comma + 1);
    if (item.empty()) return bad();
    int step = 1;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      const auto s = number(item.substr(slash + 1));
      if (!s || *s <= 0) return bad();
      step = *s;
      item = item.substr(0, slash);
    }
    int from = low, to = high;
    if (item != "*") {
      const auto dash = item.find('-');
      const auto a = number(item.substr(0, dash));
      if (!a) return bad();
      from = *a;
      if (dash != std::string_view::npos) {
        const auto b = number(item.substr(dash + 1));
        if (!b) return bad();
        to = *b;
      } else if (step == 1) {
        to = from;  // a single value; "a/n" runs from a to the end
      }
    }
    if (from < low || to > high || from > to) return bad();
    for (int v = from; v <= to; v += step) bits.set(static_cast<std::size_t>(v - base));
  }
  return {};
}

// The first value from `from` on that `bits` holds, if any.
template <std::size_t N>
std::optional<std::size_t> next_set(const std::bitset<N>& bits, std::size_t from) {
  for (std::size_t v = from; v < N; ++v) {
    if (bits[v]) return v;
  }
  return std::nullopt;
}

}  // namespace

Result<Schedule> Schedule::parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto start = expression.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    expression.remove_prefix(start);
    const auto end = expression.find_first_of(" \t");
    fields.push_back(expression.substr(0, end));
    if (end == std::string_view::npos) break;
    expression.remove_prefix(end);
  }
  if (fields.size() != 7) return fail("a schedule has 7 fields, found " + std::to_string(fields.size()));
  Schedule s;
  std::bitset<8> weekdays;  // 0..7, 7 being Sunday again
  Result<void> steps[] = {
      parse_field(fields[0], 0, 59, 0, s.seconds_, "seconds"),
      parse_field(fields[1], 0, 59, 0, s.minutes_, "minutes"),
      parse_field(fields[2], 0, 23, 0, s.hours_, "hours"),
      parse_field(fields[3], 1, 31, 0, s.days_, "day of month"),
      parse_field(fields[4], 1, 12, 0, s.months_, "month"),
      parse_field(fields[5], 0, 7, 0, weekdays, "day of week"),
      parse_field(fields[6], first_year, last_year, first_year, s.years_, "year"),
  };
  for (auto& step : steps) ZD_CHECK(step);
  for (std::size_t d = 0; d < 7; ++d) s.weekdays_[d] = weekdays[d];
  if (weekdays[7]) s.weekdays_[0] = true;
  return s;
}

bool Schedule::matches_day(date::year_month_day ymd) const {
  const auto weekday = date::weekday(date::sys_days(ymd)).c_encoding();
  return days_[static_cast<unsigned>(ymd.day())] && weekdays_[weekday];
}

std::optional<date::local_seconds> Schedule::next_local(date::local_seconds from) const {
  auto t = from;
  // Every step moves to the start of the next possible unit, so this ends
  // within a few thousand steps even for sparse schedules.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    const auto day = floor<date::days>(t);
    const date::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    if (year > last_year) return std::nullopt;
    if (year < first_year) {
      t = date::local_days{date::year{first_year} / 1 / 1};
      continue;
    }
    if (!years_[static_cast<std::size_t>(year - first_year)]) {
      t = date::local_days{date::year{year + 1} / 1 / 1};
      continue;
    }
    if (!months_[static_cast<unsigned>(ymd.month())]) {
      const auto next_month = date::year_month{ymd.year(), ymd.month()} + date::months{1};
      t = date::local_days{next_month / 1};
      continue;
    }
    if (!matches_day(ymd)) {
      t = day + date::days{1};
      continue;
    }
    // Within the day, each field moves straight to its next value, or to
    // the start of the next larger unit when it has none left.
    const date::hh_mm_ss hms{t - day};
    const auto hour = static_cast<std::size_t>(hms.hours().count());
    if (!hours_[hour]) {
      const auto next = next_set(hours_, hour);
      t = next ? day + hours{static_cast<int>(*next)} : day + date::days{1};
      continue;
    }
    const auto minute = static_cast<std::size_t>(hms.minutes().count());
    if (!minutes_[minute]) {
      const auto next = next_set(minutes_, minute);
      t = next ? floor<hours>(t) + minutes{static_cast<int>(*next)} : floor<hours>(t) + hours{1};
      continue;
    }
    const auto second = static_cast<std::size_t>(hms.seconds().count());
    if (!seconds_[second]) {
      const auto next = next_set(seconds_, second);
      t = next ? floor<minutes>(t) + seconds{static_cast<int>(*next)} : floor<minutes>(t) + minutes{1};
      continue;
    }
    return t;
  }
  return std::nullopt;
}

std::optional<date::sys_seconds> Schedule::next_after(system_clock::time_point t, const date::time_zone* zone) const {
  const auto after = floor<seconds>(t);
  // Offsets around `t` differ by a few hours at most: look at local times
  // from three hours before t's own and keep the earliest real instant.
  const auto offset = zone->get_info(after).offset;
  const auto margin = hours{3};
  std::optional<date::sys_seconds> best;
  auto local = date::local_seconds{after.time_since_epoch() + offset - margin};
  while (auto candidate = next_local(local)) {
    // No later local time can give an instant before `best`.
    if (best && candidate->time_since_epoch() - offset - margin > best->time_since_epoch()) break;
    const auto info = zone->get_info(*candidate);
    auto consider = [&](const date::sys_info& i) {
      const date::sys_seconds instant{candidate->time_since_epoch() - i.offset};
      if (instant > after && (!best || instant < *best)) best = instant;
    };
    switch (info.result) {
      case date::local_info::unique: consider(info.first); break;
      case date::local_info::ambiguous:
        consider(info.first);
        consider(info.second);
        break;
      case date::local_info::nonexistent: break;  // the zone skips this local time
    }
    local = *candidate + seconds{1};
  }
  return best;
}

std::string target_text(date::sys_seconds target, const date::time_zone* zone) {
  return date::format("%Y-%m-%dT%H:%M:%S%Z", date::make_zoned(zone, target));
}

}  // namespace zd::cron
