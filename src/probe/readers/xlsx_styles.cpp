// The styles phase of the XLSX reader: which cell formats are dates, times or durations, and the
// cell-value texts that depend on them. The rules follow openpyxl, whose values the profiles were
// first built from: its date-format test, its serial conversion in the 1900 and 1904 systems, and
// Python's own int(), float(), repr() and str() of dates. Times and durations are written as the
// sheet shows them instead: a time-of-day format gives the serial's time of day, an elapsed-time
// format the whole elapsed time in hours (26:00:00).
#include "probe/readers/xlsx_internal.h"

#include <charconv>
#include <cmath>
#include <map>

#include "core/json.h"
#include "core/text.h"

namespace probe::xlsx_internal {
namespace {

constexpr std::int64_t MS_PER_DAY = 86'400'000;
constexpr std::int64_t US_PER_DAY = 86'400'000'000;
constexpr std::int64_t MAX_TIMEDELTA_DAYS = 999'999'999;

// ---- calendar ----

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t FIRST_DAY = days_from_civil(1, 1, 1);
constexpr std::int64_t LAST_DAY = days_from_civil(9999, 12, 31);
constexpr std::int64_t EPOCH_1900 = days_from_civil(1899, 12, 30);
constexpr std::int64_t EPOCH_1904 = days_from_civil(1904, 1, 1);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

// str(datetime.time): HH:MM:SS with .ffffff when there are microseconds.
std::string time_text(std::int64_t day_us) {
  std::string out;
  append_padded(out, day_us / 3'600'000'000, 2);
  out += ':';
  append_padded(out, day_us / 60'000'000 % 60, 2);
  out += ':';
  append_padded(out, day_us / 1'000'000 % 60, 2);
  if (day_us % 1'000'000 != 0) {
    out += '.';
    append_padded(out, day_us % 1'000'000, 6);
  }
  return out;
}

std::string date_text(std::int64_t days) {
  const CivilDate date = civil_from_days(days);
  std::string out;
  append_padded(out, date.year, 4);
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  return out;
}

// str(datetime.datetime), or "#VALUE!" outside years 1 to 9999.
std::string datetime_text(std::int64_t days, std::int64_t day_us) {
  if (days < FIRST_DAY || days > LAST_DAY) return "#VALUE!";
  return date_text(days) + " " + time_text(day_us);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A timedelta as Python keeps it: whole days and the microseconds of the last day, 0 <= micro <
// one day. Microsecond totals of the largest timedeltas overflow 64 bits, so they are never formed.
struct Duration {
  std::int64_t days = 0;
  std::int64_t micro = 0;

  void add_micro(std::int64_t amount) {
    micro += amount;
    days += floor_div(micro, US_PER_DAY);
    micro -= floor_div(micro, US_PER_DAY) * US_PER_DAY;
  }
  bool in_range() const { return days >= -MAX_TIMEDELTA_DAYS && days <= MAX_TIMEDELTA_DAYS; }
};

// A duration the way an elapsed-time format ([h]:mm:ss) shows it: the whole time in hours of at
// least two digits, so 26 hours is 26:00:00 (Python's str() of the timedelta would say
// "1 day, 2:00:00", which no date parser reads as a time), a minus sign before a negative one,
// and .ffffff when there are microseconds.
std::string elapsed_text(const Duration& duration) {
  const bool negative = duration.days < 0;
  std::int64_t days = duration.days;
  std::int64_t micro = duration.micro;
  if (negative) {
    days = -days - (micro != 0 ? 1 : 0);
    micro = micro != 0 ? US_PER_DAY - micro : 0;
  }
  const std::int64_t seconds = micro / 1'000'000;
  std::string out = negative ? "-" : "";
  append_padded(out, days * 24 + seconds / 3600, 2);
  out += ':';
  append_padded(out, seconds / 60 % 60, 2);
  out += ':';
  append_padded(out, seconds % 60, 2);
  if (micro % 1'000'000 != 0) {
    out += '.';
    append_padded(out, micro % 1'000'000, 6);
  }
  return out;
}

// Python's timedelta constructor adds a float argument as whole units plus a fraction, rounding
// the leftover microseconds half to even at the end.
class MicrosecondSum {
 public:
  // False when the amount cannot be a timedelta at all. `us_per_unit` divides a day.
  bool add(double amount, std::int64_t us_per_unit) {
    const std::int64_t units_per_day = US_PER_DAY / us_per_unit;
    if (!std::isfinite(amount) || std::fabs(amount) > 1e10 * static_cast<double>(units_per_day)) return false;
    double whole = 0.0;
    const double fraction = std::modf(amount, &whole);
    const auto units = static_cast<std::int64_t>(whole);
    sum_.days += units / units_per_day;
    sum_.add_micro(units % units_per_day * us_per_unit);
    if (fraction != 0.0) {
      double whole_us = 0.0;
      leftover_ += std::modf(static_cast<double>(us_per_unit) * fraction, &whole_us);
      sum_.add_micro(static_cast<std::int64_t>(whole_us));
    }
    return true;
  }
  Duration total() const {
    double rounded = std::round(leftover_);
    if (std::fabs(rounded - leftover_) == 0.5) {
      const int odd = static_cast<int>(sum_.micro & 1);  // a day holds an even number of microseconds
      rounded = 2.0 * std::round((leftover_ + odd) * 0.5) - odd;
    }
    Duration total = sum_;
    total.add_micro(static_cast<std::int64_t>(rounded));
    return total;
  }

 private:
  Duration sum_;
  double leftover_ = 0.0;
};

// Python's divmod(x, 1.0), signs and all.
std::pair<double, double> python_divmod_one(double x) {
  double mod = std::fmod(x, 1.0);
  double div = x - mod;
  if (mod != 0.0) {
    if (mod < 0) {
      mod += 1.0;
      div -= 1.0;
    }
  } else {
    mod = 0.0;
  }
  double floor_part = 0.0;
  if (div != 0.0) {
    floor_part = std::floor(div);
    if (div - floor_part > 0.5) floor_part += 1.0;
  } else {
    floor_part = std::copysign(0.0, x);
  }
  return {floor_part, mod};
}

std::optional<std::int64_t> small_whole(const CellNumber& number) {
  if (number.digits.size() > 18) return std::nullopt;
  return std::stoll(number.digits);
}

// A serial as openpyxl's from_excel converts it under a date format: a time of day alone for
// serials from 0 up to (not including) 1, else a day and its time of day to the millisecond.
struct SerialMoment {
  bool time_only = false;
  std::int64_t days = 0;  // since 1970-01-01
  std::int64_t day_us = 0;
};

// Nothing when the serial lies outside years 1 to 9999.
std::optional<SerialMoment> serial_moment(const CellNumber& number, bool date1904) {
  const std::int64_t epoch = date1904 ? EPOCH_1904 : EPOCH_1900;
  const auto on_calendar = [](std::int64_t days, std::int64_t day_us) -> std::optional<SerialMoment> {
    if (days < FIRST_DAY || days > LAST_DAY) return std::nullopt;
    return SerialMoment{false, days, day_us};
  };
  if (number.whole) {
    const auto value = small_whole(number);
    if (!value || *value > MAX_TIMEDELTA_DAYS || *value < -MAX_TIMEDELTA_DAYS) return std::nullopt;
    if (*value == 0) return SerialMoment{true, 0, 0};
    // Excel counts the 29th of February 1900 that never was; serials before it are a day behind.
    const std::int64_t day = *value + (!date1904 && *value > 0 && *value < 60 ? 1 : 0);
    return on_calendar(epoch + day, 0);
  }
  const double value = number.real;
  if (!std::isfinite(value)) return std::nullopt;
  auto [day, fraction] = python_divmod_one(value);
  const auto ms = static_cast<std::int64_t>(std::nearbyint(fraction * 86400.0 * 1000.0));
  if (value >= 0 && value < 1 && ms < MS_PER_DAY) return SerialMoment{true, 0, ms * 1000};
  if (!date1904 && value > 0 && value < 60) day += 1;
  if (std::fabs(day) > static_cast<double>(MAX_TIMEDELTA_DAYS)) return std::nullopt;
  const std::int64_t midnight = epoch + static_cast<std::int64_t>(day);
  if (midnight < FIRST_DAY || midnight > LAST_DAY) return std::nullopt;
  return on_calendar(midnight + ms / MS_PER_DAY, (ms % MS_PER_DAY) * 1000);
}

std::string date_serial_text(const CellNumber& number, bool date1904) {
  const auto moment = serial_moment(number, date1904);
  if (!moment) return "#VALUE!";
  return moment->time_only ? time_text(moment->day_us) : datetime_text(moment->days, moment->day_us);
}

// A time-of-day format shows the time of the serial's day whatever the day is, as h:mm shows
// 1.5 as 12:00.
std::string time_serial_text(const CellNumber& number, bool date1904) {
  const auto moment = serial_moment(number, date1904);
  return moment ? time_text(moment->day_us) : "#VALUE!";
}

// openpyxl's from_excel for a duration format: the timedelta, rounded to milliseconds.
std::string duration_serial_text(const CellNumber& number) {
  Duration duration;
  if (number.whole) {
    const auto value = small_whole(number);
    if (!value) return "#VALUE!";
    duration.days = *value;
  } else {
    MicrosecondSum sum;
    if (!sum.add(number.real, US_PER_DAY)) return "#VALUE!";
    duration = sum.total();
  }
  if (!duration.in_range()) return "#VALUE!";
  const std::int64_t micro = duration.micro % 1'000'000;
  if (micro != 0) {
    // timedelta(seconds=td.total_seconds() // 1, microseconds=round(td.microseconds, -3)), where
    // total_seconds() is a float.
    const std::int64_t whole_seconds = duration.days * 86'400 + duration.micro / 1'000'000;
    const double seconds = std::floor(
        static_cast<double>(static_cast<long double>(whole_seconds) + static_cast<long double>(micro) / 1e6L));
    std::int64_t thousands = micro / 1000;
    const std::int64_t rest = micro % 1000;
    if (rest > 500 || (rest == 500 && thousands % 2 == 1)) ++thousands;
    const auto rounded_seconds = static_cast<std::int64_t>(seconds);
    duration = Duration{floor_div(rounded_seconds, 86'400), 0};
    duration.add_micro((rounded_seconds - duration.days * 86'400) * 1'000'000 + thousands * 1000);
    if (!duration.in_range()) return "#VALUE!";
  }
  return elapsed_text(duration);
}

// ---- ISO 8601 cells ----

// openpyxl's ISO pattern, read greedily from the start: [YYYY-MM-DD][T][HH:MM[:SS[.fff]]].
class IsoReader {
 public:
  explicit IsoReader(std::string_view text) : text_(text) {}

  struct Date {
    bool valid;
    std::int64_t days;
  };
  struct Time {
    bool valid;
    std::int64_t day_us;
  };

  std::optional<Date> date() {
    if (!digits_at(pos_, 4) || !char_at(pos_ + 4, '-') || !digits_at(pos_ + 5, 2) || !char_at(pos_ + 7, '-') ||
        !digits_at(pos_ + 8, 2)) {
      return std::nullopt;
    }
    const int year = number(pos_, 4), month = number(pos_ + 5, 2), day = number(pos_ + 8, 2);
    pos_ += 10;
    const bool valid =
        year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
        civil_from_days(days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))).day ==
            static_cast<unsigned>(day);
    return Date{valid, valid ? days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) : 0};
  }

  void skip(char c) {
    if (char_at(pos_, c)) ++pos_;
  }

  std::optional<Time> time() {
    if (!digits_at(pos_, 2) || !char_at(pos_ + 2, ':') || !digits_at(pos_ + 3, 2)) return std::nullopt;
    const int hour = number(pos_, 2), minute = number(pos_ + 3, 2);
    int second = 0;
    std::int64_t micro = 0;
    pos_ += 5;
    if (char_at(pos_, ':') && digits_at(pos_ + 1, 2)) {
      second = number(pos_ + 1, 2);
      pos_ += 3;
      std::size_t count = 0;
      while (count < 3 && digits_at(pos_ + 1 + count, 1)) ++count;
      if (char_at(pos_, '.') && count > 0) {
        // int(float(".fff") * 1_000_000)
        const std::string fraction = "0." + std::string(text_.substr(pos_ + 1, count));
        double value = 0.0;
        std::from_chars(fraction.data(), fraction.data() + fraction.size(), value);
        micro = static_cast<std::int64_t>(value * 1'000'000.0);
        pos_ += 1 + count;
      }
    }
    const bool valid = hour < 24 && minute < 60 && second < 60;
    return Time{valid, ((hour * 60LL + minute) * 60 + second) * 1'000'000 + micro};
  }

 private:
  bool char_at(std::size_t at, char c) const { return at < text_.size() && text_[at] == c; }
  bool digits_at(std::size_t at, std::size_t count) const {
    if (at + count > text_.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!is_digit(text_[i])) return false;
    }
    return true;
  }
  int number(std::size_t at, std::size_t count) const {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text_[i] - '0');
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// "PT#H#M#.###S", each part optional: the durations Excel writes in strict mode.
std::optional<std::string> iso_duration_text(std::string_view text) {
  if (!text.starts_with("PT")) return std::nullopt;
  std::size_t pos = 2;
  MicrosecondSum sum;
  bool any = false;
  const auto part = [&](char unit, std::int64_t us_per_unit, bool fraction_allowed) -> bool {
    std::size_t end = pos;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == pos) return true;
    std::size_t unit_at = end;
    if (fraction_allowed && end < text.size() && text[end] == '.') {
      std::size_t digits_end = end + 1;
      while (digits_end < text.size() && is_digit(text[digits_end])) ++digits_end;
      if (digits_end - end - 1 >= 1 && digits_end - end - 1 <= 3) unit_at = digits_end;
    }
    if (unit_at >= text.size() || text[unit_at] != unit) return true;
    double value = 0.0;
    std::from_chars(text.data() + pos, text.data() + unit_at, value);
    pos = unit_at + 1;
    any = true;
    return sum.add(value, us_per_unit);
  };
  if (!part('H', 3'600'000'000, false) || !part('M', 60'000'000, false) || !part('S', 1'000'000, true)) {
    return std::nullopt;
  }
  const Duration total = sum.total();
  if (!any || !total.in_range()) return std::nullopt;
  return elapsed_text(total);
}

// ---- Python number syntax ----

// The text as ASCII with Python's surrounding white space removed and every decimal digit of any
// script turned into its ASCII digit; nullopt when other non-ASCII characters remain.
std::optional<std::string> ascii_number_text(std::string_view text) {
  std::string out;
  bool plain = true;
  for (char c : text) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    out.assign(text);
  } else {
    bool ok = true;
    core::for_each_code_point(text, [&](std::uint32_t cp) {
      const int digit = cp < 0x80 ? -1 : core::decimal_digit_value(cp);
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (digit >= 0) {
        out += static_cast<char>('0' + digit);
      } else if (core::is_python_space(cp)) {
        out += ' ';
      } else {
        ok = false;
      }
    });
    if (!ok) return std::nullopt;
  }
  const auto is_space = [](char c) { return core::is_python_space(static_cast<unsigned char>(c)); };
  std::size_t begin = 0, end = out.size();
  while (begin < end && is_space(out[begin])) ++begin;
  while (end > begin && is_space(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

// Digits with single underscores between them, from `pos`; appends the digits to `out`.
bool take_digits(std::string_view text, std::size_t& pos, std::string& out) {
  if (pos >= text.size() || !is_digit(text[pos])) return false;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      out += text[pos++];
    } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

std::optional<std::string> python_int_text(std::string_view raw) {
  const auto text = ascii_number_text(raw);
  if (!text || text->empty()) return std::nullopt;
  std::size_t pos = 0;
  const bool negative = (*text)[0] == '-';
  if ((*text)[0] == '-' || (*text)[0] == '+') ++pos;
  std::string digits;
  if (!take_digits(*text, pos, digits) || pos != text->size()) return std::nullopt;
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::string("0");
  digits.erase(0, first);
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return core::ascii_lower(a) == b; }

// What Python makes of a literal beyond the double range: infinity when its leading digit stands
// above the units, zero when below.
double out_of_range_value(std::string_view clean) {
  const auto e = clean.find('e');
  const std::string_view mantissa = clean.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t pos = e + 1;
    const bool negative = pos < clean.size() && clean[pos] == '-';
    if (pos < clean.size() && (clean[pos] == '-' || clean[pos] == '+')) ++pos;
    for (; pos < clean.size(); ++pos) exponent = std::min(exponent * 10 + (clean[pos] - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const auto point = mantissa.find('.');
  const auto whole_digits = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
  std::string digits;
  for (char c : mantissa) {
    if (is_digit(c)) digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0.0;
  return exponent + whole_digits - static_cast<long long>(first) > 0 ? HUGE_VAL : 0.0;
}

std::optional<double> python_float_value(std::string_view raw) {
  const auto text = ascii_number_text(raw);
  if (!text || text->empty()) return std::nullopt;
  std::size_t pos = 0;
  const bool negative = (*text)[0] == '-';
  if ((*text)[0] == '-' || (*text)[0] == '+') ++pos;
  const std::string_view body = std::string_view(*text).substr(pos);
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(body, "nan")) return std::nan("");
  std::string clean;
  const bool integer_part = take_digits(*text, pos, clean);
  bool fraction_part = false;
  if (pos < text->size() && (*text)[pos] == '.') {
    clean += (*text)[pos++];
    fraction_part = take_digits(*text, pos, clean);
  }
  if (!integer_part && !fraction_part) return std::nullopt;
  if (pos < text->size() && ((*text)[pos] == 'e' || (*text)[pos] == 'E')) {
    clean += 'e';
    ++pos;
    if (pos < text->size() && ((*text)[pos] == '+' || (*text)[pos] == '-')) clean += (*text)[pos++];
    if (!take_digits(*text, pos, clean)) return std::nullopt;
  }
  if (pos != text->size()) return std::nullopt;
  double value = 0.0;
  const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (result.ec == std::errc::result_out_of_range) value = out_of_range_value(clean);
  return negative ? -value : value;
}

}  // namespace

// ---- format codes ----

namespace {

// The first section of a format code without what says nothing about dates: quoted literals and
// bracketed locale or colour parts. Elapsed-time brackets ([h], [mm], [ss] and the like) stay.
std::string format_letters(std::string_view code) {
  const std::string_view fmt = code.substr(0, code.find(';'));
  std::string kept;
  for (std::size_t i = 0; i < fmt.size();) {
    if (fmt[i] == '"') {
      const auto close = fmt.find('"', i + 1);
      const auto newline = fmt.find('\n', i + 1);
      if (close != fmt.npos && (newline == fmt.npos || newline > close)) {
        i = close + 1;
        continue;
      }
    } else if (fmt[i] == '[') {
      const std::string_view after = fmt.substr(i + 1);
      const bool elapsed = after.starts_with("h]") || after.starts_with("hh]") || after.starts_with("m]") ||
                           after.starts_with("mm]") || after.starts_with("s]") || after.starts_with("ss]");
      const auto close = fmt.find(']', i + 1);
      if (!elapsed && close != fmt.npos) {
        i = close + 1;
        continue;
      }
    }
    kept += fmt[i++];
  }
  return kept;
}

}  // namespace

bool is_date_format(std::string_view code) {
  const std::string kept = format_letters(code);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    if (std::string_view("dmhysDMHYS").find(kept[i]) != std::string_view::npos && kept[i - 1] != '\\') return true;
  }
  return false;
}

bool is_time_format(std::string_view code) {
  if (!is_date_format(code)) return false;
  bool time = false;
  const std::string kept = format_letters(code);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 && kept[i - 1] == '\\') continue;  // a literal character
    const char letter = static_cast<char>(kept[i] | 0x20);
    if (letter == 'd' || letter == 'y') return false;
    time = time || letter == 'h' || letter == 's';
  }
  return time;
}

bool is_timedelta_format(std::string_view code) {
  const std::string fmt = core::ascii_lower(code.substr(0, code.find(';')));
  for (const char* elapsed : {"[h]", "[hh]", "[m]", "[mm]", "[s]", "[ss]"}) {
    if (fmt.find(elapsed) != std::string::npos) return true;
  }
  return false;
}

// The built-in formats: 14-17 dates, 22 a date and time, 18-21 and 45 times of day (h:mm AM/PM,
// h:mm:ss AM/PM, h:mm, h:mm:ss, mm:ss), 47 minutes and seconds (mmss.0), 46 a duration ([h]:mm:ss).
NumberKind builtin_number_kind(std::int64_t id) {
  if (id == 46) return NumberKind::DURATION;
  if ((id >= 18 && id <= 21) || id == 45 || id == 47) return NumberKind::TIME;
  if ((id >= 14 && id <= 17) || id == 22) return NumberKind::DATE;
  return NumberKind::PLAIN;
}

std::vector<NumberKind> read_number_kinds(const XlsxPackage& package) {
  const std::string part = "xl/styles.xml";
  std::vector<NumberKind> kinds;
  if (!package.has_part(part)) return kinds;
  std::map<std::int64_t, std::string> custom;
  std::vector<std::int64_t> format_ids;
  const auto format_id = [](std::optional<std::string_view> value) -> std::int64_t {
    const auto text = python_int_text(value.value_or("0"));
    if (!text) fail(SourceFailure::DAMAGED_WORKBOOK, "the style sheet has an invalid number format id");
    return text->size() > 18 ? -1 : std::stoll(*text);
  };
  visit_part(package, part, XLSX_MAX_SMALL_PART_BYTES, [&](const XmlElement& element) {
    if (element.depth != 3) return;
    if (element.name == "numFmt" && element.parent == "numFmts") {
      custom[format_id(element.attribute("numFmtId"))] = element.attribute("formatCode").value_or("");
    } else if (element.name == "xf" && element.parent == "cellXfs") {
      format_ids.push_back(format_id(element.attribute("numFmtId")));
    }
  });
  // Each custom format is judged once, however many cell formats use it.
  std::map<std::int64_t, NumberKind> custom_kinds;
  for (const auto& [id, code] : custom) {
    if (!is_date_format(code)) {
      custom_kinds.emplace(id, NumberKind::PLAIN);
    } else if (is_timedelta_format(code)) {
      custom_kinds.emplace(id, NumberKind::DURATION);
    } else {
      custom_kinds.emplace(id, is_time_format(code) ? NumberKind::TIME : NumberKind::DATE);
    }
  }
  kinds.reserve(format_ids.size());
  for (const std::int64_t id : format_ids) {
    const auto found = custom_kinds.find(id);
    kinds.push_back(found == custom_kinds.end() ? builtin_number_kind(id) : found->second);
  }
  return kinds;
}

// ---- values ----

std::optional<CellNumber> parse_cell_number(std::string_view text) {
  CellNumber number;
  if (text.find_first_of(".eE") == std::string_view::npos) {
    auto digits = python_int_text(text);
    if (!digits) return std::nullopt;
    number.whole = true;
    number.digits = std::move(*digits);
    return number;
  }
  const auto value = python_float_value(text);
  if (!value) return std::nullopt;
  number.real = *value;
  return number;
}

std::string number_text(const CellNumber& number) {
  return number.whole ? number.digits : core::python_float_repr(number.real);
}

std::string serial_text(const CellNumber& number, NumberKind kind, bool date1904) {
  switch (kind) {
    case NumberKind::DURATION:
      return duration_serial_text(number);
    case NumberKind::TIME:
      return time_serial_text(number, date1904);
    case NumberKind::PLAIN:
    case NumberKind::DATE:
      break;
  }
  return date_serial_text(number, date1904);
}

std::optional<std::string> iso_cell_text(std::string_view text, NumberKind kind) {
  if (text.empty()) return std::nullopt;
  IsoReader reader{text};
  const auto date = reader.date();
  reader.skip('T');
  const auto time = reader.time();
  if (!date && !time) return iso_duration_text(text);
  if ((date && !date->valid) || (time && !time->valid)) return std::nullopt;
  if (!time) return date_text(date->days);
  const bool time_format = kind == NumberKind::TIME || kind == NumberKind::DURATION;
  if (!date || time_format) return time_text(time->day_us);
  return datetime_text(date->days, time->day_us);
}

}  // namespace probe::xlsx_internal
