// The xrandr listing parser takes any text.
#include <cstdint>
#include <string_view>

#include "command/display.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto screen = zd::parse_xrandr_listing(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)zd::data::to_json(screen);
  return 0;
}
