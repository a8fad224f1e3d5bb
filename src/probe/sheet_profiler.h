// The sheet profile built from a stream of rows: header detection over the first rows, then
// per-column counts and detected types. Rows are seen once; no cell value is kept (distinct
// values are counted through 64-bit hashes).
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace probe {

// A cell as the reader produced it: its 0-based position and its text, not yet trimmed.
struct CellView {
  std::size_t column = 0;
  std::string_view text;
};

class SheetProfiler {
 public:
  SheetProfiler();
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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Trims white space as Python's str.strip() does (Unicode spaces included).
std::string_view trim_cell_text(std::string_view text);

}  // namespace probe
