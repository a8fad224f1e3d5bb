// `oskel smtp ...` as an operator meets it: the real program, its state files, the loopback mail server
// and (under tests/dispatch/with_session_keychain.sh) a real session keychain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "dispatch/identity_stub.h"
#include "dispatch/smtp_test_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::CommandResult;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::UNSET;

// Fixture for running the real `oskel smtp` program in a throw-away home. Tests seed the state
// with write_state() or let an earlier command create it, run commands through oskel(), then check
// the exit code, the two output streams and the JSON state left on disk. State carries over
// between calls within one test, since they share dir_, but not between tests, because each test
// gets a fixture object of its own.
class SmtpCommands : public testing::Test {
 protected:
  // The program with a private home (so state lands in <home>/.oskel), no colours, and no session
  // bus unless the test runs inside the keychain wrapper.
  CommandResult oskel(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      const std::string& input = "") const {
    // The program and its command group go in front, so a caller passes just what follows `oskel
    // smtp`; an empty list runs it with no command at all.
    args.insert(args.begin(), {OSKEL_EXE, "smtp"});
    // try_emplace leaves a key that is already there alone, so whatever a test puts in `env` wins
    // over these defaults.
    env.try_emplace("HOME", dir_.path().string());
    env.try_emplace("NO_COLOR", UNSET);
    env.try_emplace("OSKEL_DATA_DIR", (dir_ / "data").string());
    // Mail settings from the developer's own shell would change the results, so each one the test
    // did not set itself is cleared.
    for (const char* name : {"SMTP_USERNAME", "SMTP_PASSWORD", "SMTP_HOST", "SMTP_PORT", "SMTP_STATE_DIR",
                             "SMTP_AUTH_METHOD", "SMTP_OAUTH_CLIENT_ID", "SMTP_USE_TLS"}) {
      env.try_emplace(name, UNSET);
    }
    if (std::getenv("OSKEL_TEST_SESSION_KEYCHAIN") == nullptr) env.try_emplace("DBUS_SESSION_BUS_ADDRESS", UNSET);
    return testing_support::run_command(args, input, env, dir_.path());
  }

  // The state follows HOME, not OSKEL_DATA_DIR, which oskel() points at a different folder.
  fs::path state_file() const { return dir_ / ".oskel" / "smtp_state.json"; }

  // Both time arguments are pasted into the JSON as they stand, so a caller passes either the bare
  // word null or a string with its quotes included, as days_ago() returns it.
  void write_state(const std::string& password_set_at, const std::string& last_test_at = "null",
                   bool last_test_ok = true, int failures = 0) const {
    write_file(state_file(), R"({"password_set_at": )" + password_set_at + R"(, "last_test_at": )" + last_test_at +
                                 R"(, "last_test_ok": )" + (last_test_ok ? "true" : "false") +
                                 R"(, "last_error": "", "consecutive_failures": )" + std::to_string(failures) +
                                 R"(, "auth_method": "basic", "credential_source": "", "token_expires_at": null,)"
                                 R"( "updated_at": "2026-01-01T00:00:00", "schema_version": 1})");
  }

  TempDir dir_;
};

// The local date `days` days ago, as Python's date arithmetic gives it.
std::string days_ago(int days) {
  // print() ends its output with a newline, which has to go before the date is put between quotes.
  std::string date = testing_support::python(
      "import datetime; print(datetime.date.today() - datetime.timedelta(days=" + std::to_string(days) + "))");
  while (!date.empty() && date.back() == '\n') date.pop_back();
  // The quotes are part of the value: it can go straight into write_state() or through
  // core::parse_json().
  return "\"" + date + "\"";
}

// These are all mistakes in usage or settings, so each must end with status 2, unlike a connection
// or sign-in that fails, which the later tests expect to end with 1.
TEST_F(SmtpCommands, BadInputGivesOneClearLineAndTheUsageStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* err;
  };
  const Case cases[] = {
      {"no user name", {"set-password"}, {}, "oskel smtp set-password: no user name: pass --username NAME"},
      // Standard input at its end: nothing to store, and nothing is ever taken from an option.
      {"no password", {"set-password", "--username", "alice"}, {}, "oskel smtp set-password: no password was given"},
      {"password as option", {"set-password", "--password", "s3cret"}, {}, "unknown option '--password'"},
      {"no command", {}, {}, "oskel smtp: a command is required."},
      {"unknown command", {"rotate"}, {}, "oskel smtp: unknown command 'rotate'."},
      {"no client id", {"login"}, {{"SMTP_USERNAME", "alice"}}, "SMTP_OAUTH_CLIENT_ID is required"},
      {"bad setting", {"status"}, {{"SMTP_PORT", "many"}}, "oskel smtp status: "},
      {"bad method", {"test"}, {{"SMTP_AUTH_METHOD", "oauth"}}, "Invalid SMTP auth method 'oauth'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No input is passed, so the program reads an empty standard input; the "no password" case
    // depends on that.
    const auto result = oskel(c.args, c.env);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, HasSubstr(c.err));
    // Matters for the "password as option" case: the message may name the option but must not
    // repeat the value given with it.
    EXPECT_THAT(result.err, Not(HasSubstr("s3cret")));
    // The cases share one home, so a state file written by any of them would also fail the cases
    // after it.
    EXPECT_FALSE(fs::exists(state_file()));
  }
}

TEST_F(SmtpCommands, StatusJudgesTheStoredStateWithoutConnecting) {
  struct Case {
    const char* state;  // password_set_at
    const char* label;
    const char* finding;  // the code of the one finding, or "" for none
  };
  // These strings must outlive `cases`, which keeps only pointers into them.
  const std::string twenty = days_ago(20), eighty = days_ago(80), ninety_five = days_ago(95);
  // The labels follow from a password life of 90 days: at 20 days old 70 remain, at 80 only 10 are
  // left, and at 95 it is 5 days overdue.
  const Case cases[] = {
      {"null", "Unknown", "smtp_info"},
      {twenty.c_str(), "OK \u2014 20 days old, 70 remaining", ""},
      {eighty.c_str(), "Warning \u2014 10 days left", "smtp_warning"},
      {ninety_five.c_str(), "EXPIRED (5 days overdue)", "smtp_critical"},
  };
  // Port 1 refuses every connection: a status that tried to connect would record a failed test.
  const std::map<std::string, std::string> env{
      {"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", "1"}, {"SMTP_USERNAME", "alice"}, {"SMTP_PASSWORD", "s3cret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    write_state(c.state);
    // Kept to show that neither form of the command rewrites the file, not even with the same
    // values in another layout.
    const std::string before = testing_support::read_file(state_file());

    const auto human = oskel({"status"}, env);
    ASSERT_EQ(human.exit_code, 0) << human.err;
    EXPECT_THAT(human.out, HasSubstr("   Server:            127.0.0.1:1 (STARTTLS)\n"));
    EXPECT_THAT(human.out, HasSubstr("   Credential:        from SMTP_PASSWORD (environment or .env)\n"));
    EXPECT_THAT(human.out, HasSubstr(c.label));
    EXPECT_THAT(human.out, HasSubstr("   Last test:         never\n"));
    EXPECT_THAT(human.out + human.err, Not(HasSubstr("s3cret")));

    const auto json = oskel({"status", "--json"}, env);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // The whole envelope must be one line ending in a newline, so a script can read it as a single
    // record.
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
    const core::Json envelope = core::parse_json(json.out);
    EXPECT_EQ(envelope["status"], "ok");
    EXPECT_EQ(envelope["data"]["status_label"], c.label);
    EXPECT_EQ(envelope["data"]["credential_source"], "env");
    EXPECT_EQ(envelope["data"]["last_test_at"], nullptr);
    if (*c.finding == '\0') {
      EXPECT_TRUE(envelope["findings"].empty());
    } else {
      ASSERT_EQ(envelope["findings"].size(), 1U);
      EXPECT_EQ(envelope["findings"][0]["code"], c.finding);
    }
    EXPECT_EQ(testing_support::read_file(state_file()), before);
  }
}

// write_state() writes schema version 1, so 2 stands for a file from a later release. The error
// must name the file, so the operator knows which one to look at.
TEST_F(SmtpCommands, StatusRefusesAStateFileOfANewerSchema) {
  write_file(state_file(), R"({"schema_version": 2})");
  const auto result = oskel({"status"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("oskel smtp status: "));
  EXPECT_THAT(result.err, HasSubstr("smtp_state.json"));
}

TEST_F(SmtpCommands, TestConnectsRecordsTheOutcomeAndPrintsWarningsMostSevereFirst) {
  const smtp_test::SmtpServer server("starttls");
  std::map<std::string, std::string> env{{"SMTP_HOST", "localhost"},
                                         {"SMTP_PORT", std::to_string(server.port())},
                                         {"SMTP_USERNAME", "alice"},
                                         {"SSL_CERT_FILE", smtp_test::certificates().cert("ca").string()}};
  // At 85 days just 5 of the 90 are left, which already counts as critical, yet the connection is
  // still tried and can succeed.
  write_state(days_ago(85));
  struct Step {
    const char* password;
    int exit_code;
    std::vector<std::string> lines;  // in this order in the output
  };
  // The steps build on each other through the state file: the failure count goes 0, 1, 2, 3 and
  // back to 0, so their order cannot change.
  const Step steps[] = {
      {"s3cret", 0, {"CRITICAL SMTP password is 85 days old", "OK Connected and signed in to the mail server."}},
      {"hunter2x", 1, {"WARNING SMTP connection test failed: Authentication failed after ", "FAILED "}},
      {"hunter2x", 1, {"WARNING SMTP connection test failed again: "}},
      // The third failure in a row escalates; the critical lines come before the error.
      {"hunter2x",
       1,
       {"CRITICAL SMTP password is 85 days old", "CRITICAL 3 consecutive SMTP failures detected.",
        "ERROR SMTP connection test failed again: "}},
      {"s3cret", 0, {"OK Connected"}},
  };
  int step_number = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(++step_number);
    env["SMTP_PASSWORD"] = step.password;
    const auto result = oskel({"test"}, env);
    EXPECT_EQ(result.exit_code, step.exit_code) << result.out << result.err;
    // Each search starts where the previous match ended, so a line that is present but printed too
    // early counts as missing.
    std::size_t at = 0;
    for (const auto& line : step.lines) {
      const auto found = result.out.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << result.out;
      at = found + line.size();
    }
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(step.password)));
    const core::Json state = core::parse_json(testing_support::read_file(state_file()));
    EXPECT_EQ(state["last_test_ok"], step.exit_code == 0);
    EXPECT_NE(state["last_test_at"], nullptr);
  }
  // The last step succeeded, which must clear the three failures counted before it.
  EXPECT_EQ(core::parse_json(testing_support::read_file(state_file()))["consecutive_failures"], 0);
}

TEST_F(SmtpCommands, LoginShowsTheSignInMessageAndRecordsTheTokenExpiry) {
  identity_stub::IdentityStub stub;
  const std::map<std::string, std::string> env{{"SMTP_USERNAME", "alice@example.test"},
                                               {"SMTP_AUTH_METHOD", "oauth2_device"},
                                               {"SMTP_OAUTH_CLIENT_ID", "client-1"},
                                               {"OSKEL_OAUTH_AUTHORITY_HOST", stub.host()},
                                               {"SSL_CERT_FILE", identity_stub::certificates().cert("ca").string()}};

  // The first sign-in gets as far as showing the code, then the token request is refused.
  stub.script("devicecode", {identity_stub::device_code_reply(900, 1)});
  stub.script("token", {identity_stub::token_error("expired_token", "The code expired.")});
  const auto refused = oskel({"login"}, env);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.out, HasSubstr("enter the code ABCD-1234"));
  EXPECT_THAT(refused.err, HasSubstr("oskel smtp login: OAuth device flow failed: The code expired."));
  // A refused sign-in must not leave a state file behind.
  EXPECT_FALSE(fs::exists(state_file()));

  // Only the token reply changes for the second sign-in. The lifetime is in seconds: 30 * 86400 is
  // 2,592,000, or 30 days.
  stub.script("token", {identity_stub::token_reply("at-1", "rt-1", 30 * 86400)});
  const auto signed_in = oskel({"login"}, env);
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
  EXPECT_THAT(signed_in.out, HasSubstr("enter the code ABCD-1234"));
  EXPECT_THAT(signed_in.out, HasSubstr("OK Signed in as alice@example.test; token valid until "));
  EXPECT_NE(core::parse_json(testing_support::read_file(state_file()))["token_expires_at"], nullptr);

  // The recorded expiry, 30 days out, is far enough away for no warning.
  const auto status = oskel({"status", "--json"}, env);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const core::Json envelope = core::parse_json(status.out);
  EXPECT_NE(envelope["data"]["token_expires_at"], nullptr);
  EXPECT_TRUE(envelope["findings"].empty()) << status.out;
  // Neither the tokens nor the device code may reach the operator's screen; the short code to type
  // in is the one meant to be shown.
  for (const auto* output : {&refused.out, &refused.err, &signed_in.out, &signed_in.err, &status.out}) {
    for (const char* secret : {"at-1", "rt-1", "device-code-secret"}) EXPECT_THAT(*output, Not(HasSubstr(secret)));
  }
}

// Storing the password needs a Secret Service: run through tests/dispatch/with_session_keychain.sh.
TEST_F(SmtpCommands, SetPasswordStoresItWhereStatusAndTestFindIt) {
  if (std::getenv("OSKEL_TEST_SESSION_KEYCHAIN") == nullptr) GTEST_SKIP() << "needs the session keychain wrapper";
  const smtp_test::SmtpServer server("implicit");
  const std::map<std::string, std::string> env{{"SMTP_HOST", "localhost"},
                                               {"SMTP_PORT", std::to_string(server.port())},
                                               {"SMTP_USE_TLS", "false"},
                                               {"SSL_CERT_FILE", smtp_test::certificates().cert("ca").string()}};

  // The password goes in on standard input, as there is no option for it; the newline only ends
  // the line.
  const auto stored = oskel({"set-password", "--username", "alice"}, env, "s3cret\n");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_THAT(stored.out, HasSubstr("OK SMTP password for alice stored in the keychain."));
  const core::Json state = core::parse_json(testing_support::read_file(state_file()));
  // Parsing the quoted date gives a JSON string, so both sides are compared as the same type.
  EXPECT_EQ(state["password_set_at"], core::parse_json(days_ago(0)));
  EXPECT_EQ(state["credential_source"], "keyring");

  // set-password took the name from --username; the later commands need it in the environment to
  // look up the stored password.
  auto with_user = env;
  with_user["SMTP_USERNAME"] = "alice";
  const auto status = oskel({"status", "--json"}, with_user);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const core::Json data = core::parse_json(status.out)["data"];
  EXPECT_EQ(data["credential_source"], "keyring");
  // Set today, so the full 90 days remain.
  EXPECT_EQ(data["days_until_expiry"], 90);

  // No SMTP_PASSWORD anywhere: the connection test signs in with the stored one.
  const auto tested = oskel({"test"}, with_user);
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  // The server's own log shows that the stored password was accepted, with no refused attempt
  // before it.
  EXPECT_THAT(server.auth_log(), HasSubstr(" ok\n"));
  EXPECT_THAT(server.auth_log(), Not(HasSubstr("refused")));
  for (const auto* output : {&stored.out, &stored.err, &status.out, &tested.out, &tested.err}) {
    EXPECT_THAT(*output, Not(HasSubstr("s3cret")));
  }
}

}  // namespace
