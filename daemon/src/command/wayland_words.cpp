/*
 * Turns the daemon's words into those of the wlroots tools and sway, and reads back what they
 * print. Orientations become transform names, and the helper's output listing becomes
 * WaylandOutput values. Key text in xdotool's manner becomes wtype arguments, sway's input JSON
 * yields the wanted device, and a nine-number matrix becomes sway's six. Every function is pure
 * and says what it refused in a Result failure.
 */
#include "command/wayland_words.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace zd {
namespace {

using data::Orientation;

// xdotool's names of the modifiers, as wtype's.
std::string_view modifier_of(std::string_view word) {
  // Matched ignoring case; "meta" maps to alt, and "super" and "win" map to logo.
  struct Name {
    std::string_view xdotool, wtype;
  };
  static constexpr Name names[] = {
      {"ctrl", "ctrl"},      {"control", "ctrl"},    {"control_l", "ctrl"}, {"control_r", "ctrl"},
      {"shift", "shift"},    {"shift_l", "shift"},   {"shift_r", "shift"},  {"alt", "alt"},
      {"alt_l", "alt"},      {"alt_r", "alt"},       {"meta", "alt"},       {"meta_l", "alt"},
      {"meta_r", "alt"},     {"super", "logo"},      {"super_l", "logo"},   {"super_r", "logo"},
      {"win", "logo"},       {"logo", "logo"},       {"altgr", "altgr"},    {"iso_level3_shift", "altgr"},
  };
  // A word that is no modifier gives an empty view, which callers read as "not a modifier".
  for (const auto& name : names) {
    if (text::same_ignoring_case(word, name.xdotool)) return name.wtype;
  }
  return {};
}

bool whole_number(std::string_view word, int& value) {
  // from_chars refuses a leading '+', spaces and values that overflow an int; the end check
  // refuses trailing text such as "12px".
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return !word.empty() && ec == std::errc{} && end == word.data() + word.size();
}

}  // namespace

// wlr-randr and sway turn left and right opposite ways: Left is "90" here but "270" for sway.
std::string_view wlr_randr_transform(Orientation orientation) {
  switch (orientation) {
    case Orientation::Normal: return "normal";
    case Orientation::Left: return "90";
    case Orientation::Inverted: return "180";
    case Orientation::Right: return "270";
  }
  // Reached only for a value outside the enumerators.
  return "normal";
}

std::string_view sway_transform(Orientation orientation) {
  switch (orientation) {
    case Orientation::Normal: return "normal";
    case Orientation::Left: return "270";
    case Orientation::Inverted: return "180";
    case Orientation::Right: return "90";
  }
  return "normal";
}

Orientation orientation_of_transform(int transform) {
  // The mask drops the flip bit of transforms 4 to 7, so a flipped 5 reads as Left.
  switch (transform & 3) {
    case 1: return Orientation::Left;
    case 2: return Orientation::Inverted;
    case 3: return Orientation::Right;
    default: return Orientation::Normal;
  }
}

// Each non-blank line reads "name transform width height", for example "HDMI-A-1 1 1920 1080". A
// missing number, an extra word or a transform outside 0 to 7 fails the whole listing.
Result<std::vector<WaylandOutput>> parse_wayland_outputs(std::string_view listing) {
  std::vector<WaylandOutput> outputs;
  while (!listing.empty()) {
    std::string_view line = text::trim(text::next_line(listing));
    if (line.empty()) continue;
    const std::string_view whole = line;
    WaylandOutput output;
    output.name = std::string(text::next_word(line));
    const bool read = whole_number(text::next_word(line), output.transform) &&
                      whole_number(text::next_word(line), output.width) &&
                      whole_number(text::next_word(line), output.height) && text::trim(line).empty();
    if (!read || output.transform < 0 || output.transform > 7) {
      return fail("the compositor's outputs read '" + std::string(whole) + "'");
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

bool plain_word(std::string_view name) {
  // A leading '-' is refused so that a name cannot be taken for an option, and the limited
  // characters let callers pass it unquoted into a shell script.
  return !name.empty() && name.front() != '-' &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-:+@/") ==
             std::string_view::npos;
}

// Modifiers are held, the key is pressed, and then they are released in reverse: "ctrl+shift+t"
// gives -M ctrl -M shift -k t -m shift -m ctrl.
Result<std::vector<std::string>> wtype_arguments(std::string_view keys) {
  std::vector<std::string> arguments;
  for (std::string_view word = text::next_word(keys); !word.empty(); word = text::next_word(keys)) {
    std::vector<std::string_view> held;
    std::string_view key;
    std::string_view rest = word;
    while (!rest.empty()) {
      // The search starts at 1, so "ctrl++" splits into "ctrl" and the key "+".
      const auto plus = rest.find('+', 1);  // a key may be '+' itself
      const std::string_view part = rest.substr(0, plus);
      rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
      // A trailing '+', as in "ctrl+", leaves no key after it.
      if (plus != std::string_view::npos && rest.empty()) {
        return fail("Refused the key text: '" + std::string(word) + "' names no key");
      }
      // "a+b" fails here, since "a" is no modifier and has already become the key.
      if (!key.empty()) return fail("Refused the key text: '" + std::string(word) + "' holds a key after its key");
      // A modifier name counts as held only when more parts follow; a last part is the key even
      // when it names a modifier.
      if (const auto modifier = modifier_of(part); !modifier.empty() && !rest.empty()) {
        held.push_back(modifier);
      } else {
        key = part;
      }
    }
    if (key.empty()) return fail("Refused the key text: '" + std::string(word) + "' names no key");
    for (const auto modifier : held) arguments.insert(arguments.end(), {"-M", std::string(modifier)});
    if (const auto modifier = modifier_of(key); !modifier.empty()) {
      // A modifier alone ("shift") is pressed and released.
      arguments.insert(arguments.end(), {"-M", std::string(modifier), "-m", std::string(modifier)});
    } else {
      arguments.insert(arguments.end(), {"-k", std::string(key)});
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) arguments.insert(arguments.end(), {"-m", std::string(*it)});
  }
  return arguments;
}

Result<SwayInput> find_sway_input(std::string_view listing, std::string_view name) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no array.
  const auto inputs = nlohmann::json::parse(listing, nullptr, false);
  if (!inputs.is_array()) return fail("sway's list of input devices cannot be read");
  for (const auto& input : inputs) {
    if (!input.is_object()) continue;
    const auto identifier = input.value("identifier", std::string());
    // With no name, the first touch device is wanted; otherwise the device's name or identifier
    // must match. Devices without an identifier are passed over.
    const bool wanted = name.empty() ? input.value("type", std::string()) == "touch"
                                     : input.value("name", std::string()) == name || identifier == name;
    if (wanted && !identifier.empty()) return SwayInput{identifier, input.dump()};
  }
  if (name.empty()) return fail("the compositor has no touch device");
  return fail("the compositor has no input device named '" + std::string(name) + "'");
}

// sway takes only the first two rows. The last must equal 0 0 1 as numbers, so "0.0" passes, and
// "1 0 0 0 1 0 0 0 1" gives "1 0 0 0 1 0".
Result<std::string> sway_calibration(std::string_view matrix) {
  std::vector<std::string_view> numbers;
  for (std::string_view word = text::next_word(matrix); !word.empty(); word = text::next_word(matrix)) {
    numbers.push_back(word);
  }
  if (numbers.size() != 9) return fail("a calibration matrix has nine numbers");
  auto is = [](std::string_view word, double wanted) {
    double value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc{} && end == word.data() + word.size() && value == wanted;
  };
  if (!is(numbers[6], 0) || !is(numbers[7], 0) || !is(numbers[8], 1)) {
    return fail("the compositor takes a calibration matrix whose last row is 0 0 1 only");
  }
  std::string six;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i) six += ' ';
    six += numbers[i];
  }
  return six;
}

}  // namespace zd
