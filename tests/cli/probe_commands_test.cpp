// `oskel probe run` and `oskel probe validate` as an operator meets them: real trees and files, the real
// program, its output on a pipe and on a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::CommandResult;
using testing_support::TempDir;
using testing_support::write_file;

// Each test builds what it needs below its own dir_. Nothing exists there at first, not even the
// home folder, so tests that scan it must create it.
class ProbeCommands : public testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }

  // NO_COLOR is left unset by default, so the absence of escape codes in captured output comes
  // from the pipe and not from the variable. Values passed in env win over these defaults.
  CommandResult oskel(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), OSKEL_EXE);
    env.try_emplace("HOME", home().string());
    env.try_emplace("OSKEL_DATA_DIR", (dir_ / "data").string());
    env.try_emplace("NO_COLOR", "\x01unset");
    return testing_support::run_command(args, "", env, dir_.path());
  }

  // Twelve invoice spreadsheets, one a day, and six templates.
  void make_business_tree() const {
    // Sheet i is dated i days after 2024-01-01 00:00 UTC, so the order by age is known: invoice_12
    // is the newest, at 2024-01-13. The customer name carries the number too, which shows which
    // sheet the column samples came from. The second row's customer is blank on purpose.
    for (int i = 1; i <= 12; ++i) {
      const fs::path sheet = home() / "Documents" / ("invoice_" + std::to_string(i) + ".csv");
      write_file(sheet, "Customer,Email,Amount,Due\nAcme " + std::to_string(i) +
                            ",acme@example.com,\"1,200.50\",2024-01-05\n,beta@example.org,300,2024-02-01\n");
      testing_support::set_mtime(sheet, 1704067200LL + 86400LL * i);
    }
    // Six templates are one more than the listing shows, so the "more templates" line appears.
    for (int i = 1; i <= 6; ++i) {
      write_file(home() / "Templates" / ("invoice_template_" + std::to_string(i) + ".html"),
                 "<p>{{ CUSTOMER_NAME }} owes {{ AMOUNT }}</p>");
    }
  }

  TempDir dir_;
};

TEST_F(ProbeCommands, RunListsTheNewestSourcesAndTemplatesTheColumnsAndThePlaceholders) {
  make_business_tree();
  const auto result =
      oskel({"probe", "run", "--root", home().string(), "--output", "out/probe.json", "--log-file", "logs/probe.log"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string& out = result.out;
  EXPECT_THAT(out, HasSubstr("Oskel Probe\n   Search root: " + home().string() +
                             "\n   Timeout: 120s\n   Cloud sync dirs: skipped (use --include-cloud to include)\n"));
  // 12 sheets and 6 templates make 18.
  EXPECT_THAT(out, HasSubstr("   Status: success\n   Files scanned: 18\n"));
  // The size is the exact length of the generated text: 26 bytes of header, 47 for the Acme 12 row
  // and 33 for the second row give 106. A change to the sheet's text in make_business_tree()
  // changes this number.
  EXPECT_THAT(out, HasSubstr(" invoice_12.csv  csv   106.0 B  2024-01-13 00:00 \n"));
  EXPECT_THAT(out, HasSubstr(" invoice_3.csv "));
  // Ten sources are listed, newest first, which runs from invoice_12 down to invoice_3. Numbers 2
  // and 1 are counted in the "2 more files" line.
  EXPECT_THAT(out, Not(HasSubstr(" invoice_2.csv ")));
  EXPECT_THAT(out, HasSubstr("\n   ... and 2 more files\n"));
  EXPECT_THAT(out, HasSubstr("\n   ... and 1 more templates\n"));
  // The table cells are padded to the widest entry, here the pair of e-mail addresses, so the
  // blanks before each line end are part of the expected text.
  EXPECT_THAT(out, HasSubstr(" Header    Type    Sample Values                      \n"));
  EXPECT_THAT(
      out,
      HasSubstr(" Customer  string  Acme 12,                           \n"));  // the blank second value is a sample too
  EXPECT_THAT(out, HasSubstr(" Email     email   acme@example.com, beta@example.org \n"));
  EXPECT_THAT(out, HasSubstr(" Amount    number  1,200.50, 300                      \n"));
  EXPECT_THAT(out, HasSubstr("Template Placeholders:\n  * {{ CUSTOMER_NAME }}\n  * {{ AMOUNT }}\n"));
  EXPECT_THAT(out, testing::EndsWith("OK Findings written to out/probe.json\n"));
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));  // a pipe gets no styles
  EXPECT_THAT(result.err, Not(HasSubstr("\x1b")));

  // The whole result, every field in record order, indented by two, no final line feed.
  const std::string written = testing_support::read_file(dir_ / "out" / "probe.json");
  EXPECT_FALSE(written.ends_with("\n"));
  // A Python dict keeps the order in which keys were read, so list(d) shows the order in the file.
  // The count of 12 shows that the shortened listing on screen does not shorten the document.
  const std::string keys = testing_support::python(
      "import json, sys; d = json.loads(sys.stdin.read()); print(list(d)); print(len(d['data_sources']), "
      "d['columns']['Customer']['sample_values'], d['status'])",
      written);
  EXPECT_EQ(keys,
            "['status', 'scanned_at', 'installed_software', 'quickbooks_found', 'quickbooks_company_file', "
            "'invoice_templates', 'data_sources', 'logo_files', 'business_artifacts', 'columns', "
            "'template_placeholders', 'business_name', 'email_address', 'warnings', 'errors', 'total_scanned']\n"
            "12 ['Acme 12', ''] success\n");
  // The log goes to oskel.log in the named file's folder.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "logs" / "oskel.log"));
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "probe.log"));
}

TEST_F(ProbeCommands, RunThatOverrunsItsTimeOutFailsAfterDoingAllItsWork) {
  make_business_tree();
  // With a limit of zero seconds, the run is over time however fast it is. The limit is judged
  // after the work, so the phases still run, but the result is not written.
  const auto result = oskel({"probe", "run", "--root", home().string(), "--timeout", "0", "--output", "never.json"});
  EXPECT_EQ(result.exit_code, 1);
  // Log lines come before the message on standard error, so the pattern may start anywhere but
  // must reach the end of the output.
  EXPECT_THAT(result.err, testing::ContainsRegex("oskel: Probe exceeded 0s timeout after [0-9]+\\.[0-9]s\n$"));
  EXPECT_THAT(result.err, HasSubstr("task='analyzing_templates'"));  // the last phase ran
  EXPECT_FALSE(fs::exists(dir_ / "never.json"));
}

TEST_F(ProbeCommands, RunWithNothingFoundIsPartialAndSaysWhy) {
  // The root exists but is empty, so this is a scan that finds nothing, not one with a missing
  // folder.
  fs::create_directories(home());
  const auto result = oskel({"probe", "run", "--root", home().string(), "--include-cloud"});
  // A partial probe still exits with 0, unlike a partial `process file` or `config build`, which
  // exit with 3.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, HasSubstr("   Cloud sync dirs: included\n"));
  EXPECT_THAT(result.out, HasSubstr("   Status: partial\n   Files scanned: 0\n"
                                    "   WARN No invoice templates or data sources found\n"));
  EXPECT_THAT(result.out, Not(HasSubstr("Data Sources")));
}

// A configuration without issues, with the watch folder that exists.
std::string good_config(const fs::path& watch) {
  // Callers append lines to this text, so it must end with a line feed.
  return "business_name: Acme Plumbing\nwatch_folder: " + watch.string() + "\nsmtp_from_email: billing@acme.example\n";
}

TEST_F(ProbeCommands, ValidatePrintsItsBlocksAndFailsOnErrors) {
  fs::create_directories(dir_ / "inbox");
  write_file(dir_ / "good.yaml", good_config(dir_ / "inbox"));
  // The file now holds smtp_from_email twice. The expected error quotes 'billing', so the later
  // value is the one that counts.
  write_file(dir_ / "bad.yaml", good_config(dir_ / "inbox") + "smtp_from_email: billing\nfile_pattern: x.xlsx\n");
  write_file(dir_ / "infos.yaml", good_config(dir_ / "inbox") + "template_path: " + (dir_ / "t.txt").string() + "\n");
  write_file(dir_ / "t.txt", "CUSTOMER_NAME INVOICE_DATE AMOUNT DUE_DATE INVOICE_NO DESCRIPTION");

  const auto good = oskel({"probe", "validate", "good.yaml"});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.out, "Validating config: good.yaml\n\nOK No errors found.\n\nConfig looks good!\n");

  const auto bad = oskel({"probe", "validate", "bad.yaml"});
  // The error decides the status; the warning printed beside it would not fail the command.
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out,
            "Validating config: bad.yaml\n\nERROR 1 error(s) found.\n\nErrors (must fix):\n"
            "  ERROR smtp_from_email: 'billing' does not look like a valid email address.\n"
            "     -> Use an email address like 'invoices@yourcompany.com'.\n\nWarnings (recommended):\n"
            "  WARN file_pattern: File pattern 'x.xlsx' doesn't look like a glob. Expected something like "
            "'*.xlsx'.\n"
            "     -> Use a glob pattern: '*.xlsx', '*invoice*.csv', etc.\n");

  // Info issues only with --verbose; alone they still leave the configuration good.
  const auto quiet = oskel({"probe", "validate", "infos.yaml"});
  // A plain run hides the template's info issue, and the -v run below prints it for the same file.
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_THAT(quiet.out, Not(HasSubstr("Info:")));
  EXPECT_THAT(quiet.out, HasSubstr("Config looks good!"));
  const auto verbose = oskel({"probe", "validate", "-v", "infos.yaml"});
  EXPECT_THAT(verbose.out, HasSubstr("\nInfo:\n  INFO template_path: Template 't.txt' has unknown extension '.txt'.\n"
                                     "     -> Supported template formats: DOCX, HTML.\n"));
}

TEST_F(ProbeCommands, ValidateAnswersUnreadableFilesWithOneLine) {
  fs::create_directories(dir_ / "folder.yaml");
  // E9 is "é" in Latin-1, but followed by a line feed it is an invalid UTF-8 sequence.
  write_file(dir_ / "latin1.yaml", "business_name: Caf\xe9\n");
  // The length is given because the data starts with a zero byte; built from the literal alone,
  // the string would be empty.
  write_file(dir_ / "binary.yaml", std::string("\x00\x01\x02\xff\xfe", 5));
  for (const char* name : {"folder.yaml", "latin1.yaml", "binary.yaml"}) {
    SCOPED_TRACE(name);
    const auto result = oskel({"probe", "validate", name});
    EXPECT_NE(result.exit_code, 0);
    // The pattern must match all of standard error and allows no line feed inside, so exactly one
    // line is accepted.
    EXPECT_THAT(result.err, testing::MatchesRegex("oskel: [^\n]*\n")) << result.err;
    EXPECT_THAT(result.err, HasSubstr(name));
  }
  // A missing file takes another route than the unreadable ones: it is reported as a validation
  // issue on standard output, under "(file)". Leaving out the argument altogether is a usage error
  // with status 2.
  const auto missing = oskel({"probe", "validate", "absent.yaml"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.out, HasSubstr("  ERROR (file): Config file not found: absent.yaml\n"));
  EXPECT_EQ(oskel({"probe", "validate"}).exit_code, 2);
}

// What the program writes to a terminal, with `env` changes; both streams are the terminal.
std::string on_terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        const fs::path& cwd) {
  int screen = -1;
  // forkpty starts a child whose standard streams are a new pseudo-terminal and hands the parent
  // the other end, so the program finds a real terminal where run_command gives it a pipe.
  const pid_t child = forkpty(&screen, nullptr, nullptr, nullptr);
  if (child == 0) {
    // The child is a copy of the test process and must not return into the test framework. _exit
    // leaves without flushing the copied output buffers or running exit handlers, and 127 is the
    // shell's usual status for a command that could not be run.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : env) {
      // The same marker as in the fixtures: it removes the variable, which is different from
      // setting it to an empty value.
      if (value == "\x01unset") {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // execv wants a null-terminated array of non-const pointers, hence the cast. The pointers
    // borrow from args, which stays alive until the program is replaced. There is no PATH search,
    // so args[0] must be a usable path.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  // The output is drained before the child is waited for: a program that filled the terminal's
  // buffer with nobody reading would block and not exit.
  for (;;) {
    pollfd ready{screen, POLLIN, 0};
    // Ten seconds is the longest silence allowed between two pieces of output, not a limit on the
    // whole run.
    if (poll(&ready, 1, 10000) != 1) break;
    const ssize_t got = read(screen, buffer, sizeof buffer);
    if (got <= 0) break;  // the program ended and closed the terminal
    shown.append(buffer, static_cast<size_t>(got));
  }
  // Closing this end first hangs up the terminal, so a child that outlasted the silence limit is
  // normally ended by the hang-up signal before waitpid waits for it. waitpid then reaps it, and
  // its status is not passed on to the caller.
  close(screen);
  int status = 0;
  waitpid(child, &status, 0);
  return shown;
}

TEST_F(ProbeCommands, StylesOnATerminalUnlessNoColorIsSet) {
  fs::create_directories(dir_ / "inbox");
  write_file(dir_ / "good.yaml", good_config(dir_ / "inbox"));
  std::map<std::string, std::string> env{{"HOME", home().string()},
                                         {"OSKEL_DATA_DIR", (dir_ / "data").string()},
                                         {"TERM", "xterm"},
                                         {"OSKEL_LOG_LEVEL", "DEBUG"}};
  // The program path comes first because on_terminal() hands this list straight to execv.
  const std::vector<std::string> args{OSKEL_EXE, "probe", "validate", "good.yaml"};
  env["NO_COLOR"] = "\x01unset";
  const std::string styled = on_terminal(args, env, dir_.path());
  // The bold code and the green code stand directly before the text, so this checks both the style
  // and where it begins.
  EXPECT_THAT(styled, HasSubstr("\x1b[1m\x1b[32mOK No errors found."));
  env["NO_COLOR"] = "1";
  const std::string plain = on_terminal(args, env, dir_.path());
  EXPECT_THAT(plain, HasSubstr("OK No errors found."));
  EXPECT_THAT(plain, Not(HasSubstr("\x1b[")));

  // The run's spinner turns on the terminal either way; its label, the log lines and the tables are
  // coloured only without NO_COLOR.
  make_business_tree();
  const std::vector<std::string> run{OSKEL_EXE, "probe", "run", "--root", home().string()};
  const std::string plain_run = on_terminal(run, env, dir_.path());  // NO_COLOR=1 still
  EXPECT_THAT(plain_run, HasSubstr(" Scanning system..."));
  EXPECT_THAT(plain_run, HasSubstr("task='scanning_software'"));
  // This check is narrower than the one for `validate`, because the moving spinner may send other
  // control sequences. It rules out bold, dim and the codes that begin with 3, among them the
  // foreground colours.
  for (const char* code : {"\x1b[1m", "\x1b[2m", "\x1b[3"}) EXPECT_THAT(plain_run, Not(HasSubstr(code)));
  env["NO_COLOR"] = "";  // empty means unset, by the convention
  const std::string coloured_run = on_terminal(run, env, dir_.path());
  // Cyan belongs to the label itself, so the code must stand directly before it.
  EXPECT_THAT(coloured_run, HasSubstr("\x1b[36mScanning system..."));
  EXPECT_THAT(coloured_run, HasSubstr("\x1b[2m"));  // the log line's dim time stamp
}

}  // namespace
