#include "core/logger.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/datetime.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"

namespace core {
namespace fs = std::filesystem;

namespace {

struct LevelName {
  std::string_view name;
  LogLevel level;
};

constexpr LevelName LEVEL_NAMES[] = {
    {"NOTSET", LogLevel::NOTSET},     {"DEBUG", LogLevel::DEBUG},    {"INFO", LogLevel::INFO},
    {"WARNING", LogLevel::WARNING},   {"WARN", LogLevel::WARNING},   {"ERROR", LogLevel::ERROR},
    {"CRITICAL", LogLevel::CRITICAL}, {"FATAL", LogLevel::CRITICAL},
};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- Python literal form ----

// Python's str.isprintable() for one code point: everything but the "Other" and "Separator"
// categories, with the ASCII space as the one printable separator.
bool is_printable(std::uint32_t cp) {
  if (cp < 0x7f) return cp >= 0x20;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void append_code_point_escape(std::string& out, std::uint32_t cp) {
  if (cp <= 0xff) {
    out += fmt::format("\\x{:02x}", cp);
  } else if (cp <= 0xffff) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}

// repr() of a Python str: single quotes unless the text holds a single quote and no double quote.
std::string python_str_repr(std::string_view text) {
  const bool has_single = text.find('\'') != text.npos;
  const bool has_double = text.find('"') != text.npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for_each_code_point(text, [&](std::uint32_t cp) {
    if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      append_utf8(out, cp);
    } else {
      append_code_point_escape(out, cp);
    }
  });
  out += quote;
  return out;
}

std::string python_sequence_literal(const Json& array) {
  std::string out = "[";
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += ", ";
    out += python_literal(array[i]);
  }
  return out + "]";
}

std::string python_dict_literal(const Json& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out += ", ";
    first = false;
    out += python_str_repr(key) + ": " + python_literal(value);
  }
  return out + "}";
}

// ---- events ----

// ISO time in UTC with "Z" in place of the offset, as log lines carry it.
std::string utc_timestamp() {
  DateTime now = utc_now();
  now.utc_offset_minutes.reset();
  return to_iso(now) + "Z";
}

// The caller's fields in their order, then the keys every event gets. A caller field with one of
// those names keeps its place and takes the new value, as a Python dict does.
Json event_fields(LogLevel level, std::string_view event, LogFields fields) {
  Json map = Json::object();
  for (auto& field : fields) map[field.first] = std::move(field.second);
  map["event"] = std::string(event);
  map["level"] = ascii_lower(log_level_name(level));
  map["timestamp"] = utc_timestamp();
  return map;
}

// ---- console ----

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view CYAN = "\x1b[36m";
constexpr std::string_view MAGENTA = "\x1b[35m";
constexpr std::size_t LEVEL_WIDTH = 8;   // "critical"
constexpr std::size_t EVENT_WIDTH = 30;  // lines up the fields of short events

std::string_view level_colour(LogLevel level) {
  if (level >= LogLevel::CRITICAL) return "\x1b[31;1m";
  if (level >= LogLevel::ERROR) return "\x1b[31m";
  if (level >= LogLevel::WARNING) return "\x1b[33m";
  if (level >= LogLevel::DEBUG) return "\x1b[32m";
  return "\x1b[41m";
}

bool is_chain_key(const std::string& key) { return key == "event" || key == "level" || key == "timestamp"; }

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : python_literal(value); }

// time [level   ] event                          key=value ..., coloured only for a terminal that wants it.
std::string human_line(LogLevel level, const Json& fields, bool coloured) {
  const auto colour = [coloured](std::string_view code) { return coloured ? code : std::string_view(); };
  const auto reset = colour(RESET);
  std::string line =
      fmt::format("{}{}{} [{}{:<{}}{}] {}", colour(DIM), text_of(fields["timestamp"]), reset,
                  colour(level_colour(level)), text_of(fields["level"]), LEVEL_WIDTH, reset, colour(BOLD));
  std::string pairs;
  for (const auto& [key, value] : fields.items()) {
    if (is_chain_key(key)) continue;
    pairs += fmt::format(" {}{}{}={}{}{}", colour(CYAN), key, reset, colour(MAGENTA), python_literal(value), reset);
  }
  const std::string event = text_of(fields["event"]);
  line += pairs.empty() ? event + std::string(reset) : fmt::format("{:<{}}{}", event, EVENT_WIDTH, reset) + pairs;
  return line;
}

// ---- file ----

struct FileCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using FileStream = std::unique_ptr<std::FILE, FileCloser>;

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](std::uint32_t) { ++count; });
  return count;
}

fs::path with_suffix(const fs::path& file, int number) {
  fs::path out = file;
  out += "." + std::to_string(number);
  return out;
}

// Windows refuses to rename onto an existing file.
void move_replacing(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  fs::rename(from, to);
}

[[noreturn]] void refuse_log_file(const fs::path& path) {
  throw std::runtime_error("Cannot use the log file " + path_text(path) +
                           ": it is not a regular file. Remove it, or set OSKEL_DATA_DIR to another folder.");
}

// Opens the log for appending, only as a regular file: a link there would make the log write wherever it
// points, and a pipe or a device would block the program before it starts.
std::FILE* open_for_append(const fs::path& path) {
#ifdef _WIN32
  // Text mode: Windows gets its carriage return before each line feed.
  std::FILE* stream = _wfopen(path.c_str(), L"a");
  if (!stream)
    throw fs::filesystem_error("cannot open log file", path, std::error_code(errno, std::generic_category()));
  return stream;
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) refuse_log_file(path);  // a link, or a pipe nobody reads
    throw fs::filesystem_error("cannot open log file", path, std::error_code(errno, std::generic_category()));
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    refuse_log_file(path);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* stream = fdopen(fd, "a");
  if (!stream) {
    const int failure = errno;
    ::close(fd);
    throw fs::filesystem_error("cannot open log file", path, std::error_code(failure, std::generic_category()));
  }
  return stream;
#endif
}

// "oskel.log" with size-based rollover to numbered backups, the way Python's RotatingFileHandler
// does it, so the files look the same whichever program wrote them.
class RotatingFile {
 public:
  RotatingFile(fs::path path, std::uintmax_t max_bytes, int backup_count)
      : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
  }

  // Writes `message` and a line feed, rolling over first when the line would fill the file.
  void write_line(const std::string& message) {
    const std::string line = message + "\n";
    if (should_roll_over(line)) roll_over();
    if (!stream_) open();
    std::fwrite(line.data(), 1, line.size(), stream_.get());
    std::fflush(stream_.get());
  }

 private:
  void open() { stream_.reset(open_for_append(path_)); }

  // The size counts bytes on disk but the line counts characters: that is how Python decides.
  bool should_roll_over(const std::string& line) {
    std::error_code error;
    if (fs::exists(path_, error) && !fs::is_regular_file(path_, error)) return false;
    std::fseek(stream_.get(), 0, SEEK_END);
    const long position = std::ftell(stream_.get());
    return position >= 0 && static_cast<std::uintmax_t>(position) + code_point_count(line) >= max_bytes_;
  }

  void roll_over() {
    stream_.reset();
    if (backup_count_ > 0) {
      for (int i = backup_count_ - 1; i > 0; --i) {
        if (fs::exists(with_suffix(path_, i))) move_replacing(with_suffix(path_, i), with_suffix(path_, i + 1));
      }
      fs::remove(with_suffix(path_, 1));
      if (fs::exists(path_)) fs::rename(path_, with_suffix(path_, 1));
    }
    open();
  }

  fs::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  FileStream stream_;
};

// ---- process-wide configuration ----

struct LogState {
  LogLevel level = LogLevel::NOTSET;
  bool json_output = false;
  bool coloured = false;  // the console is a terminal that wants colour
  std::unique_ptr<RotatingFile> file;
};

std::mutex& state_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogState& state() {
  static LogState current;
  return current;
}

// Log lines are diagnostics: they go to standard error, so that standard output carries only what a
// command prints (one line of JSON with --json).
std::atomic<void (*)()> console_line_hook{nullptr};

void write_console(const std::string& line) {
  if (const auto hook = console_line_hook.load()) hook();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void write_file_line(RotatingFile& file, const std::string& line) {
  try {
    file.write_line(line);
  } catch (const std::exception& e) {
    // A failed log write must not end the command; say so where the user sees it.
    std::fprintf(stderr, "--- Logging error ---\n%s\n", e.what());
  }
}

std::optional<fs::path> created_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::optional<fs::path> chosen_log_dir(const LogDir& log_dir) {
  switch (log_dir.kind) {
    case LogDir::Kind::NONE:
      return std::nullopt;
    case LogDir::Kind::GIVEN:
      if (log_dir.folder.empty()) return std::nullopt;
      return log_dir.folder;
    case LogDir::Kind::DEFAULT:
      break;
  }
  return detect_default_log_dir();
}

}  // namespace

LogLevel parse_log_level(std::string_view name) {
  const std::string upper = ascii_upper(name);
  for (const auto& entry : LEVEL_NAMES) {
    if (entry.name == upper) return entry.level;
  }
  return LogLevel::INFO;
}

std::string_view log_level_name(LogLevel level) {
  for (const auto& entry : LEVEL_NAMES) {
    if (entry.level == level) return entry.name;
  }
  return "NOTSET";
}

std::string python_literal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return python_float_repr(value.get<double>());
    case Json::value_t::string:
      return python_str_repr(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return python_sequence_literal(value);
    case Json::value_t::object:
      return python_dict_literal(value);
    case Json::value_t::binary: {
      // Byte values travel as the text they decode to.
      const auto& bytes = value.get_binary();
      return python_str_repr(std::string(bytes.begin(), bytes.end()));
    }
    case Json::value_t::discarded:
      break;
  }
  return "None";
}

void Logger::log(LogLevel level, std::string_view event, LogFields fields) const {
  std::lock_guard lock(state_mutex());
  LogState& current = state();
  if (level < current.level) return;
  const Json map = event_fields(level, event, std::move(fields));
  write_console(current.json_output ? encode_json(map, JSON_SPACED) : human_line(level, map, current.coloured));
  if (current.file) write_file_line(*current.file, python_literal(map));
}

void set_console_line_hook(void (*hook)()) { console_line_hook.store(hook); }

std::optional<fs::path> detect_default_log_dir() {
  if (const auto data_dir = platform::environment_path("OSKEL_DATA_DIR")) {
    if (auto folder = created_folder(*data_dir / "Logs")) return folder;
  }
  return created_folder(home_folder() / ".oskel" / "logs");
}

const Logger& configure_logging(std::string_view log_level, const LogDir& log_dir, bool json_output) {
  LogState next;
  next.level = parse_log_level(log_level);
  next.json_output = json_output;
  next.coloured = platform::styles_wanted(fileno(stderr));
  if (const auto folder = chosen_log_dir(log_dir)) {
    fs::create_directories(*folder);
    next.file = std::make_unique<RotatingFile>(*folder / LOG_FILE_NAME, LOG_MAX_BYTES, LOG_BACKUP_COUNT);
  }
  // Only a complete new configuration replaces the old one; the old file closes here.
  std::lock_guard lock(state_mutex());
  state() = std::move(next);
  return get_logger();
}

const Logger& get_logger() {
  static const Logger logger;
  return logger;
}

}  // namespace core
