// The /proc readers take any text.
#include <cstdint>
#include <string_view>

#include "base/proc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same bytes go to both parsers, so each must cope with the other's format.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zd::parse_proc_stat(text);
  (void)zd::parse_meminfo(text);
  return 0;
}
