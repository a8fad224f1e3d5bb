// The inflating part of the whole-scan floor: opens each workbook with libzip (the library the scan
// reads workbooks with) and inflates every member to nowhere. No scan can read a workbook for less.
// Usage: inflate_floor WORKBOOK...   or   inflate_floor --list FILE (one name a line)
// Prints the workbook count, members and inflated bytes; files that are no zip archive are counted
// and passed over, as the scan passes over a broken workbook.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Totals {
  std::uint64_t workbooks = 0;
  std::uint64_t members = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unreadable = 0;
};

std::uint64_t inflate_member(zip_t* archive, zip_uint64_t index, std::vector<char>& buffer) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return 0;
  std::uint64_t total = 0;
  for (zip_int64_t got; (got = zip_fread(file, buffer.data(), buffer.size())) > 0;) {
    total += static_cast<std::uint64_t>(got);
  }
  zip_fclose(file);
  return total;
}

void inflate_workbook(const std::string& name, std::vector<char>& buffer, Totals& totals) {
  int error = 0;
  zip_t* archive = zip_open(name.c_str(), ZIP_RDONLY, &error);
  if (!archive) {
    ++totals.unreadable;
    return;
  }
  ++totals.workbooks;
  const zip_int64_t members = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < members; ++i) {
    totals.bytes += inflate_member(archive, static_cast<zip_uint64_t>(i), buffer);
    ++totals.members;
  }
  zip_discard(archive);
}

std::vector<std::string> names_from(int argc, char** argv) {
  std::vector<std::string> names;
  if (argc == 3 && std::strcmp(argv[1], "--list") == 0) {
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) names.push_back(line);
    }
    return names;
  }
  for (int i = 1; i < argc; ++i) names.emplace_back(argv[i]);
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: inflate_floor WORKBOOK... | --list FILE\n");
    return 2;
  }
  std::vector<char> buffer(256 * 1024);
  Totals totals;
  for (const auto& name : names_from(argc, argv)) inflate_workbook(name, buffer, totals);
  std::printf("%llu workbooks, %llu members, %llu bytes inflated, %llu unreadable\n",
              static_cast<unsigned long long>(totals.workbooks), static_cast<unsigned long long>(totals.members),
              static_cast<unsigned long long>(totals.bytes), static_cast<unsigned long long>(totals.unreadable));
  return 0;
}
