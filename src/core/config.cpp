/*
 * Builds typed settings from environment variables and can first fill the environment from a .env
 * file. `Environment` takes a snapshot of the variables, a `GroupReader` per prefix converts them,
 * and `app_settings` gathers the groups into one object. `get_settings` builds that object once
 * and shares it under a mutex, while `reload_settings` replaces it. Because the result is cached,
 * `load_cli_env` has to run before the first `get_settings`, or be followed by a reload. A value
 * that cannot be converted raises `SettingsValidationError`, which names the variable.
 */
#include "core/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "core/errors.h"
#include "core/settings.h"
#include "core/text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves its declaration to the program

namespace core {
namespace {

// Changes only a to z, whatever the locale, so the bytes of UTF-8 letters pass through unchanged.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The result is a view into the argument's storage and must not outlive it. A text of blanks alone
// gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Python's repr of a text: single quotes unless the text holds one and no double quote.
std::string python_repr(std::string_view text) {
  // For example, it's is shown as "it's", but a text with both kinds of quote stays in single
  // quotes and has its single quotes escaped.
  const char quote = (text.find('\'') != text.npos && text.find('"') == text.npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  out += quote;
  return escape_control_characters(out);
}

std::optional<std::int64_t> parse_whole(std::string_view text) {
  text = trim_blanks(text);
  // from_chars accepts a leading minus but not a plus, so the plus is removed first: " +42 " gives
  // 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12px" and "4.5" are refused, as are an empty text and a
  // number too large for 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Case and outer blanks do not matter. Any other word, and the empty text, gives no value, which
// lets the caller tell "false" from "not a boolean".
std::optional<bool> parse_boolean(std::string_view text) {
  const std::string word = ascii_lower(trim_blanks(text));
  for (const char* yes : {"1", "on", "t", "true", "y", "yes"}) {
    if (word == yes) return true;
  }
  for (const char* no : {"0", "off", "f", "false", "n", "no"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

// Reads one settings group's fields from the variables named prefix + field.
class GroupReader {
 public:
  // Holds a reference to `env`, which must outlive the reader. The reading methods leave `out`
  // untouched when the variable is unset, so the defaults in the settings structs survive.
  GroupReader(const Environment& env, std::string prefix) : env_(env), prefix_(std::move(prefix)) {}

  std::optional<Environment::Variable> variable(std::string_view field) const {
    // Prefix and field are simply joined, as in "SMTP_host". This finds SMTP_HOST because
    // `Environment::find` ignores case.
    return env_.find(prefix_ + std::string(field));
  }

  void text(std::string_view field, std::string& out) const {
    // A variable that is set but empty replaces the default with an empty text, unlike in
    // `path_settings`, where empty counts as unset.
    if (auto var = variable(field)) out = var->value;
  }

  void whole(std::string_view field, std::int64_t& out, std::optional<std::int64_t> minimum = std::nullopt) const {
    if (auto var = variable(field)) out = to_whole(*var, minimum);
  }

  void optional_whole(std::string_view field, std::optional<std::int64_t>& out, std::int64_t minimum) const {
    if (auto var = variable(field)) out = to_whole(*var, minimum);
  }

  void boolean(std::string_view field, bool& out) const {
    auto var = variable(field);
    if (!var) return;
    const auto value = parse_boolean(var->value);
    if (!value) fail(*var, "must be a boolean (true/false, yes/no, on/off, 1/0), got " + python_repr(var->value));
    out = *value;
  }

  [[noreturn]] static void fail(const Environment::Variable& var, const std::string& problem) {
    // Uses the name as spelled in the environment, so the message shows the variable the user
    // really set.
    throw SettingsValidationError(var.name + " " + problem);
  }

 private:
  static std::int64_t to_whole(const Environment::Variable& var, std::optional<std::int64_t> minimum) {
    const auto value = parse_whole(var.value);
    if (!value) fail(var, "must be a whole number, got " + python_repr(var.value));
    if (minimum && *value < *minimum) {
      // The limit itself is allowed: with a minimum of 1, "1" passes and "0" is refused.
      fail(var, "must be at least " + std::to_string(*minimum) + ", got " + std::to_string(*value));
    }
    return *value;
  }

  const Environment& env_;
  std::string prefix_;
};

// Maps a user's spelling to the listed one: case, outer blanks and hyphen or underscore make no
// difference. The error quotes the text as given and lists the accepted names.
std::string normalise_auth_method(const std::string& given) {
  std::string method = ascii_lower(trim_blanks(given));
  std::replace(method.begin(), method.end(), '-', '_');
  for (std::string_view known : SMTP_AUTH_METHODS) {
    if (method == known) return method;
  }
  std::string expected;
  for (std::string_view known : SMTP_AUTH_METHODS) {
    if (!expected.empty()) expected += ", ";
    expected += known;
  }
  throw SettingsValidationError("Invalid SMTP auth method " + python_repr(given) + "; expected one of: " + expected);
}

char separator_of(PathFlavour flavour) { return flavour == PathFlavour::WINDOWS ? '\\' : '/'; }

std::string join_folder(std::string base, std::string_view name, PathFlavour flavour) {
  // An empty name must not add a separator: `path_settings` asks for the data folder itself this
  // way.
  if (name.empty()) return base;
  const char sep = separator_of(flavour);
  // A trailing "/" counts as a separator in Windows paths too, so "C:/Data/" and "Inbox" give
  // "C:/Data/Inbox", with no backslash put between.
  if (!base.empty() && base.back() != sep && base.back() != '/') base += sep;
  return base + std::string(name);
}

// ---- .env files ----

// Reads a .env text as python-dotenv does: bindings in order, each value with ${VAR} still in it when
// `expand` is set.
struct DotenvBinding {
  std::string key;
  std::string value;
  bool expand = true;
};

class DotenvParser {
 public:
  // Text and warning sink are not copied, so both must outlive the parser.
  DotenvParser(std::string_view text, const WarningSink& warn, std::string source)
      : text_(text), warn_(warn), source_(std::move(source)) {}

  std::vector<DotenvBinding> parse() {
    std::vector<DotenvBinding> bindings;
    while (pos_ < text_.size()) {
      const std::size_t start = pos_;
      // A statement without a binding is either a harmless line, such as a blank or a comment, or
      // a failure. Only `ok_` tells the two apart, and it is set back before the next statement.
      if (auto binding = statement()) {
        bindings.push_back(std::move(*binding));
      } else if (!ok_) {
        warn_("could not parse line " + std::to_string(line_of(start)) + " of " + source_);
        // Goes back to where the statement began and drops just one line. An unclosed quote may
        // have run to the end of the text, and the lines after the first still deserve a try.
        pos_ = start;
        skip_to_line_end();
        skip_line_break();
      }
      ok_ = true;
    }
    return bindings;
  }

 private:
  std::optional<DotenvBinding> statement() {
    skip_inline_blanks();
    if (at_line_end()) return finish_line(std::nullopt);
    if (peek() == '#') return finish_line(std::nullopt);
    if (text_.substr(pos_).starts_with("export ")) {
      // Steps over the seven characters of "export ", so lines written for a shell also work.
      pos_ += 7;
      skip_inline_blanks();
    }
    const std::size_t key_start = pos_;
    while (pos_ < text_.size() && !is_blank(peek()) && peek() != '=' && peek() != '#' && peek() != '\n' &&
           peek() != '\r') {
      ++pos_;
    }
    std::string key(text_.substr(key_start, pos_ - key_start));
    // A line such as "=value" has no key and is reported as unparsable.
    if (key.empty()) return fail();
    skip_inline_blanks();
    // The rest of the line is still checked: "KEY # note" passes silently, while "KEY other"
    // fails.
    if (peek() != '=') return finish_line(std::nullopt);  // a key without a value sets nothing
    ++pos_;
    skip_inline_blanks();
    DotenvBinding binding{std::move(key), {}, true};
    if (peek() == '\'') {
      if (!quoted_value('\'', binding.value)) return fail();
      // Single quotes keep ${NAME} as literal text; double-quoted and unquoted values are expanded
      // later.
      binding.expand = false;
    } else if (peek() == '"') {
      if (!quoted_value('"', binding.value)) return fail();
    } else {
      binding.value = unquoted_value();
      return finish_line(std::move(binding));
    }
    skip_inline_blanks();
    return finish_line(std::move(binding));
  }

  // The rest of the line must be blank or a comment.
  std::optional<DotenvBinding> finish_line(std::optional<DotenvBinding> binding) {
    skip_inline_blanks();
    if (peek() == '#') skip_to_line_end();
    // Catches text after a closing quote, as in KEY="a"b, which rejects the whole binding.
    if (!at_line_end()) return fail();
    skip_line_break();
    return binding;
  }

  std::optional<DotenvBinding> fail() {
    ok_ = false;
    return std::nullopt;
  }

  // Expects the position on the opening quote and leaves it after the closing one. Line breaks do
  // not stop it, so a value may span several lines. False means the text ended before the quote
  // was closed.
  bool quoted_value(char quote, std::string& out) {
    ++pos_;
    while (pos_ < text_.size() && peek() != quote) {
      char c = text_[pos_++];
      if (c == '\\' && pos_ < text_.size()) {
        const char next = text_[pos_];
        // Single quotes know only two escapes. So \t in "C:\temp" becomes a tab, but in 'C:\temp'
        // it stays a backslash and a t. A backslash before a character outside the list is kept.
        const std::string_view escapes = quote == '\'' ? "\\'" : "\\'\"abfnrtv";
        if (escapes.find(next) != std::string_view::npos) {
          ++pos_;
          c = unescape(next);
        }
      }
      out += c;
    }
    if (pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }

  static char unescape(char c) {
    switch (c) {
      case 'a':
        return '\a';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'v':
        return '\v';
      default:
        return c;
    }
  }

  // Up to the end of the line, without a comment that follows white space, trimmed.
  std::string unquoted_value() {
    const std::size_t start = pos_;
    skip_to_line_end();
    std::string_view value = text_.substr(start, pos_ - start);
    // Starts at 1 because a comment needs a blank before its "#": `a#b # c` gives `a#b`, and a "#"
    // that opens the value is kept.
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '#' && is_blank(value[i - 1])) {
        value = value.substr(0, i);
        break;
      }
    }
    return std::string(trim_blanks(value));
  }

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }
  // Gives a zero character at the end of the text, so callers can compare without checking the
  // position first.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_line_end() const { return pos_ >= text_.size() || peek() == '\n' || peek() == '\r'; }
  void skip_inline_blanks() {
    while (pos_ < text_.size() && is_blank(peek())) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
  }
  void skip_line_break() {
    // Takes "\r\n", "\n" or a lone "\r" as one line break, and does nothing at the end of the
    // text.
    if (peek() == '\r') ++pos_;
    if (peek() == '\n') ++pos_;
  }
  std::size_t line_of(std::size_t offset) const {
    return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + offset, '\n'));
  }

  std::string_view text_;
  const WarningSink& warn_;
  std::string source_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Replaces ${NAME} and ${NAME:-default} from `lookup`.
template <typename Lookup>
std::string expand_variables(std::string_view value, const Lookup& lookup) {
  // Works in one pass and never rescans inserted text, so a value that itself contains ${...} is
  // not expanded again. With HOST unset, "${HOST:-local}/x" gives "local/x".
  std::string out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = value.find("${", pos);
    const std::size_t end = start == value.npos ? value.npos : value.find('}', start + 2);
    // Without a closing brace there is no further reference, and the remaining text is copied
    // unchanged after the loop.
    if (end == value.npos) break;
    out.append(value.substr(pos, start - pos));
    std::string_view inner = value.substr(start + 2, end - start - 2);
    std::string_view fallback;
    // The first ":-" divides name from default, so the default may hold another one: "${A:-b:-c}"
    // falls back to "b:-c".
    if (const auto mark = inner.find(":-"); mark != inner.npos) {
      fallback = inner.substr(mark + 2);
      inner = inner.substr(0, mark);
    }
    if (inner.find(':') != inner.npos) {  // not a variable reference: keep it as written
      out.append(value.substr(start, end + 1 - start));
    } else if (auto found = lookup(std::string(inner))) {
      // A variable that is set but empty counts as found, so its default is not used.
      out += *found;
    } else {
      // Without a ":-" part the fallback is empty, and an unknown name simply vanishes.
      out.append(fallback);
    }
    pos = end + 1;
  }
  out.append(value.substr(pos));
  return out;
}

// Guards `current_settings`, the pointer only. The settings behind it are const and can be read
// without the lock.
std::mutex settings_mutex;
// Null until the first successful `get_settings` or `reload_settings`.
std::shared_ptr<const AppSettings> current_settings;

}  // namespace

// ---- environment ----

Environment::Environment(const std::vector<std::pair<std::string, std::string>>& variables) {
  variables_.reserve(variables.size());
  for (const auto& [name, value] : variables) variables_.push_back({name, value});
}

// Copies the variables as they are now; later changes to the process environment do not show in
// the result.
Environment Environment::current() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // Entries without "=" or without a name are skipped. Only the first "=" divides, so "A=b=c" is
    // A with the value "b=c".
    if (equals == text.npos || equals == 0) continue;
    variables.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return Environment(variables);
}

std::optional<Environment::Variable> Environment::find(std::string_view name) const {
  const std::string wanted = upper_ascii(name);
  // Searches from the back so that the last of several matches wins: with a=1 followed by A=2,
  // either spelling finds 2.
  for (auto it = variables_.rbegin(); it != variables_.rend(); ++it) {
    if (upper_ascii(it->name) == wanted) return *it;
  }
  return std::nullopt;
}

// ---- settings groups ----

SMTPSettings smtp_settings(const Environment& env) {
  const GroupReader read(env, "SMTP_");
  SMTPSettings s;
  read.text("host", s.host);
  read.whole("port", s.port);
  read.text("username", s.username);
  read.text("password", s.password);
  read.text("from_email", s.from_email);
  read.boolean("use_tls", s.use_tls);
  read.text("state_dir", s.state_dir);
  if (auto var = read.variable("auth_method")) {
    try {
      s.auth_method = normalise_auth_method(var->value);
    } catch (const SettingsValidationError& e) {
      // The inner message does not say which variable was wrong, so its name is put in front.
      throw SettingsValidationError(var->name + ": " + e.what());
    }
  }
  read.text("oauth_client_id", s.oauth_client_id);
  read.text("oauth_tenant_id", s.oauth_tenant_id);
  read.text("oauth_scopes", s.oauth_scopes);
  read.text("oauth_access_token", s.oauth_access_token);
  return s;
}

IMAPSettings imap_settings(const Environment& env) {
  const GroupReader read(env, "IMAP_");
  IMAPSettings s;
  read.text("host", s.host);
  read.whole("port", s.port);
  read.text("username", s.username);
  read.text("password", s.password);
  return s;
}

StripeSettings stripe_settings(const Environment& env) {
  StripeSettings s;
  GroupReader(env, "STRIPE_").text("api_key", s.api_key);
  return s;
}

// Finds the base folder, then adds the subfolder. With OSKEL_DATA_DIR=/srv/data, "Inbox" gives
// /srv/data/Inbox; without it, a POSIX home of /home/u gives /home/u/OskelData/Inbox.
std::string data_folder_default(const Environment& env, PathFlavour flavour, std::string_view home,
                                std::string_view subfolder) {
  std::string base;
  if (auto var = env.find("OSKEL_DATA_DIR"); var && !var->value.empty()) {
    base = expand_user(var->value, home, flavour);
  } else if (flavour == PathFlavour::WINDOWS) {
    base = "C:\\OskelData";
  } else {
    base = join_folder(std::string(home), "OskelData", flavour);
  }
  return join_folder(std::move(base), subfolder, flavour);
}

PathSettings path_settings(const Environment& env, PathFlavour flavour, std::string home) {
  if (home.empty()) home = path_text(home_folder());
  const GroupReader read(env, "OSKEL_");
  const auto field = [&](std::string_view name, std::string_view subfolder) {
    // A folder's own variable wins and is taken as a complete path, not joined to the data folder.
    // An empty one counts as unset and leads to the default.
    if (auto var = read.variable(name); var && !var->value.empty()) {
      return path_from_text(expand_user(var->value, home, flavour));
    }
    return path_from_text(data_folder_default(env, flavour, home, subfolder));
  };
  PathSettings s;
  s.data_dir = field("data_dir", "");
  s.watch_folder = field("watch_folder", "Inbox");
  s.output_dir = field("output_dir", "Output");
  s.archive_dir = field("archive_dir", "Archive");
  s.error_dir = field("error_dir", "Errors");
  s.log_dir = field("log_dir", "Logs");
  s.backup_dir = field("backup_dir", "Backups");
  return s;
}

WatchdogSettings watchdog_settings(const Environment& env) {
  const GroupReader read(env, "WATCHDOG_");
  WatchdogSettings s;
  read.whole("poll_interval", s.poll_interval);
  read.text("file_pattern", s.file_pattern);
  return s;
}

QBOnlineSettings qbo_settings(const Environment& env) {
  const GroupReader read(env, "QBO_");
  QBOnlineSettings s;
  read.text("client_id", s.client_id);
  read.text("client_secret", s.client_secret);
  read.text("redirect_uri", s.redirect_uri);
  return s;
}

BusinessSettings business_settings(const Environment& env) {
  const GroupReader read(env, "OSKEL_");
  BusinessSettings s;
  // Set before reading, so the constant remains when OSKEL_SUPPORT_EMAIL is unset.
  s.support_email = std::string(SUPPORT_EMAIL);
  read.text("name", s.name);
  read.text("support_email", s.support_email);
  return s;
}

LogSettings log_settings(const Environment& env) {
  LogSettings s;
  // OSKEL_LOG_DIR shares this prefix but is read by `path_settings`, as field "log_dir" under
  // "OSKEL_".
  GroupReader(env, "OSKEL_LOG_").text("level", s.level);
  return s;
}

AlertSettings alert_settings(const Environment& env) {
  const GroupReader read(env, "OSKEL_ALERT_");
  AlertSettings s;
  read.text("admin_email", s.admin_email);
  read.whole("smtp_failure_threshold", s.smtp_failure_threshold);
  read.whole("watchdog_timeout_secs", s.watchdog_timeout_secs);
  read.whole("error_dir_threshold", s.error_dir_threshold);
  return s;
}

RetentionSettings retention_settings(const Environment& env) {
  const GroupReader read(env, "OSKEL_RETENTION_");
  RetentionSettings s;
  // The minimum of 1 makes a retention of zero or fewer days an error instead of a setting.
  read.whole("logs_days", s.logs_days, 1);
  read.whole("output_days", s.output_days, 1);
  read.whole("errors_days", s.errors_days, 1);
  read.optional_whole("archive_days", s.archive_days, 1);
  return s;
}

// The first invalid value in a group throws out of here, so callers never get a half-filled
// object.
AppSettings app_settings(const Environment& env) {
  AppSettings s;
  s.business = business_settings(env);
  s.smtp = smtp_settings(env);
  s.imap = imap_settings(env);
  s.stripe = stripe_settings(env);
  s.paths = path_settings(env);
  s.watchdog = watchdog_settings(env);
  s.qbo = qbo_settings(env);
  s.log = log_settings(env);
  s.alerts = alert_settings(env);
  s.retention = retention_settings(env);
  return s;
}

std::shared_ptr<const AppSettings> get_settings() {
  const std::lock_guard lock(settings_mutex);
  // Built while the lock is held, so threads that arrive together share one build. If it throws,
  // the pointer stays null and the next call tries again.
  if (!current_settings) current_settings = std::make_shared<const AppSettings>(app_settings(Environment::current()));
  return current_settings;
}

std::shared_ptr<const AppSettings> reload_settings() {
  // Built before taking the lock: a bad value throws here and leaves the old settings in force,
  // and readers do not wait for the build. Those who hold the earlier pointer keep a consistent
  // older set.
  auto fresh = std::make_shared<const AppSettings>(app_settings(Environment::current()));
  const std::lock_guard lock(settings_mutex);
  current_settings = fresh;
  return fresh;
}

// False means there was no readable file. It changes the process environment, which is not
// synchronised with reads in other threads, so call it before they start.
bool load_cli_env(const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path file = path.value_or(std::filesystem::path(SETTINGS_FILE_NAME));
  std::ifstream in(file, std::ios::binary);
  std::error_code error;
  // The directory test is needed because opening a directory as a stream can succeed on some
  // systems.
  if (!in || std::filesystem::is_directory(file, error)) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // A UTF-8 byte order mark would otherwise become part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

  const WarningSink warn = warn_on_stderr;
  const auto bindings = DotenvParser(text, warn, file.string()).parse();
  std::vector<std::pair<std::string, std::string>> loaded;
  // A reference sees the process environment first, then what this file set before it.
  const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  };
  // With A=1 and then B=${A}2 in the file, B becomes "12"; if the process already has A=9, it
  // becomes "92". Nothing is exported until all values are expanded.
  for (const auto& binding : bindings) {
    std::string value = binding.expand ? expand_variables(binding.value, lookup) : binding.value;
    loaded.emplace_back(binding.key, std::move(value));
  }
  for (const auto& [key, value] : loaded) {
    // What the process already has wins over the file, even if it is empty.
    if (std::getenv(key.c_str()) != nullptr) continue;
#ifdef _WIN32
    ::_putenv_s(key.c_str(), value.c_str());
#else
    ::setenv(key.c_str(), value.c_str(), 0);
#endif
  }
  return true;
}

// ---- TextMap ----

TextMap::TextMap(std::initializer_list<std::pair<std::string, std::string>> list) {
  // Goes through `set` so that a repeated key in the list keeps its first place and takes its last
  // value.
  for (const auto& [key, value] : list) set(key, value);
}

// Keys are compared exactly, including case. The pointer leads into the map's own entry, so do not
// keep it across a change to the map; null means the key is absent.
const std::string* TextMap::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Replacing in place keeps the order of first insertion and the rule that a key occurs once.
void TextMap::set(std::string key, std::string value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

// Order does not matter. With equal sizes and unique keys, finding each entry of `a` in `b` is
// enough, and no check the other way is needed.
bool operator==(const TextMap& a, const TextMap& b) {
  if (a.entries.size() != b.entries.size()) return false;
  return std::all_of(a.entries.begin(), a.entries.end(), [&](const auto& entry) {
    const std::string* other = b.find(entry.first);
    return other != nullptr && *other == entry.second;
  });
}

void warn_on_stderr(const std::string& text) { std::cerr << "Warning: " << text << '\n'; }

}  // namespace core
