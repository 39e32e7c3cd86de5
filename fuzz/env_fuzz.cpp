// The .env reader takes any text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only HOME resolves, so every other name takes the not-found path.
  const zd::EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/root");
    return std::nullopt;
  };
  (void)zd::parse_env_file(std::string_view(reinterpret_cast<const char*>(data), size), lookup);
  // The result is dropped; the fuzzer checks only that parsing returns.
  return 0;
}
