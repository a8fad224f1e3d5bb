// How the program puts JSON and text on disk: atomic replace-by-rename writes, state-file
// versions, and the exclusive lock file.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace core {

inline constexpr int STATE_SCHEMA_VERSION = 1;

// Writes `text` so that `path` holds either its old content or the complete new text, never a
// partial file: parent folders are created, the text goes to an exclusively created owner-only
// temporary file ".NAME.xxxxxxxx.tmp" beside the target, is flushed and synced, then renamed over
// the target. On any failure the temporary file is removed and the failure propagates as
// std::filesystem::filesystem_error carrying the system's message. A killed process leaves at most
// its temporary file behind; a later write of the same target deletes those older than ten minutes.
void atomic_write_text(const std::filesystem::path& path, std::string_view text);

// The streaming form of atomic_write_text, for documents too large to hold whole: the text arrives
// in pieces, gathered into large writes, and `path` keeps its old content (or stays absent) until
// commit() syncs the complete temporary file and renames it over the target. Dropped uncommitted
// (a failure half-way included), it deletes its temporary file. Parent folders are created at once.
// Every failure throws std::filesystem::filesystem_error carrying the system's message.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& path);
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  void append(std::string_view text);
  // Nothing may be appended once it has run.
  void commit();

 private:
  class Replacement;
  void flush();
  Replacement& pending();

  std::unique_ptr<Replacement> replacement_;
  std::string buffer_;
};

// Writes `text` to `path` as atomic_write_text does (the folder must exist), except that the file
// gets the mode any new file gets under the process's umask: for the report pages, which the
// browser reads. Throws std::filesystem::filesystem_error with the system's message.
void write_text_file(const std::filesystem::path& path, std::string_view text);

// Encodes `value` (indent 2, ASCII escapes, no final line feed) and writes it atomically.
void write_json_atomic(const std::filesystem::path& path, const Json& value, const JsonStyle& style = JSON_INDENTED);

// A copy of `object` with "schema_version" set to STATE_SCHEMA_VERSION (an existing key keeps
// its place, a new one goes last).
Json with_state_schema(const Json& object);

// The version of a loaded state document; throws StateSchemaError naming `state_name` when the
// version is invalid or newer than this build reads.
int validate_state_schema(const Json& data, std::string_view state_name);

// Runs `work` while holding the lock file `lock_path` (created exclusively, holding the process id
// and a line feed; deleted afterwards, whatever `work` did). Polls every `poll_interval` while
// another holder has it and throws LockTimeoutError "Timed out waiting for lock: <path>" once
// `timeout` has passed; a time-out of 0 makes exactly one attempt.
void exclusive_file_lock(const std::filesystem::path& lock_path, const std::function<void()>& work,
                         std::chrono::duration<double> timeout = std::chrono::duration<double>(10.0),
                         std::chrono::duration<double> poll_interval = std::chrono::duration<double>(0.05));

}  // namespace core
