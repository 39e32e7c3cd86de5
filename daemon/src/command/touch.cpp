#include "command/touch.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/settings.hpp"
#include "command/x_display.hpp"

namespace zd {
namespace {

using Kind = data::XInput::Kind;

constexpr std::string_view zytronic_device = R"("Zytronic Displays Limited Zytronic Touchscreen Controller")";
constexpr std::string_view usbest_device = R"("USBest Technology SiS HID Touch Controller")";
constexpr std::string_view silicon_device = R"("Silicon Integrated System Co. SiS HID Touch Controller")";
constexpr std::string_view device_nine = "9";

constexpr std::string_view rotate_matrix = "0 -1 1 1 0 0 0 0 1";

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

Result<std::string> device_argument(const data::XInput& xinput) {
  switch (xinput.kind) {
    case Kind::Zytronic: return std::string(zytronic_device);
    case Kind::USBest: return std::string(usbest_device);
    case Kind::Silicon:
    case Kind::Vantrel: return std::string(silicon_device);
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

Result<std::string> matrix_argument(const data::XInput& xinput) {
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
  return shell_quote_words(xinput.custom.transform);
}

HandlerResult list_xinput() {
  ZD_TRY(listing, run_x_strict("xinput", "xinput"));
  nlohmann::json current = nullptr;
  if (auto saved = read_config<data::XinputTransform>(settings_file::xinput_config)) {
    ZD_TRY(device, device_argument(saved->xinput));
    ZD_TRY(props, run_x_strict("xinput", "xinput list-props " + device));
    current = std::move(props);
  }
  return nlohmann::json{{"current_input", std::move(current)}, {"input_list", std::move(listing)}};
}

HandlerResult set_default_xinputs() {
  std::string script = "\n";
  for (auto device : {zytronic_device, usbest_device, silicon_device}) {
    script += fmt::format("        xinput set-prop {} --type=float \"Coordinate Transformation Matrix\" {}\n", device,
                          rotate_matrix);
  }
  script += "        ";
  ZD_TRY(run, run_x_tool("xinput", script));
  log::debug(log::target::command, "STATUS:{} OUTPUT:{} ERROR:{}", run.exit_code, run.stdout_text, run.stderr_text);
  return "Set default inputs for 'Zytronic', 'USBest', 'Silicon'";
}

Result<void> apply_xinput(const data::XinputTransform& transform) {
  ZD_TRY(device, device_argument(transform.xinput));
  ZD_TRY(matrix, matrix_argument(transform.xinput));
  ZD_CHECK(run_x_strict(
      "xinput", fmt::format("xinput set-prop {} --type=float \"Coordinate Transformation Matrix\" {}", device, matrix)));
  return {};
}

Result<std::string> current_input_of(const data::XInput& xinput) {
  ZD_TRY(device, device_argument(xinput));
  ZD_TRY(run, run_x_tool("xinput", "xinput list-props " + device));
  return std::move(run.stdout_text);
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
