/*
 * Rounds binary doubles and does exact decimal arithmetic on 64-bit coefficients. A double becomes
 * a Decimal through its shortest text, which decimal_from_text parses; sums and products then work
 * on whole numbers, and quantize_half_up turns a result back into text. Sums, products and
 * rescaling go through the checked helpers, which throw instead of wrapping. round_half_even
 * stands apart and uses no Decimal.
 */
#include "core/rounding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace core {
namespace {

std::int64_t checked_multiply(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::overflow_error("decimal coefficient out of range");
  return out;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw std::overflow_error("decimal coefficient out of range");
  return out;
}

// The exponent must be 0 or more, since a negative one would give 1. 10^18 is the largest power
// that fits; 19 throws.
std::int64_t power_of_ten(int exponent) {
  std::int64_t out = 1;
  for (int i = 0; i < exponent; ++i) out = checked_multiply(out, 10);
  return out;
}

// The same value with a larger scale (more digits after the point).
Decimal rescaled(const Decimal& value, int scale) {
  return Decimal{checked_multiply(value.coefficient, power_of_ten(scale - value.scale)), scale};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void reject(std::string_view text) {
  throw std::invalid_argument("not a decimal number: " + std::string(text));
}

}  // namespace

double round_half_even(double value, int places) {
  if (!std::isfinite(value)) return value;
  // to_chars with a precision rounds the exact binary value, ties to even, like Python's dtoa.
  std::string buffer(static_cast<std::size_t>(400 + places), '\0');
  // The largest double has 309 digits before its point, so 400 + places also leaves room for the
  // sign and the point.
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, places);
  double out = 0.0;
  std::from_chars(buffer.data(), written.ptr, out);
  return out;
}

std::string shortest_decimal_text(double value) { return python_float_repr(value); }

Decimal decimal_from_text(std::string_view text) {
  std::size_t pos = 0;
  const bool negative = pos < text.size() && text[pos] == '-';
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
  Decimal out;
  bool any_digit = false;
  bool after_point = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '.' && !after_point) {
      after_point = true;
    } else if (is_digit(c)) {
      any_digit = true;
      // Digits gather as a positive number, so the negation at the end can't overflow. Trailing
      // zeros count: "2.50" gives 250 with scale 2.
      out.coefficient = checked_add(checked_multiply(out.coefficient, 10), c - '0');
      if (after_point) ++out.scale;
    } else {
      break;
    }
  }
  if (!any_digit) reject(text);
  if (pos < text.size()) {
    if (text[pos] != 'e' && text[pos] != 'E') reject(text);
    int exponent = 0;
    const char* first = text.data() + pos + 1;
    // from_chars takes a minus sign but no plus, so the plus of "1e+16" is skipped here.
    if (first < text.data() + text.size() && *first == '+') ++first;
    const auto parsed = std::from_chars(first, text.data() + text.size(), exponent);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) reject(text);
    // The scale may go negative: "1e+16" gives 1 with scale -16, while "2.5e-05" gives 25 with
    // scale 1 + 5 = 6.
    out.scale -= exponent;
  }
  if (negative) out.coefficient = -out.coefficient;
  return out;
}

Decimal decimal_from_double(double value) { return decimal_from_text(shortest_decimal_text(value)); }

Decimal operator+(const Decimal& a, const Decimal& b) {
  // The larger scale loses no digits: 0.1 + 0.25 becomes 10 + 25 at scale 2.
  const int scale = std::max(a.scale, b.scale);
  return Decimal{checked_add(rescaled(a, scale).coefficient, rescaled(b, scale).coefficient), scale};
}

Decimal operator*(const Decimal& a, std::int64_t factor) {
  return Decimal{checked_multiply(a.coefficient, factor), a.scale};
}

std::string quantize_half_up(const Decimal& value, int places) {
  std::int64_t units = 0;  // the result in steps of 10^-places
  if (value.scale <= places) {
    units = rescaled(value, places).coefficient;
  } else {
    const std::int64_t divisor = power_of_ten(value.scale - places);
    units = value.coefficient / divisor;
    const std::int64_t remainder = value.coefficient % divisor;
    const std::int64_t magnitude = remainder < 0 ? -remainder : remainder;
    // True when the remainder is at least half the divisor. 2.345 to 2 places has divisor 10,
    // units 234 and remainder 5, giving 235. The sign comes from the coefficient because units may
    // be 0: -0.005 becomes -1, written "-0.01".
    if (magnitude >= divisor - magnitude) units += value.coefficient < 0 ? -1 : 1;
  }
  // Taken after rounding, so -0.001 to 2 places gives "0.00" without a sign.
  const bool negative = units < 0;
  // Unsigned negation also holds for the lowest 64-bit value, which has no positive counterpart.
  const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  std::string digits = std::to_string(magnitude);
  // Pads until a digit stands before the point: 5 units at 2 places become "005", then "0.05".
  if (digits.size() <= static_cast<std::size_t>(places)) {
    digits.insert(0, static_cast<std::size_t>(places) + 1 - digits.size(), '0');
  }
  if (places > 0) digits.insert(digits.size() - static_cast<std::size_t>(places), ".");
  return negative ? "-" + digits : digits;
}

}  // namespace core
