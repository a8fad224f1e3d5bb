// Windows: a folder's listing from FindFirstFileExW, which carries each entry's size, time and
// attributes, so no entry is opened or looked at again. windows_entry.h holds the rules: reparse
// points (symbolic links, junctions) are never followed; a cloud placeholder is listed as the file it
// stands for.
#include "probe/walk.h"

#include <windows.h>

#include "core/text.h"
#include "probe/walk_internal.h"
#include "probe/windows_entry.h"

namespace probe {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01; the walks count from the Unix epoch.
constexpr std::uint64_t TICKS_PER_SECOND = 10000000;
constexpr std::uint64_t EPOCH_TICKS = 116444736000000000;

::timespec time_of(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  const auto since_epoch = static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(EPOCH_TICKS);
  std::int64_t seconds = since_epoch / static_cast<std::int64_t>(TICKS_PER_SECOND);
  std::int64_t rest = since_epoch % static_cast<std::int64_t>(TICKS_PER_SECOND);
  if (rest < 0) {
    rest += static_cast<std::int64_t>(TICKS_PER_SECOND);
    --seconds;
  }
  ::timespec out{};
  out.tv_sec = static_cast<decltype(out.tv_sec)>(seconds);
  out.tv_nsec = static_cast<long>(rest * 100);
  return out;
}

FileMeta meta_of(DWORD size_high, DWORD size_low, const FILETIME& written) {
  return FileMeta{static_cast<std::int64_t>((static_cast<std::uint64_t>(size_high) << 32) | size_low),
                  time_of(written)};
}

bool is_dot_or_dot_dot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

ListedEntry listed_entry(const WIN32_FIND_DATAW& found) {
  ListedEntry entry;
  entry.name = found.cFileName;
  entry.text = core::path_text(std::filesystem::path(entry.name));
  // dwReserved0 holds the reparse tag when the entry is a reparse point.
  const windows_entry::Rule rule = windows_entry::rule(found.dwFileAttributes, found.dwReserved0);
  entry.kind = rule.kind;
  entry.link = rule.link;
  if (entry.kind == EntryKind::FILE)
    entry.meta = meta_of(found.nFileSizeHigh, found.nFileSizeLow, found.ftLastWriteTime);
  return entry;
}

HANDLE find_first(const std::filesystem::path& folder, WIN32_FIND_DATAW& found) {
  const std::filesystem::path pattern = folder / L"*";
  return FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                          FIND_FIRST_EX_LARGE_FETCH);
}

}  // namespace

FolderListing::FolderListing(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE search = find_first(folder, found);
  if (search == INVALID_HANDLE_VALUE) return;
  folder_ = folder;
  do {
    if (!is_dot_or_dot_dot(found.cFileName)) entries_.push_back(listed_entry(found));
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

FolderListing::~FolderListing() = default;

std::optional<FileMeta> FolderListing::metadata(const ListedEntry& entry) const {
  if (entry.meta) return entry.meta;
  if (!ok()) return std::nullopt;
  return file_metadata(folder_ / entry.name);
}

std::optional<FileMeta> FolderListing::folder_metadata() const {
  if (!ok()) return std::nullopt;
  return file_metadata(folder_);
}

std::optional<FileMeta> file_metadata(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return meta_of(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

bool can_list_folder(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE search = find_first(folder, found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

}  // namespace probe
