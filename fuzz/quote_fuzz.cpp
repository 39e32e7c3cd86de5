// Quoting: any text without a NUL byte reaches a program through sh exactly
// as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/shell.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto quoted = zd::shell_quote(text);
  if (!quoted) {
    if (text.find('\0') == std::string::npos) std::abort();
    return 0;
  }
  // The argument's bytes as hexadecimal, so invalid UTF-8 survives the capture.
  auto run = zd::run_shell("printf '%s' " + *quoted + " | od -An -v -tx1 | tr -d ' \\n'");
  if (!run || run->exit_code != 0) std::abort();
  static constexpr char hex[] = "0123456789abcdef";
  std::string expected;
  for (unsigned char c : text) {
    expected += hex[c >> 4];
    expected += hex[c & 0xF];
  }
  if (run->stdout_text != expected) std::abort();
  return 0;
}
