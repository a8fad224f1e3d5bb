// Whole-source profiles as the scan takes them: the file's bytes in, the profile record out.
#include "probe/tabular.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "probe/reports.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::fixture;
using testing_support::TempDir;
using testing_support::write_file;

core::ProbeSourceProfile profile_text(const TempDir& dir, const std::string& name, const std::string& bytes) {
  write_file(dir / name, bytes);
  return probe::profile_tabular_source(dir / name);
}

TEST(Tabular, CsvEdgeCases) {
  TempDir dir;
  const auto empty = profile_text(dir, "empty.csv", "");
  EXPECT_EQ(empty.encoding, "utf-8-sig");
  EXPECT_EQ(empty.dialect, "delimiter=,;quotechar=\"");
  ASSERT_EQ(empty.sheets.size(), 1u);
  EXPECT_EQ(empty.sheets[0].name, "empty");
  EXPECT_EQ(empty.sheets[0].header_row_index, 0);
  EXPECT_EQ(empty.sheets[0].table_count, 0);
  EXPECT_TRUE(empty.sheets[0].columns.empty());

  const auto blank = profile_text(dir, "blank.lines.csv", "\n\n\n").sheets.at(0);
  EXPECT_EQ(blank.name, "blank.lines");
  EXPECT_EQ(blank.header_row_index, 1);
  EXPECT_EQ(blank.row_count, 0);
  EXPECT_EQ(blank.column_count, 0);
  EXPECT_EQ(blank.table_count, 1);

  const auto bom = profile_text(dir, "bom.csv", "\xEF\xBB\xBFName,Email\nAnn,ann@example.com\n");
  EXPECT_EQ(bom.encoding, "utf-8-sig");
  EXPECT_EQ(bom.sheets.at(0).columns.at(0).header, "Name");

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
  EXPECT_EQ(sheet.header_row_index, 3);
  EXPECT_EQ(sheet.row_count, 1);
}

TEST(Tabular, WorkbookRowsAreCappedWhileCsvRowsAreNot) {
  TempDir dir;
  std::string csv = "Customer,Amount\n";
  for (int row = 1; row <= 999; ++row) csv += "c" + std::to_string(row) + "," + std::to_string(row) + "\n";
  EXPECT_EQ(profile_text(dir, "thousand.csv", csv).sheets.at(0).row_count, 999);
  const auto workbook = probe::profile_tabular_source(fixture("xlsx/rows1000.xlsx"));
  EXPECT_EQ(workbook.file_type, "xlsx");
  EXPECT_EQ(workbook.encoding, "");
  EXPECT_EQ(workbook.sheets.at(0).row_count, 209);
}

TEST(Tabular, WorkbookSheetFacts) {
  const fs::path workbook = fixture("xlsx/sheet_states.xlsx");
  std::string states;
  for (const auto& sheet : probe::profile_tabular_source(workbook).sheets) {
    states += sheet.name + (sheet.hidden ? ":hidden\n" : ":visible\n");
  }
  EXPECT_EQ(states, testing_support::python(
                        "import openpyxl, sys\n"
                        "for ws in openpyxl.load_workbook(sys.stdin.read()).worksheets:\n"
                        "    print(ws.title + (':visible' if ws.sheet_state == 'visible' else ':hidden'))\n",
                        workbook.string()));
  EXPECT_NE(states.find(":hidden"), std::string::npos);

  const auto features = probe::profile_tabular_source(fixture("xlsx/features.xlsx"));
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
      ADD_FAILURE() << "profiled";
    } catch (const probe::SourceProfileError& error) {
      EXPECT_EQ(error.failure(), c.failure) << error.what();
    }
  }
}

TEST(Tabular, OtherExtensionsGiveNoSheets) {
  TempDir dir;
  const auto profile = profile_text(dir, "notes.TXT", "hello");
  EXPECT_EQ(profile.file_type, "txt");
  EXPECT_TRUE(profile.sheets.empty());
}

TEST(Tabular, PipelineTurnsFailuresIntoRedactedWarnings) {
  TempDir dir;
  write_file(dir / "good.csv", "Customer,Amount\nAcme,1\n");
  write_file(dir / "Secret Folder" / "bad.xlsx", "not a zip");
  write_file(dir / "legacy", "");
  const std::vector<core::DiscoveredFile> sources = {
      {dir / "Secret Folder" / "bad.xlsx", "xlsx", "data_source", 9, {}},
      {dir / "good.csv", "csv", "data_source", 20, {}},
  };
  const auto outcome = probe::profile_sources(sources);
  ASSERT_EQ(outcome.profiles.size(), 1u);
  ASSERT_EQ(outcome.warnings.size(), 1u);
  const std::string& warning = outcome.warnings[0];
  EXPECT_TRUE(warning.starts_with("source_profile_failed: source=<path:")) << warning;
  EXPECT_TRUE(warning.ends_with(">.xlsx file_type=.xlsx error=NotAWorkbook")) << warning;
  EXPECT_EQ(warning.find("Secret"), std::string::npos);
}

}  // namespace
