#include "command/touch.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "base/shell.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/settings.hpp"
#include "command/display_server.hpp"

namespace zd {
namespace {

using Kind = data::XInput::Kind;

constexpr std::string_view zytronic_device = "Zytronic Displays Limited Zytronic Touchscreen Controller";
constexpr std::string_view usbest_device = "USBest Technology SiS HID Touch Controller";
constexpr std::string_view silicon_device = "Silicon Integrated System Co. SiS HID Touch Controller";
constexpr std::string_view device_nine = "9";

constexpr std::string_view rotate_matrix = default_touch_matrix;

std::string quoted(std::string_view device) { return "\"" + std::string(device) + "\""; }

// xinput reads --type= and --format= among the words of set-prop, and a
// device named like an option is read as one: a custom kind's name may not
// start with '-', and its matrix holds numbers only.
bool is_number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return !word.empty() && ec == std::errc{} && end == word.data() + word.size();
}

}  // namespace

const std::array<std::string_view, 3>& default_touch_devices() {
  static constexpr std::array<std::string_view, 3> devices = {zytronic_device, usbest_device, silicon_device};
  return devices;
}

std::string_view device_name(const data::XInput& xinput) {
  switch (xinput.kind) {
    case Kind::Zytronic: return zytronic_device;
    case Kind::USBest: return usbest_device;
    case Kind::Silicon:
    case Kind::Vantrel: return silicon_device;
    case Kind::Other:
    case Kind::Another: return {};
    case Kind::Custom: return xinput.custom.name;
  }
  return {};
}

Result<std::string> device_argument(const data::XInput& xinput) {
  switch (xinput.kind) {
    case Kind::Zytronic:
    case Kind::USBest:
    case Kind::Silicon:
    case Kind::Vantrel: return quoted(device_name(xinput));
    case Kind::Other:
    case Kind::Another: return std::string(device_nine);
    case Kind::Custom:
      if (xinput.custom.name.starts_with('-')) {
        return fail("Refused the custom device name '" + xinput.custom.name + "': xinput reads it as an option");
      }
      return shell_quote(xinput.custom.name);
  }
  return fail("unknown touch controller kind");
}

Result<std::string> matrix_words(const data::XInput& xinput) {
  switch (xinput.kind) {
    case Kind::Zytronic:
    case Kind::USBest:
    case Kind::Silicon:
    case Kind::Another: return std::string(rotate_matrix);
    case Kind::Vantrel: return std::string("0 1 0 -1 0 1 0 0 1");
    case Kind::Other: return std::string("0 1 0 1 0 0 0 0 1");
    case Kind::Custom: break;
  }
  std::string_view rest = xinput.custom.transform;
  for (std::string_view word = text::next_word(rest); !word.empty(); word = text::next_word(rest)) {
    if (!is_number(word)) return fail("Refused the custom matrix: '" + std::string(word) + "' is not a number");
  }
  return xinput.custom.transform;
}

Result<std::string> matrix_argument(const data::XInput& xinput) {
  ZD_TRY(words, matrix_words(xinput));
  if (xinput.kind != Kind::Custom) return words;  // the kinds' own are plain numbers
  return shell_quote_words(words);
}

HandlerResult list_xinput() {
  ZD_TRY(listing, display_server().input_list());
  nlohmann::json current = nullptr;
  if (auto saved = read_config<data::XinputTransform>(settings_file::xinput_config)) {
    ZD_TRY(props, display_server().input_properties(saved->xinput));
    current = std::move(props);
  }
  return nlohmann::json{{"current_input", std::move(current)}, {"input_list", std::move(listing)}};
}

HandlerResult set_default_xinputs() { return display_server().set_default_touch(); }

Result<void> apply_xinput(const data::XinputTransform& transform) { return display_server().set_touch(transform); }

Result<std::string> current_input_of(const data::XInput& xinput) {
  return display_server().input_properties(xinput, true);
}

HandlerResult set_xinput(const data::XinputTransform& transform) {
  ZD_CHECK(apply_xinput(transform));
  ZD_CHECK(write_config(settings_file::xinput_config, transform));
  return "Set " + data::diag(transform);
}

HandlerResult handle(const data::command<"list_xinput">&, const CommandContext&) { return list_xinput(); }
HandlerResult handle(const data::command<"set_default_xinputs">&, const CommandContext&) { return set_default_xinputs(); }
HandlerResult handle(const data::command<"set_xinput_transform">& c, const CommandContext&) { return set_xinput(c.params); }

}  // namespace zd
