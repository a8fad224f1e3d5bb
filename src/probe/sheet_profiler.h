// The sheet profile built from a stream of rows: header detection over the first rows, then
// per-column counts and detected types. Rows are seen once; no cell value is kept (distinct
// values are counted through 64-bit hashes). Time and memory stay bounded whatever the rows: the
// bounds below change no profile of a sheet that people keep, and say so when they bite.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "probe/readers/cell_text.h"

namespace probe {

// Columns profiled per sheet. Business sheets run to a few dozen columns and the widest exports
// to one or two hundred. Only these columns take part in choosing the header row and get a column
// profile; every column still counts in column_count, and a row with text in any column is a data
// row.
inline constexpr std::size_t MAX_PROFILE_COLUMNS = 256;
// Characters of a header text kept in its column profile; a longer header is cut (its score in
// the header choice is that of the whole text).
inline constexpr std::size_t MAX_HEADER_TEXT_LENGTH = 256;
// Distinct values a column counts exactly. Past it the column goes on counting with a HyperLogLog
// estimate (65,536 registers of a byte each, a standard error of 0.4 %), which is never below the exact count
// reached. Only a file of more than a million rows gets there.
inline constexpr std::size_t MAX_EXACT_DISTINCT_VALUES = 1'000'000;
// Distinct values counted exactly over all the columns of a sheet: past it, the column that meets
// it goes on with an estimate. Each exact value costs 16 to 32 bytes and each estimating column
// 64 KiB, so counting stays below 150 MiB however wide or long the sheet.
inline constexpr std::size_t MAX_EXACT_DISTINCT_TOTAL = 4'000'000;

// The bounds that shaped a profile; each is false when its bound did not bite.
struct ProfileCaps {
  bool columns = false;          // a sheet wider than MAX_PROFILE_COLUMNS
  bool source_columns = false;   // more column profiles than MAX_SOURCE_COLUMN_PROFILES (tabular.h)
  bool header_text = false;      // a header text cut to MAX_HEADER_TEXT_LENGTH
  bool distinct_values = false;  // a distinct count estimated past the exact bounds
  bool sheet_name = false;       // a sheet name cut to MAX_SHEET_NAME_LENGTH (tabular.h)
  bool cell_text = false;        // a workbook cell text cut to XLSX_MAX_CELL_TEXT_BYTES (xlsx.h)

  ProfileCaps& operator|=(const ProfileCaps& other);
  bool any() const;
  bool operator==(const ProfileCaps&) const = default;
};

// A cell as the reader produced it: its 0-based position and its text, not yet trimmed.
struct CellView {
  std::size_t column = 0;
  std::string_view text;
};

class SheetProfiler {
 public:
  // `column_limit` (at most MAX_PROFILE_COLUMNS) columns get a profile; a source with several
  // sheets gives later ones what its own bound leaves.
  explicit SheetProfiler(std::size_t column_limit = MAX_PROFILE_COLUMNS);
  ~SheetProfiler();
  SheetProfiler(SheetProfiler&&) noexcept;
  SheetProfiler& operator=(SheetProfiler&&) noexcept;

  // Adds the next row: `length` cells long, with `cells` (ascending positions, each below
  // `length`) holding its texts; positions not given are empty.
  void add_row(std::size_t length, std::span<const CellView> cells);

  // The profile of every row added so far, with the sheet facts only the reader knows (a CSV file
  // has no formulas; a workbook knows its formulas, merged ranges and tables).
  core::ProbeSheetProfile finish(std::string name, bool hidden, bool has_formulas, bool has_merged_cells,
                                 std::int64_t table_count);

  // The bounds that bit in the profile finish() gave: columns, header_text, distinct_values.
  const ProfileCaps& caps() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace probe
