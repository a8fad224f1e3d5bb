// Bank exports and invoice lists are often saved without a header row, and the scan then takes their
// first row of customer data for the headers. A real consented scan of such a tree, against the
// loopback intake: no cell of it may reach the shareable document, the customer pages or the upload.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "funnel/intake_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using Rows = std::vector<std::vector<std::string>>;

// Two monthly bank exports of one family, an invoice list, and two monthly card-payment workbooks of
// one family; every row is customer data, the first row included.
const Rows BANK_MARCH = {
    {"03/15/2024", "Jane Doe", "jane.doe@example.com", "INV-20417", "$1,250.00", "(555) 201-3344", "1428 Elm Street"},
    {"03/22/2024", "Rose Garden Supply", "billing@rosegarden.example", "INV-20418", "$980.40", "(555) 201-7788",
     "77 Harbor Road"},
};
const Rows BANK_APRIL = {
    {"04/02/2024", "Jane Doe", "jane.doe@example.com", "INV-20502", "$2,045.10", "(555) 201-3344", "1428 Elm Street"},
};
const Rows INVOICES = {
    {"INV-20417", "Rose Garden Supply", "billing@rosegarden.example", "$1,250.00", "04/15/2024"},
    {"INV-20418", "Tom Baker", "tom.baker@example.org", "$315.75", "04/22/2024"},
};
// Workbook rows as JSON: texts, a number, and a date ("date:" + ISO) that the workbook stores as one.
const char* CARDS_MARCH = R"([["Maria Gonzalez", "4111 1111 1111 1111", "1428 Elm Street", 4127.35, "date:2024-03-15"],
                              ["Tom Baker", "5500-0000-0000-0004", "9 Mill Lane", 88.2, "date:2024-03-18"]])";
const char* CARDS_APRIL =
    R"([["Maria Gonzalez", "4111 1111 1111 1111", "1428 Elm Street", 902.15, "date:2024-04-11"]])";

// The texts the scan's reader gives for the workbook cells above.
const std::vector<std::string> WORKBOOK_CELLS = {
    "Maria Gonzalez",      "4111 1111 1111 1111", "1428 Elm Street", "4127.35", "2024-03-15 00:00:00",
    "Tom Baker",           "5500-0000-0000-0004", "9 Mill Lane",     "88.2",    "902.15",
    "2024-04-11 00:00:00",
};

std::string csv_text(const Rows& rows) {
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      text += (i ? "," : "") + (row[i].find(',') == std::string::npos ? row[i] : "\"" + row[i] + "\"");
    }
    text += "\r\n";
  }
  return text;
}

void write_workbook(const fs::path& path, const char* rows) {
  testing_support::python(
      "import datetime, json, openpyxl, sys\n"
      "path, rows = sys.stdin.read().split('\\n', 1)\n"
      "wb = openpyxl.Workbook(); ws = wb.active\n"
      "for row in json.loads(rows):\n"
      "    ws.append([datetime.datetime.fromisoformat(v[5:]) if isinstance(v, str) and v.startswith('date:')\n"
      "               else v for v in row])\n"
      "wb.save(path)\n",
      path.string() + "\n" + rows);
}

class HeaderlessSources : public testing::Test {
 protected:
  HeaderlessSources() {
    const fs::path business = dir_ / "home" / "Business";
    write_file(business / "bank-export-2024-03.csv", csv_text(BANK_MARCH));
    write_file(business / "bank-export-2024-04.csv", csv_text(BANK_APRIL));
    write_file(business / "invoices.csv", csv_text(INVOICES));
    write_workbook(business / "card-payments-2024-03.xlsx", CARDS_MARCH);
    write_workbook(business / "card-payments-2024-04.xlsx", CARDS_APRIL);
  }

  testing_support::CommandResult scan() const {
    return testing_support::run_command(
        {OSKEL_SCAN_EXE, "--root", "~/Business", "--out-dir", report_dir().string(), "--no-open", "--consent-upload",
         "--intake-id", "intake-7", "--upload-token", "tok-7", "--upload-url", intake_.url()},
        "", {{"HOME", (dir_ / "home").string()}, {"OSKEL_DATA_DIR", "\x01unset"}}, dir_.path());
  }

  fs::path report_dir() const { return dir_ / "report"; }

  TempDir dir_;
  intake_testing::IntakeServer intake_;
};

TEST_F(HeaderlessSources, NoCellReachesTheSharedDocumentThePagesOrTheUpload) {
  const auto result = scan();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto requests = intake_.requests();
  ASSERT_EQ(requests.size(), 1u);

  std::vector<std::string> cells = WORKBOOK_CELLS;
  for (const Rows* rows : {&BANK_MARCH, &BANK_APRIL, &INVOICES}) {
    for (const auto& row : *rows) cells.insert(cells.end(), row.begin(), row.end());
  }

  // The local findings keep such rows as headers: the fixture does put cells where headers go.
  const std::string findings = read_file(report_dir() / "findings.json");
  for (const char* cell : {"Jane Doe", "jane.doe@example.com", "INV-20417", "$1,250.00", "(555) 201-3344",
                           "1428 Elm Street", "Rose Garden Supply", "Maria Gonzalez", "4111 1111 1111 1111"}) {
    EXPECT_NE(findings.find(cell), std::string::npos) << cell;
  }

  const std::vector<std::pair<std::string, std::string>> shared = {
      {"redacted-findings.json", read_file(report_dir() / "redacted-findings.json")},
      {"VIEW_DISCOVERY.html", read_file(report_dir() / "VIEW_DISCOVERY.html")},
      {"DISCOVERY_PRESENTATION.html", read_file(report_dir() / "DISCOVERY_PRESENTATION.html")},
      {"AUTOMATION_SURFACE_REPORT.html", read_file(report_dir() / "AUTOMATION_SURFACE_REPORT.html")},
      {"the upload", requests[0].body},
  };
  for (const auto& [name, text] : shared) {
    for (const auto& cell : cells) {
      EXPECT_EQ(text.find(cell), std::string::npos) << cell << " in " << name;
    }
  }

  // What the headers become: labels by position, the same within a comparison of a family.
  const Json redacted = Json::parse(shared[0].second);
  ASSERT_FALSE(redacted["columns"].empty());
  for (const auto& [key, column] : redacted["columns"].items()) {
    EXPECT_EQ(key, "<column:" + std::to_string(column["index"].get<int>()) + ">");
  }
  ASSERT_EQ(redacted["schema_comparisons"].size(), 2u);
  EXPECT_EQ(Json::parse(requests[0].body)["redacted_findings"], redacted);
}

}  // namespace
