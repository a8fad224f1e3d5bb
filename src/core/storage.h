// How the program puts JSON and text on disk: atomic replace-by-rename writes, state-file
// versions, and the exclusive lock file.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace core {

inline constexpr int STATE_SCHEMA_VERSION = 1;

// Writes `text` so that `path` holds either its old content or the complete new text, never a
// partial file: parent folders are created, the text goes to an exclusively created owner-only
// temporary file ".NAME.xxxxxxxx.tmp" beside the target, is flushed and synced, then renamed over
// the target. On any failure the temporary file is removed and the failure propagates as
// std::filesystem::filesystem_error carrying the system's message. An interrupted process removes
// its temporary files (discard_unfinished_files); a killed one leaves at most its temporary file
// behind, and a later write of the same target deletes those older than ten minutes.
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

// Whether a replacing write forces the new content to the storage device before the rename.
// Either way a killed process leaves the old file or the complete new one; only a power cut can
// lose an unsynced update, so NONE is for output that can be made again.
enum class FileSync { TO_DEVICE, NONE };

// Writes `text` to `path` as atomic_write_text does (the folder must exist), except that the file
// gets the mode any new file gets under the process's umask: for the report pages, which the
// browser reads. An unsynced write leaves stale temporary files to remove_stale_temporaries_in.
// Throws std::filesystem::filesystem_error with the system's message.
void write_text_file(const std::filesystem::path& path, std::string_view text, FileSync sync = FileSync::TO_DEVICE);

// Deletes the temporary files older than ten minutes that killed writers left in `folder` for the
// targets whose file name `is_target` accepts: one listing for a whole batch of unsynced writes.
void remove_stale_temporaries_in(const std::filesystem::path& folder,
                                 const std::function<bool(std::string_view target_name)>& is_target);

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

// Holds the lock file `lock_path` while the object lives, for a writer that must neither wait
// forever on a lock left by a process that died nor leave its own behind: the file is created
// exclusively and holds the process id and a line feed, as with exclusive_file_lock, but a lock
// whose process no longer exists (or that stayed empty for a minute) is taken over. A live holder
// is waited for, polling every `poll_interval`, until `timeout` has passed; then LockTimeoutError
// "Timed out waiting for lock: <path>". The folder must exist; any other failure to create the file
// throws std::filesystem::filesystem_error. The file is deleted when the object is dropped, and by
// discard_unfinished_files when the process is interrupted.
class FileLock {
 public:
  FileLock(const std::filesystem::path& lock_path, std::chrono::duration<double> timeout,
           std::chrono::duration<double> poll_interval = std::chrono::duration<double>(0.05));
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  class Held;
  std::unique_ptr<Held> held_;
};

// Deletes the temporary files that interrupted atomic writes of the files `target_names` in
// `folder` left behind (".NAME.xxxxxxxx.tmp"), whatever their age. Only for a caller that knows
// nobody else writes those files now, such as the holder of the folder's lock. Never throws.
void remove_leftover_temporaries(const std::filesystem::path& folder, std::span<const std::string_view> target_names);

// Deletes the temporary file of every unfinished atomic write and every lock file this process
// holds, and keeps any thread from starting another: for the interrupt watcher, right before the
// process ends. Safe while other threads are writing.
void discard_unfinished_files();

}  // namespace core
