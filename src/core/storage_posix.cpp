#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/storage_platform.h"

namespace core::storage_platform {
namespace fs = std::filesystem;
namespace {

// Whether the lock file open on `fd` names a holder that is gone: a process id no process has, or
// no id at all in a file too old to be still in the making.
bool holder_is_gone(int fd) {
  char buffer[32] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got < 0) return false;
  const auto pid = lock_holder_id(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (!pid) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return age > EMPTY_LOCK_STALE_AGE;
  }
  // kill(0) and kill(-1) would mean whole process groups; 0 is never a holder.
  return *pid > 0 && ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

int create_exclusive(const fs::path& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int sync_to_device(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int close_file(int fd) { return ::close(fd) == 0 ? 0 : errno; }

void replace_file(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

void delete_quietly(const fs::path::value_type* path) { ::unlink(path); }

std::string process_id_line() { return std::to_string(::getpid()) + "\n"; }

int hard_link(const fs::path& existing, const fs::path& link) {
  return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : errno;
}

// Those taking over hold flock() on the stale file while they check and delete it, and check that the
// name still leads to that very file, so of several takers only one deletes it and none deletes the
// lock that replaced it.
bool take_over_stale_lock(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool changed = false;
  if (::flock(fd, LOCK_EX) == 0) {
    struct stat opened {};
    struct stat named {};
    const bool same = ::fstat(fd, &opened) == 0 && ::stat(lock_path.c_str(), &named) == 0 &&
                      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (!same) {
      changed = true;
    } else if (holder_is_gone(fd)) {
      changed = ::unlink(lock_path.c_str()) == 0 || errno == ENOENT;
    }
  }
  ::close(fd);
  return changed;
}

}  // namespace core::storage_platform
