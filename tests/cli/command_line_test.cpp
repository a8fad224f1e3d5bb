// The command lines' manners: unknown commands named, versions, readable help, "~" in the report folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::CommandResult;
using testing_support::TempDir;
using testing_support::write_file;

// Each test gets its own temporary directory with one invoice sheet under home, so the programs
// have something to scan. The only data member, dir_, is built before the constructor body runs,
// which is why home() can be used there although dir_ is declared last.
class CommandLine : public testing::Test {
 protected:
  CommandLine() { write_file(home() / "Business" / "invoices-2024.csv", "Customer,Amount\nAcme,12.50\n"); }

  fs::path home() const { return dir_ / "home"; }

  // The program path becomes args[0]. HOME points into the temporary directory, so a "~" the
  // program expands stays inside it, and relative paths such as "report" resolve against dir_. The
  // "\x01unset" marker asks for a variable to be absent, so a data folder or browser set on the
  // developer's machine has no effect.
  CommandResult run(const char* program, std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    return testing_support::run_command(
        args, "", {{"HOME", home().string()}, {"OSKEL_DATA_DIR", "\x01unset"}, {"BROWSER", "\x01unset"}}, dir_.path());
  }

  TempDir dir_;
};

TEST_F(CommandLine, UnknownOrMissingCommandsAreNamedWithAPointerToHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string help_for;
  };
  // help_for names the deepest command that was still recognised: "probe frees" stops at "oskel
  // probe", while "probe free --bogus" gets as far as "oskel probe free". In the escape case a
  // real ESC byte goes in and the four characters \x1b come out, so a mistyped name can't colour
  // the terminal.
  const Case cases[] = {
      {{}, "oskel: a command is required.", "oskel"},
      {{"bogus"}, "oskel: unknown command 'bogus'.", "oskel"},
      {{"--bogus"}, "oskel: unknown option '--bogus'.", "oskel"},
      {{"probe"}, "oskel probe: a command is required.", "oskel probe"},
      {{"probe", "frees"}, "oskel probe: unknown command 'frees'.", "oskel probe"},
      {{"probe", "fr\x1b[31mees"}, "oskel probe: unknown command 'fr\\x1b[31mees'.", "oskel probe"},
      {{"probe", "free", "--bogus"}, "oskel probe free: unknown option '--bogus'.", "oskel probe free"},
      {{"probe", "assess", "extra"}, "oskel probe assess: unknown argument 'extra'.", "oskel probe assess"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    const auto result = run(OSKEL_EXE, c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.first_line + "\nRun '" + c.help_for + " --help' for the commands and options.\n");
  }
  EXPECT_FALSE(fs::exists(home() / "OskelReport"));  // the mistyped scan never ran
}

TEST_F(CommandLine, BothProgramsPrintTheirVersion) {
  for (const char* program : {OSKEL_SCAN_EXE, OSKEL_EXE}) {
    const auto result = run(program, {"--version"});
    EXPECT_EQ(result.exit_code, 0);
    // MatchesRegex has to match the whole output, so one line with a three-part number is accepted
    // and a banner or second line fails.
    EXPECT_THAT(result.out, testing::MatchesRegex("oskel(-scan)? [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  }
}

TEST_F(CommandLine, HelpShowsValuesAndDefaultsReadably) {
  const auto assess = run(OSKEL_EXE, {"probe", "assess", "--help"});
  EXPECT_THAT(assess.out, HasSubstr("--max-files N [50000]"));
  EXPECT_THAT(assess.out, HasSubstr("--max-depth N [8]"));
  EXPECT_THAT(assess.out, HasSubstr("-o,--out-dir PATH [probe-assessment]"));
  // The value is labelled N, so the parser's own type label must not show through in the help.
  EXPECT_THAT(assess.out, Not(HasSubstr("INT:")));
  const auto scan = run(OSKEL_SCAN_EXE, {"--help"});
  EXPECT_THAT(scan.out, HasSubstr("--upload-url URL [https://"));
  // The blank after PATH is part of the check: a label that ran on, such as "PATH:DIR", would not
  // match.
  EXPECT_THAT(scan.out, HasSubstr("-r,--root PATH "));
  EXPECT_THAT(scan.out, Not(HasSubstr("TEXT=")));
}

TEST_F(CommandLine, LimitsBelowOneAreRefusedInWords) {
  // Zero parses as an integer and is refused by the range, while "many" below fails to parse at
  // all, so the two inputs reach different messages with the same usage status 2.
  const auto zero = run(OSKEL_EXE, {"probe", "assess", "--max-depth", "0"});
  EXPECT_EQ(zero.exit_code, 2);
  EXPECT_THAT(zero.err, HasSubstr("--max-depth: the value must be a whole number of at least 1, not 0."));
  const auto word = run(OSKEL_EXE, {"probe", "assess", "--max-files", "many"});
  EXPECT_EQ(word.exit_code, 2);
  EXPECT_THAT(word.err, HasSubstr("'many' is not a valid integer."));
}

TEST_F(CommandLine, ATildeInTheReportFolderMeansHome) {
  // As typed with "=", the shell leaves the "~" alone.
  const auto result = run(OSKEL_SCAN_EXE, {"--root=~/Business", "--out-dir=~/My Report", "--no-open"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(fs::exists(home() / "My Report" / "findings.json"));
  // The program runs in dir_, so an unexpanded "~/My Report" would have created a folder literally
  // named "~" here.
  EXPECT_FALSE(fs::exists(dir_ / "~"));
  EXPECT_THAT(result.out,
              HasSubstr("   Report: " + (home() / "My Report" / "AUTOMATION_SURFACE_REPORT.html").string()));
}

TEST_F(CommandLine, AssessWarnsOfAnEmptyScanOnStandardErrorAndKeepsItsJsonLine) {
  // The folder is missing, yet the run still succeeds with status 0. The warning must go to
  // standard error, because a caller of --json reads standard output as a single document.
  const auto result = run(OSKEL_EXE, {"probe", "assess", "--root", "~/nowhere", "--json", "--out-dir", "report"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
  EXPECT_THAT(result.err, HasSubstr("Warning: the folder to scan does not exist: "));
}

// A damaged template is worth a warning, which goes to standard error like every diagnostic.
TEST_F(CommandLine, AssessJsonStaysOneLineWhenATemplateIsDamaged) {
  // The file begins with the ZIP signature that a DOCX has, but no archive follows, so it looks
  // right by name and first bytes and fails when opened.
  write_file(home() / "Business" / "invoice_template.docx", "PK\x03\x04 not really a Word document");
  const auto result = run(OSKEL_EXE, {"probe", "assess", "--root", "~/Business", "--json", "--out-dir", "report"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  EXPECT_THAT(result.err, HasSubstr("Could not open DOCX"));
}

TEST_F(CommandLine, FailuresReadAsSentencesNotTypeNames) {
  // A blank --intake-id counts as not given, so the upload is refused although both options are on
  // the command line. The status is 1, a failed run, not the 2 of a mistyped command.
  const auto result = run(OSKEL_SCAN_EXE, {"--root", "~/Business", "--no-open", "--consent-upload", "--out-dir",
                                           (dir_ / "report").string(), "--intake-id", " ", "--upload-token", "x"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "oskel-scan: Report upload requires --intake-id and --upload-token.\n");
}

}  // namespace
