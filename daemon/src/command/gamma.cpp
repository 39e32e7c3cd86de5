/*
 * Applies a gamma setting through whichever display server is in use and saves it. The answer text
 * is built from the xgamma-style arguments the setting maps to.
 */
#include "command/gamma.hpp"

#include "command/context.hpp"
#include "command/settings.hpp"
#include "command/display_server.hpp"
#include "data/numbers.hpp"

namespace zd {

std::string gamma_arguments(const data::Gamma& gamma) {
  // A single value gives one flag, for example "-gamma 1"; otherwise each channel gets its own
  // flag.
  if (gamma.kind == data::Gamma::Kind::Value) return "-gamma " + numbers::plain(gamma.value);
  return "-rgamma " + numbers::plain(gamma.rgb.red) + " -ggamma " + numbers::plain(gamma.rgb.green) + " -bgamma " +
         numbers::plain(gamma.rgb.blue);
}

Result<void> apply_gamma(const data::SetGamma& setting) { return display_server().set_gamma(setting); }

HandlerResult set_gamma(const data::SetGamma& setting) {
  // The setting is saved only after applying it succeeded, so a failed setting is never written to
  // be applied again.
  ZD_CHECK(apply_gamma(setting));
  ZD_CHECK(write_config(settings_file::gamma_config, setting));
  return "Set gamma to " + gamma_arguments(setting.gamma);
}

HandlerResult handle(const data::command<"set_gamma">& c, const CommandContext&) { return set_gamma(c.params); }

}  // namespace zd
