// The scan with consent, run as a user runs it, against a test intake on loopback HTTP (the TLS side of
// the exchange is covered by the funnel tests, which can trust a test certificate).
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "funnel/intake_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using intake_testing::IntakeServer;
using testing::HasSubstr;
using testing_support::CommandResult;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class UploadCommand : public testing::Test {
 protected:
  UploadCommand() {
    write_file(home() / "Business" / "invoices-2024.csv", "Customer,Amount\nAcme,12.50\n");
    write_file(browser_, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (dir_ / "browser-opened").string() + "'\n");
    fs::permissions(browser_, fs::perms::owner_all);
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path report_dir() const { return dir_ / "report"; }
  bool browser_opened() const { return fs::exists(dir_ / "browser-opened"); }

  // A scan of ~/Business into the report folder, with the browser stub in place.
  CommandResult scan(std::vector<std::string> args, const std::string& input = "",
                     const std::string& token_variable = "\x01unset") const {
    const std::vector<std::string> base = {OSKEL_SCAN_EXE, "--root", "~/Business", "--out-dir", report_dir().string()};
    args.insert(args.begin(), base.begin(), base.end());
    return testing_support::run_command(args, input,
                                        {{"HOME", home().string()},
                                         {"OSKEL_DATA_DIR", "\x01unset"},
                                         {"BROWSER", browser_.string()},
                                         {"OSKEL_UPLOAD_TOKEN", token_variable}},
                                        dir_.path());
  }

  std::vector<std::string> consent() const {
    return {"--consent-upload", "--intake-id", "intake-7", "--upload-token", "tok-7", "--upload-url", intake_.url()};
  }

  TempDir dir_;
  fs::path browser_ = dir_ / "browser.sh";
  IntakeServer intake_;
};

TEST_F(UploadCommand, UploadsTheReportThenOpensItAndSaysSo) {
  const auto result = scan(consent());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("\n   Hosted quote: report uploaded\n   Next step: "));

  const auto requests = intake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /api/reports");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer tok-7");
  const auto payload = core::Json::parse(requests[0].body);
  EXPECT_EQ(payload["schema"], "OskelHostedReportUploadV1");
  EXPECT_EQ(payload["intake_id"], "intake-7");
  EXPECT_EQ(payload["automation_surface_report_html"], read_file(report_dir() / "AUTOMATION_SURFACE_REPORT.html"));
  EXPECT_EQ(payload["redacted_findings"], core::Json::parse(read_file(report_dir() / "redacted-findings.json")));
  const auto assessment = core::Json::parse(read_file(report_dir() / "assessment.json"));
  EXPECT_EQ(payload["generated_at"], assessment["generated_at"]);
  EXPECT_EQ(payload["report_summary"]["status"], assessment["deployment_decision"]["status"]);
  for (int i = 0; i < 100 && !browser_opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(browser_opened());
}

TEST_F(UploadCommand, TheTokenComesFromStandardInputOrTheEnvironmentAsWell) {
  struct Case {
    const char* name;
    std::vector<std::string> token_options;
    std::string input;
    std::string variable;
    std::string sent;
  };
  const Case cases[] = {
      {"standard input", {"--upload-token", "-"}, "tok-from-stdin\r\n", "tok-env", "Bearer tok-from-stdin"},
      {"environment", {}, "", "tok-env", "Bearer tok-env"},
      {"the option wins", {"--upload-token", "tok-option"}, "", "tok-env", "Bearer tok-option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--no-open", "--consent-upload", "--intake-id",
                                     "intake-7",  "--upload-url",     intake_.url()};
    args.insert(args.end(), c.token_options.begin(), c.token_options.end());
    const auto before = intake_.requests().size();
    const auto result = scan(args, c.input, c.variable);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto requests = intake_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().headers.find("Authorization")->second, c.sent);
  }
  // Empty standard input is a missing token.
  const auto empty = scan({"--no-open", "--consent-upload", "--intake-id", "intake-7", "--upload-token", "-",
                           "--upload-url", intake_.url()});
  EXPECT_NE(empty.exit_code, 0);
  EXPECT_THAT(empty.err, HasSubstr("Report upload requires --intake-id and --upload-token."));
}

TEST_F(UploadCommand, ARefusedUploadEndsTheRunBeforeTheBrowserAndKeepsTheReport) {
  intake_.answer_with(intake_testing::Answer(503, R"({"status": "down"})"));
  const auto result = scan(consent());
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.err, HasSubstr("Report upload failed: 503 Service Unavailable"));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("tok-7")));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(intake_.requests().size(), 1u);
  for (const char* name : {"findings.json", "redacted-findings.json", "AUTOMATION_SURFACE_REPORT.html"}) {
    EXPECT_TRUE(fs::exists(report_dir() / name)) << name;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a browser would have been started by now
  EXPECT_FALSE(browser_opened());
}

TEST_F(UploadCommand, WithoutConsentNothingIsSent) {
  const auto result =
      scan({"--no-open", "--intake-id", "intake-7", "--upload-token", "tok-7", "--upload-url", intake_.url()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, testing::Not(HasSubstr("Hosted quote")));
  EXPECT_TRUE(intake_.requests().empty());
}

TEST_F(UploadCommand, PlainHttpToAnotherHostIsRefusedAfterTheReportIsWritten) {
  const auto result = scan({"--no-open", "--consent-upload", "--intake-id", "intake-7", "--upload-token", "tok-7",
                            "--upload-url", "http://example.com/api/reports"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.err, HasSubstr("Report upload URL must use HTTPS."));
  EXPECT_TRUE(fs::exists(report_dir() / "findings.json"));
}

}  // namespace
