#pragma once
// Number texts. Every form starts from the shortest decimal digits that read
// back as the same value (of the value's own width).

#include <string>

namespace zd::numbers {

// JSON form: "1.0", "0.1", "1e16", "1.5e-7"; not finite: "null".
// Decimal notation for 1e-5 <= |v| < 1e16 (64-bit) or 1e-6 <= |v| < 1e13
// (32-bit), exponent notation outside.
std::string json(double v);
std::string json(float v);

}  // namespace zd::numbers
