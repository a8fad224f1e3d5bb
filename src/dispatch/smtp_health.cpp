/*
 * Tracks how fresh the SMTP credential is and whether the mail server accepts it, and turns both
 * into graded warnings. load_smtp_state builds an SMTPState from the JSON file, the age and expiry
 * helpers derive day counts from its dates, and save_smtp_state writes it back. check_smtp_health
 * ties the parts together: it judges the credential, runs a live login through
 * check_smtp_connection and records the outcome in the state it was given. It does not save that
 * state, so a caller must do so for the failure count to carry over to the next run.
 */
#include "dispatch/smtp_health.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/errors.h"
#include "core/json.h"
#include "core/storage.h"
#include "dispatch/smtp_auth.h"
#include "dispatch/smtp_client.h"

namespace dispatch {
namespace {

namespace fs = std::filesystem;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  // Counts January and February as the end of the previous year, so a leap day falls last and
  // needs no special case. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to land in the era
  // below.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The offset is subtracted to reach UTC: 12:00 at +02:00 (120 minutes) counts as 10:00. A time
// without an offset counts as UTC.
long long epoch_seconds(const core::DateTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
         static_cast<long long>(t.utc_offset_minutes.value_or(0)) * 60;
}

// Reads exactly `digits` decimal digits and takes no sign or space. parse_iso asks for at most
// six, so the value fits an int.
int read_number(const std::string& text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) throw core::InvalidValueError("Invalid isoformat string: '" + text + "'");
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') throw core::InvalidValueError("Invalid isoformat string: '" + text + "'");
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

core::DateTime parse_iso(const std::string& text, bool date_only) {
  const auto bad = [&] { return core::InvalidValueError("Invalid isoformat string: '" + text + "'"); };
  core::DateTime t;
  // The length is tested first because the indexing after it relies on at least ten characters.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') throw bad();
  t.year = read_number(text, 0, 4);
  t.month = read_number(text, 5, 2);
  t.day = read_number(text, 8, 2);
  // February has 29 here; the check two lines down turns that day away in common years, so
  // 2000-02-29 passes and 1900-02-29 does not.
  static constexpr int MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > MONTH_DAYS[t.month - 1]) throw bad();
  if (t.month == 2 && t.day == 29 && !(t.year % 4 == 0 && (t.year % 100 != 0 || t.year % 400 == 0))) throw bad();
  if (text.size() == 10) return t;
  // Anything longer than a bare date is refused when `date_only` is set. The length test again
  // comes before the separators are indexed.
  if (date_only || text.size() < 19 || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    throw bad();
  }
  t.hour = read_number(text, 11, 2);
  t.minute = read_number(text, 14, 2);
  t.second = read_number(text, 17, 2);
  if (t.hour > 23 || t.minute > 59 || t.second > 59) throw bad();
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    // The fraction must have three or six digits. ".123" gives digits = 3 and 123 * 1000 = 123000
    // microseconds, while a lone "." gives 0 digits and is refused.
    const std::size_t end = text.find_first_not_of("0123456789", at + 1);
    const std::size_t digits = (end == std::string::npos ? text.size() : end) - at - 1;
    if (digits != 3 && digits != 6) throw bad();
    t.microsecond = read_number(text, at + 1, digits) * (digits == 3 ? 1000 : 1);
    at += digits + 1;
  }
  if (at == text.size()) return t;
  if (text.substr(at) == "Z") {
    t.utc_offset_minutes = 0;
    return t;
  }
  // Exactly six characters must remain, which also keeps the index at + 3 inside the text.
  // "-05:30" becomes 5 * 60 + 30 = 330 and then -330.
  if (text.size() - at != 6 || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':') throw bad();
  const int minutes = read_number(text, at + 1, 2) * 60 + read_number(text, at + 4, 2);
  t.utc_offset_minutes = text[at] == '-' ? -minutes : minutes;
  return t;
}

namespace {

std::string iso_date(const core::DateTime& t) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buffer;
}

// An unset time is written as JSON null, which read_optional turns back into an unset one.
core::Json optional_iso(const std::optional<core::DateTime>& t, bool date_only) {
  if (!t) return nullptr;
  return date_only ? iso_date(*t) : core::to_iso(*t);
}

// A missing member and a null both mean unset. Another type throws, unlike the plain members in
// load_smtp_state, which fall back to their defaults.
std::optional<core::DateTime> read_optional(const core::Json& data, const char* key, bool date_only) {
  if (!data.contains(key) || data.at(key).is_null()) return std::nullopt;
  if (!data.at(key).is_string()) throw core::InvalidValueError(std::string("Invalid isoformat value for ") + key);
  return parse_iso(data.at(key).get<std::string>(), date_only);
}

std::string seconds_text(double seconds, int decimals) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, seconds);
  return buffer;
}

}  // namespace

// One success clears the whole streak and the stored error, and `error` is ignored in that case.
// check_smtp_health relies on the counter being updated before it picks a severity.
void SMTPState::record_test(bool ok, const std::string& error) {
  last_test_at = core::local_now();
  last_test_ok = ok;
  if (ok) {
    consecutive_failures = 0;
    last_error.clear();
  } else {
    ++consecutive_failures;
    last_error = error;
  }
  updated_at = core::local_now();
}

std::optional<int> password_age_days(const SMTPState& state) {
  if (!state.password_set_at) return std::nullopt;
  const core::DateTime today = core::local_now();
  // Only calendar dates are compared, so the age steps up at local midnight whatever the hour the
  // password was set: 1 May to 4 May is 3. A date in the future gives a negative age.
  return static_cast<int>(
      days_from_civil(today.year, today.month, today.day) -
      days_from_civil(state.password_set_at->year, state.password_set_at->month, state.password_set_at->day));
}

std::optional<int> days_until_expiry(const SMTPState& state) {
  const auto age = password_age_days(state);
  if (!age) return std::nullopt;
  return OFFICE365_EXPIRY_DAYS - *age;
}

// The limit itself is not included: 14 days left gives false, 13 gives true. An unknown age gives
// false as well.
bool needs_warning(const SMTPState& state) {
  const auto days = days_until_expiry(state);
  return days && *days < DEFAULT_WARN_DAYS;
}

bool is_critical(const SMTPState& state) {
  const auto days = days_until_expiry(state);
  return days && *days < DEFAULT_CRITICAL_DAYS;
}

std::optional<long long> token_days_until_expiry(const SMTPState& state) {
  if (!state.token_expires_at) return std::nullopt;
  core::DateTime expiry = *state.token_expires_at;
  if (!expiry.utc_offset_minutes) expiry.utc_offset_minutes = 0;
  const double seconds = static_cast<double>(epoch_seconds(expiry) - epoch_seconds(core::utc_now())) +
                         (expiry.microsecond - core::utc_now().microsecond) / 1e6;
  // Floor, not truncation, so a token that ran out an hour ago gives -1 instead of 0. One with 36
  // hours left gives 1.
  return static_cast<long long>(std::floor(seconds / 86400.0));
}

bool token_needs_warning(const SMTPState& state) {
  const auto days = token_days_until_expiry(state);
  return days && *days < DEFAULT_WARN_DAYS;
}

std::string status_emoji(const SMTPState& state) {
  if (!password_age_days(state)) return "\u2753";
  // The age is known at this point, so the fallback of 0 is not used. The limits below must be
  // tested from the lowest up, since each test assumes the earlier ones failed.
  const int days = days_until_expiry(state).value_or(0);
  if (days <= 0) return "\U0001F534";
  if (days < DEFAULT_CRITICAL_DAYS) return "\U0001F7E1";
  if (days < DEFAULT_WARN_DAYS) return "\U0001F7E0";
  return "\U0001F7E2";
}

// Uses the same limits as status_emoji, so the two must change together. An age of 85 leaves 5
// days and reads as critical; an age of 90 leaves 0 and already reads as expired, with 0 days
// overdue.
std::string status_label(const SMTPState& state) {
  const auto age = password_age_days(state);
  if (!age) return "Unknown";
  const int days = days_until_expiry(state).value_or(0);
  if (days <= 0) return "EXPIRED (" + std::to_string(-days) + " days overdue)";
  if (days < DEFAULT_CRITICAL_DAYS) return "Critical \u2014 " + std::to_string(days) + " days left";
  if (days < DEFAULT_WARN_DAYS) return "Warning \u2014 " + std::to_string(days) + " days left";
  return "OK \u2014 " + std::to_string(*age) + " days old, " + std::to_string(days) + " remaining";
}

fs::path save_smtp_state(const SMTPState& state, const fs::path& output_dir) {
  fs::create_directories(output_dir);
  core::Json data = core::Json::object();
  // Saved as a bare date because load_smtp_state reads this member with `date_only` set and would
  // refuse a time part. The other times are saved in full.
  data["password_set_at"] = optional_iso(state.password_set_at, true);
  data["last_test_at"] = optional_iso(state.last_test_at, false);
  data["last_test_ok"] = state.last_test_ok;
  data["last_error"] = state.last_error;
  data["consecutive_failures"] = state.consecutive_failures;
  data["auth_method"] = state.auth_method;
  data["credential_source"] = state.credential_source;
  data["token_expires_at"] = optional_iso(state.token_expires_at, false);
  data["updated_at"] = core::to_iso(state.updated_at);
  fs::path path = output_dir / STATE_FILENAME;
  core::write_json_atomic(path, core::with_state_schema(data));
  return path;
}

SMTPState load_smtp_state(const fs::path& output_dir) {
  const fs::path path = output_dir / STATE_FILENAME;
  std::error_code missing;
  // The error_code overload does not throw; a lookup that fails counts as no file and gives a
  // fresh state.
  if (!fs::exists(path, missing)) return SMTPState{};
  core::Json data;
  // Only opening and parsing are wrapped into SMTPStateError. The schema and date checks come
  // after this block so that their own exception types reach the caller.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    data = core::parse_json(text.str());
  } catch (const std::exception& e) {
    throw core::SMTPStateError(std::string("Failed to read SMTP state: ") + e.what());
  }
  if (!data.is_object()) throw core::SMTPStateError("Failed to read SMTP state: expected JSON object");
  core::validate_state_schema(data, STATE_FILENAME);
  SMTPState state;
  state.password_set_at = read_optional(data, "password_set_at", true);
  state.last_test_at = read_optional(data, "last_test_at", false);
  state.token_expires_at = read_optional(data, "token_expires_at", false);
  // Without a stored value the member keeps the current time it was constructed with.
  if (const auto updated = read_optional(data, "updated_at", false)) state.updated_at = *updated;
  // From here on a member that is missing or has the wrong type is skipped, and the default from
  // SMTPState stays.
  if (data.contains("last_test_ok") && data["last_test_ok"].is_boolean()) state.last_test_ok = data["last_test_ok"];
  if (data.contains("last_error") && data["last_error"].is_string()) state.last_error = data["last_error"];
  if (data.contains("consecutive_failures") && data["consecutive_failures"].is_number_integer()) {
    state.consecutive_failures = data["consecutive_failures"];
  }
  if (data.contains("auth_method") && data["auth_method"].is_string()) state.auth_method = data["auth_method"];
  if (data.contains("credential_source") && data["credential_source"].is_string()) {
    state.credential_source = data["credential_source"];
  }
  return state;
}

std::pair<bool, std::string> check_smtp_connection(const std::string& host, int port, const std::string& username,
                                                   const std::string& password, bool use_tls, double timeout,
                                                   const std::string& auth_method, const std::string& access_token) {
  const auto start = std::chrono::steady_clock::now();
  // Reads the clock when called, so a failure message carries the time up to that failure.
  const auto elapsed = [&](int decimals) {
    return seconds_text(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), decimals);
  };
  try {
    // Turning `use_tls` off selects TLS from the first byte, not plain text; it only means that
    // STARTTLS is not used.
    SmtpClient client(host, port, use_tls ? SmtpSecurity::STARTTLS : SmtpSecurity::IMPLICIT_TLS, timeout);
    authenticate_smtp(client, username, password, auth_method, access_token);
    // Runs inside the try, so an exception while closing the session turns the test into a
    // failure.
    client.quit();
    return {true, elapsed(2) + "s"};
  } catch (const SmtpAuthenticationError&) {
    return {false, "Authentication failed after " + elapsed(1) + "s \u2014 wrong username or password"};
  } catch (const SmtpProtocolError& e) {
    return {false, "SMTP error after " + elapsed(1) + "s: " + e.what()};
  } catch (const SmtpNetworkError& e) {
    return {false, "Network error after " + elapsed(1) + "s: " + e.what()};
  } catch (const std::exception& e) {
    return {false, "Unexpected error after " + elapsed(1) + "s: " + e.what()};
  }
}

std::optional<SMTPWarning> credential_warning(const SMTPState& state, const std::string& auth_method) {
  if (auth_method == "oauth2_device") {
    const auto days = token_days_until_expiry(state);
    if (!days) {
      return SMTPWarning{"warning",
                         "SMTP OAuth token status is unknown. Run 'oskel smtp login' before dispatching invoices."};
    }
    if (*days <= 0)
      return SMTPWarning{"critical", "SMTP OAuth token is expired. Run 'oskel smtp login' before dispatching."};
    // With the expired case gone, 1 to 6 days are critical, 7 to 13 a warning, and from 14 on
    // nothing is reported.
    if (*days < DEFAULT_CRITICAL_DAYS) {
      return SMTPWarning{
          "critical", "SMTP OAuth token expires in " + std::to_string(*days) + " day(s). Run 'oskel smtp login' soon."};
    }
    if (*days < DEFAULT_WARN_DAYS) {
      return SMTPWarning{"warning", "SMTP OAuth token expires in " + std::to_string(*days) + " day(s)."};
    }
    return std::nullopt;
  }
  // Every method other than "oauth2_device" is judged by password age.
  const auto age = password_age_days(state);
  if (!age) {
    return SMTPWarning{"info",
                       "SMTP password age is unknown. Run 'oskel smtp set-password' to record it so we can warn you "
                       "before it expires."};
  }
  // The dereference relies on the age check above: both values come from password_set_at, so they
  // are set or unset together.
  const int days = *days_until_expiry(state);
  const std::string old = "SMTP password is " + std::to_string(*age) + " days old";
  // The sign is flipped for the text: an age of 95 leaves -5 and reads "95 days old and 5 days
  // past".
  if (days <= 0) {
    return SMTPWarning{"critical",
                       old + " and " + std::to_string(-days) +
                           " days past the 90-day rotation mark. Update it now \u2014 invoices are at risk."};
  }
  if (days < DEFAULT_CRITICAL_DAYS) {
    return SMTPWarning{"critical", old + " \u2014 only " + std::to_string(days) +
                                       " days until the 90-day rotation deadline. Update it soon."};
  }
  if (days < DEFAULT_WARN_DAYS) {
    return SMTPWarning{"warning",
                       old + " \u2014 " + std::to_string(days) + " days until the 90-day rotation deadline."};
  }
  return std::nullopt;
}

std::vector<SMTPWarning> check_smtp_health(SMTPState& state, const std::string& host, int port,
                                           const std::string& username, const std::string& password, bool use_tls,
                                           const std::string& auth_method, const std::string& access_token) {
  std::vector<SMTPWarning> warnings;
  state.auth_method = auth_method;
  // Judged before the connection test, so the credential's warning comes first and is given even
  // when the server cannot be reached.
  if (auto warning = credential_warning(state, auth_method)) warnings.push_back(std::move(*warning));
  const auto [ok, text] = check_smtp_connection(host, port, username, password, use_tls,
                                                CONNECTION_TEST_TIMEOUT_SECONDS, auth_method, access_token);
  if (ok) {
    state.record_test(true);
  } else {
    state.record_test(false, text);
    // The counter already includes this failure. The first gives "warning" and "failed:", the
    // second "warning" and "failed again:", the third "error" plus the critical entry below.
    warnings.push_back({state.consecutive_failures >= 3 ? "error" : "warning",
                        std::string(state.consecutive_failures > 1 ? "SMTP connection test failed again: "
                                                                   : "SMTP connection test failed: ") +
                            text});
  }
  // A success has just reset the counter to 0, so this fires only when the current test failed
  // too, and last_error is then the text recorded above.
  if (state.consecutive_failures >= 3) {
    warnings.push_back({"critical", std::to_string(state.consecutive_failures) +
                                        " consecutive SMTP failures detected. Invoice dispatch is effectively broken. "
                                        "Last error: " +
                                        state.last_error});
  }
  return warnings;
}

}  // namespace dispatch
