// Rounding of reported figures: binary doubles rounded as Python's round() does, and exact
// decimal sums of figures taken by their shortest text, quantised half up.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// round(value, places) as Python computes it: the nearest value with `places` decimals to the
// exact binary value, ties to even (0.125 gives 0.12; 2.675, stored slightly below, gives 2.67).
// `places` is 0 or more; NaN and the infinities come back unchanged.
double round_half_even(double value, int places);

// The shortest text that reads back as `value`, as Python's repr() writes it ("0.1", "1e-05").
std::string shortest_decimal_text(double value);

// An exact decimal number: coefficient x 10^-scale. Operations throw std::overflow_error when the
// coefficient leaves 64 bits. The sign of a zero is not kept.
struct Decimal {
  std::int64_t coefficient = 0;
  int scale = 0;
};

// Reads decimal text such as "12", "-0.5", "2.5e-05" or "1e+16" exactly; throws
// std::invalid_argument for anything else (including "nan" and "inf").
Decimal decimal_from_text(std::string_view text);
// The double taken by its shortest text, so 0.1 gives exactly 0.1.
Decimal decimal_from_double(double value);

Decimal operator+(const Decimal& a, const Decimal& b);
Decimal operator*(const Decimal& a, std::int64_t factor);

// The value rounded to `places` decimals, ties away from zero (Python's ROUND_HALF_UP), written
// with exactly that many decimals: "18.00", "-2.35", "0.00".
std::string quantize_half_up(const Decimal& value, int places);

}  // namespace core
