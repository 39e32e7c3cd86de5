#include "data/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zd::numbers {
namespace {

// A finite non-zero value as sign, shortest digits and the position of the
// decimal point relative to the first digit (value = 0.DIGITS * 10^point).
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class T>
Decimal decompose(T v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exponent + 1;
  return d;
}

std::string exponent_form(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

// Plain decimal notation, never an exponent. A whole number ends in ".0"
// when `keep_point_zero` is set ("1.0"), else it has no point ("1").
std::string decimal_form(const Decimal& d, bool keep_point_zero) {
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  std::string out = d.negative ? "-" : "";
  if (kk >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    if (keep_point_zero) out += ".0";
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

// The layout of the usual shortest-float printers: whole numbers keep ".0",
// and the exponent form takes over beyond `max_point` or below `min_point`.
template <class T>
std::string format_json(T v, int max_point, int min_point) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const Decimal d = decompose(v);
  if (d.point > min_point && d.point <= max_point) return decimal_form(d, true);
  return exponent_form(d);
}

}  // namespace

std::string json(double v) { return format_json(v, 16, -5); }
std::string json(float v) { return format_json(v, 13, -6); }

std::string debug(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const float magnitude = std::fabs(v);
  const Decimal d = decompose(v);
  if (magnitude >= 1e16f || magnitude < 1e-4f) return exponent_form(d);
  return decimal_form(d, true);
}

std::string plain(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return decimal_form(decompose(v), false);
}

}  // namespace zd::numbers
