// Whole-source profiles as the scan takes them: the file's bytes in, the profile record out.
#include "probe/tabular.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "core/json.h"
#include "probe/pipeline.h"
#include "probe/readers/xlsx.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::fixture;
using testing_support::TempDir;
using testing_support::write_file;

// Writes the workbooks `jobs` describe (see tests/data/xlsx/hostile.py).
void write_workbooks(const Json& jobs) {
  // The script path is dumped as a JSON string so that quotes and backslashes in it stay valid
  // inside the Python source. The jobs themselves travel on standard input, which avoids quoting
  // them a second time.
  testing_support::python("import runpy; runpy.run_path(" + Json(fixture("xlsx/hostile.py").string()).dump() + ")",
                          jobs.dump());
}

// Sanitizers multiply time and memory several times over; under them only the outcome is checked.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSKEL_TEST_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(OSKEL_TEST_SANITIZED)
// A constant and not a macro, so the measurements it switches off are still compiled in every
// build. The feature test above is nested because a compiler without __has_feature could not parse
// the call in a combined condition.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The defaults describe a failed run, so a result returned early cannot pass for a cheap success.
struct RunCost {
  bool succeeded = false;
  double cpu_seconds = 0.0;
  double peak_mib = 0.0;
};

// Runs `work` in a child process, so that the CPU time and peak memory measured are its own.
RunCost cost_of(const std::function<void()>& work) {
  // The child starts with a copy of everything `work` captured. Whatever it changes in memory is
  // lost to the parent, so results have to come back through files or the exit code.
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    // An exception must not leave this block, or the child would carry on running the remaining
    // tests as a second copy of the process.
    try {
      work();
    } catch (...) {
      code = 1;
    }
    std::_Exit(code);  // nothing of the test process is torn down twice
  }
  int status = 0;
  rusage usage{};
  // A failed fork is tested first, because waiting for process -1 would mean waiting for any
  // child. wait4 reports the usage of this one child, where getrusage would add up all children
  // waited for so far.
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return {};
  // A time of 1 s and 250,000 µs becomes 1.25.
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  // A child ended by a signal has no exit status, so WIFEXITED is asked first and a crash counts
  // as failure. Linux gives ru_maxrss in KiB: 262,144 becomes 256 MiB.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds(usage.ru_utime) + seconds(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// The bytes go to disk untouched, so a test controls encoding and line ends exactly. The name
// matters too, since the file type and the sheet name are taken from it.
core::ProbeSourceProfile profile_text(const TempDir& dir, const std::string& name, const std::string& bytes) {
  write_file(dir / name, bytes);
  return probe::profile_tabular_source(dir / name);
}

TEST(Tabular, CsvEdgeCases) {
  TempDir dir;
  // A file of no bytes still gives one sheet, named after the file. Its header row index of 0
  // means that no header was found, as found rows count from 1.
  const auto empty = profile_text(dir, "empty.csv", "");
  EXPECT_EQ(empty.encoding, "utf-8-sig");
  EXPECT_EQ(empty.dialect, "delimiter=,;quotechar=\"");
  ASSERT_EQ(empty.sheets.size(), 1u);
  EXPECT_EQ(empty.sheets[0].name, "empty");
  EXPECT_EQ(empty.sheets[0].header_row_index, 0);
  EXPECT_EQ(empty.sheets[0].table_count, 0);
  EXPECT_TRUE(empty.sheets[0].columns.empty());

  // Blank lines are content of a sort: unlike the empty file, this one has a table and a header
  // row, but no columns and no data rows. Only the last extension is removed from the sheet name.
  const auto blank = profile_text(dir, "blank.lines.csv", "\n\n\n").sheets.at(0);
  EXPECT_EQ(blank.name, "blank.lines");
  EXPECT_EQ(blank.header_row_index, 1);
  EXPECT_EQ(blank.row_count, 0);
  EXPECT_EQ(blank.column_count, 0);
  EXPECT_EQ(blank.table_count, 1);

  // The byte order mark has to be removed before the header is read, or the first column would be
  // called by three extra bytes and Name.
  const auto bom = profile_text(dir, "bom.csv", "\xEF\xBB\xBFName,Email\nAnn,ann@example.com\n");
  EXPECT_EQ(bom.encoding, "utf-8-sig");
  EXPECT_EQ(bom.sheets.at(0).columns.at(0).header, "Name");

  // The byte E9 followed by a semicolon is not valid UTF-8, so the text is read as cp1252. The
  // header still comes out as UTF-8, where the same letter takes the two bytes C3 A9.
  const auto latin = profile_text(dir, "latin.csv", "Caf\xE9;Montant\nCr\xE8me;12\n");
  EXPECT_EQ(latin.encoding, "cp1252");
  EXPECT_EQ(latin.dialect, "delimiter=;;quotechar=\"");
  EXPECT_EQ(latin.sheets.at(0).columns.at(0).header, "Caf\xC3\xA9");

  const auto tabs = profile_text(dir, "tabs.csv", "a\tb\n1\t2\n3\t4\n");
  EXPECT_EQ(tabs.dialect, "delimiter=\t;quotechar=\"");
}

TEST(Tabular, TitleRowAboveTheHeader) {
  TempDir dir;
  const auto sheet = profile_text(dir, "may.csv",
                                  "Invoices for May\n\nInvoice #,Customer,Email,Amount,Due Date\n"
                                  "INV-1,Acme,a@acme.example,$1,2024-05-01\n")
                         .sheets.at(0);
  // Rows are counted from 1 and the blank line counts: the title is row 1, the gap row 2, the
  // header row 3. The title is not taken for data, so one row remains.
  EXPECT_EQ(sheet.header_row_index, 3);
  EXPECT_EQ(sheet.row_count, 1);
}

TEST(Tabular, WorkbookRowsAreCappedWhileCsvRowsAreNot) {
  TempDir dir;
  // One header line and 999 data lines, 1,000 in all; the text file must report each data row,
  // however many there are.
  std::string csv = "Customer,Amount\n";
  for (int row = 1; row <= 999; ++row) csv += "c" + std::to_string(row) + "," + std::to_string(row) + "\n";
  EXPECT_EQ(profile_text(dir, "thousand.csv", csv).sheets.at(0).row_count, 999);
  const auto workbook = probe::profile_tabular_source(fixture("xlsx/rows1000.xlsx"));
  EXPECT_EQ(workbook.file_type, "xlsx");
  // An encoding is a property of text sources, so a workbook leaves it empty.
  EXPECT_EQ(workbook.encoding, "");
  EXPECT_EQ(workbook.sheets.at(0).row_count, 209);
}

TEST(Tabular, WorkbookSheetFacts) {
  const fs::path workbook = fixture("xlsx/sheet_states.xlsx");
  std::string states;
  for (const auto& sheet : probe::profile_tabular_source(workbook).sheets) {
    states += sheet.name + (sheet.hidden ? ":hidden\n" : ":visible\n");
  }
  // openpyxl serves as an independent reader of the same file. Both sides write one line per sheet
  // in workbook order, so names, order and visibility are compared at once. Any state other than
  // visible, including veryHidden, counts as hidden.
  EXPECT_EQ(states, testing_support::python(
                        "import openpyxl, sys\n"
                        "for ws in openpyxl.load_workbook(sys.stdin.read()).worksheets:\n"
                        "    print(ws.title + (':visible' if ws.sheet_state == 'visible' else ':hidden'))\n",
                        workbook.string()));
  // Guards the comparison above: with a fixture of visible sheets alone, it would hold even if the
  // hidden flag were never set.
  EXPECT_NE(states.find(":hidden"), std::string::npos);

  const auto features = probe::profile_tabular_source(fixture("xlsx/features.xlsx"));
  // The flags belong to single sheets, and it is enough that some sheet has each; they need not be
  // the same sheet.
  const bool formulas =
      std::any_of(features.sheets.begin(), features.sheets.end(), [](const auto& sheet) { return sheet.has_formulas; });
  const bool merged = std::any_of(features.sheets.begin(), features.sheets.end(),
                                  [](const auto& sheet) { return sheet.has_merged_cells; });
  EXPECT_TRUE(formulas);
  EXPECT_TRUE(merged);
}

TEST(Tabular, FailuresCarryTheirKind) {
  TempDir dir;
  write_file(dir / "old.xls", "\xD0\xCF\x11\xE0");
  // This has to succeed before going on, since without the FIFO the path would be missing and fail
  // with another kind. Nothing writes to it, so an ordinary open for reading would wait forever.
  ASSERT_EQ(mkfifo((dir / "invoices.csv").c_str(), 0600), 0);
  write_file(dir / "text.xlsx", "just text");
  struct Case {
    fs::path file;
    probe::SourceFailure failure;
  };
  const Case cases[] = {
      {dir / "old.xls", probe::SourceFailure::UNSUPPORTED_FORMAT},
      {dir / "invoices.csv", probe::SourceFailure::NOT_A_REGULAR_FILE},  // a FIFO never blocks the scan
      {dir / "missing.csv", probe::SourceFailure::UNREADABLE_FILE},
      {dir / "text.xlsx", probe::SourceFailure::NOT_A_WORKBOOK},
      {fixture("xlsx/encrypted.xlsx"), probe::SourceFailure::ENCRYPTED_WORKBOOK},
      {fixture("xlsx/zip_bomb.xlsx"), probe::SourceFailure::LIMIT_EXCEEDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    try {
      probe::profile_tabular_source(c.file);
      // Returning normally is a failure as well. An exception of another type is not caught here
      // and fails the test on its own.
      ADD_FAILURE() << "profiled";
    } catch (const probe::SourceProfileError& error) {
      EXPECT_EQ(error.failure(), c.failure) << error.what();
    }
  }
}

TEST(Tabular, OtherExtensionsGiveNoSheets) {
  TempDir dir;
  // The type is the extension in lower case without its dot. An extension with no reader here is
  // not an error, in contrast to old.xls above: the profile simply has no sheets.
  const auto profile = profile_text(dir, "notes.TXT", "hello");
  EXPECT_EQ(profile.file_type, "txt");
  EXPECT_TRUE(profile.sheets.empty());
}

TEST(Tabular, PipelineTurnsFailuresIntoRedactedWarnings) {
  TempDir dir;
  write_file(dir / "good.csv", "Customer,Amount\nAcme,1\n");
  write_file(dir / "Secret Folder" / "bad.xlsx", "not a zip");
  write_file(dir / "legacy", "");
  // The broken workbook comes first, so the profile of the good file shows that a failure does not
  // stop the sources after it.
  const std::vector<core::DiscoveredFile> sources = {
      {dir / "Secret Folder" / "bad.xlsx", "xlsx", "data_source", 9, {}},
      {dir / "good.csv", "csv", "data_source", 20, {}},
  };
  const auto outcome = probe::profile_sources(sources);
  ASSERT_EQ(outcome.profiles.size(), 1u);
  ASSERT_EQ(outcome.warnings.size(), 1u);
  const std::string& warning = outcome.warnings[0];
  // The start and the end are fixed while the redacted part between them is left open. The
  // extension stays readable outside the brackets, and the folder name must not appear anywhere in
  // the text.
  EXPECT_TRUE(warning.starts_with("source_profile_failed: source=<path:")) << warning;
  EXPECT_TRUE(warning.ends_with(">.xlsx file_type=.xlsx error=NotAWorkbook")) << warning;
  EXPECT_EQ(warning.find("Secret"), std::string::npos);
}

// The bounds change nothing below them and say so above them; each is one named cap.
TEST(Tabular, BoundsThatBiteAreNamed) {
  TempDir dir;
  // 65 sheets on one part that reaches column XFD: each of the first 64 gets its 256 columns.
  // A title of 300 characters, and header cells of 200,000 bytes.
  const std::string long_title(300, 'T');
  write_workbooks(Json::array({
      {{"kind", "shared_part"}, {"path", (dir / "wide.xlsx").string()}, {"sheets", 65}, {"last", "XFD"}},
      {{"kind", "long_texts"},
       {"path", (dir / "long.xlsx").string()},
       {"size", 200000},
       {"text", "\u20ac"},
       {"title", long_title}},
  }));
  const auto wide = probe::profile_tabular_source_within_bounds(dir / "wide.xlsx");
  ASSERT_EQ(wide.profile.sheets.size(), 65u);
  for (std::size_t i = 0; i < 65; ++i) {
    // XFD is column 24 × 676 + 6 × 26 + 4 = 16,384, and each sheet reports that full width even
    // where its columns were not profiled. The profiled ones are budgeted per source: 64 sheets ×
    // 256 columns use up exactly 16,384, so the 65th sheet gets none.
    EXPECT_EQ(wide.profile.sheets[i].column_count, 16384);
    EXPECT_EQ(wide.profile.sheets[i].columns.size(), i < 64 ? probe::MAX_PROFILE_COLUMNS : 0u);
  }
  EXPECT_EQ(wide.profile.sheets[0].columns[0].header, "Invoice");
  // Both caps took effect and each is named once, however many sheets ran into it.
  EXPECT_EQ(probe::profile_caps_text(wide.caps), "cap=columns limit=256 cap=source_columns limit=16384");

  const auto long_texts = probe::profile_tabular_source_within_bounds(dir / "long.xlsx");
  const auto& sheet = long_texts.profile.sheets.at(0);
  EXPECT_EQ(sheet.name, long_title.substr(0, probe::MAX_SHEET_NAME_LENGTH));
  ASSERT_EQ(sheet.columns.size(), 2u);
  for (const auto& column : sheet.columns) {
    std::string cut;
    // The euro sign takes three bytes in UTF-8, so 256 characters are 768 bytes. A cut at 256
    // bytes would end in the middle of a character.
    for (std::size_t i = 0; i < probe::MAX_HEADER_TEXT_LENGTH; ++i) cut += "\u20ac";  // cut whole, by characters
    EXPECT_EQ(column.header, cut);
  }
  // The header cells meet two limits: 200,000 bytes exceed the cell text limit of 131,072, and
  // what is left is still longer than a header may be. The title of 300 characters adds the third.
  EXPECT_EQ(probe::profile_caps_text(long_texts.caps),
            "cap=header_text limit=256 cap=sheet_name limit=256 cap=cell_text limit=131072");

  // A CSV file one column wider than profiled, whose only data is past the profiled columns.
  std::string header, data(probe::MAX_PROFILE_COLUMNS, ',');
  // The loop includes its bound, giving h0 to h256, which is 257 columns. The 256 commas in `data`
  // likewise put the x into field 257.
  for (std::size_t i = 0; i <= probe::MAX_PROFILE_COLUMNS; ++i) header += (i ? ",h" : "h") + std::to_string(i);
  write_file(dir / "wide.csv", header + "\n" + data + "x\n");
  const auto csv = probe::profile_tabular_source_within_bounds(dir / "wide.csv");
  EXPECT_EQ(csv.profile.sheets.at(0).column_count, 257);
  EXPECT_EQ(csv.profile.sheets.at(0).row_count, 1);  // its text is past the profiled columns
  EXPECT_EQ(csv.profile.sheets.at(0).columns.size(), 256u);
  EXPECT_EQ(probe::profile_caps_text(csv.caps), "cap=columns limit=256");

  // At the bounds nothing bites.
  write_file(dir / "fits.csv", header.substr(0, header.rfind(',')) + "\n" + std::string(255, ',') + "x\n");
  const auto fits = probe::profile_tabular_source_within_bounds(dir / "fits.csv");
  EXPECT_EQ(fits.profile.sheets.at(0).columns.size(), 256u);
  // Reaching a limit exactly is not exceeding it, so no cap is reported.
  EXPECT_FALSE(fits.caps.any());
  EXPECT_EQ(probe::profile_caps_text(fits.caps), "");
}

// Files built to cost a reader time or memory out of proportion to their size, each scanned the
// way the scan meets it: alone, in a fresh process, through the whole pipeline.
TEST(Tabular, HostileSourcesCostBoundedTimeAndMemory) {
  TempDir dir;
  // Each source has a folder to itself, because the pipeline is given a folder to scan. The word
  // invoices occurs only in the file name, which lets the redaction check at the end search for
  // it.
  const auto source = [&](const std::string& name) { return dir / name / ("invoices_" + name); };
  for (const char* name : {"xfd.xlsx", "strings.xlsx", "markup.xlsx", "tag.xlsx", "reference.xlsx", "links.xlsx",
                           "comments.xlsx", "commas.csv", "fields.csv", "distinct.csv"}) {
    fs::create_directories(dir / name);
  }
  // The parameters are taken by value, so each job gets its own copy to which the kind and the
  // target path are added.
  const auto job = [&](const char* kind, const std::string& name, Json parameters) {
    parameters["kind"] = kind;
    parameters["path"] = source(name).string();
    return parameters;
  };
  write_workbooks(Json::array({
      job("shared_part", "xfd.xlsx", {{"sheets", 64}, {"last", "XFD"}}),
      job("long_shared_string", "strings.xlsx", {{"sheets", 8}, {"size", 16 << 20}, {"text", "Amount"}}),
      job("markup", "markup.xlsx", {{"comment", 100 << 20}, {"processing", 100 << 20}}),
      job("markup", "tag.xlsx", {{"attribute", 64 << 20}}),
      job("markup", "reference.xlsx", {{"reference", 64 << 20}}),
      job("hyperlinks", "links.xlsx", {{"count", 100000}}),
      job("comments", "comments.xlsx", {{"count", 400000}, {"names", 20}, {"sheets", 4}}),
  }));
  // A million commas separate 1,000,001 empty fields on one line.
  write_file(source("commas.csv"), std::string(1'000'000, ',') + "\n");
  std::string fields;
  for (int i = 0; i < 100'000; ++i) fields += "field " + std::to_string(i) + ",";
  // The same long line serves as header and as data row.
  write_file(source("fields.csv"), fields + "\n" + fields + "\n");
  {
    // 32 columns of 270,000 values, distinct in each: 8.6 million to count, which as exact sets
    // would take 256 MiB.
    constexpr int COLUMNS = 32, ROWS = 270'000;
    // The enclosing block ends the life of the stream, which flushes and closes the file before
    // the pipeline reads it.
    std::ofstream out(source("distinct.csv"), std::ios::binary);
    std::string line;
    for (int c = 0; c < COLUMNS; ++c) line += (c ? ",c" : "c") + std::to_string(c);
    out << line << "\n";
    for (int row = 0; row < ROWS; ++row) {
      char value[6] = "~";  // which no value test takes long to turn down
      // Writes the row number in base 36, lowest digit first: row 37 gives "~1100". Four digits
      // allow 1,679,616 values, so 270,000 rows do not repeat. The array's initializer filled the
      // rest with zeros, so the last element still ends the string.
      for (int i = 1, n = row; i < 5; ++i, n /= 36) value[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
      line.clear();
      for (int c = 0; c < COLUMNS; ++c) (line += c ? "," : "") += value;
      out << line << "\n";
    }
  }

  struct Case {
    const char* name;
    const char* warning;  // what the one warning for the source says after its redacted path; "" for none
  };
  const Case cases[] = {
      {"xfd.xlsx", "cap=columns limit=256"},
      {"strings.xlsx", "cap=header_text limit=256 cap=cell_text limit=131072"},
      {"markup.xlsx", ""},  // comments and processing instructions pass by unread
      {"tag.xlsx", "file_type=.xlsx error=LimitExceeded"},
      {"reference.xlsx", "file_type=.xlsx error=DamagedWorkbook"},
      {"links.xlsx", ""},
      {"comments.xlsx", ""},
      {"commas.csv", "cap=columns limit=256"},
      {"fields.csv", "cap=columns limit=256"},
      {"distinct.csv", "cap=distinct_values limit=1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The report goes next to the scanned folder and not into it, so that the scan does not meet
    // its own output.
    const fs::path report = dir / (std::string(c.name) + ".report");
    // Each case gets a child of its own, because peak memory only rises during a process and one
    // costly source would hide the figures of the next.
    const RunCost cost = cost_of([&] { probe::run_probe_assessment(dir / c.name, report); });
    ASSERT_TRUE(cost.succeeded);
    if (!SANITIZED) {
      EXPECT_LT(cost.cpu_seconds, 5.0);
      EXPECT_LT(cost.peak_mib, 256.0);
    }

    const Json findings = Json::parse(testing_support::read_file(report / "findings.json"));
    // Parsing is the check: malformed JSON throws and fails the test.
    Json::parse(testing_support::read_file(report / "redacted-findings.json"));
    std::vector<std::string> about_source;
    for (const auto& warning : findings["warnings"]) {
      // The prefix covers failed and capped sources alike; warnings on other subjects are left out
      // of the count.
      if (warning.get<std::string>().starts_with("source_profile_")) about_source.push_back(warning);
    }
    if (std::string_view(c.warning).empty()) {
      // The message is built only when the expectation fails, and then the list has a first
      // element.
      EXPECT_TRUE(about_source.empty()) << about_source.front();
      // Silence alone could also mean that the source was passed over, so its profile must be
      // there.
      EXPECT_EQ(findings["source_profiles"].size(), 1u);
      continue;
    }
    ASSERT_EQ(about_source.size(), 1u);
    // For commas.csv the expected ending is ">.csv cap=columns limit=256": the closing bracket of
    // the redacted path, the extension, then the text of the case.
    EXPECT_TRUE(about_source[0].ends_with(std::string(">") + fs::path(c.name).extension().string() + " " + c.warning))
        << about_source[0];
    EXPECT_EQ(about_source[0].find("invoices"), std::string::npos);  // the path shows only redacted
  }
}

}  // namespace
