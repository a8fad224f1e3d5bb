/*
 * Takes a processed source file out of the watch folder, puts it into the archive or error folder,
 * and writes the records that describe the batch. Both archive_batch overloads reduce their batch
 * to BatchFacts and hand it to archive, which places the source first, then writes the error side
 * file if a delivery failed, and the manifest last. Placing prefers a rename and falls back to a
 * copy made under a temporary name, after which the source is deleted. available_path proposes a
 * free name, and the rename reports one that was taken meanwhile, so that the next can be tried.
 */
#include "dispatch/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/datetime.h"
#include "core/json.h"
#include "core/storage.h"
#include "core/text.h"

namespace dispatch {
namespace fs = std::filesystem;

namespace {

// What the manifest says about a batch, whichever kind it is.
struct BatchFacts {
  fs::path source_file;
  // The batch's own count. It may differ from the size of invoice_numbers, which leaves out rows
  // without a number.
  std::int64_t row_count = 0;
  core::Money total;
  std::vector<std::string> invoice_numbers;  // the numbered rows of an invoice batch; never for quotes
};

// Takes the errno value as an argument, so the message and path cannot disturb it once inside, and
// never returns, so callers need no exit path after it.
[[noreturn]] void throw_system_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

// Sole owner of a descriptor; a negative one is allowed and means there is nothing to close.
// Copying is forbidden because a second owner would close the same number again, perhaps after it
// was reused for another file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (a delayed write error) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The copy under construction: an exclusively created hidden file in the destination folder,
// deleted when dropped unless it was renamed into place.
class TemporaryCopy {
 public:
  // The file is created in the destination's own folder, so the later rename stays within one file
  // system. For "a.csv" the pattern is ".a.csv.XXXXXX.tmp".
  explicit TemporaryCopy(const fs::path& destination) {
    std::string name =
        (destination.parent_path() / fmt::format(".{}.XXXXXX.tmp", destination.filename().string())).string();
    // Replaces the six X in `name` with the characters actually used. The 4 is the length of the
    // ".tmp" suffix and must change along with it.
    fd_ = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd_ < 0) throw_system_error("cannot create file", name, errno);
    path_ = name;
  }
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;
  // Runs on every exit from copy_into_place. An empty path_ means the file has its final name and
  // there is nothing to delete.
  ~TemporaryCopy() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void close() {
    // fd_ becomes -1 before the result is known, so the destructor does not close again when this
    // throws; it still deletes the incomplete file.
    if (::close(std::exchange(fd_, -1)) != 0) throw_system_error("cannot write", path_, errno);
  }
  // Gives up the deletion. Call it only after the rename succeeded, or the temporary file stays
  // behind.
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Six hex digits from a random (version 4) UUID: its first three bytes are random.
std::string random_hex6() {
  std::random_device device;
  // The mask keeps 24 bits, so the text is exactly six digits: 0x2a gives "00002a".
  return fmt::format("{:06x}", device() & 0xFFFFFFU);
}

// Zero-padded from the year down to the microsecond (42 becomes "000042"), so names sort by time;
// the random tail separates batches stamped in the same microsecond.
std::string archive_stamp(const core::DateTime& now) {
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{:06}_{}", now.year, now.month, now.day, now.hour, now.minute,
                     now.second, now.microsecond, random_hex6());
}

void log_info(const core::Logger* logger, std::string_view event, core::LogFields fields) {
  if (logger != nullptr) logger->info(event, std::move(fields));
}

// Syncing a file does not secure its entry in the folder. This puts the new name on the device as
// well, before the caller goes on to delete a source.
void sync_folder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw_system_error("cannot sync folder", folder, errno);
}

// Renames `from` to `to` unless something exists at `to`: 0, or the error (EEXIST when taken).
int rename_without_replacing(const fs::path& from, const fs::path& to) {
  // With this flag the kernel tests and renames in one step, so no other process can slip a file
  // in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean the flag or the call is not supported. Other errors go back to the
  // caller, such as EXDEV for a different file system.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: the check and the rename are two steps there.
  struct stat info {};
  // Looks at the name itself, so a link with a missing target also counts as taken, just as in
  // available_path.
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void copy_bytes(int from, const fs::path& source, int to, const fs::path& target) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_system_error("cannot read", source, errno);
    if (got == 0) return;
    // write may accept fewer bytes than offered: if 600 of 1000 were taken, the next round starts
    // at offset 600 with 400 left.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw_system_error("cannot write", target, errno);
      done += put;
    }
  }
}

// Copies `source` with its modification time and permission bits to the first free path from
// `destination`, complete and on the device before it appears under its name.
fs::path copy_into_place(const fs::path& source, const fs::path& destination) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // Read from the open descriptor, so times and permissions belong to the very file whose bytes
  // are copied, even if the name is reused meanwhile.
  if (in.get() < 0 || ::fstat(in.get(), &info) != 0) throw_system_error("cannot open", source, errno);
  TemporaryCopy copy(destination);
  copy_bytes(in.get(), source, copy.fd(), copy.path());
  const std::array<timespec, 2> times{info.st_atim, info.st_mtim};
  // Comes after the copying, because each write would reset the modification time, and ends with
  // fsync, so that data and attributes reach the device together. The mask drops the file type
  // from st_mode.
  if (::fchmod(copy.fd(), info.st_mode & 07777) != 0 || ::futimens(copy.fd(), times.data()) != 0 ||
      ::fsync(copy.fd()) != 0) {
    throw_system_error("cannot write", copy.path(), errno);
  }
  // Closed before the rename, so a late write error surfaces while the file still has its
  // temporary name.
  copy.close();
  // `continue` runs the loop's step, which looks for the next free name; only a taken name is
  // retried.
  for (fs::path target = destination;; target = available_path(destination)) {
    const int error = rename_without_replacing(copy.path(), target);
    if (error == EEXIST) continue;
    if (error != 0) throw_system_error("cannot rename", copy.path(), error);
    copy.release();
    sync_folder(target.parent_path());
    return target;
  }
}

// Where the source now is, and whether it already left the watch folder.
struct Placement {
  fs::path path;
  // False means the source is still in its old place and the caller has to delete it.
  bool moved = false;
};

// Within one file system a plain file is renamed: it is then in exactly one of the two folders at
// every moment. Anything else (another file system, a watch folder we may not change, a link) is
// copied, and the caller deletes the source.
Placement place_source(const fs::path& source, const fs::path& destination) {
  struct stat info {};
  // lstat does not follow links. Renaming a link would archive only the link and not the content,
  // so links go to the copy below.
  if (::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    for (fs::path target = destination;; target = available_path(destination)) {
      const int error = rename_without_replacing(source, target);
      if (error == EEXIST) continue;
      // A rename that fails for another reason is not fatal: the copy is tried, and throws its own
      // error if that fails too.
      if (error != 0) break;
      sync_folder(target.parent_path());
      return {target, true};
    }
  }
  return {copy_into_place(source, destination), false};
}

// A failure is only logged, never thrown: the copy is already in place, and the manifest still has
// to be written.
void remove_source(const fs::path& source, const core::Logger* logger) {
  std::error_code error;
  fs::remove(source, error);  // a missing source is no error
  if (error && logger != nullptr) {
    logger->warning("Failed to remove source file from watch directory",
                    {{"source", core::path_text(source)}, {"error", error.message()}});
  }
}

core::Json optional_json(const std::optional<int>& value) { return value ? core::Json(*value) : core::Json(nullptr); }

std::string error_side_file(const fs::path& source, const fs::path& archived_to,
                            std::span<const DispatchResult> results) {
  core::Json errors = core::Json::array();
  for (const DispatchResult& result : results) {
    // Successful deliveries are left out; they appear only in the manifest's counts.
    if (result.status != DispatchStatus::FAILED) continue;
    core::Json entry = core::Json::object();
    entry["invoice_number"] = result.invoice_number;
    entry["recipient_email"] = result.recipient_email;
    entry["error_message"] = result.error_message;
    entry["smtp_code"] = optional_json(result.smtp_code);
    entry["smtp_response"] = result.smtp_response;
    entry["classification"] = result.classification;
    entry["sent_at"] = result.sent_at ? core::Json(core::to_iso(*result.sent_at)) : core::Json(nullptr);
    errors.push_back(std::move(entry));
  }
  core::Json document = core::Json::object();
  document["schema_version"] = MANIFEST_SCHEMA_VERSION;
  document["source"] = core::path_text(source);
  // The path really used, which may carry a number the first proposal lacked. This text can
  // therefore be built only after the source was placed.
  document["archived_to"] = core::path_text(archived_to);
  document["errors"] = std::move(errors);
  return core::encode_json(document);
}

std::string manifest_text(const BatchFacts& batch, const core::DateTime& now, std::span<const DispatchResult> results) {
  std::string text =
      fmt::format("Schema-Version: {}\nSource: {}\nRows: {}\nTotal: ${}\nTime: {}\n", MANIFEST_SCHEMA_VERSION,
                  core::path_text(batch.source_file), batch.row_count, batch.total.grouped_text(), core::to_iso(now));
  if (!batch.invoice_numbers.empty()) {
    text += fmt::format("Invoice-Numbers: {}\n", fmt::join(batch.invoice_numbers, ", "));
  }
  // Without results the manifest ends here, with no delivery counts rather than zeros.
  if (results.empty()) return text;
  // Status and classification are counted independently. Two SENT results classified "accepted"
  // and one FAILED "transient" give Sent 2, Failed 1, Accepted 2, Transient 1, Permanent 0.
  const auto with_status = [&](DispatchStatus status) {
    return std::count_if(results.begin(), results.end(), [&](const DispatchResult& r) { return r.status == status; });
  };
  const auto classified = [&](std::string_view classification) {
    return std::count_if(results.begin(), results.end(),
                         [&](const DispatchResult& r) { return r.classification == classification; });
  };
  text += fmt::format("Sent: {}\nFailed: {}\nAccepted: {}\nTransient: {}\nPermanent: {}\n",
                      with_status(DispatchStatus::SENT), with_status(DispatchStatus::FAILED), classified("accepted"),
                      classified("transient"), classified("permanent"));
  return text;
}

void archive(const BatchFacts& batch, const fs::path& output_dir, const fs::path& archive_dir,
             const fs::path& error_dir, std::span<const DispatchResult> results, const core::Logger* logger) {
  for (const fs::path& folder : {archive_dir, error_dir, output_dir}) fs::create_directories(folder);
  const core::DateTime now = core::local_now();
  // One stamp serves the source, side file and manifest, so files of the same batch can be matched
  // by their prefix.
  const std::string stamp = archive_stamp(now);
  // A single failed delivery sends the source to the error folder; an empty result list counts as
  // success.
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const DispatchResult& r) { return r.status == DispatchStatus::FAILED; });
  const fs::path& source = batch.source_file;
  const fs::path destination =
      available_path((failed ? error_dir : archive_dir) / (stamp + "_" + source.filename().string()));
  log_info(logger, failed ? "Archiving with errors" : "Archiving (success)",
           {{"source", core::path_text(source)}, {"destination", core::path_text(destination)}});

  // Placed before any record is written: if this throws, no manifest claims an archived file.
  // placed.path, not `destination`, is where the file ended up.
  const Placement placed = place_source(source, destination);
  if (!placed.moved) remove_source(source, logger);

  if (failed) {
    const fs::path side_file = available_path(error_dir / (stamp + "_" + source.stem().string() + ".error.json"));
    core::write_text_file(side_file, error_side_file(source, placed.path, results));
    log_info(logger, "Error sidecar written", {{"path", core::path_text(side_file)}});
  }
  // Goes to the archive folder even when the source went to the error folder.
  const fs::path manifest = available_path(archive_dir / (stamp + "_manifest.txt"));
  core::write_text_file(manifest, manifest_text(batch, now, results));
  log_info(logger, "Archive complete", {{"path", core::path_text(manifest)}});
}

}  // namespace

// Tries "report.csv", then "report_1.csv", "report_2.csv" and so on. The answer holds only for the
// moment of the check, which is why the source is placed with rename_without_replacing.
fs::path available_path(const fs::path& path) {
  std::error_code error;
  // symlink_status makes a dangling link count as taken. A path that cannot be examined counts as
  // free, so the search ends instead of running on.
  if (!fs::exists(fs::symlink_status(path, error))) return path;
  const std::string stem = path.stem().string();
  const std::string suffix = path.extension().string();
  for (int n = 1;; ++n) {
    fs::path candidate = path.parent_path() / fmt::format("{}_{}{}", stem, n, suffix);
    if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
  }
}

void archive_batch(const core::InvoiceBatch& batch, const fs::path& output_dir, const fs::path& archive_dir,
                   const fs::path& error_dir, std::span<const DispatchResult> results, const core::Logger* logger) {
  BatchFacts facts{batch.source_file, batch.invoice_count, batch.total_amount, {}};
  // Keeps row order and repeated numbers; rows without a number are skipped so that the manifest's
  // list has no empty entries.
  for (const core::InvoiceRow& row : batch.rows) {
    if (!row.invoice_number.empty()) facts.invoice_numbers.push_back(row.invoice_number);
  }
  archive(facts, output_dir, archive_dir, error_dir, results, logger);
}

void archive_batch(const core::QuoteBatch& batch, const fs::path& output_dir, const fs::path& archive_dir,
                   const fs::path& error_dir, std::span<const DispatchResult> results, const core::Logger* logger) {
  // The empty list keeps the Invoice-Numbers line out of a quote manifest; the quote count and
  // value fill Rows and Total.
  archive({batch.source_file, batch.quote_count, batch.total_value, {}}, output_dir, archive_dir, error_dir, results,
          logger);
}

}  // namespace dispatch
