// The lenient date parser: accepts the many ways people write dates and times in spreadsheets.
#pragma once
#include <optional>
#include <string_view>

#include "core/datetime.h"

namespace probe {

// The date and/or time `text` names, or nothing when it is not a date or time. Missing parts are
// filled from `default_time` (dateutil's rule: a date alone is midnight, a time alone is today).
// Accepts at least ISO dates with or without a time, numeric dates with "/", "-" or "." in
// month-day-year, day-month-year or year-month-day order (impossible months or days reject),
// month names or abbreviations with a day and/or year in either order, month or weekday names
// alone, and times alone (hh:mm, hh:mm:ss, am/pm). Rejects empty text and text holding words that
// are not date or time words.
std::optional<core::DateTime> parse_lenient_date(std::string_view text, const core::DateTime& default_time = {});

}  // namespace probe
