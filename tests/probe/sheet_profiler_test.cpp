/*
 * Checks how a sheet profile is built from rows fed one at a time: the choice of header row, the
 * column counts and types, the limits on memory and width, and the trimming of cell texts. Most
 * tests go through `profile_rows`, which feeds a fresh profiler and finishes it; those that need
 * several finishes, sparse cells or the `caps()` flags drive `SheetProfiler` directly. `add_row`
 * comes first and `finish` then reads the state so far, after which more rows may follow. The last
 * two tests take their expected results from Python, so they need a working interpreter, and the
 * final one also needs dateutil.
 */
#include "probe/sheet_profiler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "processing/column_aliases.h"
#include "support/test_support.h"

namespace {

using core::Json;
using Rows = std::vector<std::vector<std::string>>;
using testing_support::python;

// Cells are passed with their index even when their text is empty, and the row's width is passed
// separately. An empty row therefore arrives as width 0 with no cells, and still counts as a row
// when the header's position is worked out.
void add_rows(probe::SheetProfiler& profiler, const Rows& rows) {
  for (const auto& row : rows) {
    std::vector<probe::CellView> cells;
    for (std::size_t i = 0; i < row.size(); ++i) cells.push_back({i, row[i]});
    profiler.add_row(row.size(), cells);
  }
}

// The arguments of `finish` after the name are, in order, hidden, has formulas, has merged cells
// and the table count. The flags are adjacent bools, so swapping two of them would still compile.
core::ProbeSheetProfile profile_rows(const Rows& rows, bool has_formulas = false) {
  probe::SheetProfiler profiler;
  add_rows(profiler, rows);
  return profiler.finish("Sheet", false, has_formulas, false, 1);
}

// One row of `count` cells, not `count` rows. "word" is neither a column alias nor like a number
// or date, so each cell adds exactly 2 to the row's score.
std::vector<std::string> plain_words(int count) { return std::vector<std::string>(count, "word"); }

TEST(SheetProfiler, FindsTheHeaderBelowATitle) {
  const Rows rows = {
      {"Invoices for May"},
      {},
      {"Invoice #", "Customer", "Email", "Amount", "Due Date"},
      {"INV-001", "Acme", "ap@acme.example", "$1,200.00", "2024-05-01"},
      {"INV-002", "Beta", "ap@beta.example", "$80.00", "2024-05-15"},
  };
  const auto sheet = profile_rows(rows);
  // Header positions count from 1 and include blank rows, so the title is row 1, the empty row 2
  // and the header row 3.
  EXPECT_EQ(sheet.header_row_index, 3);
  EXPECT_EQ(sheet.row_count, 2);  // the title is above the header, so not data
  ASSERT_EQ(sheet.column_count, 5);
  EXPECT_EQ(sheet.columns[0].header, "Invoice #");
  EXPECT_EQ(sheet.columns[4].header, "Due Date");
  EXPECT_EQ(sheet.columns[2].detected_type, "email");
  EXPECT_EQ(sheet.columns[3].detected_type, "number");
  EXPECT_EQ(sheet.columns[4].detected_type, "date");
  // The profile describes the columns without carrying sample texts from the cells.
  for (const auto& column : sheet.columns) EXPECT_TRUE(column.sample_values.empty());
}

// A row of n plain words scores 2n, which pins down the scores of the title (5) and header (50).
TEST(SheetProfiler, HeaderScores) {
  // Both rows of a case compete for the header, so the expected index is 1 or 2. A filled cell
  // scores 2, plus 5 for a column alias and 3 for containing a header word such as "invoice" or
  // "date"; a number-like or date-like cell loses 2. The five-cell header thus scores 5 * (2 + 5 +
  // 3) = 50.
  struct Case {
    std::vector<std::string> first;
    std::vector<std::string> second;
    int header_row_index;
  };
  const Case cases[] = {
      {{"Invoices for May"}, plain_words(2), 1},                                       // 5 beats 4
      {{"Invoices for May"}, plain_words(3), 2},                                       // 6 beats 5
      {{"Invoice #", "Customer", "Email", "Amount", "Due Date"}, plain_words(24), 1},  // 50 beats 48
      {{"Invoice #", "Customer", "Email", "Amount", "Due Date"}, plain_words(25), 1},  // a tie keeps the first
      {{"Invoice #", "Customer", "Email", "Amount", "Due Date"}, plain_words(26), 2},
      {{"  EMAIL  "}, plain_words(4), 1},     // trimmed and lower-cased: 2 + 5 + 3 = 10 beats 8
      {{"2024", "2025", "2026"}, {"x"}, 2},   // number-like cells score 0
      {{"2024-01-31", "March 5"}, {"x"}, 2},  // so do date-like ones
      {{"Invoice Date"}, {"Due", "x"}, 2},    // a word but no alias (5) against an alias (7) and 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.front() + " / " + std::to_string(c.second.size()));
    EXPECT_EQ(profile_rows({c.first, c.second}).header_row_index, c.header_row_index);
  }
}

// The ten rows of numbers tie at score 0, so the first becomes the header. The eleventh would
// score far higher but comes too late: it counts as the tenth data row and, with three cells,
// widens the sheet from two columns to three.
TEST(SheetProfiler, OnlyTheFirstTenRowsCanBeTheHeader) {
  Rows rows(10, {"1", "2"});
  rows.push_back({"Invoice #", "Customer", "Email"});
  const auto sheet = profile_rows(rows);
  EXPECT_EQ(sheet.header_row_index, 1);
  EXPECT_EQ(sheet.row_count, 10);
  EXPECT_EQ(sheet.column_count, 3);
}

TEST(SheetProfiler, DetectedTypeThresholdsAreStrict) {
  struct Case {
    const char* name;
    std::vector<std::string> values;  // ten data rows
    const char* detected_type;
  };
  // Puts `value` in the first `count` of ten places and `rest` in the others. A `rest` of "n/a"
  // counts in the share's denominator while "" does not, as shares are taken over non-empty values
  // only.
  const auto mix = [](const std::string& value, int count, const std::string& rest) {
    std::vector<std::string> values(10, rest);
    std::fill(values.begin(), values.begin() + count, value);
    return values;
  };
  // E-mail needs more than half of the values and the other types more than 80%. Eight of ten is
  // exactly 0.8 and falls back to "string", while nine of ten passes. A column without values is
  // also "string", so no share is divided by zero.
  const Case cases[] = {
      {"60% e-mail", mix("ap@acme.example", 6, "Acme"), "email"},
      {"50% e-mail", mix("ap@acme.example", 5, "Acme"), "string"},
      {"90% money", mix("$1,200.00", 9, "n/a"), "number"},
      {"80% money", mix("$1,200.00", 8, "n/a"), "string"},
      {"ISO dates", mix("2024-03-15", 10, ""), "date"},
      {"80% dates", mix("2024-03-15", 8, "n/a"), "string"},
      {"years", mix("2024", 10, ""), "number"},
      {"90% phones", mix("(555) 123-4567", 9, "none"), "phone"},
      {"empty", mix("", 10, ""), "string"},
  };
  // Each case becomes a column: row 0 holds the names and rows 1 to 10 the values. Some column is
  // filled in each of those rows, so the last case's empty cells do not cost a data row.
  Rows rows(11);
  for (const auto& c : cases) {
    rows[0].push_back(c.name);
    for (int r = 0; r < 10; ++r) rows[static_cast<std::size_t>(r) + 1].push_back(c.values[static_cast<std::size_t>(r)]);
  }
  const auto sheet = profile_rows(rows);
  // This also confirms that row 0 won as header; a later winner would leave fewer than ten data
  // rows.
  ASSERT_EQ(sheet.row_count, 10);
  ASSERT_EQ(sheet.columns.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sheet.columns[i].detected_type, cases[i].detected_type);
  }
  // Columns 4 and 6 are the "ISO dates" and "years" entries of `cases`, so inserting a case before
  // them shifts these indices.
  const auto& dates = sheet.columns[4];
  EXPECT_EQ(dates.date_like_count, 10);
  // The counts overlap, so the order of the type checks matters: date is tested before phone,
  // otherwise this column could come out as "phone".
  EXPECT_EQ(dates.phone_like_count, 10);  // an ISO date is also phone-like
  const auto& years = sheet.columns[6];
  EXPECT_EQ(years.money_like_count, 10);
  // A text that reads as a number is not tried as a date, which makes "2024" a number. It also
  // fits the invoice id pattern, whose letters are optional, but that count does not decide the
  // type.
  EXPECT_EQ(years.date_like_count, 0);
  EXPECT_EQ(years.invoice_id_like_count, 10);
}

TEST(SheetProfiler, FormulaTextIsAValueButNoNumber) {
  const auto sheet = profile_rows({{"Total"}, {"=SUM(B2:B9)"}});
  ASSERT_EQ(sheet.columns.size(), 1u);
  EXPECT_EQ(sheet.columns[0].non_empty_count, 1);
  EXPECT_EQ(sheet.columns[0].money_like_count, 0);
  // Only the reader knows whether cells hold formulas: a CSV cell reading "=SUM(...)" is text.
  EXPECT_FALSE(sheet.has_formulas);
  // The flag is copied from the argument, even though no cell here looks like a formula.
  EXPECT_TRUE(profile_rows({{"Total"}, {"5"}}, true).has_formulas);
}

TEST(SheetProfiler, EmptyAndBlankInput) {
  // Index 0 means that no row was seen at all. Once any row has arrived, even a blank one, the
  // index is at least 1.
  const auto empty = profile_rows({});
  EXPECT_EQ(empty.header_row_index, 0);
  EXPECT_EQ(empty.row_count, 0);
  EXPECT_EQ(empty.column_count, 0);
  EXPECT_TRUE(empty.columns.empty());

  const auto blank = profile_rows({{}, {}, {}});  // blank CSV lines: rows without cells
  // Blank rows all score 0 and the first wins the tie, so it is the header and the two below it
  // are not data.
  EXPECT_EQ(blank.header_row_index, 1);
  EXPECT_EQ(blank.row_count, 0);
  EXPECT_EQ(blank.column_count, 0);

  const auto empty_cell = profile_rows({{""}});  // what an empty worksheet gives
  EXPECT_EQ(empty_cell.header_row_index, 1);
  ASSERT_EQ(empty_cell.column_count, 1);
  // A blank header cell is reported as absent, not as an empty string, yet it still gives the
  // sheet a column.
  EXPECT_FALSE(empty_cell.columns[0].header.has_value());
}

// Four rows count as data: the two with "a", the one with "A" and the one with "z". In the first
// column "a" and its padded twin are one text and "A" another, hence 3 values and 2 distinct. The
// sheet is 4 wide because of "z"; the blank row of seven cells is ignored.
TEST(SheetProfiler, CountsOverTrimmedTexts) {
  const Rows rows = {
      {"Name", "", "Amount"},
      {"a", "x", "1"},
      {" a\xC2\xA0", "", "2"},       // the same text once trimmed
      {"A", "", ""},                 // case counts
      {"   ", "\t", ""},             // white space only: not a data row
      {"", "", "", "", "", "", ""},  // nor is this, and its length does not widen the sheet
      {"", "", "", "z"},
  };
  const auto sheet = profile_rows(rows);
  EXPECT_EQ(sheet.row_count, 4);
  ASSERT_EQ(sheet.column_count, 4);
  EXPECT_EQ(sheet.columns[0].header, "Name");
  EXPECT_FALSE(sheet.columns[1].header.has_value());
  EXPECT_FALSE(sheet.columns[3].header.has_value());  // beyond the header row
  EXPECT_EQ(sheet.columns[0].non_empty_count, 3);
  EXPECT_EQ(sheet.columns[0].unique_count, 2);
  EXPECT_EQ(sheet.columns[1].non_empty_count, 1);
  EXPECT_EQ(sheet.columns[3].non_empty_count, 1);
  // This must also hold for the fourth column, which first appears in the last data row: the three
  // data rows before it have to be counted there as nulls.
  for (const auto& column : sheet.columns) {
    EXPECT_EQ(column.null_count + column.non_empty_count, sheet.row_count);
  }
}

// A reader may leave out empty cells. The row is 4 wide but brings only cells 0 and 3, so columns
// 1 and 2 must each gain a null. The header is only 2 wide, so columns 2 and 3 come from the data
// row alone.
TEST(SheetProfiler, SparseRowsLeaveTheGapsEmpty) {
  probe::SheetProfiler profiler;
  const std::vector<probe::CellView> header = {{0, "Name"}, {1, "Amount"}};
  const std::vector<probe::CellView> row = {{0, "Acme"}, {3, "note"}};
  profiler.add_row(2, header);
  profiler.add_row(4, row);
  const auto sheet = profiler.finish("Data", true, false, true, 2);
  EXPECT_TRUE(sheet.hidden);
  EXPECT_TRUE(sheet.has_merged_cells);
  EXPECT_EQ(sheet.table_count, 2);
  ASSERT_EQ(sheet.column_count, 4);
  EXPECT_EQ(sheet.columns[1].null_count, 1);
  EXPECT_EQ(sheet.columns[2].null_count, 1);
  EXPECT_EQ(sheet.columns[3].non_empty_count, 1);
}

// The first column cycles through 1,000 names 50 times and the second never repeats, so counting
// rows or merging distinct texts would each show up in one of them.
TEST(SheetProfiler, DistinctCountsStayExactOverManyRows) {
  probe::SheetProfiler profiler;
  add_rows(profiler, {{"Customer", "Invoice #"}});
  for (int i = 0; i < 50000; ++i) {
    const std::string customer = "Customer " + std::to_string(i % 1000);
    const std::string invoice = "INV-" + std::to_string(100000 + i);
    add_rows(profiler, {{customer, invoice}});
  }
  const auto sheet = profiler.finish("Big", false, false, false, 1);
  EXPECT_EQ(sheet.row_count, 50000);
  EXPECT_EQ(sheet.columns[0].unique_count, 1000);
  EXPECT_EQ(sheet.columns[1].unique_count, 50000);
  EXPECT_EQ(sheet.columns[1].invoice_id_like_count, 50000);
}

// Exact up to the bound, which no file under a million rows reaches; an estimate past it, which
// never falls below what was counted exactly nor above the values seen.
TEST(SheetProfiler, DistinctCountsAreEstimatedPastTheExactBound) {
  probe::SheetProfiler profiler;
  add_rows(profiler, {{"Reference"}});
  // Adds "R" plus each number from `from` up to but not including `to`, so calls with adjoining
  // ranges neither overlap nor leave a gap.
  const auto add_values = [&](int from, int to) {
    for (int i = from; i < to; ++i) add_rows(profiler, {{"R" + std::to_string(i)}});
  };
  const int bound = static_cast<int>(probe::MAX_EXACT_DISTINCT_VALUES);
  // Fills the exact count to its last place. Reaching the bound is not passing it: the count is
  // still exact and the cap is not reported.
  add_values(0, bound);
  add_values(0, 1000);  // values seen before do not count again
  auto column = profiler.finish("S", false, false, false, 1).columns.at(0);
  EXPECT_EQ(column.unique_count, bound);
  EXPECT_FALSE(profiler.caps().distinct_values);

  // The profiler goes on after `finish`, and 300,000 new values push it past the bound. From here
  // the count may be off by up to 2%, which is what dividing by 50 allows.
  add_values(bound, bound + 300'000);
  column = profiler.finish("S", false, false, false, 1).columns.at(0);
  EXPECT_NEAR(column.unique_count, bound + 300'000, (bound + 300'000) / 50);
  EXPECT_GE(column.unique_count, bound);
  // The 1,000 repeats are part of the non-empty count, so this limit lies slightly above the true
  // number of distinct values.
  EXPECT_LE(column.unique_count, column.non_empty_count);
  EXPECT_TRUE(profiler.caps().distinct_values);
}

// The exact counts of all columns share one bound, so memory stays bounded however wide the
// sheet: past it, the column that meets it goes on with an estimate and the others stay exact.
TEST(SheetProfiler, ColumnsShareOneBoundOnExactCounting) {
  constexpr std::size_t COLUMNS = 5;
  // Together the columns ask for 5 * 50,000 - 1,000 * (1 + 2 + 3 + 4 + 5), or about 235,000, more
  // distinct values than the shared bound allows, whatever the bound's size.
  const int rows = static_cast<int>(probe::MAX_EXACT_DISTINCT_TOTAL / COLUMNS + 50'000);
  // Column c holds `rows - 1000 * (c + 1)` distinct values, then repeats its first.
  const auto distinct = [&](std::size_t c) { return rows - 1000 * static_cast<int>(c + 1); };
  probe::SheetProfiler profiler;
  add_rows(profiler, {std::vector<std::string>(COLUMNS, "Code")});
  std::vector<std::string> row(COLUMNS);
  std::vector<probe::CellView> cells(COLUMNS);
  for (int i = 0; i < rows; ++i) {
    for (std::size_t c = 0; c < COLUMNS; ++c) {
      // The column number as prefix keeps the texts of different columns apart. Past its target a
      // column repeats its first value, such as "2-0", which fills the cell without adding a
      // distinct text.
      row[c] = std::to_string(c) + "-" + std::to_string(i < distinct(c) ? i : 0);
      // The cell is set after `row[c]` has its new text, so it refers to the current value and not
      // to the previous row's.
      cells[c] = {c, row[c]};
    }
    profiler.add_row(COLUMNS, cells);
  }
  const auto sheet = profiler.finish("S", false, false, false, 1);
  EXPECT_TRUE(profiler.caps().distinct_values);
  std::size_t exact = 0;
  for (std::size_t c = 0; c < COLUMNS; ++c) {
    EXPECT_NEAR(sheet.columns[c].unique_count, distinct(c), distinct(c) / 50);
    // Adds 1 when the count is exactly right. Which column had to fall back to an estimate is left
    // open; the check below only asks that it is a single one.
    exact += sheet.columns[c].unique_count == distinct(c);
  }
  EXPECT_EQ(exact, COLUMNS - 1);
}

// Only the first MAX_PROFILE_COLUMNS columns are profiled, but every column counts in the width,
// and a row with text anywhere is a data row. A header is kept to MAX_HEADER_TEXT_LENGTH
// characters, cut between characters.
TEST(SheetProfiler, WideSheetsAndLongHeadersAreBounded) {
  // 44 columns more than are profiled, so the sheet's width and the number of column profiles must
  // differ.
  const std::size_t width = probe::MAX_PROFILE_COLUMNS + 44;
  std::vector<std::string> header(width, "Customer");
  std::string long_header;
  for (std::size_t i = 0; i < probe::MAX_HEADER_TEXT_LENGTH + 10; ++i) long_header += "\xC3\xA9";  // é
  header[1] = long_header;
  std::vector<std::string> data(width);
  // The only text of this row lies in the last column, which has no profile. The row still counts
  // as data, so together with "1", "2" there are two data rows, and column 0 records a null for
  // it.
  data.back() = "only past the profiled columns";
  probe::SheetProfiler profiler;
  add_rows(profiler, {header, data, {"1", "2"}});
  const auto sheet = profiler.finish("Wide", false, false, false, 1);
  EXPECT_EQ(sheet.column_count, static_cast<std::int64_t>(width));
  EXPECT_EQ(sheet.columns.size(), probe::MAX_PROFILE_COLUMNS);
  EXPECT_EQ(sheet.row_count, 2);
  EXPECT_EQ(sheet.columns[0].null_count, 1);
  // The letter takes two bytes in UTF-8, so the limit in characters is twice as many bytes.
  // Counting bytes instead would keep only half of them.
  EXPECT_EQ(sheet.columns[1].header, long_header.substr(0, 2 * probe::MAX_HEADER_TEXT_LENGTH));
  EXPECT_TRUE(profiler.caps().columns);
  EXPECT_TRUE(profiler.caps().header_text);

  // Exactly as many columns and characters as allowed: nothing is cut, so no cap may be reported.
  probe::SheetProfiler within;
  add_rows(within,
           {std::vector<std::string>(probe::MAX_PROFILE_COLUMNS, std::string(probe::MAX_HEADER_TEXT_LENGTH, 'h'))});
  EXPECT_EQ(within.finish("Fits", false, false, false, 1).columns.size(), probe::MAX_PROFILE_COLUMNS);
  EXPECT_FALSE(within.caps().any());

  // A source with several sheets gives the later ones what its own bound leaves.
  probe::SheetProfiler rest(3);
  add_rows(rest, {{"a", "b", "c", "d"}});
  EXPECT_EQ(rest.finish("Rest", false, false, false, 1).columns.size(), 3u);
  EXPECT_TRUE(rest.caps().source_columns);
  EXPECT_FALSE(rest.caps().columns);
}

// Finishing before ten rows have arrived settles the header on a copy; later rows may still win.
TEST(SheetProfiler, FinishingEarlyLeavesTheHeaderOpen) {
  // "x" and "y" tie, so the first finish names row 1. The aliases in the third row then win, and
  // "x" and "y", now above the header, drop out of the data, leaving one row.
  probe::SheetProfiler profiler;
  add_rows(profiler, {{"x"}, {"y"}});
  EXPECT_EQ(profiler.finish("S", false, false, false, 1).header_row_index, 1);
  add_rows(profiler, {{"Invoice #", "Customer"}, {"INV-1", "Acme"}});
  const auto sheet = profiler.finish("S", false, false, false, 1);
  EXPECT_EQ(sheet.header_row_index, 3);
  EXPECT_EQ(sheet.row_count, 1);
}

// Python's own `strip` supplies the expected texts, so its idea of white space is the rule. Two
// texts break off inside a UTF-8 sequence; `surrogateescape` carries such bytes through decoding
// and encoding unchanged, and the trimming must leave them in place too. Literals are split before
// "a" because it would be read as a hex digit of the escape.
TEST(SheetProfiler, TrimMatchesPythonStrip) {
  const std::vector<std::string> texts = {"  a  ",
                                          "\t\n a \r\x0b\x0c",
                                          "\x1c"
                                          "a"
                                          "\x1f",
                                          "\xC2\xA0"
                                          "a"
                                          "\xC2\x85",
                                          "\xE2\x80\x80"
                                          "a b"
                                          "\xE2\x80\xAF",
                                          "\xE3\x80\x80"
                                          "a"
                                          "\xE1\x9A\x80",
                                          "a\xE2\x80\x8B",  // a zero-width space is no white space
                                          "\xE2\x80\xA8"
                                          "a"
                                          "\xE2\x80\xA9",
                                          "\xE2\x81\x9F",
                                          "a\xC2",
                                          "\xC2\xA0",
                                          "",
                                          "a\xE2\x80"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string expected = python(
        "import sys; t = sys.stdin.buffer.read().decode('utf-8', 'surrogateescape');"
        "sys.stdout.buffer.write(t.strip().encode('utf-8', 'surrogateescape'))",
        text);
    EXPECT_EQ(probe::trim_cell_text(text), expected);
  }
}

// The whole profile against the same rules written in Python with Python's own tools (str.strip,
// str.lower, float, re, dateutil), over sheets assembled at random.
TEST(SheetProfiler, AgreesWithAPythonProfileOfGeneratedSheets) {
  const std::vector<std::string> cells = {"",
                                          " ",
                                          "Invoice #",
                                          "Customer",
                                          "EMAIL",
                                          "Amount Due",
                                          "due date",
                                          "Notes",
                                          "Invoice Date",
                                          "Status",
                                          "x",
                                          "Acme",
                                          "acme",
                                          "ap@acme.example",
                                          "a@b",
                                          "$1,200.00",
                                          "1000.00",
                                          "2024",
                                          "2024-03-15",
                                          "03/15/2024",
                                          "Tuesday",
                                          "10:30 PM",
                                          "INV-001",
                                          "42",
                                          "555-123-4567",
                                          "(555) 123-4567",
                                          "=SUM(A1:A2)",
                                          "Caf\xC3\xA9",
                                          "\xC4\xB0NVOICE",
                                          "  Total  ",
                                          "n/a",
                                          "1e3"};
  // The seed is fixed and the engine's raw output is defined by the C++ standard, so taking
  // remainders gives the same sheets on any platform. The library's distributions would not
  // promise that.
  std::mt19937 random(4242);
  Json sheets = Json::array();
  std::vector<Rows> all;
  for (int s = 0; s < 150; ++s) {
    // 0 to 13 rows of 0 to 5 cells: this covers sheets without rows, rows of uneven length, and
    // rows past the tenth, which cannot become the header.
    Rows rows(random() % 14);
    for (auto& row : rows) {
      row.resize(random() % 6);
      for (auto& cell : row) cell = cells[random() % cells.size()];
    }
    sheets.push_back(rows);
    all.push_back(rows);
  }
  // The aliases are sent from the C++ table instead of being repeated in the script, so adding one
  // does not make the two sides disagree.
  Json aliases = Json::array();
  for (const auto& field : processing::COLUMN_ALIASES) {
    for (const auto alias : field.aliases) aliases.push_back(std::string(alias));
  }
  // The script restates the rules in plain form and must change along with them.
  // `scores.index(max(scores))` keeps the first row on a tie, any exception from dateutil means
  // "not a date", and the result lists one entry per sheet in the order sent.
  const std::string out = python(R"(
import json, re, sys, warnings
from dateutil import parser
warnings.simplefilter('ignore')
job = json.load(sys.stdin)
ALIASES = set(job['aliases'])
WORDS = ('invoice', 'customer', 'email', 'amount', 'date')
EMAIL = re.compile(r'^[^@\s]+@[^@\s]+\.[^@\s]+$')
PHONE = re.compile(r'^\+?[\d\s().-]{7,}$')
INVOICE = re.compile(r'^[A-Z]{0,6}[-_#]?\d{2,}$', re.IGNORECASE)
def number_like(t):
    try:
        float(t.replace('$', '').replace(',', '').replace(' ', ''))
        return True
    except ValueError:
        return False
def date_like(t):
    if number_like(t):
        return False
    try:
        parser.parse(t)
        return True
    except Exception:
        return False
def score(row):
    total = 0
    for cell in row:
        t = cell.strip()
        if not t:
            continue
        low = t.lower()
        total += 2 + (5 if low in ALIASES else 0) + (3 if any(w in low for w in WORDS) else 0)
        total -= 2 if number_like(t) or date_like(t) else 0
    return total
def kind(n, c):
    if n == 0: return 'string'
    if c['email'] / n > 0.5: return 'email'
    if c['number'] / n > 0.8: return 'number'
    if c['date'] / n > 0.8: return 'date'
    if c['phone'] / n > 0.8: return 'phone'
    return 'string'
def profile(rows):
    if not rows:
        return [0, 0, 0, []]
    scores = [score(r) for r in rows[:10]]
    index = scores.index(max(scores))
    header = [c.strip() for c in rows[index]]
    data = [[c.strip() for c in r] for r in rows[index + 1:] if any(c.strip() for c in r)]
    width = max([len(header)] + [len(r) for r in data])
    columns = []
    for i in range(width):
        values = [r[i] for r in data if i < len(r) and r[i]]
        c = {'number': sum(map(number_like, values)), 'date': sum(map(date_like, values)),
             'email': sum(bool(EMAIL.match(v)) for v in values), 'phone': sum(bool(PHONE.match(v)) for v in values),
             'invoice': sum(bool(INVOICE.match(v)) for v in values)}
        name = header[i] if i < len(header) and header[i] else None
        columns.append([name, kind(len(values), c), len(data) - len(values), len(values), len(set(values)),
                        c['number'], c['date'], c['email'], c['phone'], c['invoice']])
    return [index + 1, len(data), width, columns]
json.dump([profile(rows) for rows in job['sheets']], sys.stdout)
)",
                                 Json{{"aliases", aliases}, {"sheets", sheets}}.dump());
  const Json expected = Json::parse(out);
  // Stops here if the lengths differ, as the loop below indexes `expected` by sheet number.
  ASSERT_EQ(expected.size(), all.size());
  for (std::size_t s = 0; s < all.size(); ++s) {
    const auto sheet = profile_rows(all[s]);
    Json columns = Json::array();
    for (const auto& c : sheet.columns) {
      // The values are compared by position, so this order must match the script's
      // `columns.append`. A missing header becomes null to equal Python's None.
      columns.push_back({c.header ? Json(*c.header) : Json(nullptr), c.detected_type, c.null_count, c.non_empty_count,
                         c.unique_count, c.money_like_count, c.date_like_count, c.email_like_count, c.phone_like_count,
                         c.invoice_id_like_count});
    }
    const Json ours = {sheet.header_row_index, sheet.row_count, sheet.column_count, columns};
    // Prints the sheet's cells on failure, so that the case can be turned into a small test of its
    // own.
    EXPECT_EQ(ours, expected[s]) << "sheet " << s << ": " << Json(all[s]).dump();
  }
}

}  // namespace
