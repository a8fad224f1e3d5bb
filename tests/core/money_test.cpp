/*
 * Checks how text, whole numbers and reals become an exact count of cents, and how that count is
 * written back. Python's decimal module supplies the expected results for text and reals; rules
 * that differ from Python, and the 64-bit limits, are checked against fixed values. Two kinds of
 * failure are kept apart throughout: invalid_argument for NaN and infinities,
 * DecimalInvalidOperation for unreadable or too large amounts.
 */
#include "core/money.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "support/test_support.h"

namespace {

using core::money;

// What Python makes of each text: the rounded amount in cents, "non-finite <its text>" or "invalid".
const char* DECIMAL_ORACLE = R"(
import json, sys
from decimal import Decimal, InvalidOperation, ROUND_HALF_UP
out = []
for text in json.load(sys.stdin):
    try:
        d = Decimal(text)
        if not d.is_finite():
            out.append('non-finite ' + str(d))
        else:
            out.append(str(int(d.quantize(Decimal('0.01'), ROUND_HALF_UP).scaleb(2))))
    except InvalidOperation:
        out.append('invalid')
print(json.dumps(out))
)";

// Folds a result or exception into the same text the Python script prints, so one string
// comparison covers all outcomes: "2.345" gives "235", "NaN" gives "non-finite NaN". An unexpected
// message is kept in the result, so the failure shows it.
std::string outcome(const std::string& text) {
  try {
    return std::to_string(money(text).cents());
  } catch (const std::invalid_argument& e) {
    const std::string prefix = "Non-finite money value: ";
    const std::string message = e.what();
    return message.starts_with(prefix) ? "non-finite " + message.substr(prefix.size()) : "wrong message: " + message;
  } catch (const core::DecimalInvalidOperation&) {
    return "invalid";
  }
}

TEST(Money, ReadsTextLikePythonDecimal) {
  // The long 0.00499… text must give 0 cents: read as a double it would become 0.005 and round up
  // to 1. The literal with \x1c is split in two because the hex escape would otherwise take in the
  // 8 that follows.
  const std::vector<std::string> texts = {
      // rounding to cents, halves away from zero
      "2.345", "-2.345", "2.344", "-2.344", "0.005", "-0.005", "0.0049999", "0.004999999999999999999999", "1.995",
      "-1.995", "0.015", "123456789.125", "0.01", "-0.01", "0", "1", "12.5", "100",
      // forms Python accepts
      "  12.5 ", "\t7\n", "\u3000 3.25\u00a0",
      "\x1c"
      "8\x1f",
      "1_000.255", "1__0", "_1", "1_", "1._5", "1e1_0", "-0", "+0.00", "-0.001", ".5", "-.5", "5.", "1.e1",
      "000123.4500", "1e3", "1E3", "2.5e-1", "1e+2", "12345e-2", "-5e-3", "1e-999999999999999999",
      "1e-1999999999999999997", "0e999999999999999999", "0e-1999999999999999997", "100000000000000000000000000000e-29",
      "0.000000000000000000000000000000000000005",
      "\u0663\u0661.\u0665",  // Arabic-Indic digits
      "\uff11\uff12",         // full-width digits
      // not numbers, or beyond what Python reads exactly
      "abc", "  ", ".", "-", "+-1", "--1", "1.2.3", "1e", "e5", ".e1", "1 000", "_ 1", "1 _", "1,5", "0x10",
      "1e-1999999999999999998", "0e1000000000000000000", "0e99999999999999999999", "0.1e-1999999999999999997",
      "Infinit", "nan1x", "12\u200b", "\u00bd",
      // non-finite values and how Python prints them
      "NaN", "nan", "-NaN", "sNaN", "-snan", "nan007", "NaN_1", "inf", "-INF", "Infinity", "+infinity", " inf "};

  // The texts travel as a JSON array, not as lines, because some contain newlines, tabs and
  // control characters that must arrive intact.
  const auto expected = core::Json::parse(testing_support::python(DECIMAL_ORACLE, core::Json(texts).dump()));
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(core::Json(texts[i]).dump());
    EXPECT_EQ(outcome(texts[i]), expected[i].get<std::string>());
  }
}

// Empty text counts as zero here although Python's Decimal refuses it, so it cannot be in the
// oracle's list; blanks alone are there, as invalid. An integer means whole units, not cents: 1 is
// "1.00".
TEST(Money, HandlesTheDocumentedEdgeCases) {
  EXPECT_EQ(money(std::nullopt), core::ZERO);
  EXPECT_EQ(money(""), core::ZERO);
  EXPECT_EQ(money(std::int64_t{0}), core::ZERO);
  EXPECT_EQ(money(std::int64_t{1}).text(), "1.00");
  EXPECT_EQ(money("0.005"), core::CENTS);
  EXPECT_EQ(money(0.005), core::CENTS);
  EXPECT_THROW(money("abc"), core::DecimalInvalidOperation);
  try {
    money("NaN");
    FAIL() << "NaN was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Non-finite money value: NaN");
  }
}

TEST(Money, ReadsRealNumbersThroughTheirShortestText) {
  // Several of these are not exact in binary: 2.675 is stored slightly below its text, so rounding
  // the stored value would give 267 cents, while the shortest text gives 268. 0.3 - 0.1 prints as
  // 0.19999999999999998 and must give 20.
  const std::vector<double> values = {0.1, 0.125, 2.675, 1.005, -2.345, 1e-7, 123456.785, 1e15, -0.0, 0.3 - 0.1};
  std::string texts;
  for (double v : values) texts += core::python_float_repr(v) + "\n";
  const auto lines = testing_support::python(R"(
import sys
from decimal import Decimal, ROUND_HALF_UP
for line in sys.stdin.read().split():
    print(int(Decimal(repr(float(line))).quantize(Decimal('0.01'), ROUND_HALF_UP).scaleb(2)))
)",
                                             texts);
  std::istringstream expected(lines);
  for (double v : values) {
    SCOPED_TRACE(v);
    std::int64_t cents = 0;
    expected >> cents;
    EXPECT_EQ(money(v).cents(), cents);
  }
}

// The message has to use Decimal's spelling, "Infinity" with its sign, and not the "inf" that C++
// streams print for the same double.
TEST(Money, RefusesNonFiniteRealNumbers) {
  const struct {
    double value;
    const char* message;
  } cases[] = {
      {std::nan(""), "Non-finite money value: NaN"},
      {std::numeric_limits<double>::infinity(), "Non-finite money value: Infinity"},
      {-std::numeric_limits<double>::infinity(), "Non-finite money value: -Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      money(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Money, RefusesAmountsBeyondWholeCentsIn64Bits) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(money("92233720368547758.07").cents(), max);
  EXPECT_EQ(money("92233720368547758.074").cents(), max);
  EXPECT_EQ(money("-92233720368547758.07").cents(), -max);
  EXPECT_THROW(money("92233720368547758.075"), core::DecimalInvalidOperation);  // rounds past the limit
  EXPECT_THROW(money("92233720368547758.08"), core::DecimalInvalidOperation);
  EXPECT_THROW(money("1e30"), core::DecimalInvalidOperation);
  EXPECT_THROW(money(1e300), core::DecimalInvalidOperation);
  // Whole units are multiplied by 100: 92233720368547758 gives 9223372036854775800 cents, 7 below
  // the maximum, and one unit more would exceed it.
  EXPECT_EQ(money(max / 100).cents(), max / 100 * 100);
  EXPECT_THROW(money(max / 100 + 1), core::DecimalInvalidOperation);
  EXPECT_THROW(money(std::numeric_limits<std::int64_t>::min()), core::DecimalInvalidOperation);
}

// The value -5 shows that the sign cannot come from the whole part, as -5 / 100 is 0 in integers.
// The minimum shows that the digits cannot come from plain negation, which overflows for that
// value.
TEST(Money, WritesTwoPlacesPlainAndGrouped) {
  const struct {
    std::int64_t cents;
    const char* text;
    const char* grouped;  // Python's f"{amount:,.2f}"
  } cases[] = {
      {0, "0.00", "0.00"},
      {5, "0.05", "0.05"},
      {-5, "-0.05", "-0.05"},
      {-100, "-1.00", "-1.00"},
      {1250, "12.50", "12.50"},
      {99999, "999.99", "999.99"},
      {100000, "1000.00", "1,000.00"},
      {-123450, "-1234.50", "-1,234.50"},
      {12345678901, "123456789.01", "123,456,789.01"},
      {std::numeric_limits<std::int64_t>::max(), "92233720368547758.07", "92,233,720,368,547,758.07"},
      {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08", "-92,233,720,368,547,758.08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto amount = core::Money::from_cents(c.cents);
    EXPECT_EQ(amount.text(), c.text);
    EXPECT_EQ(amount.grouped_text(), c.grouped);
    // The minimum is left out of the round trip: its magnitude is one cent more than the largest
    // positive count.
    if (c.cents != std::numeric_limits<std::int64_t>::min()) {
      EXPECT_EQ(money(amount.text()), amount);
    }
  }
}

}  // namespace
