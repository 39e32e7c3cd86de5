#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zd {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest well-formed prefix.
std::size_t valid_utf8_prefix(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zd
