#pragma once
// Compact JSON text of a value: no spaces, object members in byte order of
// their keys (as the value holds them), shortest round-trip numbers.

#include <string>

#include <nlohmann/json.hpp>

namespace zd::json {

void write(std::string& out, const nlohmann::json& value);
std::string to_text(const nlohmann::json& value);

// A string as a JSON string literal, quotes included.
void write_string(std::string& out, std::string_view s);

}  // namespace zd::json
