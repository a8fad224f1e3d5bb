// The two executables, run as a user runs them: real folders, a fake browser, real exit codes.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::CommandResult;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Gives a test its own temporary folder, with a home folder and one CSV file inside. Both
// executables go through run, which points HOME into that folder and starts them there, so "~",
// relative paths and default report places resolve inside it.
class ScanCommand : public testing::Test {
 protected:
  ScanCommand() {
    fs::create_directories(home());
    // The source counts expected below rest on this file: one when ~/Business is scanned, two when
    // the scan starts at the temporary folder with another CSV beside home.
    write_file(home() / "Business" / "invoices-2024.csv", "Customer,Amount\nAcme,12.50\n");
  }

  fs::path home() const { return dir_ / "home"; }

  CommandResult scan(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), OSKEL_SCAN_EXE);
    return run(std::move(args), std::move(env));
  }

  CommandResult oskel(std::vector<std::string> args) const {
    args.insert(args.begin(), OSKEL_EXE);
    return run(std::move(args), {});
  }

  CommandResult run(std::vector<std::string> argv, std::map<std::string, std::string> env) const {
    // emplace leaves an existing key alone, so a value from the caller, such as BROWSER, wins over
    // these defaults.
    env.emplace("HOME", home().string());
    env.emplace("OSKEL_DATA_DIR", "\x01unset");
    env.emplace("BROWSER", "\x01unset");
    return testing_support::run_command(argv, "", env, dir_.path());
  }

  TempDir dir_;
};

TEST_F(ScanCommand, UsageErrorsExitTwoAndWriteNothing) {
  // An unknown option, a missing value, a value given to a switch, an argument without an option,
  // and a missing value again for the other path option.
  const std::vector<std::vector<std::string>> bad_lines = {
      {"--bogus"}, {"--root"}, {"--no-open=false"}, {"stray-positional"}, {"--out-dir"}};
  for (const auto& line : bad_lines) {
    SCOPED_TRACE(line.front());
    const auto result = scan(line);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_FALSE(result.err.empty());
    EXPECT_EQ(result.out, "");
  }
  // Checked after all the bad lines: neither the report folder nor the log folder may appear, so
  // the arguments must be refused before either is created.
  EXPECT_FALSE(fs::exists(home() / "OskelReport"));
  EXPECT_FALSE(fs::exists(home() / ".oskel"));
}

TEST_F(ScanCommand, HelpListsEveryOption) {
  const auto result = scan({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  // Fragments are matched rather than the whole text, so the layout and order of the help may
  // change without breaking this test.
  for (const char* text :
       {"Run the self-serve Oskel Scan and open the customer report.", "-r,--root", "-o,--out-dir", "--no-open",
        "--consent-upload", "--intake-id", "--upload-token", "--upload-url", "Hosted report upload endpoint."}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
}

TEST_F(ScanCommand, WritesTheReportAndPrintsTheSummary) {
  // The intake id and token come without --consent-upload, and the run still succeeds with nothing
  // but the summary. The tilde must resolve to the HOME set by run.
  const auto result = scan({"--root", "~/Business", "--no-open", "--intake-id", "abc", "--upload-token", "tok"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const fs::path report_dir = home() / "OskelReport";
  EXPECT_EQ(result.out, "Oskel Scan\n   Report: " + (report_dir / "AUTOMATION_SURFACE_REPORT.html").string() +
                            "\n   Next step: https://oskel.example/start\n");
  const auto findings = core::Json::parse(read_file(report_dir / "findings.json"));
  // The findings hold the resolved path, so the expected one is resolved too; the two would differ
  // where the temporary folder is reached through a symbolic link.
  EXPECT_EQ(findings["root"], fs::canonical(home() / "Business").string());
  EXPECT_EQ(findings["data_sources"].size(), 1u);
  // The tree is written twice, inside the findings and as its own file, and the copies must agree.
  EXPECT_EQ(findings["tree"], core::Json::parse(read_file(report_dir / "tree.json")));
  EXPECT_TRUE(fs::exists(home() / ".oskel" / "logs" / "oskel.log"));
}

TEST_F(ScanCommand, MissingRootGivesAnEmptyPartialScan) {
  // A missing root is not a failure: the exit code stays 0 and the "partial" status tells the
  // reader that the scan was incomplete.
  const auto result = scan({"--root", (dir_ / "nowhere").string(), "--no-open"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto findings = core::Json::parse(read_file(home() / "OskelReport" / "findings.json"));
  EXPECT_EQ(findings["status"], "partial");
  EXPECT_EQ(findings["total_scanned"], 0);
  EXPECT_TRUE(findings["data_sources"].empty());
}

TEST_F(ScanCommand, ConsentWithoutTokenFailsAfterTheReportIsWritten) {
  // Blank as Python's strip() sees it: ASCII white space and the Unicode spaces alike.
  for (const char* token : {"", "  ", "\t\n", "\u00a0\u2003", "\u3000"}) {
    SCOPED_TRACE(token);
    // Without this, the findings.json check at the end could pass on the file left by the previous
    // token.
    fs::remove_all(home() / "OskelReport");
    const auto result =
        scan({"--root", "~/Business", "--consent-upload", "--intake-id", "abc", "--upload-token", token});
    EXPECT_NE(result.exit_code, 0);
    EXPECT_THAT(result.err, HasSubstr("Report upload requires --intake-id and --upload-token."));
    // The summary is held back when the upload fails, even though the report is already on disk.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::exists(home() / "OskelReport" / "findings.json"));
  }
}

TEST_F(ScanCommand, BrowserGetsTheAbsoluteFileUriOfARelativeReportFolder) {
  const fs::path seen = dir_ / "seen.txt";
  const fs::path browser = dir_ / "browser.sh";
  // The script writes its argument to a .part file and then renames it. The final name therefore
  // appears with its full content, and the waiting loop below cannot read half a URI.
  write_file(browser, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".part' && mv '" + seen.string() +
                          ".part' '" + seen.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  // The folder is relative and has a space in its name, so the URI has to be made absolute and
  // percent-encoded: "my reports" becomes "my%20reports".
  const auto result = scan({"--root", "~/Business", "--out-dir", "my reports"}, {{"BROWSER", browser.string()}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The summary keeps the folder as it was typed, relative and unescaped, unlike the URI given to
  // the browser.
  EXPECT_THAT(result.out, HasSubstr("   Report: my reports/AUTOMATION_SURFACE_REPORT.html\n"));
  // The browser may outlive the scan that started it, so its file is awaited for up to 100 times
  // 50 ms, five seconds.
  for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string absolute = fs::canonical(dir_.path()).string();
  EXPECT_EQ(read_file(seen), "file://" + absolute + "/my%20reports/AUTOMATION_SURFACE_REPORT.html");
}

// A report folder that cannot be had fails the run before the scan, saying so in words and naming
// the folder (never a temporary file), with nothing written.
TEST_F(ScanCommand, ReportFolderProblemsFailFirstInWords) {
  write_file(dir_ / "occupied", "a file where the folder should be");
  fs::create_directories(dir_ / "read-only");
  std::string runner;
  if (geteuid() == 0) {  // permissions do not restrict the superuser, so the scan runs as "nobody"
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no way to drop the superuser's rights";
    runner = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";
    // The unprivileged user must be able to pass through and write in these two folders; otherwise
    // the cases would fail here and not at the report folder they are about.
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(home(), fs::perms::all, fs::perm_options::add);
  }
  // No write bit for anyone. The bits for others matter when the test runs as the superuser,
  // because the scan then runs as a user who does not own the folder.
  fs::permissions(dir_ / "read-only",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string choose = " Choose a folder you can write with --out-dir.\n";
  // An empty name, a parent that is a file, an existing folder without write permission, and a new
  // folder inside that one. The wording follows the state on disk: "Cannot write" for a folder
  // that exists, "Cannot create" for one that does not.
  const struct {
    std::string out_dir;
    std::string message;
  } cases[] = {
      {"", "No report folder was given: --out-dir is empty." + choose},
      {(dir_ / "occupied" / "r").string(),
       "Cannot create the report folder " + (dir_ / "occupied" / "r").string() + ": Not a directory." + choose},
      {(dir_ / "read-only").string(),
       "Cannot write the report folder " + (dir_ / "read-only").string() + ": Permission denied." + choose},
      {(dir_ / "read-only" / "r").string(),
       "Cannot create the report folder " + (dir_ / "read-only" / "r").string() + ": Permission denied." + choose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_dir);
    // The shell receives the executable as $0 and the folder as $1, both quoted, so an empty
    // folder name survives as an empty argument. The runner is pasted in unquoted: it splits into
    // words, or vanishes when it is empty.
    const auto result = run({"/bin/sh", "-c", "exec " + runner + " \"$0\" --root ~/Business --no-open --out-dir \"$1\"",
                             OSKEL_SCAN_EXE, c.out_dir},
                            {});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "oskel-scan: " + c.message);
    EXPECT_EQ(result.out, "");
  }
  // The refused attempts must leave no trace, neither a folder nor a trial file.
  EXPECT_TRUE(fs::is_empty(dir_ / "read-only"));
  EXPECT_EQ(read_file(dir_ / "occupied"), "a file where the folder should be");
}

// A root that gives an empty report says so on standard error; standard output keeps its summary.
TEST_F(ScanCommand, WarnsWhenThereIsNothingToScan) {
  write_file(dir_ / "plain.txt", "a file");
  // The warnings show resolved paths. A missing folder cannot be resolved by fs::canonical, so its
  // parent is resolved here and the name is appended.
  const std::string canonical = fs::canonical(dir_.path()).string();
  const struct {
    std::string root;
    std::string warning;
  } cases[] = {
      {(dir_ / "nowhere").string(), "Warning: the folder to scan does not exist: " + canonical + "/nowhere"},
      {(dir_ / "plain.txt").string(),
       "Warning: the folder to scan is a file, not a folder: " + canonical + "/plain.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    const auto result = scan({"--root", c.root, "--no-open"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Equality on the whole of standard error, so a second warning or a stray message would fail
    // as well.
    EXPECT_EQ(result.err, c.warning + "; the report will be empty.\n");
    EXPECT_THAT(result.out, testing::StartsWith("Oskel Scan\n   Report: "));
    EXPECT_THAT(result.out, testing::Not(HasSubstr("Warning")));
  }
}

// An empty root is the current folder, made absolute in the findings like any other.
TEST_F(ScanCommand, EmptyRootIsTheCurrentFolder) {
  // Lies in the folder the scan is started from, which is what an empty root has to mean.
  write_file(dir_ / "invoices-here.csv", "Customer,Amount\nAcme,1\n");
  const auto result = scan({"--root", "", "--no-open"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto findings = core::Json::parse(read_file(home() / "OskelReport" / "findings.json"));
  EXPECT_EQ(findings["root"], fs::canonical(dir_.path()).string());
  // The root is stored in two places, and neither may keep the empty string from the command line.
  EXPECT_EQ(findings["tree"]["root"], findings["root"]);
  EXPECT_EQ(findings["data_sources"].size(), 2u);  // here and in home/Business
}

// Scanning the home folder with the report in its default place: the second scan counts what the
// first counted, not the first one's report as well.
TEST_F(ScanCommand, ScansOfTheHomeFolderLeaveTheirReportOut) {
  std::vector<core::Json> trees;
  // The first round starts without a report folder and the second finds the one just written, so
  // any counted report file would make the trees differ.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(scan({"--no-open"}).exit_code, 0);
    trees.push_back(core::Json::parse(read_file(home() / "OskelReport" / "tree.json")));
  }
  EXPECT_EQ(trees[1]["total_files"], trees[0]["total_files"]);
  EXPECT_EQ(trees[1]["entries"], trees[0]["entries"]);
  // Equal lists also mean that the first scan already names the report folder as skipped, not just
  // the second.
  EXPECT_EQ(trees[1]["skipped"], trees[0]["skipped"]);
  const core::Json report_skip = {{"path", fs::canonical(home() / "OskelReport").string()},
                                  {"reason", "report_folder_excluded"}};
  // Whole objects are compared, so the path and the reason must belong to the same entry.
  EXPECT_NE(std::find(trees[1]["skipped"].begin(), trees[1]["skipped"].end(), report_skip), trees[1]["skipped"].end())
      << trees[1]["skipped"];
}

TEST_F(ScanCommand, AssessJsonPrintsOneEnvelopeLine) {
  const auto result = oskel({"probe", "assess", "--root", (home() / "Business").string(), "--json", "--out-dir",
                             (dir_ / "assessment").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // One newline in all of the output, and the parse below succeeds on it, so the envelope can be
  // read as a single line.
  ASSERT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
  const auto envelope = core::Json::parse(result.out);
  EXPECT_EQ(envelope["status"], "ok");
  // An exact count: a key added to or removed from the data has to be reflected here.
  EXPECT_EQ(envelope["data"].size(), 11u);
  // The name "findings" occurs twice in the envelope: under "data" it is the path of the written
  // file, at the top level a list, empty in this run.
  EXPECT_EQ(envelope["data"]["findings"], (dir_ / "assessment" / "findings.json").string());
  EXPECT_EQ(envelope["findings"], core::Json::array());
  // Checks the raw text for what parsing hides: the space after the colon, and the list standing
  // last before a closing brace.
  EXPECT_THAT(result.out, HasSubstr("\"findings\": []}"));
}

TEST_F(ScanCommand, AssessPrintsTheDecisionPathsAndOpportunities) {
  const auto result =
      oskel({"probe", "assess", "--root", (home() / "Business").string(), "--out-dir", (dir_ / "assessment").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The expected text is built from the file the same run wrote, so the decision itself may
  // change; what is fixed here is the layout and its agreement with that file.
  const auto assessment = core::Json::parse(read_file(dir_ / "assessment" / "assessment.json"));
  const auto& decision = assessment["deployment_decision"];
  EXPECT_THAT(
      result.out,
      HasSubstr("Oskel Probe Assessment\n   Decision:          " + decision["status"].get<std::string>() +
                "\n   Reason:            " + decision["reason"].get<std::string>() + "\n   Next command:      " +
                decision["recommended_commands"]["config_build"].get<std::string>() + "\n"));
  EXPECT_THAT(
      result.out,
      HasSubstr("   Surface report:    " + (dir_ / "assessment" / "AUTOMATION_SURFACE_REPORT.html").string() + "\n"));
  EXPECT_THAT(result.out, HasSubstr("Automation Opportunities\n"));
  // The spaces on both sides make the name match as a separate word in the table, not as part of a
  // longer one.
  EXPECT_THAT(result.out, HasSubstr(" invoice_generation "));
}

TEST_F(ScanCommand, ASecondScanReplacesEveryReport) {
  const std::vector<std::string> written = {"findings.json",
                                            "assessment.json",
                                            "tree.json",
                                            "benchmark-aggregate.json",
                                            "redacted-findings.json",
                                            "discovery-pack-manifest.json",
                                            "DISCOVERY_SUMMARY.md",
                                            "DISCOVERY_SUMMARY.html"};
  ASSERT_EQ(scan({"--root", "~/Business", "--no-open"}).exit_code, 0);
  const fs::path report = home() / "OskelReport";
  // Read before the second scan, which overwrites the file.
  const auto first = core::Json::parse(read_file(report / "findings.json"))["scanned_at"].get<std::string>();
  ASSERT_EQ(scan({"--root", "~/Business", "--no-open"}).exit_code, 0);
  const auto second = core::Json::parse(read_file(report / "findings.json"))["scanned_at"].get<std::string>();
  // Compared as text, so the timestamps must sort in time order as strings and be fine enough to
  // separate two scans run back to back.
  EXPECT_GT(second, first);
  for (const auto& name : written) EXPECT_TRUE(fs::exists(report / name)) << name;
  // The assessment carries the time of the second scan, which shows that it was replaced along
  // with the findings and not left from the first.
  EXPECT_EQ(core::Json::parse(read_file(report / "assessment.json"))["generated_at"], second);
  // No file with a temporary name may remain beside the finished reports.
  for (const auto& entry : fs::directory_iterator(report)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(ScanCommand, AssessRefusesLimitsBelowOne) {
  // Zero is the nearest whole number below the limit of 1, so it tests the boundary for all three
  // options.
  for (const char* option : {"--max-files", "--max-depth", "--max-tree-entries"}) {
    SCOPED_TRACE(option);
    const auto result = oskel({"probe", "assess", option, "0"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, HasSubstr("the value must be a whole number of at least 1, not 0."));
  }
  // Looked for in the folder the program was started from, after all three refusals: a rejected
  // limit must not leave an output folder there.
  EXPECT_FALSE(fs::exists(dir_ / "probe-assessment"));
}

}  // namespace
