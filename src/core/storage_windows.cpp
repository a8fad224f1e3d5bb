#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/storage_platform.h"

namespace core::storage_platform {
namespace fs = std::filesystem;
namespace {

bool process_is_gone(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  const bool exited = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return exited;
}

// Whether the lock file open as `file` names a holder that is gone: a process id no process has, or
// no id at all in a file too old to be still in the making.
bool holder_is_gone(HANDLE file) {
  char buffer[32] = {};
  DWORD got = 0;
  if (!ReadFile(file, buffer, sizeof buffer - 1, &got, nullptr)) return false;
  const auto pid = lock_holder_id(std::string_view(buffer, got));
  if (!pid) {
    FILETIME written{};
    if (!GetFileTime(file, nullptr, nullptr, &written)) return false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](FILETIME t) {
      return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    const auto age = std::chrono::duration<std::uint64_t, std::ratio<1, 10000000>>(ticks(now) - ticks(written));
    return ticks(now) > ticks(written) && age > EMPTY_LOCK_STALE_AGE;
  }
  return *pid > 0 && process_is_gone(static_cast<DWORD>(*pid));
}

}  // namespace

// Shared for deletion too, so that a file can always be deleted by its name, even while a process
// that takes over stale locks looks at it.
int create_exclusive(const fs::path& path, unsigned) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A file deleted while another process still holds it open keeps its name until then, and
    // refusing it reads as access denied: the name is taken all the same.
    const bool taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                       (error == ERROR_ACCESS_DENIED && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    errno = taken                                                            ? EEXIST
            : error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ENOENT
            : error == ERROR_ACCESS_DENIED                                   ? EACCES
                                                                             : EIO;
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    errno = EMFILE;
  }
  return fd;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1U << 30));
    const int written = ::_write(fd, data.data(), piece);
    if (written < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int sync_to_device(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

int close_file(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

// One step that replaces the target, and returns only once the rename is on the disk.
void replace_file(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw fs::filesystem_error("cannot rename", from, to,
                               std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
}

void delete_quietly(const fs::path::value_type* path) { DeleteFileW(path); }

std::string process_id_line() { return std::to_string(GetCurrentProcessId()) + "\n"; }

int hard_link(const fs::path&, const fs::path&) { return EOPNOTSUPP; }  // LOCKS_BY_HARD_LINK is false

// A taker opens the stale lock file sharing nothing but deletion, so of several takers one at a time
// looks at it while its holder can still delete it, and deletes it through that very handle: never a
// lock file that replaced it meanwhile.
bool take_over_stale_lock(const fs::path& lock_path) {
  HANDLE file = CreateFileW(lock_path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  bool changed = false;
  if (holder_is_gone(file)) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    changed = SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose) != 0;
  }
  CloseHandle(file);
  return changed;
}

}  // namespace core::storage_platform
