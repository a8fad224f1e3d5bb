// The low-level folder lister both walks share: one read of a folder's listing, entry types from
// the listing itself where the platform gives them, and metadata reads (links followed) made at
// most once per entry.
#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

// What one metadata read (links followed) tells the walks.
struct FileMeta {
  std::int64_t size_bytes = 0;
  ::timespec modified{};
};

enum class EntryKind {
  FILE,        // anything that is not a folder: links to files, broken links, untyped entries
  FOLDER,      // a real folder
  FOLDER_LINK  // a symbolic link to a folder: judged by the exclusions, never entered
};

struct ListedEntry {
  std::filesystem::path::string_type name;  // the name as the system has it (bytes; UTF-16 on Windows)
  std::string text;                         // the name as text (core::path_text)
  EntryKind kind = EntryKind::FILE;
  bool link = false;             // a symbolic link, whatever it leads to
  std::optional<FileMeta> meta;  // kept from the read that typed a link, so it is not read again
};

// One folder's listing, in the order the platform lists it. The folder stays open while the
// object lives, so the metadata of its entries is read relative to it.
class FolderListing {
 public:
  // Opens and reads `folder`; ok() is false when it cannot be listed.
  explicit FolderListing(const std::filesystem::path& folder);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  bool ok() const {
#ifdef _WIN32
    return !folder_.empty();
#else
    return fd_ >= 0;
#endif
  }
  const std::vector<ListedEntry>& entries() const { return entries_; }
  // The entry's metadata, links followed; nothing when it cannot be read.
  std::optional<FileMeta> metadata(const ListedEntry& entry) const;
  // The listed folder's own metadata.
  std::optional<FileMeta> folder_metadata() const;

 private:
  std::vector<ListedEntry> entries_;
#ifdef _WIN32
  std::filesystem::path folder_;  // set once listed: the listing carries every entry's metadata
#else
  int fd_ = -1;
#endif
};

// One folder that a walk leaves out wherever it meets it: the run's own report folder when it lies
// inside the scan root. It and the walked root must both be resolved (core::resolve_root) for equal
// folders to have equal paths; the walks enter no link, so each folder they reach has its resolved
// path.
class LeftOutFolder {
 public:
  LeftOutFolder() = default;  // leaves nothing out
  explicit LeftOutFolder(const std::filesystem::path& resolved);

  // Whether the subfolder `name` (as the system has it) of the walked `folder` is the one left out.
  bool matches(const std::filesystem::path& folder,
               std::basic_string_view<std::filesystem::path::value_type> name) const {
    return !name_.empty() && name == name_ && folder.native() == parent_;
  }

 private:
  std::filesystem::path::string_type parent_;
  std::filesystem::path::string_type name_;
};

// The metadata of the file at `path` (links followed); nothing when it cannot be read.
std::optional<FileMeta> file_metadata(const std::filesystem::path& path);

// Whether `folder` can be opened for listing, without reading it.
bool can_list_folder(const std::filesystem::path& folder);

// core::lower, taking the short way for plain ASCII text (most file names), where Python's
// str.lower changes only A-Z.
std::string lower_name(std::string_view text);

}  // namespace probe
