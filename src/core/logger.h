// Process-wide structured logging: events (a text plus ordered fields) to standard output and to
// the rotating file "oskel.log".
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace core {

enum class LogLevel { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "debug", "WARN", "fatal" ...; a name that is not a level gives INFO.
LogLevel parse_log_level(std::string_view name);
std::string_view log_level_name(LogLevel level);  // "DEBUG", "INFO", ...

inline constexpr std::string_view LOG_FILE_NAME = "oskel.log";
inline constexpr std::uintmax_t LOG_MAX_BYTES = 5'242'880;
inline constexpr int LOG_BACKUP_COUNT = 5;

// An event's named fields, in the order the caller gives them. Values are JSON values (text,
// numbers, booleans, null).
using LogFields = std::vector<std::pair<std::string, Json>>;

class Logger {
 public:
  void debug(std::string_view event, LogFields fields = {}) const { log(LogLevel::DEBUG, event, std::move(fields)); }
  void info(std::string_view event, LogFields fields = {}) const { log(LogLevel::INFO, event, std::move(fields)); }
  void warning(std::string_view event, LogFields fields = {}) const {
    log(LogLevel::WARNING, event, std::move(fields));
  }
  void error(std::string_view event, LogFields fields = {}) const { log(LogLevel::ERROR, event, std::move(fields)); }
  void critical(std::string_view event, LogFields fields = {}) const {
    log(LogLevel::CRITICAL, event, std::move(fields));
  }
  void log(LogLevel level, std::string_view event, LogFields fields) const;
};

// How the log folder is chosen: the default rule, none, or a given folder.
struct LogDir {
  enum class Kind { DEFAULT, NONE, GIVEN } kind = Kind::DEFAULT;
  std::filesystem::path folder;
  static LogDir default_rule() { return {}; }
  static LogDir none() { return {Kind::NONE, {}}; }
  static LogDir given(std::filesystem::path folder) { return {Kind::GIVEN, std::move(folder)}; }
};

// Sets up logging for the process, replacing any earlier configuration: the console handler on
// standard output (human-readable, or one JSON object per event with `json_output`) and, when a
// log folder is available, "oskel.log" in it, created now and opened for appending. A given folder
// that cannot be created, or a log file that cannot be opened, throws the system's file error.
const Logger& configure_logging(std::string_view log_level = "INFO", const LogDir& log_dir = LogDir::default_rule(),
                                bool json_output = false);

// The structured logger; meaningful after configure_logging.
const Logger& get_logger();

// Called before each line the console handler writes: a live progress line on the same terminal erases
// itself there, so that the log line does not print into it. Null for none.
void set_console_line_hook(void (*hook)());

// OSKEL_DATA_DIR/Logs, else ~/.oskel/logs, each created with its parents; none when neither can be
// created.
std::optional<std::filesystem::path> detect_default_log_dir();

// The line written to the log file for an event: the field map in Python's literal form,
// e.g. {'phase': 1, 'task': 'scanning_software', 'event': 'Probe', 'level': 'info', 'timestamp': '...Z'}.
std::string python_literal(const Json& value);

}  // namespace core
