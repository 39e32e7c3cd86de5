#pragma once

#include <string_view>

namespace zd::ws {

// The built-in trust roots (the common web PKI set) as PEM text; the
// system's certificate store is never read.
std::string_view trust_roots_pem();

}  // namespace zd::ws
