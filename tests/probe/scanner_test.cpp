// The legacy probe run over real folder trees, with the software scan and the clock replaced.
#include "probe/scanner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/errors.h"
#include "core/json.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using core::ProbeStatus;
using testing_support::TempDir;
using testing_support::write_file;

// Expected when data was found without a template. The case table below holds it as the run's
// single warning.
const std::string BUILT_IN =
    "Data source found; no invoice template found. Oskel can use the built-in invoice template unless a custom "
    "template is required.";

// A clock that moves `step` seconds at each reading.
std::function<std::chrono::steady_clock::time_point()> stepping_clock(double step) {
  // The time is held through a shared pointer because std::function copies its target: copies of
  // the options then go on from one common clock instead of each starting over.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now, step] {
    const auto reading = *now;
    *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(step));
    return reading;
  };
}

probe::ProbeRunOptions options_for(const fs::path& root) {
  probe::ProbeRunOptions options;
  options.search_root = root;
  options.scan_software = [](const core::Logger*) { return std::vector<core::InstalledSoftware>{}; };
  options.clock = stepping_clock(0.25);
  return options;
}

// Runs the probe without a logger, returning the result and the progress lines it printed.
std::pair<core::ProbeResult, std::string> run_quietly(const probe::ProbeRunOptions& options) {
  testing::internal::CaptureStdout();
  auto result = probe::run_probe(options);
  // Ending the capture here lets the next call start its own, since GoogleTest permits one capture
  // of stdout at a time.
  return {std::move(result), testing::internal::GetCapturedStdout()};
}

// Runs each mix of data file and template through a real scan, then two runs whose discovery
// throws. The status is a success only with both files present and discovery working; every other
// case ends as partial, and none makes run_probe throw.
TEST(LegacyProbe, EndingsAndTheirWarnings) {
  struct Case {
    const char* name;
    bool data;
    bool template_file;
    int discovery_failure;  // 0 none, 1 permission, 2 other
    ProbeStatus status;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"both", true, true, 0, ProbeStatus::SUCCESS, {}, {}},
      {"data_only", true, false, 0, ProbeStatus::PARTIAL, {BUILT_IN}, {}},
      {"template_only", false, true, 0, ProbeStatus::PARTIAL, {"Invoice template found; no data source found"}, {}},
      {"neither", false, false, 0, ProbeStatus::PARTIAL, {"No invoice templates or data sources found"}, {}},
      // A failed discovery is the reason given; no configuration warning is added.
      {"denied", true, true, 1, ProbeStatus::PARTIAL, {}, {"Filesystem scan denied: Permission denied scanning x: no"}},
      {"failed", true, true, 2, ProbeStatus::PARTIAL, {}, {"Filesystem scan failed: disk gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.data) write_file(root / "invoices.csv", "Customer,Email,Amount\nAcme,a@acme.test,$12.00\n");
    if (c.template_file) write_file(root / "invoice_template.html", "<p>{{CUSTOMER_NAME}} owes {{AMOUNT}}</p>");
    auto options = options_for(root.path());
    // For failure 0, discover is left unset and the default scan reads the temporary folder.
    if (c.discovery_failure == 1) {
      // The return type is spelled out because a lambda that only throws would deduce void, which
      // does not fit the function type of the option.
      options.discover = [](const fs::path&, const core::Logger*, bool) -> probe::FileSystemScanResult {
        throw core::ProbePermissionError("Permission denied scanning x: no");
      };
    } else if (c.discovery_failure == 2) {
      options.discover = [](const fs::path&, const core::Logger*, bool) -> probe::FileSystemScanResult {
        throw std::runtime_error("disk gone");
      };
    }
    const auto [result, out] = run_quietly(options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.warnings, c.warnings);
    EXPECT_EQ(result.errors, c.errors);
    // In these cases a result counts as configured exactly when the run is a success.
    EXPECT_EQ(core::is_configured(result), c.status == ProbeStatus::SUCCESS);
    if (c.discovery_failure == 0 && c.data) {
      ASSERT_EQ(result.columns.size(), 3u);
      EXPECT_EQ(result.columns[2].first, "Amount");
      // The sample keeps the currency sign as it stood in the file, and the column is still
      // detected as a number.
      EXPECT_EQ(result.columns[2].second.sample_values, (std::vector<std::string>{"$12.00"}));
      EXPECT_EQ(result.columns[2].second.detected_type, "number");
    }
    if (c.discovery_failure == 0 && c.template_file) {
      ASSERT_EQ(result.template_placeholders.size(), 2u);
      // Placeholders come in the order of the template text; sorted by name, AMOUNT would be
      // first.
      EXPECT_EQ(result.template_placeholders[0].name, "CUSTOMER_NAME");
    }
    // The four phases are announced even when discovery failed, so the output differs by status
    // alone. The elapsed 0.25 s is an exact tie in binary and prints as 0.2, the even digit.
    EXPECT_EQ(out,
              "Probe phase=1 task=scanning_software\nProbe phase=2 task=scanning_filesystem\n"
              "Probe phase=3 task=analyzing_data_sources\nProbe phase=4 task=analyzing_templates\n"
              "Probe status=" +
                  std::string(core::status_text(c.status)) + " elapsed=0.2s\n");  // 0.25 to one place
  }
}

// The kind of exception decides how a failed software scan counts. A permission error becomes a
// warning and leaves the run a success; another exception becomes an error and makes it partial.
// The unreadable workbook in both runs adds a warning but does not lower the status.
TEST(LegacyProbe, SoftwareAndAnalysisFailuresAreRecorded) {
  TempDir root;
  write_file(root / "invoices.xlsx", "not a workbook");
  write_file(root / "invoice_template.html", "{{TOTAL}}");
  struct Case {
    const char* name;
    std::function<std::vector<core::InstalledSoftware>(const core::Logger*)> scan;
    ProbeStatus status;
    std::string software_warning;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"registry_denied",
       [](const core::Logger*) -> std::vector<core::InstalledSoftware> {
         throw core::ProbePermissionError("access denied");
       },
       ProbeStatus::SUCCESS,
       "Cannot read registry: access denied",
       {}},
      {"scan_failed",
       [](const core::Logger*) -> std::vector<core::InstalledSoftware> { throw std::runtime_error("boom"); },
       ProbeStatus::PARTIAL,
       "",
       {"Software scan failed: boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(root.path());
    options.scan_software = c.scan;
    const auto [result, out] = run_quietly(options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.errors, c.errors);
    std::vector<std::string> expected;
    if (!c.software_warning.empty()) expected.push_back(c.software_warning);
    // Two warnings are expected in the denied case and one in the other. This must be an assertion
    // that stops the test, because calling back() on an empty list is undefined.
    ASSERT_EQ(result.warnings.size(), expected.size() + 1) << Json(result.warnings).dump();
    // The damaged workbook is reported, and the run goes on to the template.
    EXPECT_TRUE(result.warnings.back().starts_with("Could not analyze data source: ")) << result.warnings.back();
    EXPECT_EQ(result.template_placeholders.size(), 1u);
  }
}

TEST(LegacyProbe, QuickBooksFromTheSoftwareFound) {
  TempDir root;
  auto options = options_for(root.path());
  // The first and third entries both match although their case differs. The third one replaces
  // what the first had set, so its missing company file ends as nullopt rather than as the first
  // entry's path. All three entries stay in the software list.
  options.scan_software = [](const core::Logger*) {
    return std::vector<core::InstalledSoftware>{
        {"QuickBooks Desktop", std::nullopt, fs::path("C:/QB"), fs::path("C:/QB/books.qbw")},
        {"Microsoft Office", std::nullopt, std::nullopt, std::nullopt},
        {"quickbooks", std::nullopt, fs::path("/Applications/quickbooks.app"), std::nullopt},  // the last one wins
    };
  };
  const auto [result, out] = run_quietly(options);
  EXPECT_TRUE(result.quickbooks_found);
  EXPECT_EQ(result.quickbooks_company_file, std::nullopt);
  EXPECT_EQ(result.installed_software.size(), 3u);
}

// The time limit is tested at the end of a run and does not interrupt it. The phase 4 line shows
// that the work was done, and the absent status line shows that the error came before the closing
// report.
TEST(LegacyProbe, TimeoutIsRaisedAfterAllTheWork) {
  TempDir root;
  write_file(root / "invoice_template.html", "{{TOTAL}}");
  auto options = options_for(root.path());
  options.timeout = 120;
  // One step is 120.04 s, just over the limit, though the message rounds it to 120.0.
  options.clock = stepping_clock(120.04);
  // The capture is handled by hand here: run_probe throws, and the output printed before that is
  // needed after the catch.
  testing::internal::CaptureStdout();
  try {
    probe::run_probe(options);
    ADD_FAILURE() << "no timeout";
  } catch (const core::ProbeTimeoutError& e) {
    EXPECT_STREQ(e.what(), "Probe exceeded 120s timeout after 120.0s");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Probe phase=4 task=analyzing_templates\n"), std::string::npos);
  EXPECT_EQ(out.find("status="), std::string::npos);

  // The limit is compared with the unrounded time, so 119.96 s passes even though it would print
  // as 120.0.
  options.clock = stepping_clock(119.96);  // 120.0 to one place, but within the budget
  EXPECT_NO_THROW(run_quietly(options));
}

TEST(LegacyProbe, ProgressGoesToTheLoggerWhenGiven) {
  TempDir root;
  auto options = options_for(root.path());
  // With the last argument true, log lines come out as JSON objects, which the loop below parses
  // one by one.
  core::configure_logging("INFO", core::LogDir::none(), true);
  options.logger = &core::get_logger();
  testing::internal::CaptureStdout();
  // Both streams are captured and joined, so the test does not depend on which one the logger
  // writes to.
  testing::internal::CaptureStderr();
  probe::run_probe(options);
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // Logging is set back before the first assertion, so a failure below cannot leave later tests
  // with JSON lines.
  core::configure_logging("INFO", core::LogDir::none());
  std::vector<std::string> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json event = Json::parse(line);
    // The timestamp differs on each run; without it the remaining keys can be compared as fixed
    // text.
    event.erase("timestamp");
    events.push_back(event.dump());
  }
  // Four phases and the closing status make five events, with nothing else logged in between.
  ASSERT_EQ(events.size(), 5u) << out;
  EXPECT_EQ(events[0], R"({"phase":1,"task":"scanning_software","event":"Probe","level":"info"})");
  EXPECT_EQ(events[4], R"({"status":"partial","elapsed":"0.2s","event":"Probe","level":"info"})");
}

// The whole result as a document: Python's json module lays it out the same way.
TEST(LegacyProbe, ResultEncodesAsItsJsonDocument) {
  TempDir root;
  // The header row has a repeated name and a blank one, the two cases where a column's name alone
  // cannot serve as its key.
  write_file(root / "invoices.csv", "Name,Name,,Email\nA,B,C,d@e.test\n");
  const auto [result, out] = run_quietly(options_for(root.path()));
  const std::string text = core::encode_json(core::to_jsonable(result));
  // Python parses the text and lays it out again with an indent of 2. Using write instead of print
  // adds no line feed, so the two texts must match byte for byte.
  EXPECT_EQ(testing_support::python("import json, sys\nsys.stdout.write(json.dumps(json.loads(sys.stdin.read()), "
                                    "indent=2))",
                                    text),
            text);
  const Json document = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "scanned_at", "installed_software", "quickbooks_found",
                                            "quickbooks_company_file", "invoice_templates", "data_sources",
                                            "logo_files", "business_artifacts", "columns", "template_placeholders",
                                            "business_name", "email_address", "warnings", "errors", "total_scanned"}));
  // The folder holds data but no template, so the run ends as partial.
  EXPECT_EQ(document.at("status"), "partial");
  // A repeated header keeps its first place with the later column; a blank one is keyed by position.
  EXPECT_EQ(document.at("columns").dump(),
            R"({"Name":{"index":1,"header":"Name","sample_values":["B"],"detected_type":"string"},)"
            R"("col_2":{"index":2,"header":null,"sample_values":["C"],"detected_type":"string"},)"
            R"("Email":{"index":3,"header":"Email","sample_values":["d@e.test"],"detected_type":"email"}})");
}

}  // namespace
