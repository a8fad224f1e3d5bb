#include "probe/readers/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/platform.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

// Folders are passed through, not read: a folder that may be entered but not listed still leads on.
#if defined(O_PATH)
constexpr int TRAVERSE = O_PATH;
#elif defined(O_SEARCH)
constexpr int TRAVERSE = O_SEARCH;
#else
constexpr int TRAVERSE = O_RDONLY;
#endif

thread_local fs::path read_root;

// A descriptor closed on every way out unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

RegularFileOpen failed(int error) { return {-1, error, false, false}; }
RegularFileOpen not_regular() { return {-1, 0, true, false}; }
RegularFileOpen refused() { return {-1, EPERM, false, true}; }

// Whether `folder` is an ancestor of `path`, component by component (a trailing separator ignored).
bool lies_below(const fs::path& path, const fs::path& folder) {
  auto part = path.begin();
  for (const auto& wanted : folder) {
    if (wanted.empty()) continue;
    if (part == path.end() || *part != wanted) return false;
    ++part;
  }
  return part != path.end();
}

// Opens `resolved` (absolute, free of links and dot components) one component at a time from the
// file system's root, following no link: what opens is the file at that very path as it is now.
// A regular file only; anything else is refused before it is opened.
RegularFileOpen open_resolved(const fs::path& resolved) {
  Descriptor folder(::open("/", TRAVERSE | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return failed(errno);
  const fs::path relative = resolved.relative_path();
  if (relative.empty()) return not_regular();
  const fs::path name = relative.filename();
  for (const auto& part : relative.parent_path()) {
    folder.reset(::openat(folder.get(), part.c_str(), TRAVERSE | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return failed(errno);
  }
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (S_ISLNK(st.st_mode)) return refused();  // a link put in place since the path was resolved
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Still non-blocking and never a controlling terminal, should a pipe or device take its place now.
  Descriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return errno == ELOOP ? refused() : failed(errno);
  if (::fstat(file.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (core::platform::is_system_view_file(file.get())) return refused();
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return {file.release(), 0, false, false};
}

}  // namespace

bool is_readable_place(const fs::path& resolved, const fs::path& resolved_root) {
  if (!resolved_root.empty() && !lies_below(resolved, resolved_root)) return false;
  return !core::platform::is_system_view_path(resolved, resolved_root);
}

Place place_of(const fs::path& file, const fs::path& resolved_root) {
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error) return Place::UNRESOLVED;
  return is_readable_place(resolved, resolved_root) ? Place::INSIDE : Place::OUTSIDE;
}

FileDescriptor::~FileDescriptor() { ::close(fd_); }

RegularFileOpen open_regular_file(const fs::path& file) {
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error) return failed(error.value());
  if (!is_readable_place(resolved, read_root)) return refused();
  return open_resolved(resolved);
}

ReadRoot::ReadRoot(fs::path resolved_root) : previous_(std::exchange(read_root, std::move(resolved_root))) {}

ReadRoot::~ReadRoot() { read_root = std::move(previous_); }

fs::path ReadRoot::current() { return read_root; }

}  // namespace probe
