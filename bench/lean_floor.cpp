// The lean floor of a whole scan: the least work any scan of a tree must do, done by one small
// program with no tool overhead, so that the scan's cost can be set against the machine's limit.
//   1. Walk the tree: each folder read with readdir (getdents underneath), one fstatat per entry,
//      the scan's excluded folder names and hidden entries passed over, at most 50,000 files.
//   2. Read every data source the scan profiles once through one buffer (open, read, close).
//   3. For the workbooks among them: find the members through the zip central directory in the
//      bytes just read, and inflate every member with zlib, without a zip library.
//   4. Write as many bytes as the scan's reports hold to one file.
// Usage: lean_floor ROOT SOURCES OUTPUT_BYTES OUT_FILE
//   SOURCES: the data sources' paths, each ended by a NUL byte (as bench/whole_scan.sh lists them).
// Prints what it did, so that a run can be checked against the tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "probe/filesystem.h"

namespace {

constexpr std::size_t MAX_FILES = 50'000;

struct Totals {
  std::uint64_t folders = 0, files = 0, sources = 0, bytes_read = 0, members = 0, inflated = 0, broken = 0;
};

bool pruned(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (const auto prune : probe::EXCLUDE_DIRS) {
    if (name == prune) return true;
  }
  return false;
}

// Depth first, as the scan walks; the folder's descriptor is closed before its subfolders are opened.
void walk(int parent, const char* name, Totals& totals) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  ++totals.folders;
  std::vector<std::string> subfolders;
  for (const dirent* entry; (entry = readdir(dir)) != nullptr && totals.files < MAX_FILES;) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat info {};
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (!pruned(entry_name)) subfolders.emplace_back(entry_name);
    } else if (!entry_name.starts_with('.')) {
      ++totals.files;
    }
  }
  // Reopened by name below, relative to this folder, which stays open through its own descriptor.
  const int keep = dup(fd);
  closedir(dir);
  for (const auto& subfolder : subfolders) {
    if (totals.files >= MAX_FILES) break;
    walk(keep, subfolder.c_str(), totals);
  }
  close(keep);
}

std::uint32_t u16(const unsigned char* p) { return p[0] | (p[1] << 8U); }
std::uint32_t u32(const unsigned char* p) { return u16(p) | (u16(p + 2) << 16U); }

// Inflates one raw-deflate member to nowhere; the bytes it gave.
std::uint64_t inflate_to_nowhere(const unsigned char* data, std::size_t size, std::vector<unsigned char>& scratch) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return 0;
  stream.next_in = const_cast<unsigned char*>(data);  // NOLINT(cppcoreguidelines-pro-type-const-cast): zlib's API
  stream.avail_in = static_cast<uInt>(size);
  std::uint64_t total = 0;
  for (int status = Z_OK; status == Z_OK;) {
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&stream, Z_NO_FLUSH);
    total += scratch.size() - stream.avail_out;
    if (status == Z_BUF_ERROR && stream.avail_out != 0) break;
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  inflateEnd(&stream);
  return total;
}

// Every member of the zip archive in `bytes`, found through its central directory.
void inflate_workbook(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& scratch, Totals& totals) {
  constexpr std::size_t END_RECORD = 22;
  if (bytes.size() < END_RECORD) return void(++totals.broken);
  const unsigned char* base = bytes.data();
  std::size_t end = bytes.size() - END_RECORD;
  const std::size_t lowest = bytes.size() > END_RECORD + 65'535 ? bytes.size() - END_RECORD - 65'535 : 0;
  while (end > lowest && u32(base + end) != 0x06054b50) --end;
  if (u32(base + end) != 0x06054b50) return void(++totals.broken);
  const std::uint32_t count = u16(base + end + 10);
  std::size_t at = u32(base + end + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > bytes.size() || u32(base + at) != 0x02014b50) return void(++totals.broken);
    const std::uint32_t method = u16(base + at + 10);
    const std::uint32_t packed = u32(base + at + 20);
    const std::size_t local = u32(base + at + 42);
    at += 46 + u16(base + at + 28) + u16(base + at + 30) + u16(base + at + 32);
    if (local + 30 > bytes.size() || u32(base + local) != 0x04034b50) return void(++totals.broken);
    const std::size_t data = local + 30 + u16(base + local + 26) + u16(base + local + 28);
    if (data + packed > bytes.size()) return void(++totals.broken);
    ++totals.members;
    totals.inflated += method == 8 ? inflate_to_nowhere(base + data, packed, scratch) : packed;
  }
}

void read_sources(const char* list_path, Totals& totals) {
  std::ifstream list(list_path, std::ios::binary);
  const std::string names((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
  std::vector<unsigned char> buffer;
  std::vector<unsigned char> scratch(256 * 1024);
  for (std::size_t start = 0, stop; (stop = names.find('\0', start)) != std::string::npos; start = stop + 1) {
    const std::string path = names.substr(start, stop - start);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    buffer.clear();
    std::array<unsigned char, 64 * 1024> chunk{};
    for (ssize_t got; (got = read(fd, chunk.data(), chunk.size())) > 0;) {
      buffer.insert(buffer.end(), chunk.data(), chunk.data() + got);
    }
    close(fd);
    ++totals.sources;
    totals.bytes_read += buffer.size();
    if (path.size() > 5 && path.ends_with(".xlsx")) inflate_workbook(buffer, scratch, totals);
  }
}

bool write_bytes(const char* path, std::uint64_t count) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(64 * 1024, 'x');
  bool ok = true;
  while (count > 0 && ok) {
    const std::size_t piece = count < block.size() ? static_cast<std::size_t>(count) : block.size();
    ok = write(fd, block.data(), piece) == static_cast<ssize_t>(piece);
    count -= piece;
  }
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: lean_floor ROOT SOURCES OUTPUT_BYTES OUT_FILE\n");
    return 2;
  }
  Totals totals;
  walk(AT_FDCWD, argv[1], totals);
  read_sources(argv[2], totals);
  const std::uint64_t output = std::strtoull(argv[3], nullptr, 10);
  if (!write_bytes(argv[4], output)) {
    std::perror(argv[4]);
    return 1;
  }
  std::printf(
      "%llu folders, %llu files; %llu sources, %llu bytes read; %llu members, %llu bytes inflated, "
      "%llu broken workbooks; %llu bytes written\n",
      static_cast<unsigned long long>(totals.folders), static_cast<unsigned long long>(totals.files),
      static_cast<unsigned long long>(totals.sources), static_cast<unsigned long long>(totals.bytes_read),
      static_cast<unsigned long long>(totals.members), static_cast<unsigned long long>(totals.inflated),
      static_cast<unsigned long long>(totals.broken), static_cast<unsigned long long>(output));
  return 0;
}
