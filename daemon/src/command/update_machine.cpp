#include "command/update_machine.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "data/json_read.hpp"

namespace zd::update {
namespace {

using namespace std::string_view_literals;

constexpr std::array<std::pair<Step, std::string_view>, 8> step_names = {{
    {Step::downloading, "downloading"},
    {Step::pending, "pending"},
    {Step::installing, "installing"},
    {Step::installed, "installed"},
    {Step::rolling_back, "rolling back"},
    {Step::confirmed, "confirmed"},
    {Step::rolled_back, "rolled back"},
    {Step::failed, "failed"},
}};

constexpr std::string_view result_rolled_back = "rolled back";
constexpr std::string_view result_failed = "failed";

Record going_back(Record record, std::string_view result, std::string reason) {
  record.step = Step::rolling_back;
  record.result = result;
  record.reason = std::move(reason);
  return record;
}

Record failing(Record record, std::string reason) {
  record.step = Step::failed;
  record.result = result_failed;
  record.reason = std::move(reason);
  return record;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a character sorts in a version: letters before everything else that
// is not a digit, a tilde before all, even the end.
int order(char c) {
  if (is_digit(c)) return 0;
  if (is_alpha(c)) return c;
  if (c == '~') return -1;
  if (c != '\0') return c + 256;
  return 0;
}

// Alternating runs of non-digits (compared by order()) and digits (compared
// as numbers) of an upstream version or a revision.
int compare_part(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  const auto at = [](std::string_view s, std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      const int ac = order(at(a, i)), bc = order(at(b, j));
      if (ac != bc) return ac - bc;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    int first_difference = 0;
    while (is_digit(at(a, i)) && is_digit(at(b, j))) {
      if (first_difference == 0) first_difference = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (is_digit(at(a, i))) return 1;
    if (is_digit(at(b, j))) return -1;
    if (first_difference != 0) return first_difference;
  }
  return 0;
}

struct Parts {
  unsigned long long epoch = 0;
  std::string_view upstream, revision;
};

Parts parts_of(std::string_view version) {
  Parts p;
  if (const auto colon = version.find(':'); colon != std::string_view::npos) {
    for (const char c : version.substr(0, colon)) {
      if (is_digit(c)) p.epoch = p.epoch * 10 + static_cast<unsigned>(c - '0');
    }
    version.remove_prefix(colon + 1);
  }
  if (const auto dash = version.rfind('-'); dash != std::string_view::npos) {
    p.revision = version.substr(dash + 1);
    version = version.substr(0, dash);
  }
  p.upstream = version;
  return p;
}

}  // namespace

std::string_view step_name(Step step) {
  for (const auto& [s, name] : step_names) {
    if (s == step) return name;
  }
  return "failed";
}

std::optional<Step> step_named(std::string_view name) {
  for (const auto& [s, n] : step_names) {
    if (n == name) return s;
  }
  return std::nullopt;
}

bool ended(Step step) { return step == Step::confirmed || step == Step::rolled_back || step == Step::failed; }

std::string encode(const Record& r) {
  nlohmann::ordered_json j = {
      {"step", step_name(r.step)}, {"from", r.from},       {"to", r.to},
      {"sha256", r.sha256},        {"package", r.package}, {"confirm", r.confirm.count()},
      {"waited", r.waited.count()},
  };
  if (!r.result.empty()) j["result"] = r.result;
  if (!r.reason.empty()) j["reason"] = r.reason;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Record> decode(std::string_view text) {
  const auto value = json::parse(text, json::Duplicates::last_wins);
  if (!value || !value->is_object()) return std::nullopt;
  const auto text_of = [&](const char* name) -> std::optional<std::string> {
    const auto it = value->find(name);
    if (it == value->end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto seconds_of = [&](const char* name) -> std::optional<std::chrono::seconds> {
    const auto it = value->find(name);
    if (it == value->end() || !it->is_number_unsigned()) return std::nullopt;
    return std::chrono::seconds(it->get<std::uint32_t>());
  };
  const auto step = text_of("step");
  const auto from = text_of("from"), to = text_of("to"), sha256 = text_of("sha256"), package = text_of("package");
  const auto result = text_of("result"), reason = text_of("reason");
  const auto confirm = seconds_of("confirm"), waited = seconds_of("waited");
  if (!step || !from || !to || !sha256 || !package || !result || !reason || !confirm || !waited) return std::nullopt;
  const auto s = step_named(*step);
  if (!s) return std::nullopt;
  return Record{*s, *from, *to, *sha256, *package, *confirm, *waited, *result, *reason};
}

std::optional<Outcome> outcome(const Record& r) {
  switch (r.step) {
    case Step::confirmed: return Outcome{"ok", r.to + " is up"};
    case Step::rolled_back: return Outcome{std::string(result_rolled_back), r.reason};
    case Step::failed: return Outcome{std::string(result_failed), r.reason};
    default: return std::nullopt;
  }
}

AtStart at_start(const std::optional<Record>& record, bool helper_runs) {
  if (!record || ended(record->step)) return AtStart::nothing;
  // The daemon downloads itself: at its start no download of its own runs.
  if (record->step == Step::downloading) return AtStart::discard_download;
  return helper_runs ? AtStart::nothing : AtStart::resume;
}

Record download_cut_short(Record record) {
  return failing(std::move(record), "the daemon stopped during the download; nothing was installed");
}

Act next_act(const Record& r, bool found) {
  switch (r.step) {
    case Step::pending: return Act::check;
    case Step::installing: return found ? Act::repair : Act::install;
    case Step::installed: return Act::wait;
    case Step::rolling_back: return Act::install_kept;
    default: return Act::finish;
  }
}

Record after_check(Record r, const Result<void>& checked) {
  if (!checked) return failing(std::move(r), checked.error().message + "; nothing was installed");
  r.step = Step::installing;
  return r;
}

Record after_install(Record r, const Result<void>& installed) {
  if (!installed) {
    return going_back(std::move(r), result_failed, "dpkg -i refused the package: " + installed.error().message);
  }
  r.step = Step::installed;
  r.waited = std::chrono::seconds{0};
  return r;
}

Record after_repair(Record r, bool complete) {
  if (!complete) {
    const std::string reason = fmt::format("the install of {} was cut short", r.to);
    return going_back(std::move(r), result_rolled_back, reason);
  }
  r.step = Step::installed;
  r.waited = std::chrono::seconds{0};
  return r;
}

Record after_wait(Record r, bool confirmed, std::chrono::seconds waited) {
  if (confirmed) {
    r.step = Step::confirmed;
    return r;
  }
  r.waited = std::min(waited, r.confirm);
  if (r.waited < r.confirm) return r;
  const std::string reason = fmt::format("{} did not connect to its server within {} s", r.to, r.confirm.count());
  return going_back(std::move(r), result_rolled_back, reason);
}

Record after_install_kept(Record r, const Result<void>& installed) {
  if (!installed) {
    const std::string reason =
        fmt::format("{}; installing {} again failed too: {}", r.reason, r.from, installed.error().message);
    return failing(std::move(r), reason);
  }
  r.step = r.result == result_rolled_back ? Step::rolled_back : Step::failed;
  return r;
}

bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > 256) return false;
  std::string_view rest = version;
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    const auto epoch = rest.substr(0, colon);
    if (epoch.empty() || epoch.size() > 9) return false;
    for (const char c : epoch) {
      if (!is_digit(c)) return false;
    }
    rest.remove_prefix(colon + 1);
  }
  if (rest.empty() || !is_digit(rest.front())) return false;
  const auto dash = rest.rfind('-');
  if (dash != std::string_view::npos && dash + 1 == rest.size()) return false;
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const char c = rest[k];
    const bool in_revision = dash != std::string_view::npos && k > dash;
    const bool allowed = is_digit(c) || is_alpha(c) || c == '.' || c == '+' || c == '~' ||
                         (c == '-' && !in_revision);
    if (!allowed) return false;
  }
  return true;
}

int compare_versions(std::string_view a, std::string_view b) {
  const Parts pa = parts_of(a), pb = parts_of(b);
  if (pa.epoch != pb.epoch) return pa.epoch < pb.epoch ? -1 : 1;
  if (const int c = compare_part(pa.upstream, pb.upstream); c != 0) return c;
  return compare_part(pa.revision, pb.revision);
}

std::string_view upstream_version(std::string_view version) { return parts_of(version).upstream; }

std::string dpkg_error(std::string_view output) {
  const auto bounded = [](std::string s) {
    if (s.size() > 500) s.resize(500);
    return s;
  };
  std::string_view rest = output;
  std::string_view last;
  while (!rest.empty()) {
    const std::string_view line = text::next_line(rest);
    if (!text::trim(line).empty()) last = text::trim(line);
    const bool error = line.starts_with("dpkg: error") || line.starts_with("dpkg-deb: error") ||
                       line.starts_with("dpkg: dependency problems");
    if (!error) continue;
    const std::string_view heading = text::trim(line);
    if (!heading.ends_with(':')) return bounded(std::string(heading));
    // The cause is on the indented lines below.
    std::string cause;
    std::string_view more = rest;
    while (!more.empty()) {
      const std::string_view next = text::next_line(more);
      if (next.empty() || !text::is_space(next.front())) break;
      if (!cause.empty()) cause += ' ';
      cause += text::trim(next);
    }
    if (cause.empty()) return bounded(std::string(heading));
    if (heading.find("error processing") != std::string_view::npos) return bounded(cause);
    return bounded(std::string(heading) + " " + cause);
  }
  return bounded(std::string(last));
}

}  // namespace zd::update
