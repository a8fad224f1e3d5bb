// The whole assessment over a small business folder: the analysis keys of findings.json and the
// benchmark aggregate, byte for byte where the content does not depend on the clock.
#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "probe/html_safety.h"
#include "probe/pipeline.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::read_file;
using testing_support::set_mtime;
using testing_support::write_file;

// Seconds in a day, for setting file times relative to now.
constexpr long long DAY = 86400;

// The local time stamp of the Monday `weeks_back` weeks before the most recent Monday, at 09:mm.
long long monday_morning(int weeks_back, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_wday counts from Sunday as 0; the shift makes Monday 0 and Sunday 6. A Wednesday, 3, gives
  // (3 + 6) % 7 = 2 days back.
  const int days_since_monday = (local.tm_wday + 6) % 7;
  // The day may drop to zero or below, and mktime carries it into the month before. On Wednesday
  // the 3rd, one week back gives 3 - (2 + 7) = -6.
  local.tm_mday -= days_since_monday + 7 * weeks_back;
  local.tm_hour = 9;
  local.tm_min = minute;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time applies on the target date; today's flag could put
  // the result an hour off.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// One scan of the fixture folder, shared by the tests below.
class Pipeline : public testing::Test {
 protected:
  // Runs once before the first test. File contents and times must be in place before the
  // assessment starts, since ages and cadence come from the modification times. The tests then
  // only read the results.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir;
    const fs::path root = *dir_ / "root";
    // The script saves straight into this folder, so it must exist first; write_file makes the
    // parents for the other files.
    fs::create_directories(root / "Billing");
    testing_support::python(
        "import datetime, openpyxl, sys\n"
        "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Invoices'\n"
        "ws.append(['Invoice #', 'Customer', 'Email', 'Amount', 'Due Date'])\n"
        "for i in range(3):\n"
        "    ws.append([f'INV-00{i}', f'Client {i}', f'c{i}@example.com', 100.5 + i, datetime.datetime(2024, 5, i + "
        "1)])\n"
        "wb.save(sys.stdin.read())\n",
        (root / "Billing" / "invoices.xlsx").string());
    const long long now = std::time(nullptr);
    // Set after the save, which would otherwise leave the current time on the file. Two days back
    // gives the activity_age_days of 2 checked below.
    set_mtime(root / "Billing" / "invoices.xlsx", now - 2 * DAY);
    write_file(root / "Bank" / "bank_deposits.csv",
               "Date,Description,Amount\n2024-05-01,Deposit,$1,200.00\n"
               "2024-05-02,Deposit,$300.00\n");
    set_mtime(root / "Bank" / "bank_deposits.csv", now - 3 * DAY);
    write_file(root / "Old" / "customer_expenses_2019.csv", "Customer,Amount\nA,1\nB,2\n");
    set_mtime(root / "Old" / "customer_expenses_2019.csv", now - 800 * DAY);
    std::string weekly = "Date,Description,Hours\n";
    // The remainder keeps the day to one digit after the written zero: rows 0 to 8 give 01 to 09,
    // and row 9 gives 01 again.
    for (int row = 0; row < 10; ++row) weekly += "2024-05-0" + std::to_string(row % 9 + 1) + ",Work,8\n";
    for (int week = 0; week < 4; ++week) {
      const fs::path file = root / "Weekly" / ("billing_week_0" + std::to_string(week + 1) + ".csv");
      write_file(file, weekly);
      // File 01 is dated three Mondays back at 09:05 and file 04 on the latest Monday at 09:08, so
      // the numbers run from oldest to newest.
      set_mtime(file, monday_morning(3 - week, 5 + week));
    }
    write_file(root / "Templates" / "Invoice Template.html",
               "<p>Dear {{CUSTOMER_NAME}},</p>\n<p>Payment is due [DUE_DATE].</p>\n");
    // The report folder lies beside root, not in it, so the output does not become part of the
    // scanned input.
    artifacts_ = new probe::ProbeAssessmentArtifacts(probe::run_probe_assessment(root, *dir_ / "report"));
    // Read back from disk, so the tests check the written file.
    findings_ = Json::parse(read_file(artifacts_->findings_path));
  }

  static void TearDownTestSuite() {
    delete artifacts_;
    delete dir_;
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline probe::ProbeAssessmentArtifacts* artifacts_ = nullptr;
  static inline Json findings_;
};

// Each line joins file name, role and score. The five sources tied at 0.15 follow their folders,
// Old before Weekly. The data sources use the same order, which is why index 2 below is the stale
// expenses file.
TEST_F(Pipeline, RanksSourcesAndOrdersDataSourcesByRank) {
  std::vector<std::string> ranked;
  for (const auto& source : findings_["ranked_sources"]) {
    ranked.push_back(fs::path(source["path"].get<std::string>()).filename().string() + " " +
                     source["role"].get<std::string>() + " " + core::encode_json(source["score"]));
  }
  EXPECT_EQ(ranked, (std::vector<std::string>{"invoices.xlsx invoice 0.99", "bank_deposits.csv bank_statement 0.7",
                                              "customer_expenses_2019.csv unknown 0.15",
                                              "billing_week_01.csv unknown 0.15", "billing_week_02.csv unknown 0.15",
                                              "billing_week_03.csv unknown 0.15", "billing_week_04.csv unknown 0.15"}));
  EXPECT_EQ(findings_["status"], "success");
  const auto& first = findings_["data_sources"][0];
  EXPECT_EQ(fs::path(first["path"].get<std::string>()).filename(), "invoices.xlsx");
  EXPECT_EQ(first["activity_status"], "active");
  EXPECT_EQ(first["activity_age_days"], 2);
  const auto& stale = findings_["data_sources"][2];
  EXPECT_EQ(stale["activity_status"], "stale");
  EXPECT_EQ(stale["activity_score"], 0.0);
}

// Only the top-ranked source supplies these columns, in sheet order, with types detected from its
// cells.
TEST_F(Pipeline, ColumnsComeFromTheInvoiceWorkbook) {
  std::vector<std::string> columns;
  for (const auto& [key, column] : findings_["columns"].items()) {
    columns.push_back(key + ":" + column["detected_type"].get<std::string>());
  }
  EXPECT_EQ(columns, (std::vector<std::string>{"Invoice #:string", "Customer:string", "Email:email", "Amount:number",
                                               "Due Date:date"}));
}

// The four weekly files share their headers, so they form one family without variants. Quote
// generation is the one blocked workflow and so the only one to produce a finding.
TEST_F(Pipeline, WeeklyFamilyGivesCadenceFactsAndSchemaComparison) {
  EXPECT_EQ(core::encode_json(findings_["schema_comparisons"], core::JSON_COMPACT),
            R"([{"comparison_id":"source_family_1","source_count":4,"shared_columns":["Date","Description","Hours"],)"
            R"("variants":[]}])");
  std::vector<std::string> opportunities;
  for (const auto& opportunity : findings_["opportunities"]) {
    opportunities.push_back(opportunity["workflow"].get<std::string>() + " " +
                            opportunity["readiness"].get<std::string>());
  }
  EXPECT_EQ(opportunities,
            (std::vector<std::string>{"invoice_generation ready", "payment_reconciliation ready", "dunning ready",
                                      "expense_categorization needs_review",  // 0.7, tied with dunning: by key
                                      "file_monitoring ready", "reporting needs_review", "quote_generation blocked"}));
  EXPECT_EQ(core::encode_json(findings_["findings"], core::JSON_COMPACT),
            R"([{"code":"PROBE-MISSING-QUOTE-SOURCE","message":"quote_generation is blocked.",)"
            R"("hint":"Ask for one current quote or estimate spreadsheet."}])");
}

// Both placeholder styles are found, and names come without their brackets. The context is cut by
// length: the second starts 40 characters before its bracket, in the middle of the first
// placeholder, while the first reaches back to the start of the text.
TEST_F(Pipeline, TemplatePlaceholdersOfTheNewestTemplate) {
  EXPECT_EQ(
      core::encode_json(findings_["template_placeholders"], core::JSON_COMPACT),
      R"([{"name":"CUSTOMER_NAME","context":"<p>Dear {{CUSTOMER_NAME}},</p>\n<p>Payment is due [DUE_DATE].</p>\n"},)"
      R"({"name":"DUE_DATE","context":"{CUSTOMER_NAME}},</p>\n<p>Payment is due [DUE_DATE].</p>\n"}])");
}

// The count is the rows of active sources: 3 invoices, 2 deposits and 4 x 10 weekly rows make 45,
// without the 2 stale ones. The 48 minutes are the 0.8 hours.
TEST_F(Pipeline, BenchmarkAggregateCountsActiveWork) {
  // Four weekly files of 3 columns x 10 rows: 6 s x 3 x 10 x 4 runs = 0.2 h each; the other
  // sources round to 0.0 h; the stale one counts for nothing.
  EXPECT_EQ(read_file(artifacts_->benchmark_aggregate_path),
            "{\n"
            "  \"schema\": \"OskelProbeBenchmarkAggregateV1\",\n"
            "  \"workflow\": \"probe_assessment\",\n"
            "  \"event_type\": \"estimated_opportunity\",\n"
            "  \"count\": 45,\n"
            "  \"estimated_minutes_saved\": \"48.00\",\n"
            "  \"manual_baseline_minutes\": \"0\",\n"
            "  \"error_count\": 0,\n"
            "  \"active_source_count\": 6,\n"
            "  \"stale_source_count\": 1,\n"
            "  \"ready_workflow_count\": 4,\n"
            "  \"estimated_monthly_hours\": 0.8\n"
            "}");
}

TEST_F(Pipeline, WritesElevenArtifactsAndSafeCustomerPages) {
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(*dir_ / "report"))
    written.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order. Sorting by byte puts capital letters before small
  // ones, which is the order of the expected list.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{
                         "AUTOMATION_SURFACE_REPORT.html", "DISCOVERY_PRESENTATION.html", "DISCOVERY_SUMMARY.html",
                         "DISCOVERY_SUMMARY.md", "VIEW_DISCOVERY.html", "assessment.json", "benchmark-aggregate.json",
                         "discovery-pack-manifest.json", "findings.json", "redacted-findings.json", "tree.json"}));
  for (const fs::path& page : {artifacts_->view_discovery_path, artifacts_->presentation_html_path,
                               artifacts_->automation_surface_report_path}) {
    SCOPED_TRACE(page.filename());
    const std::string html = read_file(page);
    EXPECT_EQ(probe::scan_customer_html_text(html), std::vector<probe::CustomerHtmlSafetyFinding>{});
    // Both the scanned folder and the report lie below this path, so one search covers the two.
    EXPECT_EQ(html.find(dir_->path().string()), std::string::npos);  // no local path reaches a page
  }
  EXPECT_LT(fs::file_size(artifacts_->automation_surface_report_path), 900000u);
  // The entry page links to its siblings by bare name.
  EXPECT_NE(read_file(artifacts_->view_discovery_path).find("href=\"AUTOMATION_SURFACE_REPORT.html\""),
            std::string::npos);
}

}  // namespace
