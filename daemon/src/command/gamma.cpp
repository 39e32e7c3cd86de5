#include "command/gamma.hpp"

#include "base/shell.hpp"
#include "command/settings.hpp"
#include "data/numbers.hpp"

namespace zd {

std::string gamma_arguments(const data::Gamma& gamma) {
  if (gamma.kind == data::Gamma::Kind::Value) return "-gamma " + numbers::plain(gamma.value);
  return "-rgamma " + numbers::plain(gamma.rgb.red) + " -ggamma " + numbers::plain(gamma.rgb.green) + " -bgamma " +
         numbers::plain(gamma.rgb.blue);
}

HandlerResult set_gamma(const data::SetGamma& setting) {
  const std::string arguments = gamma_arguments(setting.gamma);
  if (auto applied = run_strict("xgamma " + arguments); !applied) return tl::unexpected(applied.error());
  if (auto saved = write_config(settings_file::gamma_config, setting); !saved) return tl::unexpected(saved.error());
  return "Set gamma to " + arguments;
}

}  // namespace zd
