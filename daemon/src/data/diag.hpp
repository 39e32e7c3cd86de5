#pragma once
// Diagnostic text: the readable rendering used in log lines, e.g.
//   Object {"command": String("list_display")}

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zd::diag {

// A text in double quotes; quote and backslash escaped, \t \r \n \0 and
// other control characters as \u{..}.
void quoted(std::string& out, std::string_view s);

void value(std::string& out, const nlohmann::json& v);
std::string value(const nlohmann::json& v);

// The same, with `out` growing to at most `limit` bytes; the number of bytes
// left out.
std::size_t value(std::string& out, const nlohmann::json& v, std::size_t limit);

}  // namespace zd::diag
