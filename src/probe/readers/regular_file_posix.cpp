#include "probe/readers/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "probe/readers/regular_file_internal.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using detail::failed;
using detail::lies_below;
using detail::not_regular;
using detail::read_root;
using detail::refused;

// Folders are passed through, not read: a folder that may be entered but not listed still leads on.
#if defined(O_PATH)
constexpr int TRAVERSE = O_PATH;
#elif defined(O_SEARCH)
constexpr int TRAVERSE = O_SEARCH;
#else
constexpr int TRAVERSE = O_RDONLY;
#endif

// A descriptor closed on every way out unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens the regular file `name` of the open `folder` without following a link, whose status
// (not a link) `st` holds. Anything but a regular file is refused before it is opened.
RegularFileOpen open_in_folder(int folder, const char* name, struct stat& st) {
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Still non-blocking and never a controlling terminal, should a pipe or device take its place now.
  Descriptor file(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return errno == ELOOP ? refused() : failed(errno);
  if (::fstat(file.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (core::platform::is_system_view_file(file.get())) return refused();
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return {file.release(), 0, false, false};
}

const char* step_name(const fs::path& step) { return step.c_str(); }
const char* step_name(const fs::path* step) { return step->c_str(); }

// The folder that `steps` (folder names, or pointers to them; at least one) lead to from the open
// folder `start`, each opened without following a link; -1 with errno set when a step fails.
template <typename Steps>
Descriptor open_steps(int start, const Steps& steps) {
  Descriptor folder;
  int at = start;
  for (const auto& step : steps) {
    folder.reset(::openat(at, step_name(step), TRAVERSE | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) break;
    at = folder.get();
  }
  return folder;
}

// The folder `steps` lead to from the file system's root, as open_steps opens it.
Descriptor open_from_root(const fs::path& steps) {
  Descriptor root(::open("/", TRAVERSE | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0 || steps.empty()) return root;
  return open_steps(root.get(), steps);
}

// Opens `resolved` (absolute, free of links and dot components) one component at a time from the
// file system's root, following no link: what opens is the file at that very path as it is now.
RegularFileOpen open_resolved(const fs::path& resolved) {
  const fs::path relative = resolved.relative_path();
  if (relative.empty()) return not_regular();
  const fs::path name = relative.filename();
  const Descriptor folder = open_from_root(relative.parent_path());
  if (folder.get() < 0) return failed(errno);
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (S_ISLNK(st.st_mode)) return refused();  // a link put in place since the path was resolved
  return open_in_folder(folder.get(), name.c_str(), st);
}

// The calling thread's read root, held open while it stays the thread's root, and the last folder
// below it that a file was found in: the files of a scan open relative to these, so only the folders
// between the root and a file are walked for it, and a folder's files one after another (or one file
// looked at, then opened) walk nothing.
struct HeldFolders {
  fs::path root;
  Descriptor root_fd;
  fs::path last_folder;  // empty when none is held
  Descriptor last_folder_fd;
  dev_t last_device = 0;
  ino_t last_inode = 0;
};
thread_local HeldFolders held;

int read_root_descriptor() {
  if (held.root != read_root || held.root_fd.get() < 0) {
    held.last_folder.clear();
    held.last_folder_fd.reset(-1);
    held.root = read_root;
    // The root is resolved: a link in its place now fails the open like any other.
    held.root_fd = open_from_root(read_root.relative_path());
  }
  return held.root_fd.get();
}

// Whether the held last folder is still the folder at `relative` below the root: one look-up in
// place of a walk, and a folder replaced meanwhile (by a link or another folder) is walked anew.
bool last_folder_still_at(int root_fd, const std::string& relative) {
  struct stat now {};
  return ::fstatat(root_fd, relative.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
         now.st_dev == held.last_device && now.st_ino == held.last_inode;
}

// The folder `below` leads to from the root, each step opened without following a link; -1 when a
// step fails. The descriptor stays held for the next file.
int plain_folder_below_root(const fs::path& folder, const std::vector<const fs::path*>& below) {
  const int root_fd = read_root_descriptor();
  if (root_fd < 0 || below.empty()) return root_fd;
  std::string relative;
  for (const auto* part : below) {
    if (!relative.empty()) relative += '/';
    relative += part->native();
  }
  if (held.last_folder_fd.get() >= 0 && held.last_folder == folder && last_folder_still_at(root_fd, relative)) {
    return held.last_folder_fd.get();
  }
  held.last_folder.clear();
  held.last_folder_fd.reset(-1);
  Descriptor walked = open_steps(root_fd, below);
  struct stat st {};
  if (walked.get() < 0 || ::fstat(walked.get(), &st) != 0) return -1;
  held.last_device = st.st_dev;
  held.last_inode = st.st_ino;
  held.last_folder_fd = std::move(walked);
  held.last_folder = folder;
  return held.last_folder_fd.get();
}

// A file below the read root reached folder by folder from the root without meeting a link: its
// own path is then its resolved path.
struct PlainFile {
  int folder_fd = -1;  // the folder holding it, held in `held`
  std::string name;
  struct stat st {};
};

// The file when `file` names, in plain components, an existing entry below the read root and no
// folder on the way is a link; nothing otherwise (the caller then resolves the path the long way,
// which tells a missing file, a link or a refusal apart).
std::optional<PlainFile> plain_file_below_root(const fs::path& file) {
  if (read_root.empty() || !file.is_absolute() || !lies_below(file, read_root)) return std::nullopt;
  auto part = file.begin();
  for (const auto& wanted : read_root) {
    if (!wanted.empty()) ++part;
  }
  std::vector<const fs::path*> below;
  for (; part != file.end(); ++part) {
    if (part->empty() || *part == "." || *part == "..") return std::nullopt;
    below.push_back(&*part);
  }
  if (below.empty()) return std::nullopt;
  PlainFile plain;
  plain.name = below.back()->native();
  below.pop_back();
  plain.folder_fd = plain_folder_below_root(file.parent_path(), below);
  if (plain.folder_fd < 0) return std::nullopt;
  if (::fstatat(plain.folder_fd, plain.name.c_str(), &plain.st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(plain.st.st_mode)) return std::nullopt;
  return plain;
}

}  // namespace

Place place_of(const fs::path& file, const fs::path& resolved_root) {
  if (resolved_root == read_root && plain_file_below_root(file)) {
    return is_readable_place(file, resolved_root) ? Place::INSIDE : Place::OUTSIDE;
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error) return Place::UNRESOLVED;
  return is_readable_place(resolved, resolved_root) ? Place::INSIDE : Place::OUTSIDE;
}

FileDescriptor::~FileDescriptor() { ::close(fd_); }

long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  ssize_t got = -1;
  do {
    got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

std::optional<std::uint64_t> open_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

RegularFileOpen open_regular_file(const fs::path& file) {
  if (auto plain = plain_file_below_root(file)) {
    if (!is_readable_place(file, read_root)) return refused();
    return open_in_folder(plain->folder_fd, plain->name.c_str(), plain->st);
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error) return failed(error.value());
  if (!is_readable_place(resolved, read_root)) return refused();
  return open_resolved(resolved);
}

}  // namespace probe
