#pragma once
// Display gamma (the screen's brightness), through xgamma.

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

// "-gamma 1" or "-rgamma 1 -ggamma 0.9 -bgamma 0.8". Pure.
std::string gamma_arguments(const data::Gamma& gamma);

// Sets the gamma; nothing is saved.
Result<void> apply_gamma(const data::SetGamma& setting);

// Sets the gamma and saves it.
HandlerResult set_gamma(const data::SetGamma& setting);

HandlerResult handle(const data::command<"set_gamma">& c, const CommandContext&);

}  // namespace zd
