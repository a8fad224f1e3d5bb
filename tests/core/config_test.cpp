/*
 * Checks how application settings are built from environment variables, how a .env file is loaded,
 * and how a customer's YAML file is read, refused and written. The larger tests walk a table of
 * cases, in several of which an empty error text means the input must be accepted and its values
 * checked. Changes to the process environment go through guards, and the customer tests first
 * remove the variables that would fill in missing keys. read_config turns exceptions and warnings
 * into plain data to compare. The last test writes random records and has them read back both here
 * and by PyYAML.
 */
#include "core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "support/test_support.h"

namespace {

using core::AppSettings;
using core::CustomerConfig;
using core::Environment;
using core::PathFlavour;
using testing::HasSubstr;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Removes the variables a customer configuration falls back on, for the test's duration.
class NoConfigEnv {
 public:
  NoConfigEnv() {
    // COLUMNS is one of these names and also what shells use for the terminal width, so without
    // this a run from a terminal could fail where another passes.
    for (const char* name :
         {"BUSINESS_NAME", "WATCH_FOLDER", "FILE_PATTERN", "SMTP_FROM_EMAIL", "INVOICE_NUMBER_PREFIX",
          "INVOICE_NUMBER_WIDTH", "INVOICE_NUMBER_START", "COLUMNS", "TEMPLATE_PATH", "TEMPLATE_DIR", "PLACEHOLDERS"}) {
      guards_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// Each case builds its Environment from its own list, so the variables of the machine running the
// test play no part.
TEST(Settings, BuildsEveryGroupFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string error;  // empty: the build succeeds and `check` holds
    std::function<void(const AppSettings&)> check;
  };
  const Case cases[] = {
      {"defaults",
       {},
       "",
       [](const AppSettings& s) {
         EXPECT_EQ(s.smtp.host, "smtp.office365.com");
         EXPECT_EQ(s.smtp.port, 587);
         EXPECT_TRUE(s.smtp.use_tls);
         EXPECT_EQ(s.smtp.auth_method, "basic");
         EXPECT_EQ(s.smtp.oauth_scopes, "https://outlook.office.com/SMTP.Send offline_access");
         EXPECT_EQ(s.imap.host, "outlook.office365.com");
         EXPECT_EQ(s.imap.port, 993);
         EXPECT_EQ(s.business.support_email, core::SUPPORT_EMAIL);
         EXPECT_EQ(s.qbo.redirect_uri, "http://localhost:8765/callback");
         EXPECT_EQ(s.retention.archive_days, std::nullopt);
       }},
      {"names in any case, values converted",
       {{"smtp_port", " 2525 "},
        {"Smtp_Host", "mail.example.test"},
        {"SMTP_USE_TLS", "No"},
        {"imap_PORT", "+143"},
        {"oskel_name", "Acme"},
        {"OSKEL_LOG_LEVEL", "debug"},
        {"WATCHDOG_POLL_INTERVAL", "5"},
        {"OSKEL_ALERT_SMTP_FAILURE_THRESHOLD", "7"},
        {"SMTP_NOT_A_FIELD", "ignored"}},
       "",
       [](const AppSettings& s) {
         // The spaces around 2525 are dropped before conversion. A plus sign is accepted likewise:
         // below, +143 gives 143.
         EXPECT_EQ(s.smtp.port, 2525);
         EXPECT_EQ(s.smtp.host, "mail.example.test");
         EXPECT_FALSE(s.smtp.use_tls);
         EXPECT_EQ(s.imap.port, 143);
         EXPECT_EQ(s.business.name, "Acme");
         EXPECT_EQ(s.log.level, "debug");
         EXPECT_EQ(s.watchdog.poll_interval, 5);
         EXPECT_EQ(s.alerts.smtp_failure_threshold, 7);
       }},
      {"the later of two spellings wins",
       {{"SMTP_USERNAME", "first"}, {"smtp_username", "second"}},
       "",
       [](const AppSettings& s) { EXPECT_EQ(s.smtp.username, "second"); }},
      {"retention at its bounds",
       {{"OSKEL_RETENTION_LOGS_DAYS", "1"}, {"OSKEL_RETENTION_ARCHIVE_DAYS", "365"}},
       "",
       [](const AppSettings& s) {
         EXPECT_EQ(s.retention.logs_days, 1);
         EXPECT_EQ(s.retention.archive_days, 365);
       }},
      {"retention below its bound",
       {{"OSKEL_RETENTION_LOGS_DAYS", "0"}},
       "OSKEL_RETENTION_LOGS_DAYS must be at least 1, got 0",
       {}},
      {"output days negative",
       {{"oskel_retention_output_days", "-3"}},
       "oskel_retention_output_days must be at least 1, got -3",
       {}},
      {"archive days zero",
       {{"OSKEL_RETENTION_ARCHIVE_DAYS", "0"}},
       "OSKEL_RETENTION_ARCHIVE_DAYS must be at least 1, got 0",
       {}},
      {"port not a number", {{"SMTP_PORT", "abc"}}, "SMTP_PORT must be a whole number, got 'abc'", {}},
      {"port with a fraction", {{"IMAP_PORT", "993.5"}}, "IMAP_PORT must be a whole number, got '993.5'", {}},
      {"port beyond 64 bits", {{"SMTP_PORT", "99999999999999999999"}}, "SMTP_PORT must be a whole number", {}},
      {"boolean not a boolean", {{"SMTP_USE_TLS", "maybe"}}, "SMTP_USE_TLS must be a boolean", {}},
      {"auth method normalised",
       {{"SMTP_AUTH_METHOD", "  OAuth2-Device "}},
       "",
       [](const AppSettings& s) { EXPECT_EQ(s.smtp.auth_method, "oauth2_device"); }},
      {"auth method app-password",
       {{"smtp_auth_method", "App-Password"}},
       "",
       [](const AppSettings& s) { EXPECT_EQ(s.smtp.auth_method, "app_password"); }},
      {"auth method refused",
       {{"SMTP_AUTH_METHOD", "Kerberos"}},
       "SMTP_AUTH_METHOD: Invalid SMTP auth method 'Kerberos'; expected one of: app_password, basic, oauth2_device",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Environment env(c.vars);
    if (c.error.empty()) {
      c.check(core::app_settings(env));
      continue;
    }
    try {
      core::app_settings(env);
      // Reached only when nothing was thrown. An exception of another type is not caught here, and
      // GoogleTest reports it as a failure of the whole test, so the type of the error is checked
      // too.
      ADD_FAILURE() << "no error";
    } catch (const core::SettingsValidationError& e) {
      // The message names the variable in the spelling that was used, as with
      // oskel_retention_output_days, so the user can find it.
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_THAT(e.what(), testing::Not(HasSubstr("\n")));
    }
  }
}

// The flavour and the home folder are arguments, so the Windows rule is checked on POSIX machines
// as well, and the other way round.
TEST(Settings, DataFolderRuleOnBothPlatforms) {
  struct Case {
    PathFlavour flavour;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string home;
    std::string data_dir;
    std::string watch_folder;
    std::string log_dir;
  };
  // Without a variable the data folder is OskelData, below home on POSIX but at the root of C: on
  // Windows. An empty OSKEL_DATA_DIR counts as none, and a leading ~ stands for home. Inbox and
  // Logs follow the data folder: ~/data gives /home/ann/data/Inbox.
  const Case cases[] = {
      {PathFlavour::POSIX,
       {},
       "/home/ann",
       "/home/ann/OskelData",
       "/home/ann/OskelData/Inbox",
       "/home/ann/OskelData/Logs"},
      {PathFlavour::WINDOWS, {}, "C:\\Users\\ann", "C:\\OskelData", "C:\\OskelData\\Inbox", "C:\\OskelData\\Logs"},
      {PathFlavour::POSIX,
       {{"OSKEL_DATA_DIR", "~/data"}},
       "/home/ann",
       "/home/ann/data",
       "/home/ann/data/Inbox",
       "/home/ann/data/Logs"},
      // a lower-case name reaches the data folder field and the folders below it alike
      {PathFlavour::POSIX,
       {{"oskel_data_dir", "/srv/oskel/"}},
       "/home/ann",
       "/srv/oskel/",
       "/srv/oskel/Inbox",
       "/srv/oskel/Logs"},
      {PathFlavour::WINDOWS,
       {{"OSKEL_DATA_DIR", "~\\Oskel"}},
       "C:\\Users\\ann",
       "C:\\Users\\ann\\Oskel",
       "C:\\Users\\ann\\Oskel\\Inbox",
       "C:\\Users\\ann\\Oskel\\Logs"},
      {PathFlavour::POSIX,
       {{"OSKEL_DATA_DIR", ""}},
       "/home/ann",
       "/home/ann/OskelData",
       "/home/ann/OskelData/Inbox",
       "/home/ann/OskelData/Logs"},
      // a folder of its own overrides the rule for that folder only
      {PathFlavour::POSIX,
       {{"OSKEL_WATCH_FOLDER", "~/in"}},
       "/home/ann",
       "/home/ann/OskelData",
       "/home/ann/in",
       "/home/ann/OskelData/Logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir + " / " + c.watch_folder);
    const core::PathSettings paths = core::path_settings(Environment(c.vars), c.flavour, c.home);
    // Compared as text, since the exact separators matter: /srv/oskel/ keeps its closing slash,
    // while the folder below it is /srv/oskel/Inbox without a doubled one.
    EXPECT_EQ(paths.data_dir.string(), c.data_dir);
    EXPECT_EQ(paths.watch_folder.string(), c.watch_folder);
    EXPECT_EQ(paths.log_dir.string(), c.log_dir);
  }
}

TEST(Settings, SameObjectUntilReload) {
  const ScopedEnv port("SMTP_PORT", "2600");
  const auto reloaded = core::reload_settings();
  EXPECT_EQ(reloaded->smtp.port, 2600);
  // Each thread writes only its own slot and the vector is not resized meanwhile, so the slots
  // need no lock; join makes the results visible here.
  std::vector<std::shared_ptr<const AppSettings>> seen(4);
  std::vector<std::thread> threads;
  threads.reserve(seen.size());
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = core::get_settings(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.get(), reloaded.get());

  // This guard lies over the first one. They are destroyed in reverse order, so 2600 comes back
  // before the original value does.
  const ScopedEnv other_port("SMTP_PORT", "2700");
  EXPECT_EQ(core::get_settings()->smtp.port, 2600);  // kept until reloaded
  const auto fresh = core::reload_settings();
  // The old object is still owned by reloaded, so its address cannot have been reused for the new
  // one.
  EXPECT_NE(fresh.get(), reloaded.get());
  EXPECT_EQ(fresh->smtp.port, 2700);
  EXPECT_EQ(core::get_settings().get(), fresh.get());
  EXPECT_EQ(reloaded->smtp.port, 2600);  // an object handed out stays valid
}

TEST(Settings, LoadCliEnvKeepsVariablesAlreadySet) {
  // The loader changes the process environment itself, so each name it may set needs a guard that
  // clears it now and puts it back afterwards.
  std::vector<std::unique_ptr<ScopedEnv>> guards;
  for (const char* name : {"OSKEL_T_PLAIN", "OSKEL_T_SINGLE", "OSKEL_T_DOUBLE", "OSKEL_T_MULTI", "OSKEL_T_REF",
                           "OSKEL_T_EMPTY", "OSKEL_T_NOVALUE", "OSKEL_T_BROKEN", "OSKEL_T_AFTER"}) {
    guards.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  guards.push_back(std::make_unique<ScopedEnv>("OSKEL_T_SET", "from the environment"));
  const TempDir dir;
  write_file(dir / ".env",
             "# settings\n"
             "\n"
             "export OSKEL_T_PLAIN = plain value # a comment\n"
             "OSKEL_T_SINGLE='kept # as \\n written'\n"
             "OSKEL_T_DOUBLE=\"tab\\there \\\"quoted\\\"\"  # comment\n"
             "OSKEL_T_MULTI=\"first\nsecond\"\n"
             "OSKEL_T_SET=from the file\n"
             "OSKEL_T_REF=${OSKEL_T_PLAIN}/${OSKEL_T_SET}/${OSKEL_T_MISSING:-fallback}\n"
             "OSKEL_T_EMPTY=\n"
             "OSKEL_T_NOVALUE\n"
             "OSKEL_T_BROKEN=\"never closed' # \n"
             "OSKEL_T_AFTER=still read\r\n");
  testing::internal::CaptureStderr();
  // A line that does not parse is skipped with a warning naming it; reading goes on after it.
  EXPECT_TRUE(core::load_cli_env(dir / ".env"));
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Tells an empty variable from an unset one, which the checks of OSKEL_T_EMPTY and
  // OSKEL_T_NOVALUE need.
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  EXPECT_EQ(env("OSKEL_T_PLAIN"), "plain value");
  // Single quotes keep everything: the # starts no comment, and the backslash and the n stay two
  // characters. In double quotes, as the next check shows, a backslash and t become a tab.
  EXPECT_EQ(env("OSKEL_T_SINGLE"), "kept # as \\n written");
  EXPECT_EQ(env("OSKEL_T_DOUBLE"), "tab\there \"quoted\"");
  EXPECT_EQ(env("OSKEL_T_MULTI"), "first\nsecond");
  EXPECT_EQ(env("OSKEL_T_SET"), "from the environment");
  // A reference to a variable that was already set takes the environment's value, not the one in
  // the file; the missing one takes the text after the :- sign.
  EXPECT_EQ(env("OSKEL_T_REF"), "plain value/from the environment/fallback");
  EXPECT_EQ(env("OSKEL_T_EMPTY"), "");
  EXPECT_EQ(env("OSKEL_T_NOVALUE"), std::nullopt);
  EXPECT_EQ(env("OSKEL_T_BROKEN"), std::nullopt);
  // The last line ends in a carriage return and a line feed, and the carriage return must not
  // become part of the value.
  EXPECT_EQ(env("OSKEL_T_AFTER"), "still read");
  EXPECT_THAT(warnings, HasSubstr("Warning: could not parse line 12 of "));

  EXPECT_FALSE(core::load_cli_env(dir / "missing.env"));
}

// ---- customer configuration ----

struct Read {
  std::optional<CustomerConfig> config;
  std::string error;
  std::vector<std::string> warnings;
};

// Catches any std::exception, so a test that expects a failure compares the message, not the type.
// Warnings given before the failure are kept.
Read read_config(const std::filesystem::path& path) {
  Read read;
  try {
    read.config = CustomerConfig::from_yaml(path, [&](const std::string& w) { read.warnings.push_back(w); });
  } catch (const std::exception& e) {
    read.error = e.what();
  }
  return read;
}

TEST(CustomerConfig, ReadsAndChecksTheFile) {
  const NoConfigEnv no_env;
  const TempDir dir;
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // a part of the message; empty when the file reads
    // The defaults let a row leave out the check, the warnings or both.
    std::function<void(const CustomerConfig&)> check = {};
    std::vector<std::string> warnings = {};
  };
  const std::string p = (dir / "c.yaml").string();
  // Several rows pin down choices that are easy to lose: every invalid column is reported at once,
  // the unknown key colour occurs twice but is named once, and the last of a repeated key wins.
  // The deep nesting row opens 100,000 lists, on which a reader recursing without a limit would
  // run out of stack.
  const Case cases[] = {
      {"a list", "- a\n- b\n", "Config file " + p + " must contain a YAML mapping, got a list"},
      {"a number", "42\n", "must contain a YAML mapping, got a whole number"},
      {"empty", "", "must contain a YAML mapping, got null"},
      {"column letters and numbers", "columns:\n  amount: c\n  email: 3\n  due_date: ' d '\n", "",
       [](const CustomerConfig& c) {
         // Letters are trimmed and made upper-case, and the YAML number 3 becomes the text 3.
         EXPECT_EQ(c.columns, (core::TextMap{{"amount", "C"}, {"email", "3"}, {"due_date", "D"}}));
       }},
      {"a layout with the columns of its figures",
       "layout: ' Construction '\ncolumns:\n  amount: C\n  hours: g\n  retainage_percent: 9\n", "",
       [](const CustomerConfig& c) {
         EXPECT_EQ(c.layout, "construction");
         EXPECT_EQ(c.columns, (core::TextMap{{"amount", "C"}, {"hours", "G"}, {"retainage_percent", "9"}}));
       }},
      {"a layout that is none of the four", "layout: fancy\n",
       "layout must be standard, construction, professional or retail, got 'fancy'"},
      {"bad columns, one line each", "columns:\n  amount: AA\n  email: B\n  due_date: C1\n",
       "Invalid column mappings in " + p +
           ":\n  'amount': 'AA' is not a valid column letter (A..Z)\n  'due_date': 'C1' is not a valid column letter "
           "(A..Z)"},
      {"prefix trimmed", "invoice_number_prefix: '  INV-  '\n", "",
       [](const CustomerConfig& c) { EXPECT_EQ(c.invoice_number_prefix, "INV-"); }},
      {"prefix with a comma", "invoice_number_prefix: A,B\n",
       "invoice_number_prefix cannot contain commas or newlines"},
      {"prefix with a line feed", "invoice_number_prefix: \"A\\nB\"\n",
       "invoice_number_prefix cannot contain commas or newlines"},
      {"prefix blank", "invoice_number_prefix: '   '\n", "invoice_number_prefix cannot be empty"},
      {"width 13", "invoice_number_width: 13\n", "invoice_number_width must be from 1 to 12, got 13"},
      {"width 0", "invoice_number_width: 0\n", "invoice_number_width must be from 1 to 12, got 0"},
      {"width text", "invoice_number_width: \"abc\"\n", "invoice_number_width must be a whole number, got 'abc'"},
      {"width quoted number", "invoice_number_width: '7'\n", "",
       [](const CustomerConfig& c) { EXPECT_EQ(c.invoice_number_width, 7); }},
      {"start 0", "invoice_number_start: 0\n", "invoice_number_start must be at least 1, got 0"},
      {"text given a list", "business_name: [a, b]\n",
       "Invalid config file " + p + ": business_name must be text, got a list"},
      {"columns given a list", "columns: [A, B]\n", "columns must be a mapping of texts, got a list"},
      {"unknown keys warn and reading goes on",
       "business_name: Acme\ncolour: red\nsize: 3\ncolour: blue\n",
       "",
       [](const CustomerConfig& c) { EXPECT_EQ(c.business_name, "Acme"); },
       {"Unknown config key(s) in " + p + ": colour, size"}},
      {"missing template paths warn",
       "template_path: /nonexistent/t.html\ntemplate_dir: /nonexistent/templates\n",
       "",
       [](const CustomerConfig& c) { EXPECT_EQ(c.template_path, "/nonexistent/t.html"); },
       {"Config key 'template_path' points to non-existent path: /nonexistent/t.html",
        "Config key 'template_dir' points to non-existent path: /nonexistent/templates"}},
      {"byte-order mark and the last of a repeated key",
       "\xEF\xBB\xBF"
       "business_name: First\nbusiness_name: Second\n",
       "", [](const CustomerConfig& c) { EXPECT_EQ(c.business_name, "Second"); }},
      {"a tag that builds an object", "business_name: !!python/object:os.system x\n",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object:os.system'"},
      {"two documents", "business_name: a\n---\nbusiness_name: b\n", "expected a single document"},
      {"broken YAML", "columns: [A\n", "Cannot parse YAML in " + p + ": "},
      {"a control character",
       std::string("business_name: a\x01"
                   "b\n"),
       "unacceptable character #x0001"},
      {"an escape that names no character", "business_name: \"a\\uD800\"\n", "invalid unicode"},
      {"escapes of next line and no-break space", "business_name: \"a\\N\\_\\x85b\"\n", "",
       [](const CustomerConfig& c) { EXPECT_EQ(c.business_name, "a\u0085\u00a0\u0085b"); }},
      {"deep nesting", "business_name: " + std::string(100000, '['), "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(p, c.yaml);
    const Read read = read_config(p);
    if (c.error.empty()) {
      // Has to be an ASSERT, because the next line dereferences the configuration.
      ASSERT_TRUE(read.config) << read.error;
      c.check(*read.config);
      // The whole list is compared, so a case without warnings also fails when an unexpected one
      // appears.
      EXPECT_EQ(read.warnings, c.warnings);
    } else {
      EXPECT_FALSE(read.config);
      EXPECT_THAT(read.error, HasSubstr(c.error));
    }
  }
}

TEST(CustomerConfig, MissingKeysComeFromTheEnvironment) {
  const NoConfigEnv no_env;
  // The lower-case name serves too, although NoConfigEnv has cleared the upper-case spelling.
  const ScopedEnv name("business_name", "From Env");
  const ScopedEnv width("INVOICE_NUMBER_WIDTH", "8");
  const ScopedEnv columns("COLUMNS", R"({"amount": "g"})");
  const TempDir dir;
  write_file(dir / "c.yaml", "invoice_number_width: 6\n");
  const CustomerConfig config = CustomerConfig::from_yaml(dir / "c.yaml");
  EXPECT_EQ(config.business_name, "From Env");
  EXPECT_EQ(config.invoice_number_width, 6);  // the file wins
  EXPECT_EQ(config.columns, (core::TextMap{{"amount", "G"}}));

  // 80 is valid JSON but not an object. The file has no placeholders key, so the variable is
  // consulted, and the message says that the value came from the environment.
  const ScopedEnv bad("PLACEHOLDERS", "80");
  EXPECT_THAT(read_config(dir / "c.yaml").error,
              HasSubstr("PLACEHOLDERS (environment) must be a JSON object of texts"));
}

TEST(CustomerConfig, BadInputGivesOneLineError) {
  const NoConfigEnv no_env;
  const TempDir dir;
  std::filesystem::create_directory(dir / "folder.yaml");
  // The length is given because the bytes include zeros, at which a plain literal would end: 8
  // bytes before them, the two zeros and 0xff make 11.
  write_file(dir / "binary.yaml", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11));
  // The text before the stray byte, up to and including Caf, is 18 bytes long, so the offset
  // counted from 0 is 18.
  write_file(dir / "latin1.yaml", "business_name: Caf\xe9\n");
  // Again with a length: 16 bytes, the zero, the b and the line feed make 19. A zero byte is valid
  // UTF-8, so this file is refused as an unacceptable character and not for its encoding.
  write_file(dir / "nul.yaml", std::string("business_name: a\0b\n", 19));
  write_file(dir / "unreadable.yaml", "business_name: a\n");
#ifndef _WIN32
  ::chmod((dir / "unreadable.yaml").c_str(), 0);
#endif
  struct Case {
    const char* file;
    std::string error;
  };
  std::vector<Case> cases = {
      {"folder.yaml", "Is a directory"},
      {"missing.yaml", "No such file or directory"},
      {"binary.yaml", "not valid UTF-8 (byte 0x89 at offset 0)"},
      {"latin1.yaml", "not valid UTF-8 (byte 0xe9 at offset 18)"},
      {"nul.yaml", "unacceptable character #x0000"},
  };
#ifndef _WIN32
  if (::geteuid() != 0) cases.push_back({"unreadable.yaml", "Permission denied"});  // root reads anything
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Read read = read_config(dir / c.file);
    EXPECT_FALSE(read.config);
    EXPECT_THAT(read.error, HasSubstr(c.error));
    EXPECT_THAT(read.error, HasSubstr(c.file));
    EXPECT_THAT(read.error, testing::Not(HasSubstr("\n")));
  }
}

// Random texts full of what YAML would read as something else.
class TextSource {
 public:
  // A fixed seed repeats the same texts with one standard library, but uniform_int_distribution
  // may draw others with another, so a failing record is known by its printed text, not its
  // number.
  explicit TextSource(unsigned seed) : random_(seed) {}

  // Joins up to three parts, so pieces meet in ways the list does not spell out: yes and #hash
  // give yes#hash. No parts give an empty text. One part in five on average is a random character,
  // as pick(0, 4) has five outcomes.
  std::string text() {
    static const char* const PIECES[] = {
        "01234",      "yes",    "No",         "on",     "OFF",         "null",   "~",    "true",      "1e3",
        "0x1F",       ".inf",   "2024-01-02", "",       " lead",       "trail ", "a: b", "a:b",       "#hash",
        " #x",        "- dash", "-",          "? q",    "line\nbreak", "tab\t",  "cr\r", "caf\u00e9", "\u65e5\u672c",
        "\U0001F600", "\u0085", "\u2028",     "\ufeff", "\"",          "'",      "\\",   "%",         "@",
        "`",          "!tag",   "&a",         "*a",     "|",           ">",      "[",    "{x}",       ",",
        "=",          "<<",     "\x01",       "\x7f",   "Acme Ltd",    "plain",  "--- ", "...",       "12:30",
        "+1",         "-0.5",   "y",          "N",      "3.",          "_x",     "a  b"};
    std::string out;
    const int parts = pick(0, 3);
    for (int i = 0; i < parts; ++i) {
      if (pick(0, 4) == 0) {
        out += random_code_point();
      } else {
        out += PIECES[pick(0, static_cast<int>(std::size(PIECES)) - 1)];
      }
    }
    // Built as a string of length one, because a literal holding only a zero would append nothing.
    if (pick(0, 10) == 0) out += std::string(1, '\0');
    return out;
  }

  // These are already in the form the reader leaves them in. A lower-case g would come back as G,
  // and the comparison would fail though nothing was lost.
  std::string column() {
    static const char* const COLUMNS[] = {"A", "Z", "7", "01234", "", "12"};
    return COLUMNS[pick(0, static_cast<int>(std::size(COLUMNS)) - 1)];
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  std::string random_code_point() {
    // The surrogates, 0xD800 to 0xDFFF, lie outside these ranges because UTF-8 cannot encode them;
    // 0xFFFE and 0xFFFF are left out too.
    static const std::pair<std::uint32_t, std::uint32_t> RANGES[] = {
        {0x20, 0x7E}, {0x80, 0x10FF}, {0xE000, 0xFFFD}, {0x10000, 0x10FFFF}, {0x1, 0x1F}};
    // The range is picked first and then the character, so the 31 control characters turn up as
    // often as the million and more above 0xFFFF.
    const auto& [low, high] = RANGES[pick(0, static_cast<int>(std::size(RANGES)) - 1)];
    const auto cp = std::uniform_int_distribution<std::uint32_t>(low, high)(random_);
    std::string out;
    core::append_utf8(out, cp);
    return out;
  }

  std::mt19937 random_;
};

// Each record has to be one that the reader accepts and leaves as it is, or the round trip would
// fail without a mistake in the writing.
CustomerConfig random_config(TextSource& source) {
  CustomerConfig c;
  c.business_name = source.text();
  c.watch_folder = source.text();
  c.file_pattern = source.text();
  c.smtp_from_email = source.text();
  // The letters at both ends keep the prefix from being blank and the spaces inside it from being
  // trimmed.
  c.invoice_number_prefix = "P" + source.text() + "x";
  // The reader refuses commas and line feeds in a prefix, so such a draw is replaced.
  if (c.invoice_number_prefix.find_first_of(",\n") != std::string::npos) c.invoice_number_prefix = "INV";
  c.invoice_number_width = source.pick(1, 12);
  c.invoice_number_start = source.pick(1, 1'000'000);
  c.columns = {};
  for (int i = source.pick(0, 4); i > 0; --i) c.columns.set(source.text(), source.column());
  // Random paths may bring warnings about missing files; the round-trip test compares only the
  // configuration.
  c.template_path = source.text();
  c.template_dir = source.text();
  c.placeholders = {};
  for (int i = source.pick(0, 4); i > 0; --i) c.placeholders.set(source.text(), source.text());
  return c;
}

// Reading back here alone would not show a mistake that the writer and the reader share, so PyYAML
// serves as a second, independent reader.
TEST(CustomerConfig, WrittenRecordsReadBackEqualHereAndInPyYaml) {
  const NoConfigEnv no_env;
  const TempDir dir;
  TextSource source(20240102);
  std::vector<CustomerConfig> configs;
  std::string paths;
  for (int i = 0; i < 300; ++i) {
    configs.push_back(random_config(source));
    const auto path = dir / ("c" + std::to_string(i) + ".yaml");
    configs.back().to_yaml(path);
    paths += path.string() + "\n";
    const std::string written = testing_support::read_file(path);
    // Characters outside ASCII have to be written as escapes; a byte with its top bit set would
    // belong to a raw UTF-8 sequence.
    ASSERT_TRUE(std::all_of(written.begin(), written.end(), [](char ch) { return (ch & 0x80) == 0; })) << written;
    // A failed read leaves the optional empty, which equals no record, so this catches errors as
    // well as differences.
    ASSERT_EQ(read_config(path).config, configs.back()) << written;
  }
  // PyYAML reads the same texts, numbers and mappings, with every mapping's keys sorted.
  const std::string out = testing_support::python(
      "import json, sys, yaml\n"
      "docs = [yaml.safe_load(open(p, encoding='utf-8')) for p in sys.stdin.read().split('\\n') if p]\n"
      "sorted_keys = all(list(d) == sorted(d) and all(list(d[m]) == sorted(d[m]) and all(isinstance(k, str) "
      "for k in d[m]) for m in ('columns', 'placeholders')) for d in docs)\n"
      "print(json.dumps({'sorted': sorted_keys, 'docs': docs}))\n",
      paths);
  const core::Json parsed = core::Json::parse(out);
  EXPECT_TRUE(parsed["sorted"].get<bool>());
  ASSERT_EQ(parsed["docs"].size(), configs.size());
  for (std::size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(i);
    const core::Json& doc = parsed["docs"][i];
    const CustomerConfig& c = configs[i];
    for (const auto& [key, value] :
         std::vector<std::pair<const char*, const std::string*>>{{"business_name", &c.business_name},
                                                                 {"watch_folder", &c.watch_folder},
                                                                 {"file_pattern", &c.file_pattern},
                                                                 {"smtp_from_email", &c.smtp_from_email},
                                                                 {"invoice_number_prefix", &c.invoice_number_prefix},
                                                                 {"template_path", &c.template_path},
                                                                 {"template_dir", &c.template_dir}}) {
      // The type is checked first, since unquoted text may load as something else: PyYAML reads a
      // plain 01234 as octal, giving 668, and 12:30 in base sixty, giving 750.
      ASSERT_TRUE(doc[key].is_string()) << key << " read as " << doc[key].dump();
      EXPECT_EQ(doc[key].get<std::string>(), *value) << key;
    }
    EXPECT_EQ(doc["invoice_number_width"], c.invoice_number_width);
    EXPECT_EQ(doc["invoice_number_start"], c.invoice_number_start);
    for (const auto& [name, map] : std::vector<std::pair<const char*, const core::TextMap*>>{
             {"columns", &c.columns}, {"placeholders", &c.placeholders}}) {
      // Rebuilt in the order the JSON gives, which need not be that of the set calls in
      // random_config, so the comparison must not depend on the order of insertion.
      core::TextMap read;
      for (const auto& [k, v] : doc[name].items()) {
        ASSERT_TRUE(v.is_string()) << name << "." << k << " read as " << v.dump();
        read.set(k, v.get<std::string>());
      }
      EXPECT_EQ(read, *map) << name;
    }
  }
}

}  // namespace
