#include "probe/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/text.h"
#include "probe/walk_internal.h"

namespace probe {
namespace {

FileMeta meta_from(const struct stat& st) { return FileMeta{static_cast<std::int64_t>(st.st_size), st.st_mtim}; }

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Types a link by what it points to; the metadata read doubles as the entry's metadata.
void type_link(int folder_fd, ListedEntry& entry) {
  entry.link = true;
  struct stat st {};
  if (fstatat(folder_fd, entry.name.c_str(), &st, 0) != 0) return;  // broken: a file
  entry.meta = meta_from(st);
  if (S_ISDIR(st.st_mode)) entry.kind = EntryKind::FOLDER_LINK;
}

// Some file systems leave the type out of the listing; ask the entry itself, without following.
void type_unknown(int folder_fd, ListedEntry& entry) {
  struct stat st {};
  if (fstatat(folder_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) return type_link(folder_fd, entry);
  if (S_ISDIR(st.st_mode)) {
    entry.kind = EntryKind::FOLDER;
  } else {
    entry.meta = meta_from(st);
  }
}

ListedEntry listed_entry(int folder_fd, const char* name, unsigned char type) {
  ListedEntry entry;
  entry.name = name;
  entry.text = is_ascii(entry.name) ? entry.name : core::path_text(std::filesystem::path(entry.name));
  switch (type) {
    case DT_DIR:
      entry.kind = EntryKind::FOLDER;
      break;
    case DT_LNK:
      type_link(folder_fd, entry);
      break;
    case DT_UNKNOWN:
      type_unknown(folder_fd, entry);
      break;
    default:
      break;
  }
  return entry;
}

}  // namespace

FolderListing::FolderListing(const std::filesystem::path& folder) {
  // The flags opendir uses; the listing is read straight from the descriptor.
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
#ifdef __linux__
  // The listing's records read in blocks, without the folder check and buffer opendir adds. A read
  // error part-way keeps what was listed so far, as a vanished folder would.
  alignas(dirent64) char block[16384];
  for (ssize_t got; (got = ::getdents64(fd_, block, sizeof block)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* item = reinterpret_cast<const dirent64*>(block + at);  // NOLINT(*-reinterpret-cast)
      at += item->d_reclen;
      if (!is_dot_or_dot_dot(item->d_name)) entries_.push_back(listed_entry(fd_, item->d_name, item->d_type));
    }
  }
#else
  const int listing_fd = ::dup(fd_);
  DIR* dir = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (dir == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    return;
  }
  while (const dirent* item = ::readdir(dir)) {
    if (!is_dot_or_dot_dot(item->d_name)) entries_.push_back(listed_entry(fd_, item->d_name, item->d_type));
  }
  ::closedir(dir);
#endif
}

FolderListing::~FolderListing() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileMeta> FolderListing::metadata(const ListedEntry& entry) const {
  if (entry.meta) return entry.meta;
  struct stat st {};
  if (fd_ < 0 || fstatat(fd_, entry.name.c_str(), &st, 0) != 0) return std::nullopt;
  return meta_from(st);
}

std::optional<FileMeta> FolderListing::folder_metadata() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return std::nullopt;
  return meta_from(st);
}

std::optional<FileMeta> file_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return meta_from(st);
}

bool can_list_folder(const std::filesystem::path& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

}  // namespace probe
