/*
 * Checks the rounding of doubles to even and of exact decimals half away from zero. Hand-picked
 * cases pin down ties, and larger sets are sent as text to a Python process whose printed answers
 * are the reference. Both sides must see the same number, so values travel as round-trip text and
 * answers are compared as strings.
 */
#include "core/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::python;

TEST(Rounding, RoundHalfEvenKnownCases) {
  struct Case {
    double value;
    int places;
    double expected;
  };
  // clang-format off
  const Case cases[] = {
      {0.125, 2, 0.12},   // an exact tie: to even
      {0.375, 2, 0.38},   // an exact tie: to even, upwards
      {0.125, 1, 0.1},    // no tie at one place
      {0.25, 1, 0.2},
      {0.75, 1, 0.8},
      {0.05, 1, 0.1},     // stored slightly above 0.05
      {0.725, 2, 0.72},   // stored slightly below 0.725
      {2.675, 2, 2.67},
      {-0.125, 2, -0.12},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {0.8999999999999999, 2, 0.9},
      {1e300, 2, 1e300},
  };
  // clang-format on
  for (const auto& c : cases) {
    // This label has six decimals, so 0.8999999999999999 shows up as 0.900000.
    SCOPED_TRACE(std::to_string(c.value) + " to " + std::to_string(c.places));
    EXPECT_EQ(core::round_half_even(c.value, c.places), c.expected);
  }
  // The sign needs its own check because -0.0 == 0.0 holds, so EXPECT_EQ would pass without it.
  EXPECT_TRUE(std::signbit(core::round_half_even(-0.04, 1)));  // Python keeps -0.0
}

TEST(Rounding, RoundHalfEvenMatchesPythonOnRandomValues) {
  // Decimal-looking values (where ties and near-ties live) and arbitrary doubles, at 0 to 3 places.
  std::mt19937_64 random(20240501);
  std::uniform_int_distribution<int> thousandths(-200000, 200000);
  std::uniform_int_distribution<int> places(0, 3);
  std::uniform_real_distribution<double> anywhere(-1000.0, 1000.0);
  std::ostringstream input;
  std::vector<std::pair<double, int>> cases;
  for (int i = 0; i < 6000; ++i) {
    // The value cycles through three kinds: thousandths such as 0.725, which are mostly near-ties,
    // eighths such as 0.125, which binary stores exactly and so give true ties, and arbitrary
    // doubles.
    const double value = i % 3 == 2 ? anywhere(random) : thousandths(random) / (i % 3 == 0 ? 1000.0 : 8.0);
    cases.emplace_back(value, places(random));
    // The stream's default of six digits would hand Python a different double and make the
    // comparison meaningless.
    input << core::shortest_decimal_text(value) << ' ' << cases.back().second << '\n';
  }
  const std::string expected = python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    v, n = line.split()\n"
      "    print(repr(round(float(v), int(n))))\n",
      input.str());
  std::istringstream lines(expected);
  std::string line;
  for (const auto& [value, digits] : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    // Text tells -0.0 from 0.0, and the assertion stops at the first mismatch instead of printing
    // thousands.
    ASSERT_EQ(core::shortest_decimal_text(core::round_half_even(value, digits)), line)
        << core::shortest_decimal_text(value) << " to " << digits;
  }
}

TEST(Rounding, DecimalSumsAreExact) {
  const core::Decimal hours = core::decimal_from_double(0.1) + core::decimal_from_double(0.2);
  // As doubles, 0.1 + 0.2 gives 0.30000000000000004. The decimal sum is exactly 0.3, and times 60
  // exactly 18.
  EXPECT_EQ(core::quantize_half_up(hours, 1), "0.3");
  EXPECT_EQ(core::quantize_half_up(hours * 60, 2), "18.00");
  EXPECT_EQ(core::quantize_half_up(core::Decimal{}, 2), "0.00");
  // The sum 1000000000000.000025 lies between two doubles, which are about 0.0001 apart at this
  // size, so the tie at five places survives only in exact arithmetic.
  EXPECT_EQ(core::quantize_half_up(core::decimal_from_double(1e12) + core::decimal_from_double(2.5e-05), 5),
            "1000000000000.00003");  // a tie, away from zero
}

TEST(Rounding, QuantizeHalfUpMatchesPythonDecimal) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"2.345", 2}, {"-2.345", 2}, {"2.344999", 2}, {"0.005", 2},   {"-0.005", 2}, {"2.5", 0},     {"-2.5", 0},
      {"12", 2},    {"1e+16", 2},  {"2.5e-05", 4},  {"2.5e-05", 2}, {"0.1", 3},    {"999.995", 2},
  };
  std::string input;
  for (const auto& [text, places] : cases) input += text + " " + std::to_string(places) + "\n";
  // scaleb(-n) turns 1 into the wanted step, for example 0.01 for two places.
  const std::string expected = python(
      "import sys\n"
      "from decimal import Decimal, ROUND_HALF_UP\n"
      "for line in sys.stdin:\n"
      "    t, n = line.split()\n"
      "    print(Decimal(t).quantize(Decimal(1).scaleb(-int(n)), ROUND_HALF_UP))\n",
      input);
  std::istringstream lines(expected);
  std::string line;
  for (const auto& [text, places] : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(core::quantize_half_up(core::decimal_from_text(text), places), line) << text << " to " << places;
  }
}

TEST(Rounding, RejectsTextThatIsNoFiniteDecimal) {
  for (const char* text : {"", "nan", "inf", "-", "1e", "1.2.3", "12a", ".", "e5"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(core::decimal_from_text(text), std::invalid_argument);
  }
  // An exact sum would need over 300 digits, so it must throw and not drop the 0.1.
  EXPECT_THROW(core::decimal_from_double(1e300) + core::decimal_from_double(0.1), std::overflow_error);
}

}  // namespace
