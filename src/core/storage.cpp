#include "core/storage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/logger.h"
#include "core/storage_platform.h"
#include "core/text.h"

namespace core {
namespace fs = std::filesystem;
namespace {

using NativeName = fs::path::string_type;
using FileMode = unsigned;  // POSIX permissions; Windows ignores them

// ---- The platform-specific part: a newly created file written straight to the device. ----

[[noreturn]] void throw_system_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

// A file this process created exclusively; closed when dropped unless close() already ran.
class NewFile {
 public:
  // Nothing when `path` already exists; any other failure throws.
  static std::optional<NewFile> create(const fs::path& path, FileMode mode) {
    const int fd = storage_platform::create_exclusive(path, mode);
    if (fd >= 0) return NewFile(fd, path);
    if (errno == EEXIST) return std::nullopt;
    throw_system_error("cannot create file", path, errno);
  }

  NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() {
    if (fd_ >= 0) storage_platform::close_file(fd_);
  }

  const fs::path& path() const { return path_; }

  void write(std::string_view data) {
    if (const int error = storage_platform::write_all(fd_, data)) throw_system_error("cannot write", path_, error);
  }

  void sync() {
    if (const int error = storage_platform::sync_to_device(fd_)) throw_system_error("cannot sync", path_, error);
  }

  void close() {
    if (const int error = storage_platform::close_file(std::exchange(fd_, -1))) {
      throw_system_error("cannot close", path_, error);
    }
  }

 private:
  NewFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  fs::path path_;
};

// ---- Files an interrupted process must not leave behind ----

// The temporary files of unfinished writes and the held lock files. A file joins in the same step
// that creates it and leaves in the same step that renames or deletes it, both under the mutex, so
// the interrupt watcher, holding the mutex, sees exactly the files that exist.
struct UnfinishedFiles {
  std::mutex mutex;
  std::unordered_set<NativeName> paths;
};

// Never destroyed: the interrupt watcher may use it while the process exits.
UnfinishedFiles& unfinished_files() {
  static auto* files = new UnfinishedFiles;
  return *files;
}

// NewFile::create, the new file registered as unfinished.
std::optional<NewFile> create_unfinished(const fs::path& path, FileMode mode) {
  auto& files = unfinished_files();
  const std::lock_guard lock(files.mutex);
  auto file = NewFile::create(path, mode);
  if (file) files.paths.insert(path.native());
  return file;
}

void remove_unfinished(const fs::path& path) {
  auto& files = unfinished_files();
  const std::lock_guard lock(files.mutex);
  std::error_code ignored;
  fs::remove(path, ignored);
  files.paths.erase(path.native());
}

// A failed rename leaves the file registered, for its owner to remove.
void rename_unfinished(const fs::path& path, const fs::path& target) {
  auto& files = unfinished_files();
  const std::lock_guard lock(files.mutex);
  storage_platform::replace_file(path, target);
  files.paths.erase(path.native());
}

// ---- Atomic replacement ----

constexpr int MAX_TEMPORARY_NAME_ATTEMPTS = 100;
constexpr FileMode OWNER_ONLY_MODE = 0600;
// What any newly written file gets (0644 under the usual umask), so a page can be opened by a
// browser running under another account.
constexpr FileMode SHARED_FILE_MODE = 0666;

constexpr std::string_view NAME_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t RANDOM_PART_LENGTH = 8;
// Far longer than any write takes, so a temporary file this old has no writer left.
constexpr auto STALE_TEMPORARY_AGE = std::chrono::minutes(10);

std::string random_name_part() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, NAME_ALPHABET.size() - 1);
  std::string part(RANDOM_PART_LENGTH, ' ');
  for (char& c : part) c = NAME_ALPHABET[pick(engine)];
  return part;
}

// The target whose temporary file `name` is (".TARGET.xxxxxxxx.tmp"), or nothing for another name.
std::optional<std::string_view> temporary_target_name(std::string_view name) {
  constexpr std::string_view SUFFIX = ".tmp";
  if (name.size() < 2 + RANDOM_PART_LENGTH + 1 + SUFFIX.size() || name.front() != '.' || !name.ends_with(SUFFIX)) {
    return std::nullopt;
  }
  const std::size_t part_start = name.size() - SUFFIX.size() - RANDOM_PART_LENGTH;
  const std::string_view part = name.substr(part_start, RANDOM_PART_LENGTH);
  if (name[part_start - 1] != '.' || part.find_first_not_of(NAME_ALPHABET) != std::string_view::npos) {
    return std::nullopt;
  }
  return name.substr(1, part_start - 2);
}

void remove_if_stale(const fs::path& temporary, fs::file_time_type now) {
  std::error_code ignored;
  const auto modified = fs::last_write_time(temporary, ignored);
  if (!ignored && now - modified > STALE_TEMPORARY_AGE) fs::remove(temporary, ignored);
}

// Deletes the temporary files a killed writer of `target` left behind. Only old ones go: a young
// one may belong to another process writing the same file right now. A process sweeps for each
// target once: a folder listing per write would make writing many files into one folder quadratic.
void remove_stale_temporaries(const fs::path& target) {
  static std::mutex mutex;
  static std::unordered_set<NativeName> swept;
  {
    const std::lock_guard<std::mutex> guard(mutex);
    if (!swept.insert(target.native()).second) return;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string target_name = path_text(target.filename());
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = path_text(it->path().filename());
    if (temporary_target_name(name) == std::string_view(target_name)) {
      remove_if_stale(it->path(), now);
    }
  }
}

// A temporary file beside `target` (the same file system, so the rename cannot copy); a name that
// happens to be taken is drawn again. The name ends in ".tmp" and starts with a dot, so one left
// behind by a killed process is never taken for a report, nor picked up by a scan.
NewFile create_temporary_beside(const fs::path& target, FileMode mode) {
  for (int attempt = 0; attempt < MAX_TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    const auto name = "." + path_text(target.filename()) + "." + random_name_part() + ".tmp";
    if (auto file = create_unfinished(target.parent_path() / path_from_text(name), mode)) return std::move(*file);
  }
  throw_system_error("cannot create a temporary file beside", target, EEXIST);
}

// The new content of `target`, pending in a temporary file that is deleted again on every way
// out except a completed rename.
class PendingReplacement {
 public:
  PendingReplacement(const fs::path& target, FileMode mode)
      : target_(target), file_(create_temporary_beside(target, mode)) {}
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;
  ~PendingReplacement() {
    if (!file_) return;
    const fs::path temporary = file_->path();
    file_.reset();
    remove_unfinished(temporary);
  }

  void write(std::string_view text) { file_->write(text); }

  // Synced, the data reaches the device before the rename, so even a power cut leaves the old file
  // or the complete new one. The folder itself is not synced: losing the rename loses only the
  // update. Unsynced, a kill still leaves the old file or the new one.
  void commit(FileSync sync = FileSync::TO_DEVICE) {
    if (sync == FileSync::TO_DEVICE) file_->sync();
    file_->close();
    rename_unfinished(file_->path(), target_);
    file_.reset();
    if (sync == FileSync::TO_DEVICE) remove_stale_temporaries(target_);
  }

 private:
  fs::path target_;
  std::optional<NewFile> file_;
};

// Pieces are gathered up to this size before they are written, so small ones don't each cost a
// system call.
constexpr std::size_t WRITE_BUFFER_BYTES = std::size_t{256} << 10;

// ---- State versions ----

std::string doubled(const std::string& digits) {
  std::string out(digits.size(), '0');
  int carry = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    const int d = (digits[i] - '0') * 2 + carry;
    out[i] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  return carry ? "1" + out : out;
}

// Python's int(value) of a real number: truncated toward zero, exact however large.
std::optional<std::string> truncated_integer_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  if (std::fabs(whole) < 0x1p63) return std::to_string(static_cast<std::int64_t>(whole));
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(whole), &exponent);
  std::string digits = std::to_string(static_cast<std::uint64_t>(std::ldexp(fraction, 53)));
  for (int i = 53; i < exponent; ++i) digits = doubled(digits);
  return (whole < 0 ? "-" : "") + digits;
}

// int() skips only C's ASCII blanks, but every non-ASCII character str.isspace() accepts.
bool is_int_space(std::uint32_t cp) {
  return cp == ' ' || (cp >= 0x80 ? is_python_space(cp) : cp >= 0x09 && cp <= 0x0D);
}

// Python's int(text): blanks around, a sign, digits of any script with single underscores
// between them.
std::optional<std::string> parsed_integer_text(std::string_view text) {
  std::vector<std::uint32_t> points;
  for_each_code_point(text, [&](std::uint32_t cp) { points.push_back(cp); });
  std::size_t i = 0;
  std::size_t end = points.size();
  while (i < end && is_int_space(points[i])) ++i;
  while (end > i && is_int_space(points[end - 1])) --end;
  const bool negative = i < end && points[i] == '-';
  if (i < end && (points[i] == '-' || points[i] == '+')) ++i;
  std::string digits;
  bool after_digit = false;
  for (; i < end; ++i) {
    if (points[i] == '_' && after_digit) {
      after_digit = false;
      continue;
    }
    const int digit = decimal_digit_value(points[i]);
    if (digit < 0) return std::nullopt;
    digits += static_cast<char>('0' + digit);
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  return (negative && digits != "0" ? "-" : "") + digits;
}

// Python's int(value) as decimal text, or nothing where int() refuses the value.
std::optional<std::string> integer_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return truncated_integer_text(value.get<double>());
    case Json::value_t::string:
      return parsed_integer_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// Whether the whole number written `positive` (no sign, no leading zeros) exceeds `limit`.
bool exceeds(const std::string& positive, int limit) {
  const std::string bound = std::to_string(limit);
  return positive.size() != bound.size() ? positive.size() > bound.size() : positive > bound;
}

// ---- The lock ----

enum class StaleLocks { WAIT, TAKE_OVER };

bool has_no_hard_links(int error) {
#if ENOTSUP != EOPNOTSUPP  // one value on Linux, two on some other systems
  if (error == ENOTSUP) return true;
#endif
  return error == EPERM || error == EOPNOTSUPP;
}

// Deletes an unfinished file when the scope ends, however it ends.
class RemovedAtScopeEnd {
 public:
  explicit RemovedAtScopeEnd(fs::path path) : path_(std::move(path)) {}
  RemovedAtScopeEnd(const RemovedAtScopeEnd&) = delete;
  RemovedAtScopeEnd& operator=(const RemovedAtScopeEnd&) = delete;
  ~RemovedAtScopeEnd() {
    if (!path_.empty()) remove_unfinished(path_);
  }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Creates the lock file the way a file system without hard links allows: created, then written.
bool try_create_lock_file_in_two_steps(const fs::path& lock_path) {
  auto file = create_unfinished(lock_path, 0666);
  if (!file) return false;
  RemovedAtScopeEnd unless_written(lock_path);
  file->write(storage_platform::process_id_line());
  unless_written.keep();
  return true;
}

// Creates the lock file with this process's id in it, registered as unfinished; false when the
// lock is taken. The id goes into a temporary file that is then linked under the lock's name, so
// the lock never exists without its id: a holder killed at any moment leaves no lock, or one that
// names it. Without hard links (Windows) the lock is created, then written.
bool try_create_lock_file(const fs::path& lock_path) {
  if constexpr (!storage_platform::LOCKS_BY_HARD_LINK) return try_create_lock_file_in_two_steps(lock_path);
  NewFile temporary = create_temporary_beside(lock_path, 0666);
  const RemovedAtScopeEnd removed(temporary.path());
  temporary.write(storage_platform::process_id_line());
  temporary.close();
  int error = 0;
  {
    auto& files = unfinished_files();
    const std::lock_guard lock(files.mutex);
    error = storage_platform::hard_link(temporary.path(), lock_path);
    if (error == 0) {
      files.paths.insert(lock_path.native());
    }
  }
  if (error == 0) return true;
  // ENOENT: the holder cleared our temporary file away as a leftover of its folder.
  if (error == EEXIST || error == ENOENT) return false;
  if (has_no_hard_links(error)) return try_create_lock_file_in_two_steps(lock_path);
  throw_system_error("cannot create lock file", lock_path, error);
}

void create_lock_file(const fs::path& lock_path, std::chrono::duration<double> timeout,
                      std::chrono::duration<double> poll_interval, StaleLocks stale) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (try_create_lock_file(lock_path)) return;
    if (stale == StaleLocks::TAKE_OVER && storage_platform::take_over_stale_lock(lock_path)) continue;
    if (std::chrono::steady_clock::now() - start >= timeout) {
      throw LockTimeoutError("Timed out waiting for lock: " + path_text(lock_path));
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

// Deletes the lock file however the guarded work ends.
class HeldLock {
 public:
  HeldLock(const fs::path& lock_path, std::chrono::duration<double> timeout,
           std::chrono::duration<double> poll_interval, StaleLocks stale)
      : lock_path_(lock_path) {
    create_lock_file(lock_path, timeout, poll_interval, stale);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { remove_unfinished(lock_path_); }

 private:
  fs::path lock_path_;
};

}  // namespace

std::optional<unsigned long> storage_platform::lock_holder_id(std::string_view text) {
  const auto digits_end = text.find_first_not_of("0123456789");
  if (digits_end == 0 || digits_end == std::string_view::npos || text[digits_end] != '\n' || digits_end > 9) {
    return std::nullopt;
  }
  return std::stoul(std::string(text.substr(0, digits_end)));
}

class FileLock::Held : public HeldLock {
 public:
  using HeldLock::HeldLock;
};

class AtomicFileWriter::Replacement : public PendingReplacement {
 public:
  using PendingReplacement::PendingReplacement;
};

AtomicFileWriter::AtomicFileWriter(const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  replacement_ = std::make_unique<Replacement>(path, OWNER_ONLY_MODE);
}

AtomicFileWriter::~AtomicFileWriter() = default;

void AtomicFileWriter::append(std::string_view text) {
  Replacement& file = pending();
  if (buffer_.size() + text.size() > WRITE_BUFFER_BYTES) flush();
  if (text.size() < WRITE_BUFFER_BYTES) {
    buffer_.append(text);
  } else {
    file.write(text);  // a piece this large gains nothing from a copy
  }
}

void AtomicFileWriter::commit() {
  flush();
  pending().commit();
  replacement_.reset();
}

void AtomicFileWriter::flush() {
  if (buffer_.empty()) return;
  pending().write(buffer_);
  buffer_.clear();
}

AtomicFileWriter::Replacement& AtomicFileWriter::pending() {
  if (!replacement_) throw std::logic_error("AtomicFileWriter used after commit");
  return *replacement_;
}

void atomic_write_text(const fs::path& path, std::string_view text) {
  AtomicFileWriter writer(path);
  writer.append(text);
  writer.commit();
}

void write_text_file(const fs::path& path, std::string_view text, FileSync sync) {
  PendingReplacement replacement(path, SHARED_FILE_MODE);
  replacement.write(text);
  replacement.commit(sync);
}

void remove_stale_temporaries_in(const fs::path& folder, const std::function<bool(std::string_view)>& is_target) {
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = path_text(it->path().filename());
    const auto target = temporary_target_name(name);
    if (target && is_target(*target)) remove_if_stale(it->path(), now);
  }
}

void write_json_atomic(const fs::path& path, const Json& value, const JsonStyle& style) {
  AtomicFileWriter writer(path);
  // Streamed in pieces, so a large document never exists twice in memory.
  encode_json(value, style, [&](std::string_view piece) { writer.append(piece); });
  writer.commit();
}

Json with_state_schema(const Json& object) {
  Json copy = object;
  copy["schema_version"] = STATE_SCHEMA_VERSION;
  return copy;
}

int validate_state_schema(const Json& data, std::string_view state_name) {
  if (!data.is_object() || !data.contains("schema_version")) return 1;
  const Json& raw = data.at("schema_version");
  const std::string name(state_name);
  const std::string invalid = name + " has invalid schema_version ";
  if (raw.is_boolean()) throw StateSchemaError(invalid + python_literal(raw));
  const auto version = integer_text(raw);
  if (!version) throw StateSchemaError(invalid + python_literal(raw));
  if (version->front() == '-' || *version == "0") throw StateSchemaError(invalid + *version);
  if (exceeds(*version, STATE_SCHEMA_VERSION)) {
    throw StateSchemaError(name + " uses schema_version " + *version + "; this Oskel build supports schema_version " +
                           std::to_string(STATE_SCHEMA_VERSION) + ". Upgrade Oskel before using this state file.");
  }
  return std::stoi(*version);
}

void exclusive_file_lock(const fs::path& lock_path, const std::function<void()>& work,
                         std::chrono::duration<double> timeout, std::chrono::duration<double> poll_interval) {
  if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path());
  const HeldLock lock(lock_path, timeout, poll_interval, StaleLocks::WAIT);
  work();
}

FileLock::FileLock(const fs::path& lock_path, std::chrono::duration<double> timeout,
                   std::chrono::duration<double> poll_interval)
    : held_(std::make_unique<Held>(lock_path, timeout, poll_interval, StaleLocks::TAKE_OVER)) {}

FileLock::~FileLock() = default;

void remove_leftover_temporaries(const fs::path& folder, std::span<const std::string_view> target_names) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = path_text(it->path().filename());
    const auto target = temporary_target_name(name);
    const bool ours = target && std::find(target_names.begin(), target_names.end(), *target) != target_names.end();
    std::error_code ignored;
    if (ours) fs::remove(it->path(), ignored);
  }
}

void discard_unfinished_files() {
  auto& files = unfinished_files();
  files.mutex.lock();  // for good: the process is about to end, and no new file may slip past
  for (const auto& path : files.paths) storage_platform::delete_quietly(path.c_str());
}

}  // namespace core
