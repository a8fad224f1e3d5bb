// Windows: files open through a handle that follows no reparse point (symbolic links, junctions and
// cloud placeholders alike), and a cloud placeholder is never opened at all, so reading a scanned tree
// never starts a download.
#include "probe/readers/regular_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "probe/readers/regular_file_internal.h"
#include "probe/windows_entry.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using detail::failed;
using detail::not_regular;
using detail::refused;

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

// `text` without the \\?\ prefix GetFinalPathNameByHandleW puts before a drive path.
std::wstring without_long_prefix(std::wstring text) {
  if (text.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + text.substr(8);
  if (text.starts_with(L"\\\\?\\")) return text.substr(4);
  return text;
}

bool same_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Where the open handle's file really is; empty when the system cannot say.
std::wstring final_path(HANDLE file) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < buffer.size()) return without_long_prefix(buffer.substr(0, length));
    buffer.resize(length + 1);
  }
}

// The entry's attributes and reparse tag, from its folder's listing: nothing is opened.
std::optional<std::pair<DWORD, DWORD>> attributes_of(const fs::path& file) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(file.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(search);
  return std::pair<DWORD, DWORD>{found.dwFileAttributes, found.dwReserved0};
}

}  // namespace

Place place_of(const fs::path& file, const fs::path& resolved_root) {
  const auto attributes = attributes_of(file);
  if (!attributes) return Place::UNRESOLVED;
  // A reparse point is never followed: whatever it leads to counts as outside.
  if (windows_entry::opening(attributes->first, attributes->second) == windows_entry::Opening::REFUSED) {
    return Place::OUTSIDE;
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(file, error);
  if (error) return Place::UNRESOLVED;
  return is_readable_place(absolute.lexically_normal(), resolved_root) ? Place::INSIDE : Place::OUTSIDE;
}

FileDescriptor::~FileDescriptor() { ::_close(fd_); }

RegularFileOpen open_regular_file(const fs::path& file) {
  const auto attributes = attributes_of(file);
  if (!attributes) return failed(errno_of(GetLastError()));
  if (const auto opening = windows_entry::opening(attributes->first, attributes->second);
      opening != windows_entry::Opening::OPEN) {
    return opening == windows_entry::Opening::REFUSED ? refused() : not_regular();
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(file, error).lexically_normal();
  if (error) return failed(ENOENT);
  if (!is_readable_place(absolute, detail::read_root)) return refused();

  HANDLE handle =
      CreateFileW(absolute.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failed(errno_of(GetLastError()));
  // Checked again on the handle: the file may have been swapped since its attributes were read.
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool disk_file = GetFileType(handle) == FILE_TYPE_DISK &&
                         GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) != 0;
  const auto opening = windows_entry::opening(info.FileAttributes, info.ReparseTag);
  RegularFileOpen outcome{};
  if (!disk_file || opening == windows_entry::Opening::NOT_REGULAR) {
    outcome = not_regular();
  } else if (opening == windows_entry::Opening::REFUSED) {
    outcome = refused();
  } else if (const std::wstring real = final_path(handle);
             !real.empty() && !same_ignoring_case(real, absolute.native())) {
    outcome = refused();  // a folder on the way is a link or junction
  }
  if (outcome.not_regular || outcome.outside_root) {
    CloseHandle(handle);
    return outcome;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return failed(EMFILE);
  }
  return {fd, 0, false, false};
}

long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
  if (ReadFile(handle, buffer, want, &got, &at)) return got;
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  errno = EIO;
  return -1;
}

std::optional<std::uint64_t> open_file_size(int fd) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace probe
