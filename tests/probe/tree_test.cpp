/*
 * Builds small folder trees on disk and checks the inventory that the probe makes of them. A test
 * fills a TempDir with files, folders and links, runs the walk, and compares entries, skips and
 * totals with literal expectations. Two helpers flatten entries and skips into short strings
 * relative to the root, so one vector comparison covers content and order together. Tests share no
 * state: what one leaves on disk is not seen by another. Arguments after the path are, in order,
 * the cloud folder switch, the entry limit and the depth limit, and tests that omit them check the
 * defaults.
 */
#include "probe/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/models.h"
#include "core/text.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// The root as the inventory reports it (the temporary folder may sit behind a link).
std::string resolved(const fs::path& path) { return core::path_text(fs::canonical(path)); }

// Entries as "kind depth relative-path extension", in the inventory's order.
std::vector<std::string> entry_lines(const core::ProbeDirectoryInventory& inventory) {
  // Cutting root.size() + 1 characters drops the root and the separator after it, so with root
  // "/tmp/t" the path "/tmp/t/Sub/x.Csv" becomes "Sub/x.Csv". This relies on entry paths starting
  // with the root exactly as the inventory spells it.
  std::vector<std::string> lines;
  for (const auto& entry : inventory.entries) {
    // An empty extension adds no trailing space, so README reads "file 1 README" and not "file 1
    // README ".
    lines.push_back(entry.kind + " " + std::to_string(entry.depth) + " " +
                    testing_support::slashed(entry.path.substr(inventory.root.size() + 1)) +
                    (entry.extension.empty() ? "" : " " + entry.extension));
  }
  return lines;
}

// Skips as "reason relative-path" ("." for the root), in the inventory's order.
std::vector<std::string> skip_lines(const core::ProbeDirectoryInventory& inventory) {
  std::vector<std::string> lines;
  for (const auto& skip : inventory.skipped) {
    // The root itself can be skipped, for instance when it hits the entry limit. It has to be
    // tested first, because substr from root.size() + 1 on the root's own path starts past the end
    // and throws std::out_of_range.
    const std::string relative =
        skip.path == inventory.root ? "." : testing_support::slashed(skip.path.substr(inventory.root.size() + 1));
    lines.push_back(skip.reason + " " + relative);
  }
  return lines;
}

using Counts = std::vector<std::pair<std::string, std::int64_t>>;
// A vector of pairs and not a map, so that comparing it also checks the order of the buckets. All
// four buckets are reported even at zero, whereas an extension without files has no row.
const Counts ZERO_BUCKETS{{"0-10KB", 0}, {"10KB-1MB", 0}, {"1MB-25MB", 0}, {"25MB+", 0}};

// Three unusable or empty roots give the same result and no error: a folder with nothing in it, a
// path that does not exist, and a plain file. None of them is recorded as a skip.
TEST(Inventory, EmptyMissingOrFileRootGivesEmptyInventory) {
  TempDir root;
  fs::create_directory(root / "empty");
  write_file(root / "plain.txt");
  for (const auto& path : {root / "empty", root / "missing", root / "plain.txt"}) {
    SCOPED_TRACE(path.string());
    const auto inventory = probe::build_directory_inventory(path);
    // weakly_canonical is used here because fs::canonical, and so resolved(), fails on a path that
    // does not exist.
    EXPECT_EQ(inventory.root, core::path_text(fs::weakly_canonical(path)));
    EXPECT_FALSE(inventory.redacted);
    EXPECT_TRUE(inventory.entries.empty());
    EXPECT_TRUE(inventory.skipped.empty());
    EXPECT_EQ(inventory.total_files, 0);
    EXPECT_EQ(inventory.total_dirs, 0);
    EXPECT_TRUE(inventory.extension_counts.empty());
    EXPECT_EQ(inventory.size_buckets, ZERO_BUCKETS);
  }
}

TEST(Inventory, ListsDepthsExtensionsAndOrder) {
  TempDir root;
  write_file(root / "README");
  write_file(root / "a.TXT");
  write_file(root / "B.csv");
  write_file(root / "Sub" / "x.Csv");
  write_file(root / "Sub" / "deeper" / "notes.");
  write_file(root / "alpha" / "z.tar.GZ");
  const auto inventory = probe::build_directory_inventory(root.path());

  EXPECT_EQ(inventory.root, resolved(root.path()));
  // Depth, then folders before files, then the path ignoring case.
  EXPECT_EQ(entry_lines(inventory), (std::vector<std::string>{
                                        "dir 1 alpha",
                                        "dir 1 Sub",
                                        "file 1 a.TXT .txt",
                                        "file 1 B.csv .csv",
                                        "file 1 README",
                                        "dir 2 Sub/deeper",
                                        "file 2 alpha/z.tar.GZ .gz",
                                        "file 2 Sub/x.Csv .csv",
                                        "file 3 Sub/deeper/notes.",
                                    }));
  // The root is not counted as a folder: the three are alpha, Sub and Sub/deeper.
  EXPECT_EQ(inventory.total_files, 6);
  EXPECT_EQ(inventory.total_dirs, 3);
  EXPECT_EQ(inventory.extension_counts, (Counts{{".csv", 2}, {".gz", 1}, {".txt", 1}, {"<none>", 2}}));
  EXPECT_EQ(inventory.size_buckets, (Counts{{"0-10KB", 6}, {"10KB-1MB", 0}, {"1MB-25MB", 0}, {"25MB+", 0}}));
}

// Lower bounds are inclusive and units are powers of 1024: 10239 bytes is still in the first
// bucket while 10240 (10 * 1024) opens the second. In the same way 1048576 is 1024 * 1024 and
// 26214400 is 25 times that.
TEST(Inventory, CountsSizeBucketsAtTheirBoundaries) {
  const std::vector<std::pair<std::uintmax_t, std::string>> sizes{
      {0, "0-10KB"},         {10239, "0-10KB"},      {10240, "10KB-1MB"}, {1048575, "10KB-1MB"},
      {1048576, "1MB-25MB"}, {26214399, "1MB-25MB"}, {26214400, "25MB+"},
  };
  TempDir root;
  for (const auto& [size, bucket] : sizes) {
    const fs::path file = root / ("f" + std::to_string(size));
    // The file has to exist before resize_file can change its length.
    write_file(file);
    fs::resize_file(file, size);  // sparse, so large sizes cost nothing
  }
  // Adding one per table row gives 2, 2, 2 and 1 for the four buckets.
  Counts expected = ZERO_BUCKETS;
  for (const auto& [size, bucket] : sizes) {
    for (auto& [key, count] : expected) count += key == bucket ? 1 : 0;
  }
  const auto inventory = probe::build_directory_inventory(root.path());
  EXPECT_EQ(inventory.size_buckets, expected);
  // The file name holds its own size, so rebuilding the path from size_bytes shows that a size was
  // attached to the right file, which the bucket totals alone would not reveal.
  for (const auto& entry : inventory.entries) {
    EXPECT_EQ(entry.path, core::path_text(fs::canonical(root.path()) / ("f" + std::to_string(entry.size_bytes))));
  }
}

// Exclusion by name depends on case: Dropbox is left out as a cloud folder, while dropbox is
// walked like any other folder. The two must exist side by side, so the test needs a file system
// that tells them apart.
TEST(Inventory, RecordsExclusionsAndTemporaryFiles) {
  TempDir root;
  for (const char* folder : {".git", "Dropbox", ".dropbox", "node_modules", "dropbox", "work"}) {
    write_file(root / folder / "inside.csv");
  }
  write_file(root / "work" / "~$budget.xlsx");
  write_file(root / "work" / ".DS_Store");
  fs::create_directory_symlink(root / "work", root / ".linked");  // a link is judged like a folder

  const auto excluded = probe::build_directory_inventory(root.path());
  // Skips are ordered by reason first and path second, which is why Dropbox comes before .dropbox.
  // An excluded folder is one skip, and the inside.csv within it is not mentioned.
  EXPECT_EQ(skip_lines(excluded), (std::vector<std::string>{
                                      "cloud_sync_excluded Dropbox",
                                      "excluded_directory .dropbox",
                                      "excluded_directory .git",
                                      "excluded_directory .linked",
                                      "excluded_directory node_modules",
                                      "temporary_file_excluded work/.DS_Store",
                                      "temporary_file_excluded work/~$budget.xlsx",
                                  }));
  EXPECT_EQ(entry_lines(excluded),
            (std::vector<std::string>{"dir 1 dropbox", "dir 1 work", "file 2 dropbox/inside.csv .csv",
                                      "file 2 work/inside.csv .csv"}));
  // Just the two inside.csv files under dropbox and work remain. Temporary files appear as skips
  // but add nothing to the totals or the extension counts.
  EXPECT_EQ(excluded.total_files, 2);
  EXPECT_EQ(excluded.extension_counts, (Counts{{".csv", 2}}));

  // Passing true lifts the cloud exclusion alone: .dropbox stays out, because its reason is
  // excluded_directory and not cloud_sync_excluded.
  const auto with_cloud = probe::build_directory_inventory(root.path(), true);
  EXPECT_EQ(skip_lines(with_cloud), (std::vector<std::string>{
                                        "excluded_directory .dropbox",
                                        "excluded_directory .git",
                                        "excluded_directory .linked",
                                        "excluded_directory node_modules",
                                        "temporary_file_excluded work/.DS_Store",
                                        "temporary_file_excluded work/~$budget.xlsx",
                                    }));
  // Dropbox now counts as a folder beside dropbox and work.
  EXPECT_EQ(with_cloud.total_dirs, 3);
}

// A report folder inside the root is one skip and nothing more: its files count nowhere. Only that
// very folder is left out, not others of the same name.
TEST(Inventory, LeavesOutTheReportFolder) {
  TempDir dir;
  // Made canonical at the start, so that the root passed in, the left-out folder built from it and
  // the expected inventory.root share one spelling.
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "invoices.csv");
  write_file(root / "OskelReport" / "findings.json");
  write_file(root / "OskelReport" / "old" / "tree.json");
  write_file(root / "work" / "OskelReport" / "kept.json");
  const auto inventory =
      probe::build_resolved_directory_inventory(root, probe::LeftOutFolder(root / "OskelReport"), false, 20000, 8);
  EXPECT_EQ(inventory.root, core::path_text(root));
  EXPECT_EQ(skip_lines(inventory), (std::vector<std::string>{"report_folder_excluded OskelReport"}));
  EXPECT_EQ(entry_lines(inventory),
            (std::vector<std::string>{"dir 1 work", "file 1 invoices.csv .csv", "dir 2 work/OskelReport",
                                      "file 3 work/OskelReport/kept.json .json"}));
  EXPECT_EQ(inventory.total_files, 2);
  EXPECT_EQ(inventory.total_dirs, 2);
  EXPECT_EQ(inventory.extension_counts, (Counts{{".csv", 1}, {".json", 1}}));

  // The same tree without a left-out folder counts all four files, which shows that the skip above
  // came from the argument and not from the folder's name.
  const auto everything = probe::build_directory_inventory(root);
  EXPECT_EQ(everything.total_files, 4);
  EXPECT_TRUE(everything.skipped.empty());
}

// With a limit of 1, folder a at depth 1 is opened and its files are listed at depth 2, but the
// folders in it are not opened. Those become skips and not "dir" entries, and c, below the
// unopened b, shows up nowhere. For .git the name exclusion is reported in place of the depth.
TEST(Inventory, StopsAtMaxDepth) {
  TempDir root;
  write_file(root / "top.txt");
  write_file(root / "a" / "in_a.txt");
  write_file(root / "a" / "b" / "in_b.txt");
  write_file(root / "a" / "b" / "c" / "in_c.txt");
  write_file(root / "a" / ".git" / "config");
  write_file(root / "a" / "other" / "in_other.txt");
  const auto inventory = probe::build_directory_inventory(root.path(), false, 20000, 1);
  EXPECT_EQ(entry_lines(inventory),
            (std::vector<std::string>{"dir 1 a", "file 1 top.txt .txt", "file 2 a/in_a.txt .txt"}));
  EXPECT_EQ(skip_lines(inventory), (std::vector<std::string>{"excluded_directory a/.git", "max_depth_exceeded a/b",
                                                             "max_depth_exceeded a/other"}));
}

// The default limit is 8. Ten nested folders hold one file each, and d9 is recorded as a skip, so
// neither its file nor anything in d10 is counted.
TEST(Inventory, DefaultDepthListsFilesOfTheDeepestFolder) {
  TempDir root;
  fs::path folder;
  for (int depth = 1; depth <= 10; ++depth) {
    folder /= "d" + std::to_string(depth);
    write_file(root / folder / "f");
  }
  const auto inventory = probe::build_directory_inventory(root.path());
  EXPECT_EQ(inventory.total_dirs, 8);
  EXPECT_EQ(inventory.total_files, 8);  // one in each of d1 to d8
  // Entries are sorted by depth, so the last one is the file in d8, one level deeper than its
  // folder.
  EXPECT_EQ(inventory.entries.back().depth, 9);
  EXPECT_EQ(skip_lines(inventory), (std::vector<std::string>{"max_depth_exceeded d1/d2/d3/d4/d5/d6/d7/d8/d9"}));
}

// The limit is no hard cap on the total. In the third case it is 2: A and A/1.txt use it up, so A
// stops before 2.txt. B and B/C are still added, which makes four entries, and B/C then stops
// before 3.txt. In the first case the root itself stops after a.txt, so its folder sub is never
// reached.
TEST(Inventory, EntryLimitWorksPerFolder) {
  struct Case {
    const char* name;
    std::int64_t max_entries;
    std::vector<const char*> files;
    std::vector<std::string> entries;
    std::vector<std::string> skips;
  };
  const std::vector<Case> cases{
      {"two files and a folder", 1, {"b.txt", "a.txt", "sub/c.txt"}, {"file 1 a.txt .txt"}, {"max_entries_exceeded ."}},
      // Upper case sorts first in the walk (code points) and the limit takes the first name.
      {"walk order is by code point", 1, {"a.txt", "B.txt"}, {"file 1 B.txt .txt"}, {"max_entries_exceeded ."}},
      // Pending folders still get their entries; only folders listing files are stopped.
      {"folders after the limit",
       2,
       {"A/1.txt", "A/2.txt", "B/C/3.txt"},
       {"dir 1 A", "dir 1 B", "dir 2 B/C", "file 2 A/1.txt .txt"},
       {"max_entries_exceeded A", "max_entries_exceeded B/C"}},
      // A temporary file is a listed file too: its folder records the limit.
      {"temporary file after the limit",
       1,
       {"a.txt", "z/~$x.xlsx"},
       {"dir 1 z", "file 1 a.txt .txt"},
       {"max_entries_exceeded z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const char* file : c.files) write_file(root / file);
    // The depth limit keeps its default here, so the skips can come from the entry limit alone.
    const auto inventory = probe::build_directory_inventory(root.path(), false, c.max_entries);
    EXPECT_EQ(entry_lines(inventory), c.entries);
    EXPECT_EQ(skip_lines(inventory), c.skips);
  }
}

#ifndef _WIN32  // symbolic links and FIFOs
// The link named loop points back at the root, so a walk that followed it would go round in
// circles. Neither loop nor alias becomes an entry, while links to files are listed as files.
TEST(Inventory, FollowsNoFolderLinksAndCountsBrokenLinksAsFiles) {
  TempDir root;
  write_file(root / "real" / "data.csv", "12345");
  fs::create_directory_symlink(root.path(), root / "real" / "loop");
  fs::create_directory_symlink(root / "real", root / "alias");
  fs::create_symlink(root / "real" / "data.csv", root / "linked.csv");
  fs::create_symlink(root / "gone", root / "broken.csv");
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that opened this
  // one would hang the test.
  ASSERT_EQ(mkfifo((root / "invoices.csv").c_str(), 0600), 0);  // listed without being opened

  const auto inventory = probe::build_directory_inventory(root.path());
  EXPECT_EQ(entry_lines(inventory),
            (std::vector<std::string>{"dir 1 real", "file 1 broken.csv .csv", "file 1 invoices.csv .csv",
                                      "file 1 linked.csv .csv", "file 2 real/data.csv .csv"}));
  // Positions 1 and 3 are broken.csv and linked.csv in the order compared just above. A link whose
  // target is gone has nothing to take metadata from, so its size is 0 and its time is absent.
  const auto& broken = inventory.entries[1];
  EXPECT_EQ(broken.size_bytes, 0);
  EXPECT_FALSE(broken.modified_at.has_value());
  EXPECT_EQ(inventory.entries[3].size_bytes, 5);  // links are followed for metadata
}
#endif

// The folder's time is set after its file has been created, because creating a file inside a
// folder updates that folder's modification time.
TEST(Inventory, ReportsLocalModificationTimes) {
  TempDir root;
  write_file(root / "sub" / "f.txt");
  testing_support::set_mtime(root / "sub" / "f.txt", 1700000000);
  testing_support::set_mtime(root / "sub", 1600000000);
  const auto inventory = probe::build_directory_inventory(root.path());
  // Python converts the same timestamps on the same machine, so the expected text follows the
  // local time zone and is not tied to one. The folder's time comes first because folders of depth
  // 1 precede files of depth 2.
  const std::string expected = testing_support::python(
      "import datetime as d; print(d.datetime.fromtimestamp(1600000000).isoformat(), "
      "d.datetime.fromtimestamp(1700000000).isoformat())");
  // These are ASSERTs because the lines below index the entries and dereference the optional
  // times.
  ASSERT_EQ(inventory.entries.size(), 2u);
  ASSERT_TRUE(inventory.entries[0].modified_at && inventory.entries[1].modified_at);
  EXPECT_EQ(
      core::to_iso(*inventory.entries[0].modified_at) + " " + core::to_iso(*inventory.entries[1].modified_at) + "\n",
      expected);
}

TEST(Inventory, UndecodableNamesEncodeAsSurrogateEscapes) {
  TempDir root;
  // The hex escape ends at the dot, which is not a hex digit, so just the one byte E9 is inserted.
  write_file(root / "caf\xe9.TXT");  // Latin-1 bytes, not UTF-8
  const auto inventory = probe::build_directory_inventory(root.path());
  const std::string json = core::encode_json(core::to_jsonable(inventory));
  // An undecodable byte is mapped to 0xDC00 plus its value, here U+DCE9, and written as a JSON
  // escape. The name thus survives encoding, and its extension is still recognised.
  EXPECT_NE(json.find("caf\\udce9.TXT\""), std::string::npos) << json;
  EXPECT_EQ(inventory.extension_counts, (Counts{{".txt", 1}}));
}

// Comparing the encoded text also catches differences in the order of keys and entries. The walk
// must not depend on the order in which the file system returns names.
TEST(Inventory, SameTreeGivesIdenticalDocument) {
  TempDir root;
  for (const char* file : {"b/x.csv", "a/y.xlsx", "C/z", "Thumbs.db", ".hidden/q", "a/b/c/d/e.txt"}) {
    write_file(root / file, file);
  }
  const auto first = core::encode_json(core::to_jsonable(probe::build_directory_inventory(root.path())));
  const auto second = core::encode_json(core::to_jsonable(probe::build_directory_inventory(root.path())));
  EXPECT_EQ(first, second);
}

TEST(Inventory, PassesOverUnreadableFolders) {
  // The superuser can read the folder despite its permissions, so the locked file would be listed
  // and the expectation would fail.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not restrict the superuser";
  TempDir root;
  write_file(root / "locked" / "secret.csv");
  write_file(root / "open" / "f.txt");
  fs::permissions(root / "locked", fs::perms::none);
  const auto inventory = probe::build_directory_inventory(root.path());
  // Access is restored before the checks and before TempDir goes out of scope, since the contents
  // of a locked folder could not be removed.
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_EQ(entry_lines(inventory), (std::vector<std::string>{"dir 1 open", "file 2 open/f.txt .txt"}));
  // An unreadable folder leaves no trace: it is neither an entry nor a skip.
  EXPECT_TRUE(inventory.skipped.empty());
}

}  // namespace
