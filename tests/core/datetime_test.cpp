/*
 * Checks the weekday, ISO week, day difference and current-time results of core::DateTime against
 * Python's datetime module. The first two tests take one path: they write their cases as one line
 * of text each, run a short Python program once over the whole text, then walk the cases again and
 * read back one answer line per case. Cases and answers are paired by order alone, so both loops
 * must visit the same list. The last test compares two clock readings within a tolerance.
 */
#include "core/datetime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::python;

// Leaves the UTC offset empty, so the result is a wall-clock time. Parts not given are zero:
// at(2024, 1, 1) is midnight.
core::DateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int micro = 0) {
  return core::DateTime{year, month, day, hour, minute, second, micro, std::nullopt};
}

TEST(DateTime, WeekdayAndIsoWeekMatchPython) {
  // Year ends where the ISO year differs from the calendar year, leap days, and week 53.
  const std::vector<core::DateTime> dates = {
      at(2020, 12, 31), at(2021, 1, 3),  at(2021, 1, 4), at(2024, 12, 29), at(2024, 12, 30), at(2025, 12, 28),
      at(2025, 12, 29), at(2026, 1, 1),  at(2027, 1, 1), at(2027, 1, 3),   at(2004, 12, 31), at(2008, 12, 29),
      at(2010, 1, 3),   at(2000, 2, 29), at(1970, 1, 1), at(1969, 12, 29), at(2024, 3, 4),   at(2100, 3, 1)};
  std::string input;
  for (const auto& d : dates) input += fmt::format("{} {} {}\n", d.year, d.month, d.day);
  const std::string expected = python(
      "import sys, datetime\n"
      "for line in sys.stdin:\n"
      "    d = datetime.date(*map(int, line.split()))\n"
      "    y, w, _ = d.isocalendar()\n"
      "    print(d.weekday(), y, w)\n",
      input);
  std::istringstream lines(expected);
  for (const auto& d : dates) {
    const auto week = core::iso_week(d);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Weekdays count from Monday as 0. 2021-01-03 is a Sunday in the last ISO week of 2020, so its
    // line must read "6 2020 53".
    EXPECT_EQ(fmt::format("{} {} {}", core::weekday(d), week.year, week.week), line) << core::to_iso(d);
  }
}

TEST(DateTime, DifferencesInDaysMatchPythonTimedelta) {
  struct Case {
    core::DateTime from;
    core::DateTime to;
  };
  const Case cases[] = {
      {at(2024, 3, 4, 9, 10), at(2024, 3, 11, 9, 55)},
      {at(2024, 3, 11, 9, 55), at(2024, 3, 4, 9, 10)},           // negative: days round down
      {at(2024, 1, 1), at(2024, 1, 31, 23, 59, 59, 999999)},     // just short of 31 days
      {at(2023, 12, 31, 23, 0), at(2024, 3, 1, 0, 0, 0, 1)},     // across a leap day
      {at(2024, 6, 1, 12), at(2024, 6, 1, 11, 59, 59, 999999)},  // one microsecond in the past
      {at(2022, 6, 1), at(2024, 6, 1)},
  };
  std::string input;
  // The Python side splits each line at whitespace, so to_iso must write a time with no space
  // inside it.
  for (const auto& c : cases) input += core::to_iso(c.from) + " " + core::to_iso(c.to) + "\n";
  const std::string expected = python(
      "import sys, datetime\n"
      "for line in sys.stdin:\n"
      "    a, b = map(datetime.datetime.fromisoformat, line.split())\n"
      "    print(repr((b - a).total_seconds() / 86400), (b - a).days)\n",
      input);
  std::istringstream lines(expected);
  for (const auto& c : cases) {
    std::string fraction;
    long long whole = 0;
    ASSERT_TRUE(lines >> fraction >> whole);
    SCOPED_TRACE(core::to_iso(c.from) + " to " + core::to_iso(c.to));
    // Exact equality is meant, since repr prints enough digits for stod to rebuild the same
    // double. The first case is 7 days and 45 minutes, 7.03125 days; its reverse is -7.03125, with
    // -8 whole days.
    EXPECT_EQ(core::days_between(c.from, c.to), std::stod(fraction));
    EXPECT_EQ(core::whole_days_between(c.from, c.to), whole);
  }
}

TEST(DateTime, LocalNowIsAWallClockTimeWithoutOffset) {
  const core::DateTime now = core::local_now();
  EXPECT_FALSE(now.utc_offset_minutes.has_value());
  const std::string expected = python("import datetime; print(datetime.datetime.now().isoformat())");
  // Taken a moment apart and truncated to the minute here, so allow two minutes.
  EXPECT_NEAR(core::days_between(now, at(std::stoi(expected.substr(0, 4)), std::stoi(expected.substr(5, 2)),
                                         std::stoi(expected.substr(8, 2)), std::stoi(expected.substr(11, 2)),
                                         std::stoi(expected.substr(14, 2)))),
              0.0, 2.0 / 1440);
}

}  // namespace
