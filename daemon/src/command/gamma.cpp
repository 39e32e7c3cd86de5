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
  ZD_CHECK(run_strict("xgamma " + arguments));
  ZD_CHECK(write_config(settings_file::gamma_config, setting));
  return "Set gamma to " + arguments;
}

}  // namespace zd
