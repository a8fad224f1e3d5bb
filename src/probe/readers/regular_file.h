// Opening a file for reading only when it is a regular file of the tree being read: the open cannot
// block on a FIFO, no byte of a device is read, and nothing that a link leads to outside the scanned
// tree, or on a view of the running system (/proc, /sys, /dev and their kin), is opened at all.
// Callers keep the one descriptor for all their reads, so the file checked is the file read even
// when it is replaced meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace probe {

// An open descriptor, closed on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct RegularFileOpen {
  int fd = -1;                // open and blocking for reads when the file is regular; -1 otherwise
  int error = 0;              // errno of a failed open (EPERM when refused below)
  bool not_regular = false;   // a FIFO, socket, device or folder: refused, and never opened
  bool outside_root = false;  // it resolves outside the read root or onto a system view: never opened
};

// Resolves `file` (every link followed), refuses a place that is_readable_place rejects for the
// calling thread's read root (ReadRoot), and opens the resolved path a folder at a time without
// following any link, so that a folder swapped for a link between the check and the open makes the
// open fail instead of leading elsewhere.
RegularFileOpen open_regular_file(const std::filesystem::path& file);

// Reads up to `size` bytes at `offset` of the open file `fd`; the count read (0 at the end), or -1
// with errno set. Interrupted reads are retried.
long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);

// The size of the open file `fd`; nothing when the system cannot say.
std::optional<std::uint64_t> open_file_size(int fd);

// Whether `resolved` (absolute, links resolved) may be read by a scan of `resolved_root`: it lies
// below that folder and is no view of the running system. An empty root bounds nothing but the
// system views.
bool is_readable_place(const std::filesystem::path& resolved, const std::filesystem::path& resolved_root);

// Where `file` leads, every link followed, for a scan of `resolved_root`: to a place that
// is_readable_place accepts, to one it rejects, or nowhere that can be resolved (a missing file, a
// link loop, a link to a pipe such as /dev/stdin).
enum class Place { INSIDE, OUTSIDE, UNRESOLVED };
Place place_of(const std::filesystem::path& file, const std::filesystem::path& resolved_root);

// The folder (the scan root, resolved) whose files open_regular_file opens on the constructing
// thread while the object lives; the previous one comes back after. A thread without one reads
// anything but the system views. Threads started for a scan take the starter's root with them.
class ReadRoot {
 public:
  explicit ReadRoot(std::filesystem::path resolved_root);
  ~ReadRoot();
  ReadRoot(const ReadRoot&) = delete;
  ReadRoot& operator=(const ReadRoot&) = delete;

  // The calling thread's read root; empty when it has none.
  static std::filesystem::path current();

 private:
  std::filesystem::path previous_;
};

}  // namespace probe
