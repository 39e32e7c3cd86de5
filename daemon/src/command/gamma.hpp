#pragma once
// Display gamma (the screen's brightness), through xgamma.

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

// "-gamma 1" or "-rgamma 1 -ggamma 0.9 -bgamma 0.8". Pure.
std::string gamma_arguments(const data::Gamma& gamma);

HandlerResult set_gamma(const data::SetGamma& setting);

}  // namespace zd
