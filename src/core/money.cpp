#include "core/money.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace core {
namespace {

// Python's decimal module words its failures this way; keeping its texts keeps any message that
// ends up in a report the same.
constexpr const char* SYNTAX_FAILURE = "[<class 'decimal.ConversionSyntax'>]";
constexpr const char* RANGE_FAILURE = "[<class 'decimal.InvalidOperation'>]";

// Python's Decimal reads text exactly only inside these exponent bounds (the largest adjusted
// exponent, the smallest exponent of the last digit); beyond them the reading itself fails.
constexpr std::int64_t MAX_ADJUSTED_EXPONENT = 999'999'999'999'999'999;
constexpr std::int64_t MIN_EXPONENT = -1'999'999'999'999'999'997;
// Longer exponent texts saturate here, well outside both bounds and far from overflow.
constexpr std::int64_t EXPONENT_CAP = 4'000'000'000'000'000'000;

constexpr std::uint64_t MAX_CENTS = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MAX_CENT_DIGITS = 19;  // the digits of MAX_CENTS

struct FiniteDecimal {
  bool negative = false;
  std::string digits;  // the coefficient, leading zeros removed
  std::int64_t exponent = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What CPython's Decimal hands to its parser: blanks stripped from both ends, every underscore
// dropped (wherever it stands, not only between digits), digits of other scripts made ASCII.
std::string decimal_ascii(std::string_view text) {
  if (is_ascii(text)) {  // the usual case, without decoding
    const auto space = [](char c) { return is_python_space(static_cast<unsigned char>(c)); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::string ascii;
    ascii.reserve(text.size());
    for (const char c : text) {
      if (c == '\0') throw DecimalInvalidOperation(SYNTAX_FAILURE);
      if (c != '_') ascii += c;
    }
    return ascii;
  }
  std::vector<std::uint32_t> points;
  for_each_code_point(text, [&](std::uint32_t cp) { points.push_back(cp); });
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && is_python_space(points[begin])) ++begin;
  while (end > begin && is_python_space(points[end - 1])) --end;
  std::string ascii;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t cp = points[i];
    if (cp == '_') continue;
    if (cp > 0 && cp < 0x80) {
      ascii += static_cast<char>(cp);
      continue;
    }
    const int digit = decimal_digit_value(cp);
    if (digit < 0) throw DecimalInvalidOperation(SYNTAX_FAILURE);
    ascii += static_cast<char>('0' + digit);
  }
  return ascii;
}

bool take_sign(std::string_view& s) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
  const bool negative = s.front() == '-';
  s.remove_prefix(1);
  return negative;
}

std::string_view take_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  const auto digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

// How Python prints a NaN or an infinity read from `s` ("-Infinity", "sNaN12"), or nothing when
// `s` is not one.
std::optional<std::string> non_finite_text(std::string_view s) {
  const std::string sign = take_sign(s) ? "-" : "";
  const std::string word = ascii_lower(s);
  if (word == "inf" || word == "infinity") return sign + "Infinity";
  for (const std::string_view kind : {"nan", "snan"}) {
    if (!word.starts_with(kind)) continue;
    std::string_view payload = std::string_view(word).substr(kind.size());
    if (!std::all_of(payload.begin(), payload.end(), is_digit)) return std::nullopt;
    while (!payload.empty() && payload.front() == '0') payload.remove_prefix(1);
    return sign + (kind == "nan" ? "NaN" : "sNaN") + std::string(payload);
  }
  return std::nullopt;
}

// Adds the decimal exponent text `digits` to `exponent`, saturating at EXPONENT_CAP.
std::int64_t read_exponent(std::string_view digits, bool negative) {
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    value = value > (EXPONENT_CAP - digit) / 10 ? EXPONENT_CAP : value * 10 + digit;
  }
  return negative ? -value : value;
}

// Reads [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits], the whole of `s`.
std::optional<FiniteDecimal> parse_finite(std::string_view s) {
  FiniteDecimal d;
  d.negative = take_sign(s);
  const auto whole = take_digits(s);
  std::string_view fraction;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    fraction = take_digits(s);
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s.remove_prefix(1);
    const bool negative = take_sign(s);
    const auto exponent = take_digits(s);
    if (exponent.empty()) return std::nullopt;
    d.exponent = read_exponent(exponent, negative);
  }
  if (!s.empty()) return std::nullopt;
  d.digits = std::string(whole) + std::string(fraction);
  d.digits.erase(0, std::min(d.digits.find_first_not_of('0'), d.digits.size()));
  d.exponent -= static_cast<std::int64_t>(fraction.size());
  return d;
}

// Rounds d to whole cents, halves away from zero.
std::int64_t to_cents(const FiniteDecimal& d) {
  const auto count = static_cast<std::int64_t>(d.digits.size());
  const std::int64_t adjusted = d.digits.empty() ? d.exponent : d.exponent + count - 1;
  if (adjusted > MAX_ADJUSTED_EXPONENT || d.exponent < MIN_EXPONENT) throw DecimalInvalidOperation(RANGE_FAILURE);
  if (d.digits.empty()) return 0;

  const std::int64_t kept = count + d.exponent + 2;  // digits left of the cents point
  if (kept > MAX_CENT_DIGITS) throw DecimalInvalidOperation(RANGE_FAILURE);
  std::uint64_t cents = 0;
  for (std::int64_t i = 0; i < kept; ++i) {
    const std::uint64_t digit = i < count ? static_cast<std::uint64_t>(d.digits[i] - '0') : 0;
    if (cents > (MAX_CENTS - digit) / 10) throw DecimalInvalidOperation(RANGE_FAILURE);
    cents = cents * 10 + digit;
  }
  const bool round_up = kept >= 0 && kept < count && d.digits[kept] >= '5';
  if (round_up && ++cents > MAX_CENTS) throw DecimalInvalidOperation(RANGE_FAILURE);
  const auto signed_cents = static_cast<std::int64_t>(cents);
  return d.negative ? -signed_cents : signed_cents;
}

}  // namespace

std::string Money::text() const {
  const std::uint64_t magnitude =
      cents_ < 0 ? 0 - static_cast<std::uint64_t>(cents_) : static_cast<std::uint64_t>(cents_);
  return fmt::format("{}{}.{:02}", cents_ < 0 ? "-" : "", magnitude / 100, magnitude % 100);
}

std::string Money::grouped_text() const {
  const std::string plain = text();
  const std::size_t sign = cents_ < 0 ? 1 : 0;
  const std::string_view digits = std::string_view(plain).substr(sign, plain.size() - 3 - sign);
  std::string grouped = sign ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped + plain.substr(plain.size() - 3);
}

Money money(std::string_view text) {
  if (text.empty()) return ZERO;
  const std::string ascii = decimal_ascii(text);
  if (const auto non_finite = non_finite_text(ascii)) {
    throw std::invalid_argument("Non-finite money value: " + *non_finite);
  }
  const auto decimal = parse_finite(ascii);
  if (!decimal) throw DecimalInvalidOperation(SYNTAX_FAILURE);
  return Money::from_cents(to_cents(*decimal));
}

Money money(double value) { return money(python_float_repr(value)); }

Money money(std::int64_t value) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 100;
  if (value > limit || value < -limit) throw DecimalInvalidOperation(RANGE_FAILURE);
  return Money::from_cents(value * 100);
}

Money money(std::nullopt_t) { return ZERO; }

}  // namespace core
