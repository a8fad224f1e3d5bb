// Money amounts: exact decimals held to whole cents, rounded half away from zero.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

class Money {
 public:
  constexpr Money() = default;
  static constexpr Money from_cents(std::int64_t cents) { return Money(cents); }
  constexpr std::int64_t cents() const { return cents_; }
  // Decimal text with exactly two places: "12.50", "-0.05", "0.00".
  std::string text() const;
  // The same with comma thousands separators: "1,234.50", "-1,234.50".
  std::string grouped_text() const;
  auto operator<=>(const Money&) const = default;  // NOLINT(modernize-use-nullptr): tidy misreads the default

 private:
  constexpr explicit Money(std::int64_t cents) : cents_(cents) {}
  std::int64_t cents_ = 0;
};

inline constexpr Money ZERO = Money::from_cents(0);
inline constexpr Money CENTS = Money::from_cents(1);

// Parses decimal text exactly (never through a binary double): surrounding blanks, a sign, digits
// with an optional point and exponent, underscores between digits, as Python's Decimal reads them.
// Empty text gives 0. "NaN", "Infinity" and the like throw std::invalid_argument
// "Non-finite money value: <text>"; anything else that is not a number throws
// DecimalInvalidOperation. An amount beyond the range of whole cents in 64 bits also throws
// DecimalInvalidOperation.
Money money(std::string_view text);
// A real number goes through its shortest text form, so 0.1 gives exactly 0.10.
Money money(double value);
Money money(std::int64_t value);
inline Money money(int value) { return money(static_cast<std::int64_t>(value)); }
// An absent value gives 0.
Money money(std::nullopt_t);

}  // namespace core
