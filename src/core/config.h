// The invoicing side's configuration: application settings read from the environment in named
// groups, and the per-customer file "customer_config.yaml".
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/paths.h"

namespace core {

// A snapshot of environment variables, looked up without regard to case. Building settings from a
// snapshot rather than from the process keeps them testable and free of races with setenv.
class Environment {
 public:
  struct Variable {
    std::string name;  // as it was set
    std::string value;
  };

  Environment() = default;
  // When two names differ only in case, the later one wins.
  explicit Environment(const std::vector<std::pair<std::string, std::string>>& variables);
  // The process environment as it is now.
  static Environment current();

  std::optional<Variable> find(std::string_view name) const;

 private:
  std::vector<Variable> variables_;
};

// Settings groups. A field's value comes from the variable named prefix + field name (any case);
// one that is not set keeps the default. A value that does not convert to the field's type, or
// breaks a bound, makes the group's builder throw SettingsValidationError naming the variable.
// Whole numbers are decimal; booleans accept true/false, yes/no, on/off, t/f, y/n and 1/0.

inline constexpr std::string_view DEFAULT_SMTP_HOST = "smtp.office365.com";
inline constexpr std::string_view DEFAULT_IMAP_HOST = "outlook.office365.com";
inline constexpr std::string_view DEFAULT_OAUTH_SCOPES = "https://outlook.office.com/SMTP.Send offline_access";
// The sign-in methods of the mail server, in alphabetical order.
inline constexpr std::string_view SMTP_AUTH_METHODS[] = {"app_password", "basic", "oauth2_device"};

struct SMTPSettings {  // SMTP_
  std::string host{DEFAULT_SMTP_HOST};
  std::int64_t port = 587;
  std::string username;
  std::string password;
  std::string from_email;
  bool use_tls = true;
  std::string state_dir;
  // Trimmed, lower-cased, "-" read as "_"; one of SMTP_AUTH_METHODS.
  std::string auth_method = "basic";
  std::string oauth_client_id;
  std::string oauth_tenant_id = "common";
  std::string oauth_scopes{DEFAULT_OAUTH_SCOPES};
  std::string oauth_access_token;
  bool operator==(const SMTPSettings&) const = default;
};

struct IMAPSettings {  // IMAP_
  std::string host{DEFAULT_IMAP_HOST};
  std::int64_t port = 993;
  std::string username;
  std::string password;
  bool operator==(const IMAPSettings&) const = default;
};

struct StripeSettings {  // STRIPE_
  std::string api_key;
  bool operator==(const StripeSettings&) const = default;
};

// Every field takes the data folder rule (data_folder_default) unless its variable is set; a leading
// "~" in a value is expanded.
struct PathSettings {  // OSKEL_
  std::filesystem::path data_dir;
  std::filesystem::path watch_folder;  // <data>/Inbox
  std::filesystem::path output_dir;    // <data>/Output
  std::filesystem::path archive_dir;   // <data>/Archive
  std::filesystem::path error_dir;     // <data>/Errors
  std::filesystem::path log_dir;       // <data>/Logs
  std::filesystem::path backup_dir;    // <data>/Backups
  bool operator==(const PathSettings&) const = default;
};

struct WatchdogSettings {  // WATCHDOG_
  std::int64_t poll_interval = 30;
  std::string file_pattern = "*invoice*.xlsx";
  bool operator==(const WatchdogSettings&) const = default;
};

struct QBOnlineSettings {  // QBO_
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri = "http://localhost:8765/callback";
  bool operator==(const QBOnlineSettings&) const = default;
};

struct BusinessSettings {  // OSKEL_
  std::string name = "Oskel Automation";
  std::string support_email;  // defaults to SUPPORT_EMAIL
  bool operator==(const BusinessSettings&) const = default;
};

struct LogSettings {  // OSKEL_LOG_
  std::string level = "INFO";
  bool operator==(const LogSettings&) const = default;
};

struct AlertSettings {  // OSKEL_ALERT_
  std::string admin_email;
  std::int64_t smtp_failure_threshold = 2;
  std::int64_t watchdog_timeout_secs = 180;
  std::int64_t error_dir_threshold = 5;
  bool operator==(const AlertSettings&) const = default;
};

struct RetentionSettings {  // OSKEL_RETENTION_; every count is at least 1
  std::int64_t logs_days = 30;
  std::int64_t output_days = 90;
  std::int64_t errors_days = 60;
  std::optional<std::int64_t> archive_days;
  bool operator==(const RetentionSettings&) const = default;
};

SMTPSettings smtp_settings(const Environment& env);
IMAPSettings imap_settings(const Environment& env);
StripeSettings stripe_settings(const Environment& env);
// `home` replaces "~" and holds the default data folder; empty means the user's home folder. The
// flavour chooses the platform's default and separators, so both can be checked anywhere.
PathSettings path_settings(const Environment& env, PathFlavour flavour = NATIVE_PATH_FLAVOUR, std::string home = {});
WatchdogSettings watchdog_settings(const Environment& env);
QBOnlineSettings qbo_settings(const Environment& env);
BusinessSettings business_settings(const Environment& env);
LogSettings log_settings(const Environment& env);
AlertSettings alert_settings(const Environment& env);
RetentionSettings retention_settings(const Environment& env);

// The data folder rule: OSKEL_DATA_DIR when set and not empty, else "C:\OskelData" on Windows and
// "<home>/OskelData" elsewhere; a leading "~" is expanded. With `subfolder`, that folder joined with it.
std::string data_folder_default(const Environment& env, PathFlavour flavour, std::string_view home,
                                std::string_view subfolder = {});

struct AppSettings {
  BusinessSettings business;
  SMTPSettings smtp;
  IMAPSettings imap;
  StripeSettings stripe;
  PathSettings paths;
  WatchdogSettings watchdog;
  QBOnlineSettings qbo;
  LogSettings log;
  AlertSettings alerts;
  RetentionSettings retention;
  bool operator==(const AppSettings&) const = default;
};

// The settings file that load_cli_env reads by default, in the current working folder.
inline constexpr std::string_view SETTINGS_FILE_NAME = ".env";

AppSettings app_settings(const Environment& env);
// The process's settings, built from its environment on first use; every later call returns the same
// object until reload_settings(), which builds a new one and keeps it. Safe to call from any thread;
// an object already handed out stays valid.
std::shared_ptr<const AppSettings> get_settings();
std::shared_ptr<const AppSettings> reload_settings();

// Brings the KEY=VALUE lines of a .env file (`path`, else ".env" in the current folder) into the
// process environment; a variable that is already set keeps its value. Blank lines and "#" comments
// are skipped, "export " before a key is allowed, a value may be in single quotes (taken as written)
// or double quotes (backslash escapes \n \t \" \\ ...; may span lines), and an unquoted value ends at
// " #". A line that is none of these is skipped with a warning. False when there is no such file.
bool load_cli_env(const std::optional<std::filesystem::path>& path = std::nullopt);

// Text-to-text entries in the order they were given. Two maps are equal when they hold the same
// entries, whatever their order, so a map written with sorted keys reads back equal.
struct TextMap {
  std::vector<std::pair<std::string, std::string>> entries;

  TextMap() = default;
  TextMap(std::initializer_list<std::pair<std::string, std::string>> list);
  const std::string* find(std::string_view key) const;
  // Replaces the value of an existing key in its place, else appends.
  void set(std::string key, std::string value);
  bool empty() const { return entries.empty(); }
  friend bool operator==(const TextMap& a, const TextMap& b);
};

// How the readers report a problem that does not stop them. The default writes "Warning: " + text
// to standard error.
using WarningSink = std::function<void(const std::string& text)>;
void warn_on_stderr(const std::string& text);

// One customer's configuration: how their invoice spreadsheet's columns and invoice template map
// onto the invoice pipeline. A field that the file leaves out takes the value of the environment
// variable of the same name (any case; `columns` and `placeholders` as a JSON object of texts) when
// one is set, else its default.
struct CustomerConfig {
  std::string business_name;
  std::string watch_folder;
  std::string file_pattern = "*.xlsx";
  std::string smtp_from_email;
  std::string invoice_number_prefix = "INV";  // trimmed; not empty, no comma or line break
  std::int64_t invoice_number_width = 5;      // 1..12
  std::int64_t invoice_number_start = 1;      // at least 1
  // Invoice field -> spreadsheet column: a letter, or digits for a column number.
  // Upper-cased and trimmed on reading.
  TextMap columns = {{"customer_name", "A"}, {"email", "B"},          {"amount", "C"},
                     {"due_date", "D"},      {"invoice_number", "E"}, {"description", "F"}};
  std::string template_path;
  std::string template_dir;
  // The invoice layout: "standard", "construction", "professional" or "retail"; empty means standard.
  // Trimmed and lower-cased on reading. The columns may then also name hours, hourly_rate,
  // retainage_percent and tax_rate.
  std::string layout;
  // Template placeholder name -> invoice field.
  TextMap placeholders = {
      {"CUSTOMER_NAME", "customer_name"}, {"INVOICE_DATE", "date"},         {"AMOUNT", "amount"},
      {"DUE_DATE", "due_date"},           {"INVOICE_NO", "invoice_number"}, {"DESCRIPTION", "description"}};
  bool operator==(const CustomerConfig&) const = default;

  // Reads and checks a customer configuration file (UTF-8, a byte-order mark allowed, plain YAML data
  // only). Throws ConfigurationError when the file is not a YAML mapping, when a column is not a
  // single letter A..Z or a number (one line per bad entry), when the YAML is broken, or when a
  // field breaks its rules (SettingsValidationError). Keys that are not fields, and template paths
  // that do not exist, are reported to `warn` and do not stop the reading. A missing, unreadable
  // file or a folder throws std::filesystem::filesystem_error; bytes that are not UTF-8 throw
  // TextDecodeError.
  static CustomerConfig from_yaml(const std::filesystem::path& path, const WarningSink& warn = warn_on_stderr);
  // Writes every field as block-style YAML with the keys of every mapping sorted, ASCII only
  // (non-ASCII as \u escapes), quoting every text that could read back as anything else, so that
  // from_yaml gives an equal record. Throws InvalidConfigurationError for text that is not UTF-8,
  // std::filesystem::filesystem_error when the file cannot be written.
  void to_yaml(const std::filesystem::path& path) const;
};

// The YAML text to_yaml writes.
std::string customer_config_yaml(const CustomerConfig& config);

}  // namespace core
