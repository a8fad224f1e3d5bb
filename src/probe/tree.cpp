/*
 * Walks a folder tree depth first with an explicit stack and turns it into a bounded inventory of
 * entries, skips and counts. Each folder popped from the stack is listed, its subfolders are
 * judged, its own entry and its files are added, and the accepted subfolders are pushed for later.
 * One Inventory carries the limits and the growing results through these steps, and it is sorted
 * and converted only once the stack is empty. The entry limit applies in walk order, so the
 * visiting order decides which files a cut-off inventory holds.
 */
#include "probe/tree.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/paths.h"
#include "core/text.h"
#include "probe/filesystem.h"
#include "probe/redaction.h"
#include "probe/walk.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

// The positions must match the indexes size_bucket returns, because finished pairs labels and
// counts by index.
constexpr std::array<std::string_view, 4> SIZE_BUCKETS = {"0-10KB", "10KB-1MB", "1MB-25MB", "25MB+"};
constexpr std::string_view NO_EXTENSION = "<none>";

// Upper bounds are exclusive: 10239 bytes gives index 0, 10240 gives 1, and 26214400 (25 *
// 1048576) gives 3.
std::size_t size_bucket(std::int64_t size_bytes) {
  if (size_bytes < 10240) return 0;
  if (size_bytes < 1048576) return 1;
  if (size_bytes < 26214400) return 2;
  return 3;
}

std::optional<core::DateTime> modified_at(const std::optional<FileMeta>& meta) {
  if (!meta) return std::nullopt;
  return core::local_time_from_timespec(meta->modified);
}

// A folder waiting on the stack. The root has depth 0, and a folder's files and subfolders are one
// deeper than the folder.
struct PendingFolder {
  fs::path path;
  std::int64_t depth = 0;
};

// The inventory while the walk fills it.
struct Inventory {
  // Borrowed, and dereferenced without a null check, so it must be set before the walk and outlive
  // it.
  const LeftOutFolder* left_out = nullptr;
  bool include_cloud_dirs = false;
  // Compared with files and folders together, but only before a file is added; a folder's own
  // entry goes in without this check.
  std::int64_t max_entries = 0;
  std::int64_t max_depth = 0;
  std::vector<core::ProbeTreeEntry> entries;
  std::vector<core::ProbeTreeSkip> skipped;
  std::int64_t total_files = 0;
  std::int64_t total_dirs = 0;
  std::map<std::string, std::int64_t> extension_counts;  // byte order of UTF-8 is code-point order
  std::array<std::int64_t, SIZE_BUCKETS.size()> size_buckets{};
};

void add_skip(Inventory& inventory, std::string path, std::string_view reason) {
  inventory.skipped.push_back(core::ProbeTreeSkip{std::move(path), std::string(reason)});
}

// The listing's subfolders and files, each in code-point order of their names.
std::pair<std::vector<const ListedEntry*>, std::vector<const ListedEntry*>> sorted_split(
    const std::vector<ListedEntry>& listed) {
  // These pointers refer into `listed`, so that vector must stay alive and unchanged while they
  // are used.
  std::vector<const ListedEntry*> folders;
  std::vector<const ListedEntry*> files;
  for (const auto& entry : listed) (entry.kind == EntryKind::FILE ? files : folders).push_back(&entry);
  const auto by_name = [](const ListedEntry* a, const ListedEntry* b) { return a->text < b->text; };
  std::sort(folders.begin(), folders.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  return {std::move(folders), std::move(files)};
}

// Records the exclusion skips and returns the subfolders to enter. A link to a folder is judged
// like a folder but never entered.
std::vector<fs::path> walked_subfolders(Inventory& inventory, const fs::path& folder,
                                        const std::vector<const ListedEntry*>& subfolders) {
  std::vector<fs::path> walked;
  for (const auto* entry : subfolders) {
    // Judged before the kind is looked at, so a link with an excluded name is recorded as a skip
    // too.
    const auto reason = excluded_dir_reason(entry->text, inventory.include_cloud_dirs);
    if (!reason.empty()) {
      add_skip(inventory, core::path_text(folder / entry->name), reason);
    } else if (entry->kind != EntryKind::FOLDER) {
      // A link whose name is not excluded leaves neither an entry nor a skip.
      continue;
    } else if (inventory.left_out->matches(folder, entry->name)) {
      add_skip(inventory, core::path_text(folder / entry->name), REPORT_FOLDER_SKIP_REASON);
    } else {
      walked.push_back(folder / entry->name);
    }
  }
  return walked;
}

// A file without metadata is still listed and counted, with size 0, hence in the first size
// bucket, and without a time.
void add_file_entry(Inventory& inventory, std::string path, std::string_view name, std::int64_t depth,
                    const std::optional<FileMeta>& meta) {
  const std::string extension = lower_name(core::file_extension(name));
  const std::int64_t size_bytes = meta ? meta->size_bytes : 0;
  ++inventory.extension_counts[extension.empty() ? std::string(NO_EXTENSION) : extension];
  ++inventory.size_buckets[size_bucket(size_bytes)];
  ++inventory.total_files;
  inventory.entries.push_back(
      core::ProbeTreeEntry{std::move(path), "file", depth, extension, size_bytes, modified_at(meta)});
}

// Adds the folder's files in name order; false when the entry limit stopped them, in which case
// the folder is not descended. A file's path is joined as text: the folder's text and the name's,
// which is what core::path_text gives for the joined path, without building one per file.
bool add_files(Inventory& inventory, const PendingFolder& folder, const FolderListing& listing,
               const std::vector<const ListedEntry*>& files) {
  std::string folder_text = core::path_text(folder.path);
  // A root such as "/" already ends in a separator; adding another would give "//a.txt" instead of
  // "/a.txt".
  if (!folder_text.empty() && folder_text.back() != static_cast<char>(fs::path::preferred_separator)) {
    folder_text += static_cast<char>(fs::path::preferred_separator);
  }
  for (const auto* entry : files) {
    // Checked before the temporary-name test, so at the limit even a temporary file ends the loop.
    // std::cmp_greater_equal compares the unsigned size with the signed limit by value: a negative
    // limit stops at the first file instead of turning into a huge number.
    if (std::cmp_greater_equal(inventory.entries.size(), inventory.max_entries)) {
      add_skip(inventory, core::path_text(folder.path), "max_entries_exceeded");
      return false;
    }
    std::string path = folder_text + entry->text;
    if (is_temporary_file_name(entry->text)) {
      add_skip(inventory, std::move(path), "temporary_file_excluded");
      continue;
    }
    add_file_entry(inventory, std::move(path), entry->text, folder.depth + 1, listing.metadata(*entry));
  }
  return true;
}

// A folder at exactly max_depth is still listed, and its subfolders are queued but turned away
// here when popped: with a limit of 8, depth 8 is inventoried and depth 9 becomes a skip.
void visit_folder(Inventory& inventory, const PendingFolder& folder, std::vector<PendingFolder>& pending) {
  if (folder.depth > inventory.max_depth) {
    // Only a folder that could have been listed is reported; an unreadable one passes silently.
    if (can_list_folder(folder.path)) add_skip(inventory, core::path_text(folder.path), "max_depth_exceeded");
    return;
  }
  FolderListing listing(folder.path);
  if (!listing.ok()) return;
  const auto [subfolders, files] = sorted_split(listing.entries());
  // Runs before the files are added, so exclusion skips are recorded even when the entry limit
  // then stops this folder.
  const auto walked = walked_subfolders(inventory, folder.path, subfolders);
  // The root gets no entry of its own and is not counted in total_dirs.
  if (folder.depth > 0) {
    ++inventory.total_dirs;
    inventory.entries.push_back(core::ProbeTreeEntry{core::path_text(folder.path), "dir", folder.depth, "", 0,
                                                     modified_at(listing.folder_metadata())});
  }
  // Drops only this folder's subfolders; folders queued earlier are still visited.
  if (!add_files(inventory, folder, listing, files)) return;
  // The stack pops from the back, so queue in reverse to enter subfolders in name order.
  for (auto it = walked.rbegin(); it != walked.rend(); ++it) pending.push_back({*it, folder.depth + 1});
}

// Orders by depth, then kind, then lower_name of the path, computed once per entry rather than in
// each comparison. Equal keys keep their walk order because the sort is stable.
std::vector<core::ProbeTreeEntry> sorted_entries(std::vector<core::ProbeTreeEntry> entries) {
  std::vector<std::pair<std::string, core::ProbeTreeEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(lower_name(entry.path), std::move(entry));
  // "dir" sorts before "file", as the kinds' texts do.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.depth, a.second.kind, a.first) < std::tie(b.second.depth, b.second.kind, b.first);
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
  return entries;
}

// Groups skips by reason first, then orders them by path within each reason.
std::vector<core::ProbeTreeSkip> sorted_skips(std::vector<core::ProbeTreeSkip> skipped) {
  std::vector<std::pair<std::string, core::ProbeTreeSkip>> keyed;
  keyed.reserve(skipped.size());
  for (auto& skip : skipped) keyed.emplace_back(lower_name(skip.path), std::move(skip));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.reason, a.first) < std::tie(b.second.reason, b.first);
  });
  skipped.clear();
  for (auto& [key, skip] : keyed) skipped.push_back(std::move(skip));
  return skipped;
}

// Only the two vectors are moved out of `inventory`; the counts are read from it afterwards.
core::ProbeDirectoryInventory finished(const fs::path& root, Inventory&& inventory) {
  core::ProbeDirectoryInventory result;
  result.root = core::path_text(root);
  result.redacted = false;
  result.entries = sorted_entries(std::move(inventory.entries));
  result.skipped = sorted_skips(std::move(inventory.skipped));
  result.total_files = inventory.total_files;
  result.total_dirs = inventory.total_dirs;
  result.extension_counts.assign(inventory.extension_counts.begin(), inventory.extension_counts.end());
  // Every bucket is written, including those with a zero count.
  for (std::size_t i = 0; i < SIZE_BUCKETS.size(); ++i) {
    result.size_buckets.emplace_back(std::string(SIZE_BUCKETS[i]), inventory.size_buckets[i]);
  }
  return result;
}

}  // namespace

core::ProbeDirectoryInventory build_directory_inventory(const fs::path& root, bool include_cloud_dirs,
                                                        std::int64_t max_entries, std::int64_t max_depth) {
  // The temporary LeftOutFolder lives until the end of this full expression, which covers the
  // whole walk that points to it.
  return build_resolved_directory_inventory(core::resolve_root(root), LeftOutFolder(), include_cloud_dirs, max_entries,
                                            max_depth);
}

core::ProbeDirectoryInventory build_resolved_directory_inventory(const fs::path& resolved,
                                                                 const LeftOutFolder& left_out, bool include_cloud_dirs,
                                                                 std::int64_t max_entries, std::int64_t max_depth) {
  Inventory inventory;
  inventory.left_out = &left_out;
  inventory.include_cloud_dirs = include_cloud_dirs;
  inventory.max_entries = max_entries;
  inventory.max_depth = max_depth;
  std::vector<PendingFolder> pending{{resolved, 0}};
  while (!pending.empty()) {
    // Moved out before the pop because visit_folder pushes onto the same vector, which could
    // invalidate a reference to its last element.
    const PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    visit_folder(inventory, folder, pending);
  }
  return finished(resolved, std::move(inventory));
}

core::ProbeDirectoryInventory build_redacted_directory_inventory(const fs::path& root, bool include_cloud_dirs,
                                                                 std::int64_t max_entries, std::int64_t max_depth) {
  // Redaction comes last, so exclusions, limits and sorting have already worked on the real names.
  return redact_inventory(build_directory_inventory(root, include_cloud_dirs, max_entries, max_depth));
}

}  // namespace probe
