// Our own XLSX reader: libzip for the container, expat streaming the worksheets, pugixml for the
// small parts. Bounded against hostile files: every limit below is a named constant.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace probe {

// Bounds that turn a hostile workbook into a failure instead of unbounded work or memory.
inline constexpr std::uint64_t XLSX_MAX_PART_BYTES = 1ull << 30;         // inflated bytes of any one part
inline constexpr std::uint64_t XLSX_MAX_SMALL_PART_BYTES = 64ull << 20;  // workbook, styles, rels, tables
inline constexpr std::uint64_t XLSX_MAX_SHARED_STRINGS = 5'000'000;
inline constexpr std::uint64_t XLSX_MAX_SHARED_STRING_BYTES = 256ull << 20;
inline constexpr std::uint64_t XLSX_MAX_CELLS = 50'000'000;  // cell records per sheet
inline constexpr std::uint64_t XLSX_MAX_SHEETS = 1024;
inline constexpr std::uint64_t XLSX_MAX_XML_DEPTH = 256;                // element nesting in any part
inline constexpr std::uint64_t XLSX_MAX_KEPT_TEXT_BYTES = 64ull << 20;  // cell text kept from one sheet

struct XlsxCell {
  std::uint32_t column = 0;  // 1-based
  // The cell text rule: numbers as Python writes them; dates as Python's str() of them
  // (YYYY-MM-DD HH:MM:SS); time-of-day and elapsed-time formats as HH:MM:SS (the time of day,
  // or the whole elapsed hours: 26:00:00); logical values as "TRUE" or "FALSE"; errors as stored;
  // formulas as "=" and their text, a shared formula moved to the cell.
  std::string text;
};

struct XlsxWorksheet {
  std::string name;
  bool hidden = false;  // state "hidden" or "veryHidden"
  bool has_merged_cells = false;
  std::int64_t table_count = 0;  // defined tables plus 1 for an auto-filter
  // Highest row and column holding any cell record, formatted empty cells included. As in
  // openpyxl, every cell of a merged range and the anchor of a hyperlink or comment count too, and
  // a sheet without cells reports 1 and 1.
  std::int64_t last_row = 0;
  std::int64_t last_column = 0;
  // Rows 1 to min(last_row, row_limit), index 0 being row 1; each holds its non-empty cells in
  // ascending column order (cells whose text is empty are left out). As in openpyxl, a merged range
  // keeps only the text of its top-left cell, and a hyperlink gives an empty cell its target.
  std::vector<std::vector<XlsxCell>> rows;
};

// Reads every worksheet of the workbook in workbook order (chart sheets skipped) and calls
// `visit` with each, one at a time. Rows past `row_limit` are scanned for the last row and column
// but never stored. Throws SourceProfileError (NOT_A_WORKBOOK, ENCRYPTED_WORKBOOK,
// DAMAGED_WORKBOOK, LIMIT_EXCEEDED, UNREADABLE_FILE). Cell positions beyond XFD1048576 count as
// damage.
void read_xlsx_worksheets(const std::filesystem::path& file, std::size_t row_limit,
                          const std::function<void(XlsxWorksheet&&)>& visit);

}  // namespace probe
