#include "command/screen_watch.hpp"

#include <charconv>

#include "base/log.hpp"
#include "base/text.hpp"
#include "command/app.hpp"
#include "command/display_power.hpp"
#include "command/display_server.hpp"
#include "command/settings.hpp"

namespace zd {

Result<ScreenSample> parse_screen_sample(std::string_view output) {
  std::string_view rest = output;
  (void)text::next_line(rest);  // the size
  std::string_view words = text::next_line(rest);
  ScreenSample sample;
  for (std::string_view word = text::next_word(words); !word.empty(); word = text::next_word(words)) {
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    if (word.size() != 6 || ec != std::errc{} || ptr != word.data() + word.size()) {
      return fail("the screen sample holds '" + std::string(word) + "', not a colour");
    }
    sample.pixels.push_back(value);
  }
  if (sample.pixels.empty()) return fail("the screen sample holds no colour");
  return sample;
}

Result<ScreenSample> sample_screen() { return display_server().sample(); }

bool is_black(const ScreenSample& sample) {
  for (const std::uint32_t p : sample.pixels) {
    if (((p >> 16) & 0xFF) > ScreenWatch::dark || ((p >> 8) & 0xFF) > ScreenWatch::dark ||
        (p & 0xFF) > ScreenWatch::dark) {
      return false;
    }
  }
  return true;
}

void ScreenWatch::add(const ScreenSample& sample, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  error_.reset();
  display_off_ = false;
  if (!last_ || *last_ != sample) changed_ = now;
  const bool black = is_black(sample);
  if (black && (!last_ || !black_)) {
    black_since_ = now;
    log::warn(log::target::command, "The screen is black");
  } else if (!black && last_ && black_) {
    log::info(log::target::command, "The screen shows a picture again");
  }
  black_ = black;
  last_ = sample;
}

void ScreenWatch::failed(std::string why) {
  std::lock_guard lock(mutex_);
  error_ = std::move(why);
  last_.reset();
  black_ = false;
}

void ScreenWatch::display_off() {
  std::lock_guard lock(mutex_);
  display_off_ = true;
  error_.reset();
  last_.reset();
  black_ = false;
}

nlohmann::json ScreenWatch::report(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (display_off_) return {{"display_off", true}};
  if (error_) return {{"error", *error_}};
  if (!last_) return nullptr;
  const auto unchanged = std::chrono::duration_cast<std::chrono::seconds>(now - changed_).count();
  return {{"black", black_}, {"unchanged_s", unchanged}};
}

bool ScreenWatch::black_restart_due(Clock::time_point now, std::optional<Clock::time_point> app_since) {
  std::lock_guard lock(mutex_);
  if (!settings_.black_restart || !app_since || !last_ || !black_) return false;
  if (now - std::max(black_since_, *app_since) < *settings_.black_restart) return false;
  if (last_restart_ && now - *last_restart_ < settings_.restart_spacing) return false;
  last_restart_ = now;
  return true;
}

void ScreenWatch::check(const std::shared_ptr<RunningApp>& running_app) {
  if (display_power_state().off_on_purpose) {
    display_off();
    return;
  }
  auto sample = sample_screen();
  if (!sample) {
    // An unreachable display is said by the X tools' own lines; the report
    // says it too.
    std::string why = std::move(sample.error().message);
    while (!why.empty() && text::is_space(why.back())) why.pop_back();
    failed(std::move(why));
    return;
  }
  const auto now = Clock::now();
  add(*sample, now);
  const auto app = running_app->app_name();
  if (!app || !black_restart_due(now, running_app->running_since())) return;
  const auto saved = read_config<data::App>(settings_file::app_config);
  if (!saved) return;
  log::warn(log::target::command, "The screen has been black for {} s while {} runs; starting it again",
            settings_.black_restart->count(), *app);
  if (auto started = set_app(*saved, running_app); !started) {
    log::error(log::target::command, "Cannot start {} again: {}", saved->app, started.error().message);
  }
}

}  // namespace zd
