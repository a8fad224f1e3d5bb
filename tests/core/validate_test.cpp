/*
 * Writes small YAML files into a temporary folder, validates them with core::validate_config and
 * compares the issues found with tables of expected ones. Level, field, message and order all
 * count, and the fix text counts where a table row gives one. Tests that depend on configuration
 * defaults first clear the environment variables that could fill in missing fields. Separate tests
 * cover when the parsed record is kept and which read failures are thrown rather than reported.
 * The last one calls core::check_path directly, so that POSIX and Windows path rules are both
 * checked on one machine.
 */
#include "core/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/test_support.h"

namespace {

using core::IssueLevel;
using testing_support::TempDir;
using testing_support::write_file;

// Takes one environment variable away for the lifetime of the object and puts its former value
// back at the end, also when a failed assertion leaves the test early.
class ScopedUnset {
 public:
  // The pointer is kept as it is and used again in the destructor, so the name must outlive the
  // object. String literals, as used below, do.
  explicit ScopedUnset(const char* name) : name_(name) {
    // The value is copied before unsetenv, because the text getenv points to need not survive a
    // change of the environment.
    if (const char* old = std::getenv(name)) old_ = old;
    unsetenv(name);
  }
  ~ScopedUnset() {
    // A variable that was not set before stays unset. One that was set to an empty text is set to
    // empty again, since the optional tells the two apart.
    if (old_) setenv(name_, old_->c_str(), 1);
  }
  // A copy would restore the variable a second time, possibly over a value set in the meantime.
  ScopedUnset(const ScopedUnset&) = delete;
  ScopedUnset& operator=(const ScopedUnset&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Fields a configuration leaves out fall back on these variables; none may leak in from outside.
class NoConfigEnv {
 public:
  // Must be built before the first validate_config call of a test and live until its last one, so
  // tests declare it at the top.
  NoConfigEnv() {
    for (const char* name :
         {"BUSINESS_NAME", "WATCH_FOLDER", "FILE_PATTERN", "SMTP_FROM_EMAIL", "INVOICE_NUMBER_PREFIX",
          "INVOICE_NUMBER_WIDTH", "INVOICE_NUMBER_START", "COLUMNS", "TEMPLATE_PATH", "TEMPLATE_DIR", "PLACEHOLDERS"}) {
      // ScopedUnset can be neither copied nor moved, so a growing vector could not hold it
      // directly. The pointers can move while the guards stay where they are.
      guards_.push_back(std::make_unique<ScopedUnset>(name));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedUnset>> guards_;
};

// The expected side of a comparison with core::ValidationIssue. A message may contain {dir}, which
// stands for the temporary folder and is filled in just before comparing.
struct Issue {
  IssueLevel level;
  std::string field;
  std::string message;
  std::string fix = "";  // checked only when given
};

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. Replacing {dir} in "{dir}/x" by "/tmp/a" finds it at 0 and
// continues at 6. The searched text must not be empty, as that would match at every step.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const std::string NOT_FOUND_FIX = "Create the directory or update the path to point to an existing location.";

// Each row is one configuration file with the full list of issues it must give. An extra, missing
// or reordered issue fails the row.
TEST(ValidateConfig, ReportsEveryIssueInOrder) {
  const NoConfigEnv no_env;
  const TempDir dir;
  // The folder's name differs from run to run, so the table writes {dir} and the loop below puts
  // this text in its place.
  const std::string d = dir.path().string();
  // The base configuration points at this folder. It has to exist, or nearly every row would carry
  // a further "Path does not exist" error.
  std::filesystem::create_directory(dir / "inbox");
  write_file(dir / "a_file", "x");
  // Holds CUSTOMER_NAME and AMOUNT, so the row that uses it expects warnings for the four other
  // default placeholders.
  write_file(dir / "partial.html", "<p>{{ CUSTOMER_NAME }} owes {{ AMOUNT }}</p>");
  write_file(dir / "full.txt", "CUSTOMER_NAME INVOICE_DATE AMOUNT DUE_DATE INVOICE_NO DESCRIPTION");
  // The last two bytes, 0xFF and 0xFE, cannot occur in UTF-8. Reading the template as text fails,
  // and the row expects one warning about that instead of one for each placeholder.
  write_file(dir / "word.docx", std::string("PK\x03\x04\xff\xfe", 6));
  // Every case below starts from this file; a later key replaces an earlier one.
  const std::string base = "business_name: Acme\nwatch_folder: {dir}/inbox\nsmtp_from_email: billing@acme.test\n";
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> yaml;  // nullopt: no file
    std::vector<Issue> issues;
  };
  // Some rows show how checks combine. A relative folder that is missing gives a warning and then
  // an error, so the first finding does not end the check. An empty file called "empty.YAML" gives
  // two issues as well, the first because the extension is compared with its case. A file with
  // "{}" reports three required fields but no path issue, since there is no path to look at.
  const Case cases[] = {
      {"missing file",
       "nope.yaml",
       std::nullopt,
       {{IssueLevel::ERROR, "(file)", "Config file not found: {dir}/nope.yaml",
         "Check the path and try again. Use an absolute path if possible."}}},
      {"valid", "good.yaml", base, {}},
      {"valid .yml", "good.yml", base, {}},
      {"unexpected extension, then examined as usual",
       "config.yml.txt",
       base + "smtp_from_email: billing\n",
       {{IssueLevel::WARNING, "(file)", "Config file has unexpected extension '.txt'. Expected .yaml or .yml.",
         "Rename the file to end in .yaml or .yml."},
        {IssueLevel::ERROR, "smtp_from_email", "'billing' does not look like a valid email address.",
         "Use an email address like 'invoices@yourcompany.com'."}}},
      {"empty file after the extension warning",
       "empty.YAML",
       "",
       {{IssueLevel::WARNING, "(file)", "Config file has unexpected extension '.YAML'. Expected .yaml or .yml."},
        {IssueLevel::ERROR, "(file)", "YAML content is not a mapping (got null).",
         "Ensure the file starts with key: value pairs (not a list or scalar)."}}},
      {"a list", "list.yaml", "- a\n", {{IssueLevel::ERROR, "(file)", "YAML content is not a mapping (got a list)."}}},
      {"broken YAML",
       "broken.yaml",
       "columns: [A\n",
       {{IssueLevel::ERROR, "(file)", "YAML parse error: end of sequence flow not found (line 2, column 1)",
         "Fix the YAML syntax. Common issues: missing colons, inconsistent indentation."}}},
      {"wrong type",
       "type.yaml",
       base + "invoice_number_width: abc\n",
       {{IssueLevel::ERROR, "(parsing)",
         "Cannot instantiate CustomerConfig: invoice_number_width must be a whole number, got 'abc'",
         "Check for invalid field types (e.g., number where string is expected)."}}},
      {"required fields missing, no path issue for the empty folder",
       "bare.yaml",
       "{}\n",
       {{IssueLevel::ERROR, "business_name", "Business name is required for branding and reporting.",
         "Set business_name to your company name."},
        {IssueLevel::ERROR, "watch_folder", "Watch folder must be set so the watchdog knows where to look.",
         "Set watch_folder to an existing directory path."},
        {IssueLevel::ERROR, "smtp_from_email", "From email is needed to send invoice emails.",
         "Set smtp_from_email to a verified sender address."}}},
      {"relative folder that does not exist",
       "relative.yaml",
       base + "watch_folder: no/such_inbox\n",
       {{IssueLevel::WARNING, "watch_folder",
         "Path is relative: 'no/such_inbox'. Relative paths may be ambiguous at runtime.",
         "Use an absolute path (for example, C:\\OskelData\\such_inbox on Windows or ~/OskelData/such_inbox on "
         "macOS/Linux)."},
        {IssueLevel::ERROR, "watch_folder", "Path does not exist: 'no/such_inbox'.", NOT_FOUND_FIX}}},
      {"home-relative folder is not expanded",
       "home.yaml",
       base + "watch_folder: ~/no_such_oskel_inbox\n",
       {{IssueLevel::WARNING, "watch_folder",
         "Path is relative: '~/no_such_oskel_inbox'. Relative paths may be ambiguous at runtime."},
        {IssueLevel::ERROR, "watch_folder", "Path does not exist: '~/no_such_oskel_inbox'."}}},
      {"watch folder is a file",
       "file.yaml",
       base + "watch_folder: {dir}/a_file\n",
       {{IssueLevel::ERROR, "watch_folder", "'{dir}/a_file' is a file, not a directory.",
         "Set watch_folder to a directory path, not a file path."}}},
      {"template missing",
       "template.yaml",
       base + "template_path: {dir}/missing.html\n",
       {{IssueLevel::ERROR, "template_path", "Path does not exist: '{dir}/missing.html'.", NOT_FOUND_FIX}}},
      {"only amount mapped",
       "columns.yaml",
       base + "columns:\n  amount: C\n",
       {{IssueLevel::WARNING, "columns",
         "Standard column(s) not mapped: customer_name, email, due_date, invoice_number, description.",
         "Add entries for: customer_name, email, due_date, invoice_number, description \u2014 or confirm your "
         "spreadsheet doesn't use them."}}},
      {"empty column references",
       "empty_columns.yaml",
       base + "columns: {customer_name: A, email: '', amount: '  ', due_date: , invoice_number: E, description: F}\n",
       {{IssueLevel::ERROR, "columns.email", "Column 'email' has empty reference.",
         "Set columns.email to a column letter (e.g., 'A') or index."},
        {IssueLevel::ERROR, "columns.amount", "Column 'amount' has empty reference."},
        {IssueLevel::ERROR, "columns.due_date", "Column 'due_date' has empty reference."}}},
      {"no columns at all", "no_columns.yaml", base + "columns: {}\n", {}},
      {"pattern without an asterisk",
       "pattern.yaml",
       base + "file_pattern: invoices.xlsx\n",
       {{IssueLevel::WARNING, "file_pattern",
         "File pattern 'invoices.xlsx' doesn't look like a glob. Expected something like '*.xlsx'.",
         "Use a glob pattern: '*.xlsx', '*invoice*.csv', etc."}}},
      {"pattern with asterisks", "pattern_ok.yaml", base + "file_pattern: '*invoice*'\n", {}},
      {"template lacking four placeholders",
       "placeholders.yaml",
       base + "template_path: {dir}/partial.html\n",
       {{IssueLevel::WARNING, "placeholders.INVOICE_DATE",
         "Placeholder '{{ INVOICE_DATE }}' not found in template 'partial.html'.",
         "Add '{{ INVOICE_DATE }}' to the template, or remove it from the config placeholders."},
        {IssueLevel::WARNING, "placeholders.DUE_DATE",
         "Placeholder '{{ DUE_DATE }}' not found in template 'partial.html'."},
        {IssueLevel::WARNING, "placeholders.INVOICE_NO",
         "Placeholder '{{ INVOICE_NO }}' not found in template 'partial.html'."},
        {IssueLevel::WARNING, "placeholders.DESCRIPTION",
         "Placeholder '{{ DESCRIPTION }}' not found in template 'partial.html'."}}},
      {"expected placeholders undefined, unknown template extension",
       "expected.yaml",
       base + "template_path: {dir}/full.txt\nplaceholders: {AMOUNT: amount, INVOICE_NO: invoice_number}\n",
       {{IssueLevel::INFO, "placeholders",
         "Expected placeholders not defined in config: CUSTOMER_NAME, DESCRIPTION, DUE_DATE, INVOICE_DATE.",
         "Consider adding them if your template uses them."},
        {IssueLevel::INFO, "template_path", "Template 'full.txt' has unknown extension '.txt'.",
         "Supported template formats: DOCX, HTML."}}},
      {"no placeholders, nothing checked",
       "none.yaml",
       base + "template_path: {dir}/full.txt\nplaceholders: {}\n",
       {{IssueLevel::INFO, "template_path", "Template 'full.txt' has unknown extension '.txt'."}}},
      {"template that is not text",
       "word.yaml",
       base + "template_path: {dir}/word.docx\n",
       {{IssueLevel::WARNING, "template_path", "Cannot read template file '{dir}/word.docx' for placeholder check.",
         "Ensure the file is a readable text file (DOCX or HTML)."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.file;
    // No text and empty text are different cases: nullopt leaves "nope.yaml" missing, while ""
    // creates an empty file that is then parsed as null.
    if (c.yaml) write_file(path, replace_all(*c.yaml, "{dir}", d));
    const core::ValidationResult result = core::validate_config(path);
    EXPECT_EQ(result.path, path.string());
    // The loop below indexes both lists with the same number, so the sizes must agree before it
    // starts. A mismatch ends the whole test, and later rows do not run.
    ASSERT_EQ(result.issues.size(), c.issues.size());
    for (std::size_t i = 0; i < c.issues.size(); ++i) {
      const Issue& want = c.issues[i];
      const core::ValidationIssue& got = result.issues[i];
      EXPECT_EQ(got.level, want.level) << i;
      EXPECT_EQ(got.field, want.field) << i;
      // Only the message has {dir} filled in. The fix is compared as written, so a fix in the
      // table cannot use it.
      EXPECT_EQ(got.message, replace_all(want.message, "{dir}", d)) << i;
      if (!want.fix.empty()) {
        EXPECT_EQ(got.fix, want.fix) << i;
      }
    }
    // The expected validity is derived from the row itself: one ERROR makes the result invalid,
    // while warnings and infos alone leave it valid.
    const bool has_error = std::any_of(c.issues.begin(), c.issues.end(),
                                       [](const Issue& issue) { return issue.level == IssueLevel::ERROR; });
    EXPECT_EQ(result.is_valid(), !has_error);
    // The three lists together must account for the full list. For the "config.yml.txt" row that
    // is one error, one warning and no info, against two issues.
    EXPECT_EQ(result.errors().size() + result.warnings().size() + result.infos().size(), result.issues.size());
  }
}

// A record can exist beside errors: the first text lacks the watch folder and the sender address,
// yet its config is kept.
TEST(ValidateConfig, KeepsTheRecordOnlyWhenItCouldBeBuilt) {
  const NoConfigEnv no_env;
  const TempDir dir;
  write_file(dir / "c.yaml", "business_name: Acme\ncolumns: {amount: c}\n");
  const auto built = core::validate_config(dir / "c.yaml");
  // An assertion rather than an expectation, because the next lines dereference the optional.
  ASSERT_TRUE(built.config);
  EXPECT_EQ(built.config->business_name, "Acme");
  // The file says "c" and the record holds "C", so the column letter is put in upper case on the
  // way in.
  EXPECT_EQ(*built.config->columns.find("amount"), "C");
  // Here the width is a whole number, unlike the "abc" of the table above, and still no record may
  // come out.
  write_file(dir / "c.yaml", "invoice_number_width: 99\n");
  EXPECT_FALSE(core::validate_config(dir / "c.yaml").config);
}

// A missing file is reported as an issue, but a file that is there and cannot be read or decoded
// throws, and the caller has to catch it.
TEST(ValidateConfig, ReadFailuresEscapeWithTheirCause) {
  const TempDir dir;
  std::filesystem::create_directory(dir / "folder.yaml");
  // In UTF-8 the byte 0xE9 opens a sequence of three bytes. A line end follows it instead, so
  // decoding must fail.
  write_file(dir / "latin1.yaml", "business_name: Caf\xe9\n");
  try {
    core::validate_config(dir / "folder.yaml");
    // Reached only if nothing was thrown. Without it the test would pass in that case, as the
    // catch block with its check would be skipped.
    ADD_FAILURE() << "a folder was read";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("Is a directory"));
  }
  try {
    core::validate_config(dir / "latin1.yaml");
    ADD_FAILURE() << "Latin-1 was read";
  } catch (const core::TextDecodeError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("latin1.yaml: not valid UTF-8"));
  }
}

// The flavour is passed in, so Windows rules are tested on POSIX hosts and the other way round.
TEST(ValidateConfig, AbsolutePathsOnEitherPlatform) {
  struct Case {
    const char* path;
    core::PathFlavour flavour;
    const char* name;  // the last component named in the fix; nullptr when the path is absolute
  };
  // The same text can give different results. "C:\Data\inbox" is absolute on Windows, but on POSIX
  // it is relative and a single component, since a backslash does not separate there, so the fix
  // names all of it. On Windows a path needs both a drive and a root: "\Data\inbox" lacks the
  // first and "C:inbox" the second.
  const Case cases[] = {
      {"/srv/inbox", core::PathFlavour::POSIX, nullptr},
      {"inbox/new", core::PathFlavour::POSIX, "new"},
      {"~/inbox", core::PathFlavour::POSIX, "inbox"},
      {"C:\\Data\\inbox", core::PathFlavour::POSIX, "C:\\Data\\inbox"},
      {"C:\\Data\\inbox", core::PathFlavour::WINDOWS, nullptr},
      {"c:/Data/inbox", core::PathFlavour::WINDOWS, nullptr},
      {"\\\\server\\share\\inbox", core::PathFlavour::WINDOWS, nullptr},
      {"\\Data\\inbox", core::PathFlavour::WINDOWS, "inbox"},  // no drive
      {"C:inbox", core::PathFlavour::WINDOWS, "inbox"},        // drive-relative
      {"Data\\inbox", core::PathFlavour::WINDOWS, "inbox"},
      {"~\\inbox", core::PathFlavour::WINDOWS, "inbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // check_path adds to the result it is given, so a fresh one is needed for each row.
    core::ValidationResult result;
    // With false as the fourth argument none of the rows expects an error about a path that does
    // not exist, only the warning about relative ones.
    core::check_path(c.path, "template_dir", result, false, c.flavour);
    if (c.name == nullptr) {
      EXPECT_TRUE(result.issues.empty());
      continue;
    }
    ASSERT_EQ(result.issues.size(), 1u);
    EXPECT_EQ(result.issues[0].level, IssueLevel::WARNING);
    EXPECT_EQ(result.issues[0].field, "template_dir");
    // The component appears twice in the text, once for each platform. For "~/inbox" the examples
    // are C:\OskelData\inbox and ~/OskelData/inbox.
    EXPECT_EQ(result.issues[0].fix, std::string("Use an absolute path (for example, C:\\OskelData\\") + c.name +
                                        " on Windows or ~/OskelData/" + c.name + " on macOS/Linux).");
  }
}

}  // namespace
