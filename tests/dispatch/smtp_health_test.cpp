/*
 * Checks how the health code judges an SMTP login and how it keeps its findings on disk.
 * check_smtp_health makes a real login to a test server, updates the state passed to it and
 * returns warnings about the connection and the credential's age; the status label and emoji are
 * then read from that same state. Failure counts grow over several runs, so one test loads and
 * saves the state around each check, as separate runs would. The remaining tests cover the
 * connection test's messages and the state file's format, permissions and refusals.
 */
#include "dispatch/smtp_health.h"

#include <sys/stat.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "dispatch/smtp_test_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using dispatch::SMTPState;
using dispatch::SMTPWarning;
using testing_support::TempDir;

// Today's local date minus `days`.
core::DateTime days_ago(int days) {
  // The local date is used, without time or offset, in the same form as the password date set in
  // the save test.
  const core::DateTime now = core::local_now();
  // Counting on sys_days carries over months and years: 10 days before 5 March is 23 February in a
  // year that is not a leap year.
  const std::chrono::sys_days then =
      std::chrono::sys_days(std::chrono::year(now.year) / now.month / now.day) - std::chrono::days(days);
  const std::chrono::year_month_day date(then);
  return core::DateTime{.year = static_cast<int>(date.year()),
                        .month = static_cast<int>(static_cast<unsigned>(date.month())),
                        .day = static_cast<int>(static_cast<unsigned>(date.day())),
                        .utc_offset_minutes = std::nullopt};
}

// Now (UTC) plus `hours`.
core::DateTime utc_in_hours(long long hours) {
  // Floored to whole seconds, so the microseconds below can be 0. The hours may be negative, which
  // gives a moment in the past.
  const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(hours);
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  // What is left after the whole days are taken off is the time of day, already split into hours,
  // minutes and seconds.
  const std::chrono::hh_mm_ss time(t - day);
  return core::DateTime{static_cast<int>(date.year()),
                        static_cast<int>(static_cast<unsigned>(date.month())),
                        static_cast<int>(static_cast<unsigned>(date.day())),
                        static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()),
                        0,
                        0};
}

// Passwords are measured against 90 days: 20 days old leaves 70 and gives no warning, 80 leaves 10
// and warns, 85 leaves 5 and is critical, and day 90 itself is already expired with 0 days
// overdue. OAuth logins are warned about by token expiry instead. The label and emoji follow the
// password's age under either method, which is why a 95-day password reads EXPIRED even in an
// OAuth case.
TEST(SmtpHealth, JudgesCredentialsAndLabelsThePassword) {
  struct Case {
    const char* name;
    // Empty leaves the date unset, which means an unknown age and not a fresh password.
    std::optional<int> password_age;
    const char* method;
    // Hours from now until the token expires, negative when it already has. The day cases add 1
    // hour because a token set to exactly 72 hours would have slightly less than 3 days left when
    // it is checked, and would be reported as 2.
    std::optional<long long> token_hours;
    std::vector<SMTPWarning> warnings;
    const char* label;
    const char* emoji;
  };
  const Case cases[] = {
      {"age unknown",
       std::nullopt,
       "basic",
       std::nullopt,
       {{"info",
         "SMTP password age is unknown. Run 'oskel smtp set-password' to record it so we can warn you "
         "before it expires."}},
       "Unknown",
       "\u2753"},
      {"fresh", 20, "basic", std::nullopt, {}, "OK \u2014 20 days old, 70 remaining", "\U0001F7E2"},
      {"80 days",
       80,
       "app_password",
       std::nullopt,
       {{"warning", "SMTP password is 80 days old \u2014 10 days until the 90-day rotation deadline."}},
       "Warning \u2014 10 days left",
       "\U0001F7E0"},
      {"85 days",
       85,
       "basic",
       std::nullopt,
       {{"critical",
         "SMTP password is 85 days old \u2014 only 5 days until the 90-day rotation deadline. Update it "
         "soon."}},
       "Critical \u2014 5 days left",
       "\U0001F7E1"},
      {"exactly 90 days is expired",
       90,
       "basic",
       std::nullopt,
       {{"critical",
         "SMTP password is 90 days old and 0 days past the 90-day rotation mark. Update it now \u2014 "
         "invoices are at risk."}},
       "EXPIRED (0 days overdue)",
       "\U0001F534"},
      {"95 days",
       95,
       "basic",
       std::nullopt,
       {{"critical",
         "SMTP password is 95 days old and 5 days past the 90-day rotation mark. Update it now \u2014 "
         "invoices are at risk."}},
       "EXPIRED (5 days overdue)",
       "\U0001F534"},
      // The token, not the password, counts for OAuth; an unknown expiry warns although the login works.
      {"token unknown",
       95,
       "oauth2_device",
       std::nullopt,
       {{"warning", "SMTP OAuth token status is unknown. Run 'oskel smtp login' before dispatching invoices."}},
       "EXPIRED (5 days overdue)",
       "\U0001F534"},
      {"token expired",
       std::nullopt,
       "oauth2_device",
       -1,
       {{"critical", "SMTP OAuth token is expired. Run 'oskel smtp login' before dispatching."}},
       "Unknown",
       "\u2753"},
      {"token 3 days",
       std::nullopt,
       "oauth2_device",
       3 * 24 + 1,
       {{"critical", "SMTP OAuth token expires in 3 day(s). Run 'oskel smtp login' soon."}},
       "Unknown",
       "\u2753"},
      {"token 10 days",
       std::nullopt,
       "oauth2_device",
       10 * 24 + 1,
       {{"warning", "SMTP OAuth token expires in 10 day(s)."}},
       "Unknown",
       "\u2753"},
      {"token 30 days", std::nullopt, "oauth2_device", 30 * 24 + 1, {}, "Unknown", "\u2753"},
  };
  // One server is enough for all cases, since they share the same good login and differ only in
  // the ages recorded in the state.
  smtp_test::SmtpServer server("starttls");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPState state;
    state.consecutive_failures = 2;  // a working login clears earlier failures
    if (c.password_age) state.password_set_at = days_ago(*c.password_age);
    if (c.token_hours) state.token_expires_at = utc_in_hours(*c.token_hours);
    // Password and token are both passed in each case, and the method decides which is used. The
    // warnings are compared as a whole list, so an extra one fails the test as surely as a missing
    // one.
    EXPECT_EQ(
        dispatch::check_smtp_health(state, "localhost", server.port(), "alice", "s3cret", true, c.method, "tok-123"),
        c.warnings);
    EXPECT_EQ(dispatch::status_label(state), c.label);
    EXPECT_EQ(dispatch::status_emoji(state), c.emoji);
    // The check itself records the method; the test never sets it on the state.
    EXPECT_EQ(state.auth_method, c.method);
    EXPECT_TRUE(state.last_test_ok);
    EXPECT_EQ(state.consecutive_failures, 0);
  }
}

// The first failure gives a warning, the second says "again", and the third raises the warning to
// an error and adds a critical one. A good login then brings the count back to 0 and leaves no
// warnings.
TEST(SmtpHealth, RepeatedFailuresEscalateAndASuccessResets) {
  smtp_test::SmtpServer server("implicit");
  TempDir dir;
  struct Step {
    const char* password;
    std::vector<std::string> severities;
    const char* first_words;  // of the connection warning
  };
  const Step steps[] = {
      {"wrong-pass", {"warning"}, "SMTP connection test failed: Authentication failed after "},
      {"wrong-pass", {"warning"}, "SMTP connection test failed again: Authentication failed after "},
      {"wrong-pass", {"error", "critical"}, "SMTP connection test failed again: Authentication failed after "},
      {"s3cret", {}, nullptr},
  };
  int failures = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(failures);
    // Loaded afresh at each step, so the count reaches 3 only if saving and loading keep it.
    SMTPState state = dispatch::load_smtp_state(dir.path());
    // A password 1 day old brings no age warning, which leaves only the connection warnings to be
    // counted.
    state.password_set_at = days_ago(1);
    const auto warnings =
        dispatch::check_smtp_health(state, "localhost", server.port(), "alice", step.password, false, "basic", "");
    dispatch::save_smtp_state(state, dir.path());
    // Must hold before the loop and the lookups below index into the list.
    ASSERT_EQ(warnings.size(), step.severities.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_EQ(warnings[i].severity, step.severities[i]);
    // The expected count runs 1, 2, 3 and then 0.
    failures = step.first_words ? failures + 1 : 0;
    EXPECT_EQ(state.consecutive_failures, failures);
    if (step.first_words) {
      // The measured duration stands between the two parts and changes from run to run, so only
      // the start and the end are compared.
      EXPECT_TRUE(warnings[0].message.starts_with(step.first_words)) << warnings[0].message;
      EXPECT_TRUE(warnings[0].message.ends_with("s \u2014 wrong username or password")) << warnings[0].message;
    }
    // The summary quotes the last error kept in the state, so both warnings describe the same
    // failure.
    if (failures == 3) {
      EXPECT_EQ(warnings[1].message,
                "3 consecutive SMTP failures detected. Invoice dispatch is effectively broken. "
                "Last error: " +
                    state.last_error);
    }
  }
  // The last error is written to the file, so this also shows that the error text does not carry
  // the password.
  EXPECT_EQ(testing_support::read_file(dir / "smtp_state.json").find("wrong-pass"), std::string::npos);
}

TEST(SmtpHealth, ConnectionTestReportsWhatFailed) {
  smtp_test::SmtpServer server("starttls");
  // On success the text is only the elapsed time with two decimals, such as 0.03s; failure
  // messages give it with one.
  const auto [ok, text] = dispatch::check_smtp_connection("localhost", server.port(), "alice", "s3cret");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+\.\d\ds)"))) << text;

  struct Case {
    int port;
    bool use_tls;
    const char* method;
    const char* pattern;
  };
  // The three prefixes separate trouble on the wire from a problem found without it. Port 1 stands
  // for a port where nothing listens, and the last case reaches a working server but has no token
  // to offer.
  const Case cases[] = {
      {server.port(), false, "basic", R"(Network error after \d+\.\ds: .+)"},  // TLS hello to a plain greeting
      {1, true, "basic", R"(Network error after \d+\.\ds: cannot connect to .+)"},
      {server.port(), true, "oauth2_device",
       R"(Unexpected error after \d+\.\ds: OAuth2 access token is unavailable\. Run 'oskel smtp login'\.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The token is empty throughout. That does not matter to the basic cases and is the very fault
    // in the OAuth case, where the password is no substitute.
    const auto [failed_ok, message] =
        dispatch::check_smtp_connection("localhost", c.port, "alice", "s3cret", c.use_tls, 2.0, c.method, "");
    EXPECT_FALSE(failed_ok);
    // regex_match needs the whole message to fit, so text added at either end fails too.
    EXPECT_TRUE(std::regex_match(message, std::regex(c.pattern))) << message;
  }
}

// Saves a state with a failed test, a date and a token expiry, then looks at the raw file before
// loading it. The raw look pins the format that a plain round trip would not notice changing.
TEST(SmtpState, SavesOwnerOnlyAndLoadsBack) {
  TempDir dir;
  // A folder that does not exist is no error and yields a default state.
  EXPECT_EQ(dispatch::load_smtp_state(dir / "absent").consecutive_failures, 0);
  SMTPState state;
  state.password_set_at = core::DateTime{.year = 2026, .month = 3, .day = 1, .utc_offset_minutes = std::nullopt};
  // Sets the error text, marks the test as failed and raises the failure count from 0 to 1, as the
  // checks after loading show.
  state.record_test(false, "boom");
  state.credential_source = "keyring";
  state.token_expires_at = core::DateTime{2026, 4, 1, 12, 0, 0, 250000, 0};
  // The test does not create the "state" folder, so saving has to make it.
  const fs::path path = dispatch::save_smtp_state(state, dir / "state");
  // The struct keyword is needed because a function of the same name hides the type.
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The file type bits are masked off, leaving read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  const core::Json saved = core::parse_json(testing_support::read_file(path));
  std::vector<std::string> keys;
  for (const auto& item : saved.items()) keys.push_back(item.key());
  // Names are compared in the order they stand in the file, so reordering the members counts as a
  // change.
  EXPECT_EQ(keys, (std::vector<std::string>{"password_set_at", "last_test_at", "last_test_ok", "last_error",
                                            "consecutive_failures", "auth_method", "credential_source",
                                            "token_expires_at", "updated_at", "schema_version"}));
  // A value without time and offset is written as a bare date, while the token expiry keeps its
  // microseconds and its offset.
  EXPECT_EQ(saved["password_set_at"], "2026-03-01");
  EXPECT_EQ(saved["token_expires_at"], "2026-04-01T12:00:00.250000+00:00");

  const SMTPState loaded = dispatch::load_smtp_state(dir / "state");
  // The times must compare equal after passing through text, so the written form may not round
  // them.
  EXPECT_EQ(loaded.password_set_at, state.password_set_at);
  EXPECT_EQ(loaded.last_test_at, state.last_test_at);
  EXPECT_EQ(loaded.token_expires_at, state.token_expires_at);
  EXPECT_EQ(loaded.updated_at, state.updated_at);
  EXPECT_EQ(loaded.last_error, "boom");
  EXPECT_FALSE(loaded.last_test_ok);
  EXPECT_EQ(loaded.consecutive_failures, 1);
  EXPECT_EQ(loaded.credential_source, "keyring");
}

// Broken JSON, JSON that is not an object, a newer schema and an impossible date each have to
// throw instead of falling back to defaults, which would silently lose the failure count.
TEST(SmtpState, RefusesUnreadableFiles) {
  struct Case {
    const char* content;
    const char* message;  // prefix; null when the file loads
  };
  const Case cases[] = {
      {R"({"consecutive_failures": 4})", nullptr},  // no schema_version: version 1, other members default
      {"{not json", "Failed to read SMTP state: "},
      {"[1, 2]", "Failed to read SMTP state: expected JSON object"},
      {R"({"schema_version": 2})", "smtp_state.json uses schema_version 2"},
      {R"({"password_set_at": "2026-02-30"})", "Invalid isoformat string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    testing_support::write_file(dir / "smtp_state.json", c.content);
    if (c.message == nullptr) {
      const SMTPState state = dispatch::load_smtp_state(dir.path());
      EXPECT_EQ(state.consecutive_failures, 4);
      EXPECT_EQ(state.auth_method, "basic");
      continue;
    }
    // Caught as std::exception because the cases throw different types; the types of two of them
    // are checked at the end.
    try {
      dispatch::load_smtp_state(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
  TempDir dir;
  testing_support::write_file(dir / "smtp_state.json", "[]");
  // An empty array is well-formed JSON, yet it is refused because the state has to be an object.
  EXPECT_THROW(dispatch::load_smtp_state(dir.path()), core::SMTPStateError);
  testing_support::write_file(dir / "smtp_state.json", R"({"schema_version": 9})");
  // A schema that is too new has its own error type, so callers can tell it from a damaged file.
  EXPECT_THROW(dispatch::load_smtp_state(dir.path()), core::StateSchemaError);
}

}  // namespace
