// Calendar date-times as the documents carry them: local wall-clock file times without a zone,
// and UTC document times with the offset +00:00.
#pragma once
#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace core {

struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_minutes;              // absent for local wall-clock times
  auto operator<=>(const DateTime&) const = default;  // NOLINT(modernize-use-nullptr): tidy misreads the default
};

// ISO 8601: 2024-05-01T12:00:00, then ".123456" unless the microseconds are zero, then the offset
// ("+00:00") only for a time that carries one.
std::string to_iso(const DateTime& time);

// The local wall-clock time of a file time stamp, rounded to microseconds the way Python's
// datetime.fromtimestamp rounds the float seconds of os.stat (half to even).
DateTime local_time_from_timespec(const ::timespec& stamp);

// The current time in UTC, with microseconds and the offset +00:00.
DateTime utc_now();

// The current local wall-clock time, with microseconds and without an offset.
DateTime local_now();

// The day of the week: 0 for Monday to 6 for Sunday.
int weekday(const DateTime& time);

struct IsoWeek {
  int year = 1970;
  int week = 1;
  auto operator<=>(const IsoWeek&) const = default;
};
// The ISO 8601 year and week number, as Python's date.isocalendar() gives them.
IsoWeek iso_week(const DateTime& time);

// `to` minus `from` in days with the fraction (Python's timedelta.total_seconds() / 86400). A time
// with an offset counts as its UTC instant, a wall-clock time as written.
double days_between(const DateTime& from, const DateTime& to);
// The same difference in whole days, rounded down (Python's timedelta.days).
std::int64_t whole_days_between(const DateTime& from, const DateTime& to);

}  // namespace core
