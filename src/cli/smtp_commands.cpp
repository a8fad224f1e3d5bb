/*
 * Runs the smtp commands and keeps one state file in step with the credentials and the last
 * connection test. The constructor hangs the commands on the parser; run, called after parsing,
 * picks one and turns configuration and state errors into a refusal with an exit status. Each
 * command loads the settings itself. Those that change something load the stored state, set their
 * own part and save it whole, while status only reads. The password goes to the keychain, and what
 * is recorded here about it is its date and source.
 */
#include "cli/smtp_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/command_words.h"
#include "cli/console.h"
#include "cli/output.h"
#include "cli/runtime.h"
#include "cli/secret_input.h"
#include "core/datetime.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text.h"
#include "dispatch/smtp_health.h"
#include "dispatch/smtp_oauth.h"
#include "dispatch/smtp_secrets.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// One line on standard error naming the command and what to put right; returns `status`.
int refuse(std::string_view command, std::string_view message, int status = EXIT_SYSTEM_CONFIG) {
  // Flush what was already printed, so the two streams keep their order when both end up in one
  // terminal or log.
  std::fflush(stdout);
  fmt::print(stderr, "oskel smtp {}: {}\n", command, core::escape_control_characters(message));
  return status;
}

// Local midnight, because the recorded password date is a calendar day: storing at 09:30 or at
// 23:50 gives the same value.
core::DateTime today() {
  core::DateTime day = core::local_now();
  day.hour = day.minute = day.second = day.microsecond = 0;
  return day;
}

// use_tls chooses between two labels, neither of them plain text: host "mail", port 587 and true
// give "mail:587 (STARTTLS)".
std::string server_text(const core::SMTPSettings& smtp) {
  return fmt::format("{}:{} ({})", smtp.host, smtp.port, smtp.use_tls ? "STARTTLS" : "implicit TLS");
}

// The label is padded to 19 columns after an indent of 3, so values line up from column 23; a
// longer label would push its value out of line.
void print_labelled(const Console& console, std::string_view label, std::string_view value,
                    Style style = Style::PLAIN) {
  const std::string labelled = fmt::format("   {:<19}", label);
  console.line({{labelled}, {value, style}});
}

// The position in the list is the rank: critical is 0, info is 3. For a severity not listed, find
// returns the end, which gives 4, so it sorts last instead of failing.
int severity_rank(std::string_view severity) {
  constexpr std::string_view ORDER[] = {"critical", "error", "warning", "info"};
  const auto* found = std::find(std::begin(ORDER), std::end(ORDER), severity);
  return static_cast<int>(found - std::begin(ORDER));
}

Style severity_style(std::string_view severity) {
  if (severity == "critical" || severity == "error") return Style::RED;
  return severity == "warning" ? Style::YELLOW : Style::CYAN;
}

// The warnings, most severe first (in the order found within one severity), one line each.
void print_warnings(const Console& console, std::vector<dispatch::SMTPWarning> warnings) {
  if (warnings.empty()) return;
  std::stable_sort(warnings.begin(), warnings.end(),
                   [](const auto& a, const auto& b) { return severity_rank(a.severity) < severity_rank(b.severity); });
  console.line();
  console.line({{"Warnings:", Style::BOLD}});
  for (const auto& warning : warnings) {
    std::string tag = warning.severity;
    // std::toupper is undefined for negative values, hence the unsigned char. Only the copy is
    // changed, since severity_style compares the lower-case word.
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::toupper(c); });
    console.line({{"   "}, {tag, severity_style(warning.severity)}, {" " + warning.message}});
  }
}

// Returns nothing when no client id is set, so a caller has to check the result or the client id
// before using the provider.
std::optional<dispatch::SMTPDeviceTokenProvider> token_provider(const core::SMTPSettings& smtp) {
  if (smtp.oauth_client_id.empty()) return std::nullopt;
  return dispatch::build_token_provider_from_settings(smtp.username, smtp.state_dir, smtp.oauth_client_id,
                                                      smtp.oauth_tenant_id, smtp.oauth_scopes);
}

// A name given as option wins over SMTP_USERNAME, and the keychain entry is stored under it. It is
// settled before the prompt, so that nobody types a secret that cannot be stored.
int set_password(const std::string& given_username) {
  const core::SMTPSettings smtp = load_command_settings().smtp;
  const std::string username = given_username.empty() ? smtp.username : given_username;
  if (username.empty()) return refuse("set-password", "no user name: pass --username NAME or set SMTP_USERNAME.");
  const std::string password = read_secret_line("SMTP password for " + username + ": ");
  if (password.empty()) {
    return refuse("set-password",
                  "no password was given: type it at the prompt or pipe it to standard input (it is never "
                  "taken from an option).");
  }
  try {
    // The keychain comes before the state file: if it refuses the entry, the command returns here
    // and no date is recorded for a password that was not stored.
    dispatch::set_smtp_password(username, password, smtp.state_dir);
  } catch (const std::runtime_error& e) {  // no keychain, or one that refused the entry
    return refuse("set-password", std::string("cannot store the password in the keychain: ") + e.what());
  }
  const fs::path folder = smtp_state_folder(smtp);
  // Loading first keeps the fields this command does not set, such as the result of the last test.
  dispatch::SMTPState state = dispatch::load_smtp_state(folder);
  state.password_set_at = today();
  state.credential_source = "keyring";
  state.updated_at = core::local_now();
  const fs::path file = dispatch::save_smtp_state(state, folder);

  const Console console;
  const std::string shown_user = core::escape_control_characters(username);
  const std::string shown_file = core::escape_control_characters(core::path_text(file));
  console.line(
      {{"OK", Style::GREEN}, {" SMTP password for "}, {shown_user, Style::YELLOW}, {" stored in the keychain."}});
  console.line({{"   Password date recorded in "},
                {shown_file, Style::YELLOW},
                {fmt::format("; warnings start {} days before the {}-day rotation.", dispatch::DEFAULT_WARN_DAYS,
                             dispatch::OFFICE365_EXPIRY_DAYS)}});
  return EXIT_SUCCESS;
}

// A failed sign-in returns EXIT_USER_DATA and leaves the state file as it was; missing settings
// return the default status of refuse.
int login() {
  const core::SMTPSettings smtp = load_command_settings().smtp;
  if (smtp.username.empty()) return refuse("login", "no user name: set SMTP_USERNAME.");
  if (smtp.oauth_client_id.empty()) {
    return refuse("login", "SMTP_OAUTH_CLIENT_ID is required for oauth2_device authentication.");
  }
  // The unchecked dereference relies on the client id test above, as token_provider is empty
  // without one.
  auto provider = *token_provider(smtp);
  const Console console;
  try {
    provider.login_device_flow([&](const std::string& message) {
      console.line({{message}});
      // The user must read the message and act on it while the sign-in is still waiting, so it
      // cannot sit in a buffer.
      std::fflush(stdout);
    });
  } catch (const core::SMTPConnectionError& e) {
    return refuse("login", e.what(), EXIT_USER_DATA);
  }
  const auto status = provider.status();
  const fs::path folder = smtp_state_folder(smtp);
  dispatch::SMTPState state = dispatch::load_smtp_state(folder);
  // Assigned even when empty, so that the expiry of an earlier sign-in does not linger.
  state.token_expires_at = status.expires_at;
  state.updated_at = core::local_now();
  dispatch::save_smtp_state(state, folder);
  const std::string until = status.expires_at ? core::to_iso(*status.expires_at) : "unknown";
  console.line({{"OK", Style::GREEN},
                {" Signed in as "},
                {core::escape_control_characters(smtp.username), Style::YELLOW},
                {"; token valid until " + until + " (cache: " + status.source + ")."}});
  return EXIT_SUCCESS;
}

// A missing time becomes null. With date_only the first ten characters of the ISO text remain
// (YYYY-MM-DD), which drops the midnight that today() stored.
core::Json optional_iso(const std::optional<core::DateTime>& time, bool date_only = false) {
  if (!time) return nullptr;
  const std::string text = core::to_iso(*time);
  return date_only ? text.substr(0, 10) : text;
}

// Keeps unknown apart from zero: an empty optional becomes null, a held 0 stays 0.
template <typename T>
core::Json optional_number(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

// The meaning of source depends on the method: for OAuth it names the token cache, otherwise the
// place the password was found. A password source other than "keyring" or "env" reads as not set.
std::string credential_text(const core::SMTPSettings& smtp, const std::string& source) {
  if (smtp.auth_method == "oauth2_device") {
    return smtp.oauth_client_id.empty() ? "OAuth sign-in not configured (set SMTP_OAUTH_CLIENT_ID)"
                                        : "OAuth token cache (" + source + ")";
  }
  if (source == "keyring") return "stored in the keychain";
  if (source == "env") return "from SMTP_PASSWORD (environment or .env)";
  return "not set";
}

// The time is checked first, because last_test_ok alone does not tell a failed test from one never
// run.
std::string last_test_text(const dispatch::SMTPState& state) {
  if (!state.last_test_at) return "never";
  const std::string when = core::to_iso(*state.last_test_at);
  if (state.last_test_ok) return when + " passed";
  return fmt::format("{} failed ({} in a row): {}", when, state.consecutive_failures, state.last_error);
}

// Opens no connection to the mail server. Warnings do not affect the exit status, which is success
// in both output forms.
int status(bool json) {
  const core::SMTPSettings smtp = load_command_settings().smtp;
  std::string source;
  const dispatch::SMTPState state = smtp_health_state(smtp, &source);
  // smtp_health_state fills the source only for OAuth, so a password sign-in looks it up here.
  // With OAuth but no client id it stays empty.
  if (smtp.auth_method != "oauth2_device") {
    source = dispatch::resolve_smtp_password(smtp.username, smtp.password, smtp.state_dir).source;
  }
  std::vector<dispatch::SMTPWarning> warnings;
  if (auto warning = dispatch::credential_warning(state, smtp.auth_method)) warnings.push_back(std::move(*warning));
  // Repeated failures weigh more: 2 in a row give "warning", 3 give "error".
  if (!state.last_test_ok && state.last_test_at) {
    warnings.push_back({state.consecutive_failures >= 3 ? "error" : "warning",
                        "The last SMTP connection test failed: " + state.last_error});
  }
  const fs::path file = smtp_state_folder(smtp) / dispatch::STATE_FILENAME;

  if (json) {
    const core::Json data{
        {"host", smtp.host},
        {"port", smtp.port},
        {"use_tls", smtp.use_tls},
        {"username", smtp.username},
        {"auth_method", smtp.auth_method},
        {"credential_source", source},
        {"password_set_at", optional_iso(state.password_set_at, true)},
        {"password_age_days", optional_number(dispatch::password_age_days(state))},
        {"days_until_expiry", optional_number(dispatch::days_until_expiry(state))},
        {"status_label", dispatch::status_label(state)},
        {"token_expires_at", optional_iso(state.token_expires_at)},
        {"last_test_at", optional_iso(state.last_test_at)},
        {"last_test_ok", state.last_test_ok},
        {"last_error", state.last_error},
        {"consecutive_failures", state.consecutive_failures},
        {"state_file", core::path_text(file)},
    };
    core::Json findings = core::Json::array();
    for (const auto& warning : warnings)
      findings.push_back(contract_finding("smtp_" + warning.severity, warning.message));
    // The envelope says "ok" even with findings, so a script has to look at those to notice
    // trouble.
    print_json(contract_envelope("ok", data, findings));
    return EXIT_SUCCESS;
  }

  const Console console;
  console.line({{"Oskel SMTP Status", Style::BOLD_CYAN}});
  print_labelled(console, "Server:", server_text(smtp), Style::YELLOW);
  print_labelled(console, "User name:", smtp.username.empty() ? "(not set)" : smtp.username, Style::YELLOW);
  print_labelled(console, "Sign-in method:", smtp.auth_method);
  print_labelled(console, "Credential:", credential_text(smtp, source));
  if (smtp.auth_method == "oauth2_device") {
    print_labelled(console, "Token expires:",
                   state.token_expires_at ? core::to_iso(*state.token_expires_at) : std::string("unknown"));
  } else {
    print_labelled(console, "Password age:", dispatch::status_emoji(state) + " " + dispatch::status_label(state));
  }
  print_labelled(console, "Last test:", last_test_text(state));
  print_labelled(console, "State file:", core::escape_control_characters(core::path_text(file)), Style::YELLOW);
  print_warnings(console, warnings);
  return EXIT_SUCCESS;
}

// Gathers the credentials, lets check_smtp_health connect and update the state, and saves that
// state before printing, whatever the outcome. A failure therefore also reaches the count that
// status shows.
int test() {
  const core::Logger& logger = core::configure_logging(current_log_level());
  const core::SMTPSettings smtp = load_command_settings().smtp;
  dispatch::SMTPState state = smtp_health_state(smtp);
  const auto warn = [&logger](std::string_view event, const core::LogFields& fields) { logger.warning(event, fields); };
  const std::string password =
      dispatch::resolve_smtp_password(smtp.username, smtp.password, smtp.state_dir, warn).value;
  // A token from the settings wins. The provider is asked only when that one is empty and OAuth is
  // the chosen method.
  std::string token = smtp.oauth_access_token;
  if (smtp.auth_method == "oauth2_device" && token.empty()) {
    if (auto provider = token_provider(smtp)) {
      try {
        token = provider->get_access_token();
      } catch (const core::SMTPConnectionError&) {
        // Left empty: the connection test then reports the missing token as its failure.
      }
    }
  }
  const auto warnings = dispatch::check_smtp_health(state, smtp.host, static_cast<int>(smtp.port), smtp.username,
                                                    password, smtp.use_tls, smtp.auth_method, token);
  dispatch::save_smtp_state(state, smtp_state_folder(smtp));

  const Console console;
  console.line({{"Oskel SMTP Test", Style::BOLD_CYAN}});
  print_labelled(console, "Server:", server_text(smtp), Style::YELLOW);
  print_labelled(console, "User name:", smtp.username.empty() ? "(not set)" : smtp.username, Style::YELLOW);
  print_labelled(console, "Sign-in method:", smtp.auth_method);
  print_warnings(console, warnings);
  console.line();
  // Decided by the state the check has just updated; warnings alone do not fail the command.
  if (!state.last_test_ok) {
    console.line({{"FAILED", Style::BOLD_RED}, {" The connection test failed: " + state.last_error}});
    return EXIT_USER_DATA;
  }
  console.line({{"OK", Style::BOLD_GREEN}, {" Connected and signed in to the mail server."}});
  return EXIT_SUCCESS;
}

}  // namespace

// The .env file must be loaded before Environment::current reads the variables, or its values
// would be missed.
core::AppSettings load_command_settings() {
  core::load_cli_env();
  return core::app_settings(core::Environment::current());
}

// With home /home/u, a setting of "~/mail" becomes /home/u/mail.
fs::path smtp_state_folder(const core::SMTPSettings& smtp) {
  if (smtp.state_dir.empty()) return core::home_folder() / ".oskel";
  return core::path_from_text(core::expand_user(smtp.state_dir, core::path_text(core::home_folder())));
}

// Only the returned copy gets the token expiry. The file changes when a caller saves that copy, as
// test does.
dispatch::SMTPState smtp_health_state(const core::SMTPSettings& smtp, std::string* token_source) {
  dispatch::SMTPState state = dispatch::load_smtp_state(smtp_state_folder(smtp));
  if (smtp.auth_method != "oauth2_device") return state;
  if (const auto provider = token_provider(smtp)) {
    const auto status = provider->status();
    // An unknown expiry keeps the recorded one instead of clearing it.
    if (status.expires_at) state.token_expires_at = status.expires_at;
    if (token_source != nullptr) *token_source = status.source;
  }
  return state;
}

// The parser owns the subcommands; the pointers kept here serve to recognise the chosen one later.
SmtpGroup::SmtpGroup(CLI::App& parent)
    : group_(parent.add_subcommand("smtp", "Mail-server password, sign-in and health.")),
      set_password_(group_->add_subcommand(
          "set-password", "Store the SMTP password in the OS keychain (typed without echo, or piped in).")),
      login_(group_->add_subcommand("login", "Sign in to the mail server with a device code (OAuth).")),
      status_(group_->add_subcommand("status", "Show the stored password age, token and test history offline.")),
      test_(group_->add_subcommand("test", "Connect and sign in to the mail server, and record the outcome.")) {
  accept_unknown_commands(*group_);
  // The parser writes straight into username_ and json_, so this object must stay in place until
  // parsing is done.
  set_password_->add_option("--username", username_, "SMTP user name (default: SMTP_USERNAME).")->option_text("NAME");
  status_->add_flag("--json", json_, "Emit machine-readable status.")->disable_flag_override();
}

bool SmtpGroup::parsed() const { return group_->parsed(); }

int SmtpGroup::run(const CLI::App& root) const {
  const auto chosen = group_->get_subcommands();
  if (chosen.empty()) return unknown_words(group_->remaining(), "oskel smtp");
  const CLI::App* command = chosen.front();
  // Leftover words stop the command before it starts, so a mistyped option is not passed over
  // while a password is being stored.
  if (const auto extras = root.remaining(true); !extras.empty()) {
    return unknown_words(extras, "oskel smtp " + command->get_name(), true);
  }
  // These errors call for a repair of the settings or the state file, so they share the default
  // status of refuse. Other exceptions pass on to the caller.
  try {
    // Comparing pointers is enough, since the parser hands back the very objects the constructor
    // received. What is left after three comparisons is test.
    if (command == set_password_) return set_password(username_);
    if (command == login_) return login();
    if (command == status_) return status(json_);
    return test();
  } catch (const core::ConfigurationError& e) {
    return refuse(command->get_name(), e.what());
  } catch (const core::SMTPStateError& e) {
    return refuse(command->get_name(), e.what());
  } catch (const core::StateSchemaError& e) {
    return refuse(command->get_name(), e.what());
  } catch (const core::InvalidValueError& e) {  // a date in the state file that does not parse
    return refuse(command->get_name(), e.what());
  }
}

}  // namespace cli
