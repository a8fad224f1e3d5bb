// Spreadsheet column analysis for the legacy probe run: finds the header row of a CSV file or
// workbook and keeps, per column, its header, a few raw sample values and a guessed type. Unlike
// profiling (tabular.h) it keeps cell values: the samples are shown to the user running the probe.
#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/models.h"

namespace probe {

// Rows that follow the header row and give the samples.
inline constexpr std::size_t SAMPLE_SIZE = 20;
// Raw values kept per column.
inline constexpr std::size_t MAX_COLUMN_SAMPLES = 5;
// Candidate encodings of a CSV file, tried in order on the whole file, strictly.
inline constexpr std::array<std::string_view, 3> CSV_ENCODINGS = {"utf-8-sig", "utf-8", "cp1252"};
// The delimiters the dialect sniffer may choose from.
inline constexpr std::string_view CSV_DELIMITERS = ",;\t|";

// One row as the analysis reads it: the cells that hold a value, by 0-based position in
// ascending order, and the row's length (positions past the last cell are missing values). A CSV
// row holds every field, empty ones included; a worksheet row only its non-empty cells.
struct RowCell {
  std::size_t index = 0;
  std::string text;
};
struct SheetRow {
  std::vector<RowCell> cells;
  std::size_t length = 0;
};

// The columns of one spreadsheet, chosen by the lower-cased extension: ".csv" as CSV, ".xlsx" and
// ".xls" as a workbook (".xls" is refused as profiling refuses it); any other extension gives
// none, with the debug event "Unsupported file type" (field `ext`) when a logger is given.
// A workbook gives the first worksheet whose headers name the customer, e-mail and amount fields,
// else the active worksheet's columns, else the first worksheet with any; formula cells read as
// their saved results. A CSV file is decoded strictly with the first of CSV_ENCODINGS that
// decodes all of it. Read failures throw (SourceProfileError, or std::runtime_error for a CSV file
// that no candidate decodes).
std::vector<core::ColumnInfo> analyze_excel_source(const std::filesystem::path& file_path,
                                                   const core::Logger* logger = nullptr);

// The columns of a table: the header row is the first of the first 10 rows naming the customer,
// e-mail and amount fields (row 1 when none does); one column per position of the header row, with
// the first MAX_COLUMN_SAMPLES values present in the SAMPLE_SIZE rows after it and a type guessed
// from all of them.
std::vector<core::ColumnInfo> analyze_rows(std::span<const SheetRow> rows);

// "email" when more than half of the non-blank values hold "@" and ".", else "number" when more
// than 80 % read as a Python float once "$" and "," are removed, else "date" when more than 80 %
// are dates to the lenient date parser, else "string" (also for no non-blank value).
std::string guess_column_type(std::span<const std::string> values);

}  // namespace probe
