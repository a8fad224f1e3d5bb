// The lenient date parser: accepts the many ways people write dates and times in spreadsheets.
#pragma once
#include <optional>
#include <string_view>

#include "core/datetime.h"

namespace probe {

// The date and/or time `text` names, or nothing when it is not a date or time. Missing parts come
// from `default_time` (dateutil's own default is today at midnight, as in accepts_lenient_date).
// Accepts at least ISO dates with or without a time, numeric dates with "/", "-" or "." in
// month-day-year, day-month-year or year-month-day order (impossible months or days reject),
// month names or abbreviations with a day and/or year in either order, month or weekday names
// alone, and times alone (hh:mm, hh:mm:ss, am/pm). Rejects empty text and text holding words that
// are not date or time words.
// The accepted set is dateutil.parser.parse's (two-digit years fall within 50 years of the
// current year); a time zone name other than UTC, GMT or Z is accepted and leaves the time local.
std::optional<core::DateTime> parse_lenient_date(std::string_view text, const core::DateTime& default_time = {});

// Whether parse_lenient_date accepts `text` with today's date at midnight as the default, as
// dateutil does (so "Feb 29" alone is a date only in a leap year).
bool accepts_lenient_date(std::string_view text);

// False only for a text the parser is sure to reject, judged from its first word or mark alone;
// cheap enough to ask of every cell before a full parse.
bool could_be_date(std::string_view text);

}  // namespace probe
