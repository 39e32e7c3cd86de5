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

// Diagnostic form of a 32-bit value: "1.0", "0.8", "0.0001"; exponent form
// for magnitudes from 1e16 and below 1e-4: "1e-5", "1.5e16". Not finite:
// "NaN", "inf", "-inf".
std::string debug(float v);

// Command-line form of a 32-bit value: never an exponent, no fraction for
// whole numbers: "1", "0.8", "0.0000001", "10000000000000000".
std::string plain(float v);

}  // namespace zd::numbers
