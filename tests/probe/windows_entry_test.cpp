/*
 * Runs a table of attribute and reparse-tag pairs through rule() and opening() and compares the
 * entry kind, the link flag and the opening verdict. The pairs are passed as plain numbers, so no
 * such entry has to exist on a disk.
 */
#include "probe/windows_entry.h"

#include <gtest/gtest.h>

namespace {

namespace we = probe::windows_entry;
using probe::EntryKind;

// What the walks make of each kind of entry a Windows desktop has, cloud files above all: listed,
// never entered or opened, so that a scan never starts a download.
TEST(WindowsEntry, ListsCloudPlaceholdersAndFollowsNoReparsePoint) {
  constexpr std::uint32_t ARCHIVE = 0x20;
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    EntryKind kind;
    // Separate from kind: a cloud folder not yet listed and a junction are both FOLDER_LINK, yet
    // of these two only the junction has link set.
    bool link;
    we::Opening opening;
  };
  // For a cloud file the recall bit decides, not the tag: REPARSE_POINT with TAG_CLOUD gives OPEN,
  // and RECALL_ON_DATA_ACCESS on top turns that into NOT_REGULAR. For folders the tag decides:
  // DIRECTORY with REPARSE_POINT is a FOLDER under TAG_CLOUD but a FOLDER_LINK under
  // TAG_MOUNT_POINT.
  const Case cases[] = {
      {"a plain file", ARCHIVE, 0, EntryKind::FILE, false, we::Opening::OPEN},
      {"a plain folder", we::DIRECTORY, 0, EntryKind::FOLDER, false, we::Opening::NOT_REGULAR},
      {"a file kept online only", ARCHIVE | we::REPARSE_POINT | we::RECALL_ON_DATA_ACCESS, we::TAG_CLOUD,
       EntryKind::FILE, false, we::Opening::NOT_REGULAR},
      {"a variant cloud tag", we::REPARSE_POINT | we::RECALL_ON_DATA_ACCESS, 0x9000701A, EntryKind::FILE, false,
       we::Opening::NOT_REGULAR},
      {"an offline file", ARCHIVE | we::OFFLINE, 0, EntryKind::FILE, false, we::Opening::NOT_REGULAR},
      {"a file recalled on open", we::RECALL_ON_OPEN, 0, EntryKind::FILE, false, we::Opening::NOT_REGULAR},
      {"a cloud file already on the disk", ARCHIVE | we::REPARSE_POINT, we::TAG_CLOUD, EntryKind::FILE, false,
       we::Opening::OPEN},
      {"a cloud folder not yet listed", we::DIRECTORY | we::REPARSE_POINT | we::RECALL_ON_OPEN, we::TAG_CLOUD,
       EntryKind::FOLDER_LINK, false, we::Opening::NOT_REGULAR},
      {"a cloud folder on the disk", we::DIRECTORY | we::REPARSE_POINT, we::TAG_CLOUD, EntryKind::FOLDER, false,
       we::Opening::NOT_REGULAR},
      {"an old OneDrive folder", we::DIRECTORY | we::REPARSE_POINT, we::TAG_ONEDRIVE, EntryKind::FOLDER, false,
       we::Opening::NOT_REGULAR},
      {"a junction", we::DIRECTORY | we::REPARSE_POINT, we::TAG_MOUNT_POINT, EntryKind::FOLDER_LINK, true,
       we::Opening::NOT_REGULAR},
      {"a folder symlink", we::DIRECTORY | we::REPARSE_POINT, we::TAG_SYMLINK, EntryKind::FOLDER_LINK, true,
       we::Opening::NOT_REGULAR},
      {"a file symlink", we::REPARSE_POINT, we::TAG_SYMLINK, EntryKind::FILE, true, we::Opening::REFUSED},
      {"a device", we::DEVICE, 0, EntryKind::FILE, false, we::Opening::NOT_REGULAR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const we::Rule rule = we::rule(c.attributes, c.tag);
    EXPECT_EQ(rule.kind, c.kind);
    EXPECT_EQ(rule.link, c.link);
    EXPECT_EQ(we::opening(c.attributes, c.tag), c.opening);
  }
}

}  // namespace
