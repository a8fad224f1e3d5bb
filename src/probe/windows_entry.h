// How the walks and the file opener treat a Windows directory entry, by its attributes and reparse tag:
// pure rules, so both builds test them (the Windows build applies them in walk_windows.cpp and
// regular_file_windows.cpp). Values are the Windows SDK's.
#pragma once
#include <cstdint>

#include "probe/walk.h"

namespace probe::windows_entry {

inline constexpr std::uint32_t DIRECTORY = 0x10;
inline constexpr std::uint32_t DEVICE = 0x40;
inline constexpr std::uint32_t REPARSE_POINT = 0x400;
inline constexpr std::uint32_t OFFLINE = 0x1000;
inline constexpr std::uint32_t RECALL_ON_OPEN = 0x40000;
inline constexpr std::uint32_t RECALL_ON_DATA_ACCESS = 0x400000;

inline constexpr std::uint32_t TAG_MOUNT_POINT = 0xA0000003;  // a junction
inline constexpr std::uint32_t TAG_SYMLINK = 0xA000000C;
inline constexpr std::uint32_t TAG_CLOUD = 0x9000001A;     // and its sixteen variants 0x9000?01A
inline constexpr std::uint32_t TAG_ONEDRIVE = 0x80000021;  // OneDrive before the cloud files API

// Whether the reparse tag is a cloud sync service's (OneDrive's files on demand and kin).
constexpr bool is_cloud_tag(std::uint32_t tag) { return (tag & 0xFFFF0FFF) == TAG_CLOUD || tag == TAG_ONEDRIVE; }

// Whether the entry's content (or a folder's listing) lives in the cloud until it is read: reading it,
// or for some even opening it, starts a download.
constexpr bool is_placeholder(std::uint32_t attributes) {
  return (attributes & (OFFLINE | RECALL_ON_OPEN | RECALL_ON_DATA_ACCESS)) != 0;
}

struct Rule {
  EntryKind kind = EntryKind::FILE;
  bool link = false;  // a symbolic link or junction: never followed
};

// A folder is entered only when it is a real, local one; a junction, a folder link or a cloud folder
// not yet on the disk is judged by the exclusions and never entered. Anything else is a file, listed
// from what the listing says of it.
constexpr Rule rule(std::uint32_t attributes, std::uint32_t reparse_tag) {
  const bool reparse = (attributes & REPARSE_POINT) != 0;
  const bool cloud = reparse && is_cloud_tag(reparse_tag);
  const bool link = reparse && !cloud;
  if ((attributes & DIRECTORY) == 0) return {EntryKind::FILE, link};
  if (link || is_placeholder(attributes)) return {EntryKind::FOLDER_LINK, link};
  return {EntryKind::FOLDER, false};
}

// Whether the opener may open the file: a local, regular file (a cloud file whose content is on the
// disk is one), no link, no device, no placeholder.
enum class Opening { OPEN, NOT_REGULAR, REFUSED };
constexpr Opening opening(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & (DIRECTORY | DEVICE)) != 0 || is_placeholder(attributes)) return Opening::NOT_REGULAR;
  if ((attributes & REPARSE_POINT) != 0 && !is_cloud_tag(reparse_tag)) return Opening::REFUSED;
  return Opening::OPEN;
}

}  // namespace probe::windows_entry
