// Our own XLSX reader: libzip for the container, expat streaming the worksheets, pugixml for the
// small parts. Bounded against hostile files: every limit below is a named constant.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace probe {

// Bounds on one part, sheet or table: past one, the workbook fails with LIMIT_EXCEEDED.
inline constexpr std::uint64_t XLSX_MAX_PART_BYTES = 1ull << 30;         // inflated bytes of any one part
inline constexpr std::uint64_t XLSX_MAX_SMALL_PART_BYTES = 64ull << 20;  // workbook, styles, rels, tables, comments
inline constexpr std::uint64_t XLSX_MAX_SHARED_STRINGS = 5'000'000;
inline constexpr std::uint64_t XLSX_MAX_SHARED_STRING_BYTES = 256ull << 20;
inline constexpr std::uint64_t XLSX_MAX_SHEETS = 1024;
inline constexpr std::uint64_t XLSX_MAX_XML_DEPTH = 256;                // element nesting in any part
inline constexpr std::uint64_t XLSX_MAX_KEPT_TEXT_BYTES = 64ull << 20;  // cell text kept from one sheet
// One tag with its attributes. The XML parser is handed whole tags only, so this is what it may
// have to hold at once; real tags stay far below (the longest, a list of ranges, some kilobytes).
inline constexpr std::uint64_t XLSX_MAX_TAG_BYTES = 4ull << 20;

// Text of one cell: Excel holds at most 32,767 characters, less than this in UTF-8. A longer text
// (shared string, value, formula, hyperlink target) is cut at this many bytes, on a character
// boundary, and the sheet says so (XlsxWorksheet::text_cut).
inline constexpr std::size_t XLSX_MAX_CELL_TEXT_BYTES = 128 << 10;

// The workbook budget: what reading one workbook may cost in all. Every read of a part counts, so
// a part named by several sheets costs once for each. Past one, the workbook fails with
// WORKBOOK_BUDGET_EXCEEDED. The bytes bound the time: on the project's 2-core machine the byte
// scanner passes over 1 GiB of later rows in about 5 s of CPU and expat reads 256 MiB in about 4 s,
// while the value tests take up to about 60 ns a byte of kept text. Real workbooks stay well inside:
// the largest sheet Excel can hold (a million rows of some twenty columns) inflates to less, and a
// hundred sheets of 210 rows and 25 columns keep some 30 MiB.
inline constexpr std::uint64_t XLSX_MAX_WORKBOOK_BYTES = 1ull << 30;         // inflated bytes
inline constexpr std::uint64_t XLSX_MAX_WORKBOOK_XML_BYTES = 256ull << 20;   // bytes read by the XML parser
inline constexpr std::uint64_t XLSX_MAX_CELLS = 50'000'000;                  // cell records
inline constexpr std::uint64_t XLSX_MAX_WORKBOOK_KEPT_BYTES = 128ull << 20;  // cell text kept for profiling
// Steps of laying merged ranges and hyperlinks over the kept cells and of telling sheet titles
// apart.
inline constexpr std::uint64_t XLSX_MAX_WORK = 100'000'000;

// What a formula cell reads as: its formula text, or the result the spreadsheet program saved
// with it (openpyxl's data_only), which is the cell text of that result's type; a formula without a
// saved result is an empty cell.
enum class FormulaCells { TEXT, CACHED_VALUE };

struct XlsxCell {
  std::uint32_t column = 0;  // 1-based
  // The cell text rule: numbers as Python writes them; dates as Python's str() of them
  // (YYYY-MM-DD HH:MM:SS); time-of-day and elapsed-time formats as HH:MM:SS (the time of day,
  // or the whole elapsed hours: 26:00:00); logical values as "TRUE" or "FALSE"; errors as stored;
  // formulas as "=" and their text, a shared formula moved to the cell. Read for cached values,
  // logical values are "True" or "False", as Python writes them.
  std::string text;
};

struct XlsxWorksheet {
  std::string name;
  bool hidden = false;  // state "hidden" or "veryHidden"
  bool active = false;  // the sheet the workbook opens on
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
  bool text_cut = false;  // a kept text was cut to XLSX_MAX_CELL_TEXT_BYTES
};

// Reads every worksheet of the workbook in workbook order (chart sheets skipped) and calls
// `visit` with each, one at a time. Rows past `row_limit` are scanned for the last row and column
// but never stored. Throws SourceProfileError (NOT_A_WORKBOOK, ENCRYPTED_WORKBOOK,
// DAMAGED_WORKBOOK, LIMIT_EXCEEDED, WORKBOOK_BUDGET_EXCEEDED, UNREADABLE_FILE). Cell positions
// beyond XFD1048576, and parts written in UTF-16, count as damage. Every bound above holds for
// both readings of formula cells.
void read_xlsx_worksheets(const std::filesystem::path& file, std::size_t row_limit,
                          const std::function<void(XlsxWorksheet&&)>& visit,
                          FormulaCells formulas = FormulaCells::TEXT);

}  // namespace probe
