#include "core/datetime.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace core {
namespace {

// The calendar parts of a moment, in the local zone and in UTC; each thread gets its own result.
void local_parts(std::time_t moment, std::tm& parts) {
#ifdef _WIN32
  localtime_s(&parts, &moment);
#else
  localtime_r(&moment, &parts);
#endif
}

void utc_parts(std::time_t moment, std::tm& parts) {
#ifdef _WIN32
  gmtime_s(&parts, &moment);
#else
  gmtime_r(&moment, &parts);
#endif
}

DateTime from_tm(const std::tm& parts, int microsecond) {
  return DateTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min,         parts.tm_sec,     microsecond,   std::nullopt};
}

std::chrono::sys_days civil_day(const DateTime& t) {
  return std::chrono::sys_days{std::chrono::year{t.year} / t.month / t.day};
}

std::int64_t microseconds_since_epoch(const DateTime& t) {
  constexpr std::int64_t MICROS_PER_SECOND = 1000000;
  const std::int64_t seconds = std::int64_t{civil_day(t).time_since_epoch().count()} * 86400 +
                               std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second -
                               std::int64_t{t.utc_offset_minutes.value_or(0)} * 60;
  return seconds * MICROS_PER_SECOND + t.microsecond;
}

}  // namespace

std::string to_iso(const DateTime& t) {
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.microsecond != 0) out += fmt::format(".{:06}", t.microsecond);
  if (t.utc_offset_minutes) {
    const int offset = *t.utc_offset_minutes;
    const int magnitude = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return out;
}

DateTime local_time_from_timespec(const ::timespec& stamp) {
  // os.stat gives the time as one double (seconds + nanoseconds * 1e-9); fromtimestamp then splits
  // it and rounds the fraction to microseconds, half to even. Doing the same keeps times identical.
  const double seconds = static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) * 1e-9;
  double whole = 0;
  const double fraction = std::modf(seconds, &whole);
  auto micro = static_cast<long long>(std::nearbyint(fraction * 1e6));
  auto base = static_cast<std::time_t>(whole);
  if (micro >= 1000000) {
    base += 1;
    micro -= 1000000;
  } else if (micro < 0) {
    base -= 1;
    micro += 1000000;
  }
  std::tm parts{};
  local_parts(base, parts);
  return from_tm(parts, static_cast<int>(micro));
}

DateTime utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  utc_parts(seconds, parts);
  DateTime time = from_tm(parts, static_cast<int>(micros % 1000000));
  time.utc_offset_minutes = 0;
  return time;
}

DateTime local_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  local_parts(seconds, parts);
  return from_tm(parts, static_cast<int>(micros % 1000000));
}

int weekday(const DateTime& time) { return static_cast<int>(std::chrono::weekday{civil_day(time)}.iso_encoding()) - 1; }

IsoWeek iso_week(const DateTime& time) {
  // The ISO year is the year of the week's Thursday; week 1 is the week holding that year's first Thursday.
  const auto thursday = civil_day(time) + std::chrono::days{3 - weekday(time)};
  const std::chrono::year_month_day thursday_date{thursday};
  const auto first_day = std::chrono::sys_days{thursday_date.year() / 1 / 1};
  return IsoWeek{static_cast<int>(thursday_date.year()), static_cast<int>((thursday - first_day).count() / 7) + 1};
}

double days_between(const DateTime& from, const DateTime& to) {
  const std::int64_t micros = microseconds_since_epoch(to) - microseconds_since_epoch(from);
  return static_cast<double>(micros) / 1e6 / 86400.0;
}

std::int64_t whole_days_between(const DateTime& from, const DateTime& to) {
  constexpr std::int64_t MICROS_PER_DAY = 86400LL * 1000000;
  const std::int64_t micros = microseconds_since_epoch(to) - microseconds_since_epoch(from);
  const std::int64_t days = micros / MICROS_PER_DAY;
  return micros % MICROS_PER_DAY < 0 ? days - 1 : days;
}

}  // namespace core
