/*
 * Checks the xlsx reader with openpyxl as the oracle: tests build JSON jobs, ask_openpyxl runs
 * them in one Python process, and answers are matched to our results by position. Whole workbooks
 * go through read_workbook and expect_same_sheets; number, date, format and formula helpers are
 * compared one text at a time. For refused files, time formats, the markup gate, cut texts and the
 * workbook budget the expected results stand in the tests themselves. A job list and the loop that
 * reads its answers must run in the same order.
 */
#include "probe/readers/xlsx.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "probe/readers/xlsx_internal.h"
#include "probe/tabular.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace xi = probe::xlsx_internal;
using Json = nlohmann::json;
using probe::SourceFailure;
using testing_support::fixture;

// Rows kept per sheet when a test names no limit. The script stops at min(max_row, limit), so a
// sheet of 1000 rows gives 210 rows on both sides while max_row still says 1000.
constexpr std::size_t ROW_LIMIT = 210;

// openpyxl in full mode answers every question; values become text by the profiling rule: as
// Python writes them, except that a time-of-day format gives only the time of a date and a
// duration reads as the sheet shows it, in elapsed hours (26:00:00, not "1 day, 2:00:00").
constexpr const char* PYTHON_OPENPYXL = R"(
import datetime, json, sys, warnings
import openpyxl
from openpyxl.formula.translate import Translator, TranslatorError
from openpyxl.reader.excel import load_workbook
from openpyxl.styles.numbers import is_date_format, is_datetime, is_timedelta_format
from openpyxl.utils.datetime import from_excel, from_ISO8601, WINDOWS_EPOCH, MAC_EPOCH
from openpyxl.worksheet._reader import _cast_number

warnings.simplefilter('ignore')

def elapsed(td):
    sign, td = ('-', -td) if td < datetime.timedelta(0) else ('', td)
    seconds = td.days * 86400 + td.seconds
    out = '%s%02d:%02d:%02d' % (sign, seconds // 3600, seconds // 60 % 60, seconds % 60)
    return out + ('.%06d' % td.microseconds if td.microseconds else '')

def text(value):
    if value is None:
        return ''
    if isinstance(value, bool):
        return 'TRUE' if value else 'FALSE'
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, datetime.timedelta):
        return elapsed(value)
    return str(value)

def in_format(value, number_format):
    if isinstance(value, datetime.datetime) and is_datetime(number_format) == 'time':
        return value.time()
    return value

def cell_text(cell):
    return text(in_format(cell.value, getattr(cell, 'number_format', 'General')))

def workbook(path, limit):
    try:
        wb = load_workbook(path)
    except Exception as e:
        return {'error': type(e).__name__}
    sheets = []
    for ws in wb.worksheets:
        max_row, max_column = ws.max_row, ws.max_column
        rows = [[cell_text(c) for c in row] for row in
                ws.iter_rows(min_row=1, max_row=min(max_row, limit), max_col=max_column)]
        sheets.append({'title': ws.title, 'hidden': ws.sheet_state != 'visible', 'max_row': max_row,
                       'max_column': max_column, 'merged': bool(ws.merged_cells.ranges),
                       'tables': len(ws.tables) + (1 if ws.auto_filter.ref else 0), 'rows': rows})
    return {'sheets': sheets}

def attempt(f):
    try:
        return f()
    except Exception:
        return None

def serial(job):
    epoch = MAC_EPOCH if job['date1904'] else WINDOWS_EPOCH
    value = _cast_number(job['value'])
    try:
        return text(in_format(from_excel(value, epoch, timedelta=job['format'] == '[h]:mm:ss'), job['format']))
    except (OverflowError, ValueError):
        return '#VALUE!'

def translate(job):
    try:
        return Translator(job['formula'], job['origin']).translate_formula(job['target'])
    except Exception:
        return None

def generate(job):
    # A seeded workbook of random values, formats, merges, states and stray formatted cells.
    import random
    rnd = random.Random(job['seed'])
    formats = ['General', '0.00', 'yyyy-mm-dd', 'd/m/yyyy h:mm', 'h:mm:ss', '[h]:mm:ss', 'mm:ss.0', '0.00%',
               '"at" hh:mm', '[Red]0.00;[Blue]-0.00', 'dd-mmm-yy', '#,##0.00 "days"', '[mm]:ss', '@']
    def value():
        kind = rnd.randrange(10)
        if kind == 0:
            return None
        if kind == 1:
            return rnd.randrange(-10**6, 10**6)
        if kind == 2:
            return rnd.uniform(-1e6, 1e6) * 10 ** rnd.randrange(-12, 12)
        if kind == 3:
            return rnd.choice([True, False])
        if kind == 4:
            return rnd.choice(['text', ' padded ', 'Ünïcode ✓', 'a\nb', '#N/A', '12', '1e5', 'x' * 40, '=SUM(A1:A2)'])
        if kind == 5:
            return datetime.datetime(1900, 1, 1) + datetime.timedelta(seconds=rnd.randrange(0, 4 * 10**9))
        if kind == 6:
            return datetime.time(rnd.randrange(24), rnd.randrange(60), rnd.randrange(60), rnd.randrange(0, 10**6, 1000))
        if kind == 7:
            return round(rnd.uniform(-100, 80000), rnd.randrange(0, 9))
        return rnd.randrange(0, 3000000) / rnd.choice([1, 2, 4, 86400])
    wb = openpyxl.Workbook()
    for index in range(rnd.randrange(1, 4)):
        ws = wb.active if index == 0 else wb.create_sheet()
        ws.title = 'Sheet %d' % index
        rows, columns = rnd.randrange(0, 40), rnd.randrange(1, 12)
        for r in range(1, rows + 1):
            for c in range(1, columns + 1):
                v = value()
                if v is None and rnd.random() < 0.8:
                    continue
                cell = ws.cell(row=r, column=c, value=v)
                if isinstance(v, (int, float)) and not isinstance(v, bool) and rnd.random() < 0.6:
                    cell.number_format = rnd.choice(formats)
        if rows and rnd.random() < 0.5:
            r, c = rnd.randrange(1, rows + 1), rnd.randrange(1, columns + 1)
            ws.merge_cells(start_row=r, start_column=c, end_row=r + rnd.randrange(3), end_column=c + rnd.randrange(3))
        if rnd.random() < 0.3:
            ws.cell(row=rnd.randrange(1, 300), column=rnd.randrange(1, 40)).number_format = '0.00'
        if rnd.random() < 0.3:
            ws.auto_filter.ref = 'A1:B2'
        if index > 0:  # a workbook keeps one visible sheet
            ws.sheet_state = rnd.choice(['visible', 'hidden', 'veryHidden'])
    if rnd.random() < 0.3:
        wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    wb.save(job['path'])

def run(job):
    kind = job['kind']
    if kind == 'generate':
        return generate(job)
    if kind == 'workbook':
        return workbook(job['path'], job['limit'])
    if kind == 'format':
        return [is_date_format(job['code']), is_timedelta_format(job['code'])]
    if kind == 'serial':
        return serial(job)
    if kind == 'number':
        return attempt(lambda: text(_cast_number(job['text'])))
    if kind == 'iso':
        return attempt(lambda: text(in_format(from_ISO8601(job['text']), job['format'])))
    if kind == 'translate':
        return translate(job)
    raise ValueError(kind)

print(json.dumps([run(job) for job in json.load(sys.stdin)]))
)";

// The script answers a JSON array with an array of the same length and order, so the answer at i
// belongs to the job at i. Null stands for a refusal in number, ISO date and formula jobs; a
// workbook that openpyxl cannot load gives an object with `error` in place of `sheets`.
Json ask_openpyxl(const Json& jobs) { return Json::parse(testing_support::python(PYTHON_OPENPYXL, jobs.dump())); }

// The limit has to be the one later given to read_workbook for the same file, or the two sides
// hold different numbers of rows.
Json workbook_job(const fs::path& file, std::size_t limit = ROW_LIMIT) {
  return {{"kind", "workbook"}, {"path", file.string()}, {"limit", limit}};
}

// Our reader's answer in the oracle's shape: every row padded to the last column. Without
// `skip_later_rows` expat reads every row, not only the kept ones.
Json read_workbook(const fs::path& file, std::size_t limit = ROW_LIMIT, bool skip_later_rows = true) {
  Json sheets = Json::array();
  xi::read_worksheets(
      file, limit,
      [&](probe::XlsxWorksheet&& sheet) {
        Json rows = Json::array();
        for (const auto& row : sheet.rows) {
          // The reader keeps only cells with text, while openpyxl lists every column up to the
          // last. Starting from empty strings fills the gaps: texts in columns 1 and 3 of a sheet
          // four columns wide give "a", "", "b", "".
          std::vector<std::string> texts(static_cast<std::size_t>(sheet.last_column));
          // Columns count from 1, so starting at 0 makes the first cell pass the same strict test
          // as the later ones, which also catches a column given twice.
          std::uint32_t previous = 0;
          for (const auto& cell : row) {
            EXPECT_GT(cell.column, previous) << "cells out of order in " << sheet.name;
            EXPECT_FALSE(cell.text.empty()) << "an empty cell kept in " << sheet.name;
            previous = cell.column;
            // A cell beyond last_column is left out instead of being written past the end of the
            // row.
            if (cell.column <= texts.size()) texts[cell.column - 1] = cell.text;
          }
          rows.push_back(texts);
        }
        // The keys and their meaning are those of the script: `hidden` covers both hidden and very
        // hidden sheets, and `tables` counts an auto-filter as one more table.
        sheets.push_back({{"title", sheet.name},
                          {"hidden", sheet.hidden},
                          {"max_row", sheet.last_row},
                          {"max_column", sheet.last_column},
                          {"merged", sheet.has_merged_cells},
                          {"tables", sheet.table_count},
                          {"rows", rows}});
      },
      skip_later_rows);
  return {{"sheets", sheets}};
}

void expect_same_sheets(const Json& ours, const Json& expected) {
  // If openpyxl could not load the file, the answer has no `sheets`, and its dump shows the name
  // of the Python exception.
  ASSERT_TRUE(expected.contains("sheets")) << expected.dump();
  ASSERT_EQ(ours["sheets"].size(), expected["sheets"].size());
  for (std::size_t i = 0; i < ours["sheets"].size(); ++i) {
    const Json& a = ours["sheets"][i];
    const Json& b = expected["sheets"][i];
    SCOPED_TRACE(b["title"].get<std::string>());
    // These values are checked without stopping, so one run shows every difference in them. The
    // counts of sheets and rows do stop the comparison, because the loops index both sides by
    // them.
    for (const char* key : {"title", "hidden", "max_row", "max_column", "merged", "tables"}) {
      EXPECT_EQ(a[key], b[key]) << key;
    }
    ASSERT_EQ(a["rows"].size(), b["rows"].size());
    for (std::size_t r = 0; r < a["rows"].size(); ++r) {
      // Comparing the dumps puts the whole row, as one line of JSON, into the failure message.
      EXPECT_EQ(a["rows"][r].dump(), b["rows"][r].dump()) << "row " << r + 1;
    }
  }
}

// Reads the whole file and returns the reason for its refusal. An exception of another type is not
// caught and fails the calling test.
probe::SourceFailure failure_of(const fs::path& file) {
  try {
    read_workbook(file);
  } catch (const probe::SourceProfileError& e) {
    return e.failure();
  }
  // The failure must be recorded here: the value returned next is only a filler, and for a case
  // that expects UNREADABLE_FILE it would match and hide that the file was read.
  ADD_FAILURE() << file << " was read without complaint";
  return SourceFailure::UNREADABLE_FILE;
}

TEST(Xlsx, MatchesOpenpyxlOnFixtures) {
  const char* files[] = {
      "features.xlsx",      // every value kind, date formats, merged range, comment, formatted empty cell
      "sheet_states.xlsx",  // hidden, very hidden and empty sheets around a chart sheet
      "tables.xlsx",        // tables and auto-filters
      "date1904.xlsx",      // the 1904 date system
      "rows1000.xlsx",      // more rows than are kept; the last column shows only in the last row
      "handmade.xlsx",      // shared formulas, inline and rich strings, cells and rows without r=
      "prefixed.xlsx",      // the SpreadsheetML namespace behind a prefix
      "titles.xlsx",        // sheet titles equal but for case
  };
  // All files are asked about in one call, so Python and openpyxl are loaded once; expected[i]
  // then belongs to files[i].
  Json jobs = Json::array();
  for (const char* file : files) jobs.push_back(workbook_job(fixture(fs::path("xlsx") / file)));
  const Json expected = ask_openpyxl(jobs);
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i]);
    expect_same_sheets(read_workbook(fixture(fs::path("xlsx") / files[i])), expected[i]);
  }
}

// Rows past the limit are read by a byte scanner instead of expat: they must give the same last
// row and column, and the kept rows the same texts, however the rows are written.
TEST(Xlsx, KeepsOnlyTheRowsAskedFor) {
  struct Case {
    const char* file;
    std::size_t limit;
  };
  // The limits cut before, inside and after the rows: 2000 is more than the 1000 rows of its file,
  // so no row is left for the scanner there.
  const Case cases[] = {
      {"rows1000.xlsx", 1},   {"rows1000.xlsx", 5},     {"rows1000.xlsx", 2000}, {"later_rows.xlsx", 1},
      {"later_rows.xlsx", 3}, {"later_rows.xlsx", 210}, {"handmade.xlsx", 2},    {"features.xlsx", 4},
  };
  Json jobs = Json::array();
  for (const auto& c : cases) jobs.push_back(workbook_job(fixture(fs::path("xlsx") / c.file), c.limit));
  const Json expected = ask_openpyxl(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].file) + " keeping " + std::to_string(cases[i].limit));
    const fs::path file = fixture(fs::path("xlsx") / cases[i].file);
    // One expected answer serves both calls. The first lets the scanner take the later rows, the
    // second sends them through expat, so a difference between the two paths shows as a failure of
    // one call only.
    expect_same_sheets(read_workbook(file, cases[i].limit), expected[i]);
    expect_same_sheets(read_workbook(file, cases[i].limit, false), expected[i]);
  }
  // With a limit of zero no row is kept, yet the last row and the last column must still be found,
  // here wholly from rows that are not kept.
  const fs::path file = fixture("xlsx/rows1000.xlsx");
  const Json none = read_workbook(file, 0);
  EXPECT_EQ(none["sheets"][0]["rows"].size(), 0u);
  EXPECT_EQ(none["sheets"][0]["max_row"], 1000);
  EXPECT_EQ(none["sheets"][0]["max_column"], 7);
}

TEST(Xlsx, MatchesOpenpyxlOnGeneratedWorkbooks) {
  testing_support::TempDir dir;
  constexpr int WORKBOOKS = 24;
  Json generate = Json::array();
  Json read = Json::array();
  for (int seed = 1; seed <= WORKBOOKS; ++seed) {
    const fs::path file = dir / ("generated" + std::to_string(seed) + ".xlsx");
    generate.push_back({{"kind", "generate"}, {"seed", seed}, {"path", file.string()}});
    // Each seed adds two read jobs, one at the usual limit and one at 7. Values fill at most 39
    // rows, but a stray formatted cell may lie as far down as row 299, so the usual limit can cut
    // a sheet too.
    read.push_back(workbook_job(file));
    read.push_back(workbook_job(file, 7));
  }
  // The workbooks have to be on disk before either reader opens them. The answers are only nulls,
  // since these jobs return nothing, and are dropped.
  ask_openpyxl(generate);
  const Json expected = ask_openpyxl(read);
  for (int seed = 1; seed <= WORKBOOKS; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const fs::path file = dir / ("generated" + std::to_string(seed) + ".xlsx");
    // Two answers per seed, and seeds start at 1: seed 3 finds its answers at 4 and 5.
    expect_same_sheets(read_workbook(file), expected[2 * (seed - 1)]);
    expect_same_sheets(read_workbook(file, 7), expected[2 * (seed - 1) + 1]);
  }
}

TEST(Xlsx, ReadsSheetsOneAtATimeInWorkbookOrder) {
  std::vector<std::string> names;
  probe::read_xlsx_worksheets(fixture("xlsx/sheet_states.xlsx"), ROW_LIMIT,
                              [&](probe::XlsxWorksheet&& sheet) { names.push_back(sheet.name); });
  // Hidden and empty sheets are handed on like the others, in the order of the workbook; the chart
  // sheet that lies between them in the fixture is not.
  EXPECT_EQ(names, (std::vector<std::string>{"Visible", "Hidden", "VeryHidden", "Empty"}));
}

TEST(Xlsx, RefusesBrokenAndHostileFiles) {
  testing_support::TempDir dir;
  // A text file under an .xlsx name: the verdict has to come from the content, not from the
  // extension. The file missing.xlsx in the table is never created.
  testing_support::write_file(dir / "plain.xlsx", "Invoice,Amount\nA-1,10\n");
  struct Case {
    fs::path file;
    SourceFailure failure;
  };
  const Case cases[] = {
      {dir / "plain.xlsx", SourceFailure::NOT_A_WORKBOOK},
      {dir / "missing.xlsx", SourceFailure::UNREADABLE_FILE},
      {fixture("xlsx/truncated.xlsx"), SourceFailure::DAMAGED_WORKBOOK},  // starts like a zip, cut short
      {fixture("xlsx/encrypted.xlsx"), SourceFailure::ENCRYPTED_WORKBOOK},
      {fixture("xlsx/no_workbook.xlsx"), SourceFailure::DAMAGED_WORKBOOK},
      {fixture("xlsx/bad_xml.xlsx"), SourceFailure::DAMAGED_WORKBOOK},
      {fixture("xlsx/beyond_xfd.xlsx"), SourceFailure::DAMAGED_WORKBOOK},
      {fixture("xlsx/dtd_bomb.xlsx"), SourceFailure::DAMAGED_WORKBOOK},
      // openpyxl reads these two; we bound nesting and inflated size instead.
      {fixture("xlsx/deep_nesting.xlsx"), SourceFailure::DAMAGED_WORKBOOK},
      {fixture("xlsx/zip_bomb.xlsx"), SourceFailure::LIMIT_EXCEEDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Comparing names instead of enum values makes a mismatch readable in the test output.
    EXPECT_EQ(probe::source_failure_name(failure_of(c.file)), probe::source_failure_name(c.failure));
  }
}

TEST(Xlsx, DateFormatTestsMatchOpenpyxl) {
  const char* codes[] = {
      "General",
      "0.00",
      "mm-dd-yy",
      "d-mmm-yy",
      "h:mm AM/PM",
      "[h]:mm:ss",
      "mmss.0",
      "yyyy-mm-dd",
      "yyyy\\-mm\\-dd",
      "\"Date\" 0.00",
      "\"unclosed 0.00",
      "[Red]0.00",
      "[$-409]mmmm d, yyyy",
      "[$€-407]#,##0.00",
      "\\d0",
      "d",
      "dd",
      "0.00;[Red]yyyy",
      "[hh]:mm",
      "[H]:mm",
      "[mm]:ss",
      "[ss].00",
      "[hhh]",
      "[h",
      "0\"d\"",
      "\"a\nb\" d",
      "#,##0 \"days\"",
      "_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)",
      "@",
      "[m]",
      "General;[h]",
      "x[h]y",
      "[S]",
  };
  Json jobs = Json::array();
  // The expected answers are asked of openpyxl, not written down, because some codes are
  // malformed, such as an unclosed quote or "[h", and what matters for them is that both sides
  // answer alike.
  for (const char* code : codes) jobs.push_back({{"kind", "format"}, {"code", code}});
  const Json expected = ask_openpyxl(jobs);
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(xi::is_date_format(codes[i]), expected[i][0].get<bool>());
    EXPECT_EQ(xi::is_timedelta_format(codes[i]), expected[i][1].get<bool>());
  }
}

// A time format shows hours or seconds and no day or year. openpyxl's own guess (is_datetime)
// calls every date format without a d or y a time, month names included, and reads only lower
// case; ours looks at the codes outside literals in either case.
TEST(Xlsx, TimeFormatsShowNoDayOrYear) {
  struct Case {
    const char* code;
    bool time;
  };
  // The letter m alone settles nothing, since it can mean months or minutes. "mm:ss.0" is a time
  // because of its s; "d/m/yyyy h:mm" has an h but also a day and a year, so it is not.
  const Case cases[] = {
      {"h:mm", true},
      {"h:mm:ss AM/PM", true},
      {"HH:MM", true},
      {"mm:ss.0", true},
      {"[h]:mm:ss", true},
      {"\"at\" hh:mm", true},
      {"[$-409]h:mm:ss;@", true},
      {"\"day\" h:mm", true},  // the d of a literal is no day
      {"mmm", false},          // month names hold neither hours nor seconds
      {"mmmm yyyy", false},
      {"d/m/yyyy h:mm", false},
      {"DD.MM.YY", false},
      {"General", false},
      {"0.00", false},
      {"#,##0 \"hours\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(xi::is_time_format(c.code), c.time);
  }
}

// A workbook made by openpyxl with a time-of-day and an elapsed-time column: the cells read as
// the sheet shows them, and both columns count as dates when profiled.
TEST(Xlsx, TimeFormattedCellsReadAsTheTimeShown) {
  testing_support::TempDir dir;
  const fs::path file = dir / "times.xlsx";
  // The script takes the path of the new workbook from standard input. It sets the formats after
  // appending the rows because openpyxl gives date and time values a format of its own when they
  // are stored.
  testing_support::python(R"(
import datetime, sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(['Start', 'Hours', 'Built-in'])
rows = [(datetime.time(8, 30), datetime.timedelta(hours=7, minutes=15), 0.75),
        (1.5, datetime.timedelta(hours=26), 45000.25),  # a day past midnight; more than a day
        (datetime.datetime(2024, 3, 1, 17, 45, 30), datetime.timedelta(hours=-1, minutes=-30), 0.0)]
for start, hours, builtin in rows:
    ws.append([start, hours, builtin])
for row in ws.iter_rows(min_row=2):
    row[0].number_format = 'h:mm'
    row[1].number_format = '[h]:mm:ss'
    row[2].number_format = 'h:mm:ss AM/PM'  # built-in 19
wb.save(sys.stdin.read())
)",
                          file.string());
  // Only the texts are gathered, not the columns, which works because every cell of this sheet is
  // filled; an empty cell would be missing from its row and shift the later ones to the left.
  std::vector<std::vector<std::string>> texts;
  probe::read_xlsx_worksheets(file, ROW_LIMIT, [&](probe::XlsxWorksheet&& sheet) {
    for (const auto& row : sheet.rows) {
      texts.emplace_back();
      for (const auto& cell : row) texts.back().push_back(cell.text);
    }
  });
  // Under a time-of-day format the whole days drop out: 1.5 reads as 12:00:00 and 45000.25 as
  // 06:00:00, a quarter of a day. Under the elapsed format they are added to the hours, so 26
  // hours stay 26:00:00.
  const std::vector<std::vector<std::string>> expected = {{"Start", "Hours", "Built-in"},
                                                          {"08:30:00", "07:15:00", "18:00:00"},
                                                          {"12:00:00", "26:00:00", "06:00:00"},
                                                          {"17:45:30", "-01:30:00", "00:00:00"}};
  EXPECT_EQ(texts, expected);

  // Now the same file goes through the profiler. The three values below each title are what the
  // counts refer to; 08:30:00 and the like count as dates because the date parser also reads a
  // bare time.
  const auto sheet = probe::profile_tabular_source(file).sheets.at(0);
  EXPECT_EQ(sheet.columns.at(0).date_like_count, 3);
  EXPECT_EQ(sheet.columns.at(0).detected_type, "date");
  EXPECT_EQ(sheet.columns.at(2).date_like_count, 3);
  // 26:00:00 is no time of day, so not a date; the lenient parser, like dateutil, reads past the
  // minus sign of -01:30:00.
  EXPECT_EQ(sheet.columns.at(1).date_like_count, 2);
}

// Serials under a date or a duration format, in both date systems: the 1900 leap-year bug,
// times of day, rounding to milliseconds, and the ends of the calendar.
TEST(Xlsx, SerialTextsMatchOpenpyxl) {
  // Several values stand at an edge: 60 is the 29 February 1900 that Excel counts though it never
  // was, 2958465 is the last day of the year 9999 and 2958466 the first beyond it, and 1462 is the
  // distance in days between the two date systems. For a serial that no date can hold, the script
  // answers "#VALUE!", and our text must be the same.
  std::vector<std::string> values = {
      "0",
      "1",
      "59",
      "60",
      "61",
      "-1",
      "0.0",
      "0.5",
      "0.9999999",
      "59.5",
      "60.25",
      "-0.5",
      "-1e-20",
      "1e-20",
      "45000.1",
      "2958465",
      "2958465.99",
      "2958466",
      "-693593",
      "-693594",
      "1e300",
      "-1e300",
      "1e400",
      "2.5e-7",
      "1.0000000005",
      "99999999",
      "1000000000",
      "999999999.5",
      "-999999999.5",
      "0.0000057870370370",
      "1.00000578703704",
      "12.9999999999",
      "-1.0000005787",
      "1462",
      "1462.75",
      "-1462",
      "123456789012345678901234",
      "0.49999999999999994",
  };
  // The standard fixes the generator but not the distribution, so another library may draw other
  // numbers. That does no harm, as openpyxl is asked about the very values drawn. Both sides parse
  // the same text, so they start from the same number.
  std::mt19937_64 random(20240229);
  std::uniform_real_distribution<double> spread(-100000.0, 3000000.0);
  for (int i = 0; i < 300; ++i) values.push_back(core::python_float_repr(spread(random)));

  struct Mode {
    bool date1904;
    const char* format;  // one format of each kind
    xi::NumberKind kind;
  };
  // The script sees only the format and serial_text only the kind, so the two in a line must
  // belong together. As an example of the last mode, 60.25 days are 60 * 24 + 6 hours and read
  // 1446:00:00, and -0.5 reads -12:00:00.
  const Mode modes[] = {{false, "yyyy-mm-dd h:mm", xi::NumberKind::DATE},
                        {true, "yyyy-mm-dd h:mm", xi::NumberKind::DATE},
                        {false, "h:mm:ss", xi::NumberKind::TIME},
                        {true, "h:mm:ss", xi::NumberKind::TIME},
                        {false, "[h]:mm:ss", xi::NumberKind::DURATION}};
  Json jobs = Json::array();
  for (const auto& mode : modes) {
    for (const auto& value : values) {
      jobs.push_back({{"kind", "serial"}, {"value", value}, {"date1904", mode.date1904}, {"format", mode.format}});
    }
  }
  const Json expected = ask_openpyxl(jobs);
  // One running index over both loops, which must nest as they did when the jobs were built. It
  // moves on with each comparison, and a failed ASSERT_TRUE leaves the test, so it cannot fall out
  // of step.
  std::size_t i = 0;
  for (const auto& mode : modes) {
    for (const auto& value : values) {
      SCOPED_TRACE(value + (mode.date1904 ? " 1904 " : " ") + mode.format);
      const auto number = xi::parse_cell_number(value);
      ASSERT_TRUE(number.has_value());
      EXPECT_EQ(xi::serial_text(*number, mode.kind, mode.date1904), expected[i++].get<std::string>());
    }
  }
}

TEST(Xlsx, NumberTextsMatchOpenpyxl) {
  // Whole numbers and floats are written differently: "100" stays 100, while "1E2" is read as a
  // float and becomes 100.0. The list also holds texts that are no numbers, for which both sides
  // must refuse.
  const char* texts[] = {
      "100",
      "100.0",
      "1E2",
      "1e-05",
      "-0.0",
      "007",
      " 42 ",
      "+5",
      "-0",
      "1_000",
      "1__0",
      "_1",
      "1.5e+300",
      "1e400",
      "-1e400",
      "1e-400",
      "0.1",
      ".5",
      "5.",
      "1.2.3",
      "abc",
      "",
      "12345678901234567890123",
      "1.7976931348623157e308",
      "4.9e-324",
      "2.2250738585072014e-308",
      "1e",
      "e5",
      "١٢٣",
      "٣.٥",
      "0x10",
      "NaN",
      "inf",
      "1.5E-7",
      "\t3.25\n",
  };
  Json jobs = Json::array();
  for (const char* text : texts) jobs.push_back({{"kind", "number"}, {"text", text}});
  const Json expected = ask_openpyxl(jobs);
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto number = xi::parse_cell_number(texts[i]);
    // Null means that Python raised an exception, so our parser has to return nothing, not a zero
    // or some other filler.
    if (expected[i].is_null()) {
      EXPECT_FALSE(number.has_value());
    } else {
      ASSERT_TRUE(number.has_value());
      EXPECT_EQ(xi::number_text(*number), expected[i].get<std::string>());
    }
  }
}

TEST(Xlsx, IsoDateCellsMatchOpenpyxl) {
  const char* texts[] = {
      "2024-02-29",
      "2024-02-30",
      "2024-02-29T10:11:12",
      "2024-02-29T10:11:12.5Z",
      "10:11",
      "10:11:12.123456",
      "T10:11",
      "24:00",
      "2024-13-01",
      "0000-01-01",
      "PT1H30M",
      "PT2.5S",
      "PT1.2345S",
      "PT",
      "garbage",
      "2024-02-29 10:11",
      "2024-02-29T25:00",
      "2024-02-29x",
      "PT1M1H",
  };
  struct Format {
    const char* code;
    xi::NumberKind kind;
  };
  // Each text is read under both kinds, because the format decides what is shown:
  // 2024-02-29T10:11:12 keeps its date under the first and reads 10:11:12 under the second, while
  // a text with only a time has no date to lose.
  const Format formats[] = {{"yyyy-mm-dd h:mm:ss", xi::NumberKind::DATE}, {"h:mm", xi::NumberKind::TIME}};
  Json jobs = Json::array();
  for (const auto& format : formats) {
    for (const char* text : texts) jobs.push_back({{"kind", "iso"}, {"text", text}, {"format", format.code}});
  }
  const Json expected = ask_openpyxl(jobs);
  std::size_t i = 0;
  for (const auto& format : formats) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(text) + " as " + format.code);
      const auto ours = xi::iso_cell_text(text, format.kind);
      if (expected[i].is_null()) {
        EXPECT_FALSE(ours.has_value());
      } else {
        EXPECT_EQ(ours.value_or("<refused>"), expected[i].get<std::string>());
      }
      // Counted outside the branches, so a refused text uses up its answer as well.
      ++i;
    }
  }
}

TEST(Xlsx, SharedFormulaTranslationMatchesOpenpyxl) {
  struct Case {
    const char* formula;
    const char* origin;
    const char* target;
  };
  // The formula moves by the distance from origin to target. From C3 to D5 is one column and two
  // rows, so =A1+B2 becomes =B3+C4. A part behind a $ stays: from B2 to E9, three columns and
  // seven rows, $A1 becomes $A8 and A$1 becomes D$1.
  const Case cases[] = {
      {"=A1+B2", "C3", "D5"},
      {"=$A$1+A$1+$A1+A1", "B2", "E9"},
      {"=SUM(A1:B2)*Sheet2!C3+'My Sheet'!D4", "C3", "C4"},
      {"=SUM(A:A)+SUM(3:4)+SUM($B:C)+SUM(1:$2)", "A1", "C3"},
      {"=MyName+Sheet1!MyName+A1:MyName", "A1", "B2"},
      {"=IF(A1>=1,\"A1 \"\"quoted\"\"\",#N/A)", "A1", "A2"},
      {"=A1  +   B1\n+C1", "A1", "A2"},             // white space runs shrink to their first character
      {"={1,2;3,4}+1.5E-3+1E+2-TRUE", "A1", "B1"},  // numbers in scientific notation, arrays
      {"=-A1+(+B1)%", "A1", "A3"},
      {"=Sheet1!#REF!+A1", "A1", "A2"},
      {"=[1]Sheet1!A1+A1", "A1", "B1"},
      {"=XFD1+A1048576", "A1", "A2"},
      {"=ZZZ1+A1", "A1", "B1"},  // beyond the last column openpyxl names
      {"=A2", "B2", "B1"},       // above the first row
      {"=A1", "B1", "A1"},       // left of the first column
      {"=SUM(A1", "A1", "A2"},   // unbalanced: the tokenizer refuses
      {"=A1)", "A1", "A2"},
      {"=\"open", "A1", "A2"},
      {"=#BOGUS!", "A1", "A2"},
      {"=a1+b$2+$c3", "A1", "B2"},
      {"=A1:B2:C3", "A1", "B2"},
      {"=SUM(A1,B1)", "A1", "B2"},
  };
  Json jobs = Json::array();
  for (const auto& c : cases) {
    jobs.push_back({{"kind", "translate"}, {"formula", c.formula}, {"origin", c.origin}, {"target", c.target}});
  }
  const Json expected = ask_openpyxl(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].formula);
    const auto origin = xi::parse_cell_reference(cases[i].origin);
    const auto target = xi::parse_cell_reference(cases[i].target);
    ASSERT_TRUE(origin && target);
    const auto shared = xi::SharedFormula::parse(cases[i].formula, *origin);
    // Our side can refuse in two places, when parsing the formula or when moving it. The script
    // has one answer for both, null, so they are joined into one empty value here.
    const auto moved = shared ? shared->translate_to(*target) : std::nullopt;
    if (expected[i].is_null()) {
      // The message is built only when the check fails, that is when moved holds a value, so
      // reading it there is valid.
      EXPECT_FALSE(moved.has_value()) << *moved;
    } else {
      EXPECT_EQ(moved.value_or("<refused>"), expected[i].get<std::string>());
    }
  }
}

// What the gate hands expat of `xml` fed `piece` bytes at a time; `split` is set when a hand-over
// ends inside a tag or reference, which expat would read again from its start.
struct Gated {
  std::string text;
  // Stays set once any hand-over was bad, so a later good one cannot hide it.
  bool split = false;
};

// Walks the text from its start with a small state machine and tells whether the end falls inside
// a tag or reference. A > within quotes does not close the tag: after <a b="x> the answer is still
// yes, and only the closing quote and the next > end it.
bool ends_inside_markup(std::string_view text) {
  bool in_tag = false, in_reference = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_tag) {
      if (quote) {
        quote = c == quote ? 0 : quote;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        in_tag = c != '>';
      }
    } else if (in_reference) {
      in_reference = c != ';';
    } else if (text.substr(i).starts_with("<![CDATA[")) {
      // Tested before the plain <, which would take the section for a tag and end it at the first
      // > inside. The jump goes to the last character of "]]>", and the loop then steps past it.
      const auto end = text.find("]]>", i);
      if (end == std::string_view::npos) return false;  // CDATA passes in pieces
      i = end + 2;
    } else {
      in_tag = c == '<';
      in_reference = c == '&';
    }
  }
  return in_tag || in_reference;
}

// Runs the gate over a whole part in memory. The piece size must be above zero, or the loop would
// never move on; the last piece may be shorter.
Gated gate(std::string_view xml, std::size_t piece) {
  Gated out;
  xi::MarkupGate gate("part", [&](std::string_view bytes) {
    out.text += bytes;
    // All text handed over so far is looked at, not only the new bytes, because a piece may begin
    // in the middle of a CDATA section opened earlier.
    out.split = out.split || ends_inside_markup(out.text);
  });
  for (std::size_t at = 0; at < xml.size(); at += piece) gate.feed(xml.substr(at, piece));
  // Only here does the gate learn that no more bytes will come, which is what makes an unclosed
  // comment or instruction an error and not just an unfinished one.
  gate.finish();
  return out;
}

// Expat reads an unfinished token again each time more bytes come, so the gate hands it whole tags
// and references only, drops comments and processing instructions, and passes the rest unchanged,
// however the part arrives.
TEST(XlsxMarkupGate, HandsOnWholeTagsWithoutCommentsOrInstructions) {
  // Each part has its trap: a > and the other kind of quote inside attribute values, a lone ?
  // inside an instruction, comment marks inside CDATA, and the empty comment <!---->. The XML
  // declaration looks like an instruction but has to be kept. Two newlines remain at the end
  // because the comment between them is dropped.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?app keep=\"no\"?><root a=\"x>y\" b='q\"r'>"
      "<!-- a <comment> with & and \"quotes\" - and - -->"
      "<b>t &amp; u &#x41; &lt;</b><![CDATA[ <not a tag> & <!-- nor a comment --> ]] ]]>"
      "<c/><?pi ? ?><d e=\"1\"\n f='2'/><!---->x</root>\n<!-- after -->\n";
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root a=\"x>y\" b='q\"r'>"
      "<b>t &amp; u &#x41; &lt;</b><![CDATA[ <not a tag> & <!-- nor a comment --> ]] ]]>"
      "<c/><d e=\"1\"\n f='2'/>x</root>\n\n";
  // A piece size of n puts the first cut after byte n, so over the whole loop every place in the
  // text is a boundary at least once; the largest size sends everything in one go.
  for (std::size_t piece = 1; piece <= xml.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const Gated gated = gate(xml, piece);
    EXPECT_EQ(gated.text, expected);
    EXPECT_FALSE(gated.split);
  }
}

TEST(XlsxMarkupGate, RefusesWhatItCannotHandOnWhole) {
  struct Case {
    std::string xml;
    SourceFailure failure;
  };
  // The UTF-16 texts need explicit lengths, as they hold NUL bytes at which a plain literal would
  // end. In the last case the attribute value alone has XLSX_MAX_TAG_BYTES bytes, so with the nine
  // characters around it the tag is over the limit.
  const Case cases[] = {
      {std::string("\xFF\xFE<\0a\0/\0>\0", 10), SourceFailure::DAMAGED_WORKBOOK},  // UTF-16
      {std::string("<\0a\0/\0>\0", 8), SourceFailure::DAMAGED_WORKBOOK},
      {"<a><!-- a -- b --></a>", SourceFailure::DAMAGED_WORKBOOK},
      {"<a></a><!-- open", SourceFailure::DAMAGED_WORKBOOK},
      {"<a></a><?open", SourceFailure::DAMAGED_WORKBOOK},
      {"<a>&" + std::string(100, 'x') + ";</a>", SourceFailure::DAMAGED_WORKBOOK},
      {"<a b=\"" + std::string(probe::XLSX_MAX_TAG_BYTES, 'x') + "\"/>", SourceFailure::LIMIT_EXCEEDED},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.xml.size()}) {
      SCOPED_TRACE(c.xml.substr(0, 16) + " in pieces of " + std::to_string(piece));
      // For such a long text single bytes would mean more than 100,000 calls of feed; sizes 7 and
      // whole still cover it.
      if (piece == 1 && c.xml.size() > 100000) continue;
      try {
        gate(c.xml, piece);
        // Reached only if neither feed nor finish threw, so a text that gets through cannot pass
        // unnoticed.
        ADD_FAILURE() << "passed";
      } catch (const probe::SourceProfileError& e) {
        EXPECT_EQ(e.failure(), c.failure) << e.what();
      }
    }
  }
}

// Excel keeps at most 32,767 characters in a cell; a longer text is cut between characters at
// XLSX_MAX_CELL_TEXT_BYTES, and the sheet says so.
TEST(Xlsx, CutsOverlongCellTexts) {
  testing_support::TempDir dir;
  // Dumping the path as JSON yields a quoted and escaped string that Python also reads as a
  // literal, so backslashes or quotes in it do no harm. The jobs themselves go to the script on
  // standard input.
  testing_support::python("import runpy; runpy.run_path(" + Json(fixture("xlsx/hostile.py").string()).dump() + ")",
                          Json::array({{{"kind", "long_texts"},
                                        {"path", (dir / "long.xlsx").string()},
                                        {"size", 300000},
                                        {"text", "\u20ac"},
                                        {"title", "Long"}}})
                              .dump());
  std::vector<probe::XlsxWorksheet> sheets;
  probe::read_xlsx_worksheets(dir / "long.xlsx", ROW_LIMIT,
                              [&](probe::XlsxWorksheet&& sheet) { sheets.push_back(std::move(sheet)); });
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(sheets[0].text_cut);
  // The division rounds down, which is the rule under test: a character that does not fit whole is
  // left out. With a limit of 10 bytes, three signs or nine bytes would stay.
  const std::size_t whole = probe::XLSX_MAX_CELL_TEXT_BYTES / 3;  // the euro sign takes three bytes
  std::string expected;
  for (std::size_t i = 0; i < whole; ++i) expected += "\u20ac";
  ASSERT_EQ(sheets[0].rows.at(0).size(), 2u);
  EXPECT_EQ(sheets[0].rows[0][0].text, expected);  // a shared string
  EXPECT_EQ(sheets[0].rows[0][1].text, expected);  // an inline string

  // The counter-check: a workbook of ordinary texts must not raise the flag on any sheet.
  probe::read_xlsx_worksheets(fixture("xlsx/features.xlsx"), ROW_LIMIT,
                              [&](probe::XlsxWorksheet&& sheet) { EXPECT_FALSE(sheet.text_cut); });
}

// Every read of a part counts against the workbook's budget, so naming one part from many sheets
// multiplies its cost no further than the budget allows.
TEST(Xlsx, WorkbookBudgetCountsEveryReadOfAPart) {
  testing_support::TempDir dir;
  // One sheet part whose header holds 64 cells of a 128 KiB shared string: 8 MiB kept each time
  // it is read, more than the budget's 128 MiB when 20 sheets name it.
  const auto job = [&](const std::string& name, int sheets) {
    return Json{{"kind", "long_shared_string"},
                {"path", (dir / name).string()},
                {"sheets", sheets},
                {"size", 128 << 10},
                {"text", "x"},
                {"cells", 64},
                {"one_part", true}};
  };
  testing_support::python("import runpy; runpy.run_path(" + Json(fixture("xlsx/hostile.py").string()).dump() + ")",
                          Json::array({job("within.xlsx", 2), job("beyond.xlsx", 20)}).dump());
  std::size_t read = 0;
  probe::read_xlsx_worksheets(dir / "within.xlsx", ROW_LIMIT, [&](probe::XlsxWorksheet&&) { ++read; });
  EXPECT_EQ(read, 2u);
  try {
    // The callback keeps nothing, so the refusal must come from what the reader has read in total,
    // not from what its caller still holds.
    probe::read_xlsx_worksheets(dir / "beyond.xlsx", ROW_LIMIT, [](probe::XlsxWorksheet&&) {});
    ADD_FAILURE() << "read without complaint";
  } catch (const probe::SourceProfileError& e) {
    EXPECT_EQ(e.failure(), SourceFailure::WORKBOOK_BUDGET_EXCEEDED) << e.what();
  }
}

}  // namespace
