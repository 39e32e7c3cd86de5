// Command reading from any JSON text, as the dispatch reads a request.
#include <cstdint>
#include <string_view>

#include "data/commands.hpp"
#include "data/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = zd::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (auto command = zd::data::read_command(*value)) (void)zd::data::diag(*command);
  return 0;
}
