#pragma once
// What every command handler gives back: one JSON value, or an error with
// one message.

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zd {

using HandlerResult = Result<nlohmann::json>;

}  // namespace zd
