// The scan with consent, run as a user runs it, against a test intake on loopback HTTP (the TLS side of
// the exchange is covered by the funnel tests, which can trust a test certificate).
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "funnel/intake_server.h"
#include "probe/redaction.h"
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
                     const std::string& token_variable = "\x01unset",
                     std::map<std::string, std::string> env = {}) const {
    const std::vector<std::string> base = {OSKEL_SCAN_EXE, "--root", "~/Business", "--out-dir", report_dir().string()};
    args.insert(args.begin(), base.begin(), base.end());
    env.insert({{"HOME", home().string()},
                {"OSKEL_DATA_DIR", "\x01unset"},
                {"BROWSER", browser_.string()},
                {"OSKEL_UPLOAD_TOKEN", token_variable}});
    return testing_support::run_command(args, input, env, dir_.path());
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

// Every report file's text, one after the other.
std::string report_texts(const fs::path& report_dir) {
  std::string texts;
  for (const auto& entry : fs::directory_iterator(report_dir)) texts += read_file(entry.path());
  return texts;
}

// Links named like sources lead to the process's environment, a credentials file, the kernel's log
// and endless or blocking files: none of them is opened, and nothing of theirs reaches a report, the
// upload or the console. Each becomes a warning that names it only by its redacted path.
TEST_F(UploadCommand, LinksOutOfTheTreeAreNeitherReadNorSent) {
  const std::string marker = "MARKER-7f3a ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  const fs::path business = home() / "Business";
  write_file(home() / ".git-credentials", "https://ann:" + marker + "@github.com\n");
  write_file(home() / "accounts.csv", "Customer,Amount\n" + marker + ",1\n");
  ASSERT_EQ(mkfifo((home() / "pipe").c_str(), 0600), 0);
  const std::map<std::string, fs::path> outside = {
      {"receivable.csv", "/proc/self/environ"},
      {"bank.csv", home() / ".git-credentials"},
      {"billing.csv", "/proc/kmsg"},  // blocks a reader for ever, as the superuser
      {"deposits.csv", "/dev/zero"},
      {"invoices-pipe.csv", home() / "pipe"},
      {"statement.csv", "bank.csv"},                      // a chain that ends outside
      {"customers.xlsx", "../accounts.csv"},              // relative, out through the parent
      {"invoice_template.html", home() / "accounts.csv"}  // the only template
  };
  for (const auto& [name, target] : outside) fs::create_symlink(target, business / name);
  fs::create_symlink("invoices-2024.csv", business / "invoices-copy.csv");  // inside: still read

  const auto result = scan(consent(), "", "\x01unset", {{"OSKEL_TEST_SECRET", marker}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto requests = intake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& [what, text] : {std::pair{"reports", report_texts(report_dir())},
                                   {"upload body", requests[0].body},
                                   {"standard output", result.out},
                                   {"standard error", result.err}}) {
    EXPECT_EQ(text.find("MARKER-7f3a"), std::string::npos) << what;
    EXPECT_EQ(text.find("ghp_"), std::string::npos) << what;
  }

  const auto findings = core::Json::parse(read_file(report_dir() / "findings.json"));
  EXPECT_EQ(findings["source_profiles"].size(), 2u);
  EXPECT_EQ(findings["template_placeholders"], core::Json::array());
  const std::string warnings = findings["warnings"].dump();
  const fs::path resolved = fs::canonical(business);
  for (const auto& [name, target] : outside) {
    SCOPED_TRACE(name);
    const std::string word = name == "invoice_template.html" ? "template" : "source";
    EXPECT_NE(warnings.find(word + "_outside_root: " + word + "=" + probe::redact_path((resolved / name).string())),
              std::string::npos);
  }
}

// A home of real size: tens of thousands of entries. The upload goes through within the bound, the
// shareable findings keep what fits and mark their tree as capped, the local tree keeps everything,
// and the console says so in one line.
TEST_F(UploadCommand, ARealSizeHomeUploadsWithinTheBound) {
  const fs::path business = home() / "Business";
  for (int folder = 0; folder < 99; ++folder) {
    const fs::path path = business / ("Folder " + std::to_string(folder));
    fs::create_directories(path);
    for (int file = 0; file < 201; ++file) std::ofstream(path / ("document-" + std::to_string(file) + ".pdf"));
  }
  const auto result = scan(consent());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Hosted quote: report uploaded"));
  ASSERT_EQ(intake_.requests().size(), 1u);

  EXPECT_LE(fs::file_size(report_dir() / "redacted-findings.json"), 700000u);
  const auto shared = core::Json::parse(intake_.requests()[0].body)["redacted_findings"];
  const auto& tree = shared["tree"];
  EXPECT_LT(tree["entries"].size(), 19999u);
  EXPECT_EQ(tree["total_files"], 19900);
  EXPECT_EQ(tree["total_dirs"], 99);
  EXPECT_NE(tree["skipped"].dump().find("\"reason\":\"max_entries_exceeded\""), std::string::npos);
  const std::string note = "Redacted inventory cut to " + std::to_string(tree["entries"].size()) +
                           " of 19999 entries to fit the upload bound.";
  EXPECT_NE(shared["warnings"].dump().find(note), std::string::npos);
  EXPECT_EQ(core::Json::parse(read_file(report_dir() / "tree.json"))["entries"].size(), 19999u);

  EXPECT_THAT(result.err, HasSubstr("Warning: redacted-findings.json was cut; findings.json and tree.json keep "
                                    "everything. " +
                                    note + "\n"));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
