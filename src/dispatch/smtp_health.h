// Mail-server health: the age of the SMTP password (Office 365 rotates it every 90 days), the expiry
// of a cached OAuth token and the history of connection tests, kept in a small state file per data
// folder and turned into graded warnings before invoices go out.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.h"

namespace dispatch {

inline constexpr int OFFICE365_EXPIRY_DAYS = 90;
inline constexpr int DEFAULT_WARN_DAYS = 14;
inline constexpr int DEFAULT_CRITICAL_DAYS = 7;
inline constexpr const char* STATE_FILENAME = "smtp_state.json";
inline constexpr double CONNECTION_TEST_TIMEOUT_SECONDS = 15.0;

struct SMTPState {
  std::optional<core::DateTime> password_set_at;  // a date: only year, month and day count
  std::optional<core::DateTime> last_test_at;     // local wall-clock time
  bool last_test_ok = true;
  std::string last_error;
  int consecutive_failures = 0;
  std::string auth_method = "basic";
  std::string credential_source;                   // kept as the file has it
  std::optional<core::DateTime> token_expires_at;  // taken as UTC when it has no offset
  core::DateTime updated_at = core::local_now();

  // Stamps the test time, and counts or clears failures.
  void record_test(bool ok, const std::string& error = "");
};

// ISO 8601 as the state files hold it: a date, or (unless `date_only`) a date-time with optional
// microseconds and offset. Throws core::InvalidValueError "Invalid isoformat string: '...'".
core::DateTime parse_iso(const std::string& text, bool date_only = false);

// Today's local date minus password_set_at in days.
std::optional<int> password_age_days(const SMTPState& state);
// 90 minus the age; negative once expired.
std::optional<int> days_until_expiry(const SMTPState& state);
bool needs_warning(const SMTPState& state);
bool is_critical(const SMTPState& state);
// Whole days (rounded down) from now to the token's expiry.
std::optional<long long> token_days_until_expiry(const SMTPState& state);
bool token_needs_warning(const SMTPState& state);
std::string status_emoji(const SMTPState& state);
std::string status_label(const SMTPState& state);

struct SMTPWarning {
  std::string severity;  // "info", "warning", "error" or "critical"
  std::string message;
  bool operator==(const SMTPWarning&) const = default;
};

// Creates the folder when needed and writes smtp_state.json atomically (owner-only from creation).
std::filesystem::path save_smtp_state(const SMTPState& state, const std::filesystem::path& output_dir);
// The stored state, or a fresh one when there is no file. Throws core::SMTPStateError for a file that
// cannot be read or is not a JSON object, core::StateSchemaError for a newer schema, and
// core::InvalidValueError for a date that does not parse.
SMTPState load_smtp_state(const std::filesystem::path& output_dir);

// Connects, logs in and quits; never throws. Returns (true, "0.42s") or (false, a message that says
// what failed and after how long). The password and token never appear in the message.
std::pair<bool, std::string> check_smtp_connection(const std::string& host, int port, const std::string& username,
                                                   const std::string& password, bool use_tls = true,
                                                   double timeout = CONNECTION_TEST_TIMEOUT_SECONDS,
                                                   const std::string& auth_method = "basic",
                                                   const std::string& access_token = "");

// The warning the credential alone deserves, without connecting: the OAuth token's expiry for
// "oauth2_device", else the password's age; nothing while it is comfortably valid.
std::optional<SMTPWarning> credential_warning(const SMTPState& state, const std::string& auth_method);

// Judges the credential, runs the connection test and records it in `state`, and returns the
// warnings in the order found: credential, connection, escalation.
std::vector<SMTPWarning> check_smtp_health(SMTPState& state, const std::string& host, int port,
                                           const std::string& username, const std::string& password, bool use_tls,
                                           const std::string& auth_method, const std::string& access_token);

}  // namespace dispatch
