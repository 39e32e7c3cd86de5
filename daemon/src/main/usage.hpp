#pragma once
// What `zendrix_daemon --help` prints.

#include <string>

#include "main/version.hpp"

namespace zd {

std::string usage_text();

}  // namespace zd
