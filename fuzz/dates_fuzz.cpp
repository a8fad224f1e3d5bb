// Feeds any text to the lenient date parser, the value tests and the sheet profiler, and checks
// what holds for every input: a parsed time is a real calendar time, the quick pre-check never
// refuses a text the parser accepts, the combined value tests agree with the single ones, and
// the profile's counts add up.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "probe/readers/dates.h"
#include "probe/readers/value_tests.h"
#include "probe/sheet_profiler.h"

namespace {

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool is_calendar_time(const core::DateTime& t) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1) return false;
  const int days = t.month == 2 && is_leap(t.year) ? 29 : DAYS[t.month - 1];
  return t.day <= days && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
         t.second < 60 && t.microsecond >= 0 && t.microsecond < 1000000;
}

void check_date(std::string_view text) {
  const core::DateTime base{2024, 2, 29, 12, 0, 0, 0, std::nullopt};
  const auto parsed = probe::parse_lenient_date(text, base);
  if (parsed && !is_calendar_time(*parsed)) __builtin_trap();
  if (probe::accepts_lenient_date(text) && !probe::could_be_date(text)) __builtin_trap();
}

void check_value_tests(std::string_view text) {
  const probe::ValueTraits traits = probe::classify_value(text);
  if (traits.number_like != probe::is_number_like(text) || traits.date_like != probe::is_date_like(text) ||
      traits.email_like != probe::is_email_like(text) || traits.phone_like != probe::is_phone_like(text) ||
      traits.invoice_id_like != probe::is_invoice_id_like(text)) {
    __builtin_trap();
  }
  const std::string_view trimmed = probe::trim_cell_text(text);
  if (probe::trim_cell_text(trimmed) != trimmed) __builtin_trap();
}

// The text as a sheet: lines are rows, tabs separate cells.
void check_sheet(std::string_view text) {
  probe::SheetProfiler profiler;
  std::vector<probe::CellView> cells;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    cells.clear();
    std::size_t cell_start = 0;
    while (!line.empty() && cell_start <= line.size()) {
      std::size_t cell_end = line.find('\t', cell_start);
      if (cell_end == std::string_view::npos) cell_end = line.size();
      cells.push_back({cells.size(), line.substr(cell_start, cell_end - cell_start)});
      cell_start = cell_end + 1;
    }
    profiler.add_row(cells.size(), cells);
    line_start = line_end + 1;
  }
  const auto sheet = profiler.finish("fuzz", false, false, false, 1);
  if (sheet.columns.size() != static_cast<std::size_t>(sheet.column_count)) __builtin_trap();
  for (const auto& column : sheet.columns) {
    if (column.null_count + column.non_empty_count != sheet.row_count) __builtin_trap();
    if (column.unique_count > column.non_empty_count || column.money_like_count > column.non_empty_count)
      __builtin_trap();
    if (column.money_like_count + column.date_like_count > column.non_empty_count) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_date(text);
  check_value_tests(text);
  check_sheet(text);
  return 0;
}
