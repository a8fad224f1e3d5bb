/*
 * Builds small temporary folder trees, runs probe::scan_filesystem over them and checks the
 * result: which list each file lands in, how many files were counted, which warnings came out and
 * in what order. A file passes through folder pruning, the temporary-name rule, the count against
 * the limit and the choice of a role, and the tests pin down what each step leaves behind. The
 * count and the lists are separate outputs, so many tests check both: a file can be counted and
 * still be listed nowhere.
 */
#include "probe/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "core/text.h"
#include "probe/redaction.h"
#include "probe/software.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// What a scan made of each file: its role, "artifact:<kind>", or "" when listed nowhere.
std::map<std::string, std::string> roles_by_name(const probe::FileSystemScanResult& result) {
  // The key is the bare file name, so two files of the same name in different folders would
  // overwrite each other; tests using this map give every file its own name. A file listed nowhere
  // has no entry at all, and callers ask count() before at().
  std::map<std::string, std::string> roles;
  for (const auto* list : {&result.data_sources, &result.templates, &result.logos}) {
    for (const auto& file : *list) roles[file.path.filename().string()] = file.role;
  }
  for (const auto& artifact : result.business_artifacts) {
    roles[artifact.path.filename().string()] = "artifact:" + artifact.kind;
  }
  return roles;
}

// Covers the data sources only, with their full paths. Sorting removes the scan's own order, so a
// result can be compared with a fixed list whatever order the platform lists folders in.
std::vector<fs::path> found_paths(const probe::FileSystemScanResult& result) {
  std::vector<fs::path> paths;
  for (const auto& file : result.data_sources) paths.push_back(file.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(Discovery, SortsFilesIntoRolesByNameAndExtension) {
  struct Case {
    const char* name;
    const char* outcome;  // role, "artifact:<kind>", "" = counted but listed nowhere, "temp" = not even counted
  };
  // Each row isolates one rule: a pattern at the start or inside the name, letter case, the
  // extension deciding between roles for the same stem (letterhead.png is a logo, letterhead.docx
  // a template), or a name skipped before it is counted.
  const Case cases[] = {
      {"Inventory.csv", "data_source"},  // begins with "inv"
      {"report.csv", ""},
      {"calendar.xlsx", "data_source"},  // contains "ar"
      {"BANK.XLS", "data_source"},
      {"Invoice Template.docx", "template"},
      {"invoice.docx", "template"},
      {"invoice.pdf", ""},
      {"letterhead.png", "logo"},
      {"letterhead.docx", "template"},
      {"Brand.SVG", "logo"},
      {"photo.png", ""},
      {".xlsx", ""},  // the whole name is a dot and letters: no extension
      {".invoice.csv", "data_source"},
      {"invoice.", ""},
      {"COMPANY.QBW", "artifact:quickbooks_company"},
      {"zz.qbw", "artifact:quickbooks_company"},  // no pattern needed
      {"old.QBB", "artifact:quickbooks_backup"},
      {"export.iif", "artifact:quickbooks_iif"},
      {"feed.qbo", "artifact:quickbooks_qbo"},
      {"mail.pst", "artifact:outlook_pst"},
      {"~$Invoice.xlsx", "temp"},
      {"invoice.xlsx.tmp", "temp"},
      {"invoice.csv.CRDOWNLOAD", "temp"},
      {"Thumbs.db", "temp"},
      {"THUMBS.DB", "temp"},
      {".DS_Store", "temp"},
      {".ds_store", "temp"},
      {"Desktop.ini", "temp"},
      {"DES\xE2\x84\xAATOP.INI", "temp"},  // KELVIN SIGN lowers to "k", as Python's str.lower does
  };
  TempDir root;
  // Counts the rows that are not temporary, 20 of the 29 here, as the total the scan should
  // report.
  std::int64_t countable = 0;
  for (const auto& c : cases) {
    write_file(root / c.name, "x");
    if (std::string(c.outcome) != "temp") ++countable;
  }
  const auto result = probe::scan_filesystem(root.path());
  const auto roles = roles_by_name(result);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the role map a temporary file looks the same as a counted file without a role: both are
    // missing. Only the total_scanned check further down tells them apart.
    const std::string expected = std::string(c.outcome) == "temp" ? "" : c.outcome;
    EXPECT_EQ(roles.count(c.name) ? roles.at(c.name) : "", expected);
  }
  EXPECT_EQ(result.total_scanned, countable);
  EXPECT_TRUE(result.warnings.empty());
}

TEST(Discovery, FillsRecordsFromMetadata) {
  TempDir root;
  write_file(root / "Sub" / "Invoices.XLSX", "12345");
  write_file(root / "Sub" / "Books.QBW", "123");
  // A fixed modification time lets Python work out the expected text independently of when the
  // test runs.
  testing_support::set_mtime(root / "Sub" / "Invoices.XLSX", 1700000000);
  const auto result = probe::scan_filesystem(root.path());
  // fromtimestamp without a zone gives local time, so the expected text follows the machine's time
  // zone and the scan's time has to be local as well. print ends its output with a newline, which
  // is why one is added to the other side of the comparison.
  const std::string expected_time =
      testing_support::python("import datetime; print(datetime.datetime.fromtimestamp(1700000000).isoformat())");

  // Must stop the test on failure, since the next line takes element 0.
  ASSERT_EQ(result.data_sources.size(), 1u);
  const auto& source = result.data_sources[0];
  EXPECT_EQ(source.path, root.path() / "Sub" / "Invoices.XLSX");  // the root as passed, joined with the names
  EXPECT_EQ(source.file_type, "xlsx");
  EXPECT_EQ(source.size_bytes, 5);
  EXPECT_EQ(core::to_iso(source.modified_at) + "\n", expected_time);

  ASSERT_EQ(result.business_artifacts.size(), 1u);
  const auto& artifact = result.business_artifacts[0];
  EXPECT_EQ(artifact.label, "QuickBooks company file");
  EXPECT_EQ(artifact.implication,
            "Current QuickBooks Desktop data may support an approved export or connector review.");
  EXPECT_EQ(artifact.size_bytes, 3);
}

TEST(Discovery, StopsAtFileLimitWithOneWarning) {
  struct Case {
    int countable_files;
    std::int64_t expected_scanned;
    bool warned;
  };
  // The limit is 3. Three files exactly fill it and give no warning; it takes a fourth to show
  // that something was left unread. With 4 or 9 files the total stays at 3, so the file that trips
  // the limit is not counted.
  const Case cases[] = {{3, 3, false}, {4, 3, true}, {9, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.countable_files);
    TempDir root;
    // Spread over folders so the limit is met with folders still pending.
    for (int i = 0; i < c.countable_files; ++i)
      write_file(root / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "");
    // Temporary files never count toward the limit.
    write_file(root / "d0" / "~$lock.xlsx");
    write_file(root / "d1" / "part.tmp");
    write_file(root / "Thumbs.db");
    // In the first case the tree holds six files, three of them temporary. If those counted, this
    // scan would stop early and warn.
    const auto result = probe::scan_filesystem(root.path(), 3);
    EXPECT_EQ(result.total_scanned, c.expected_scanned);
    const std::vector<std::string> expected_warnings =
        c.warned ? std::vector<std::string>{"Scan stopped at 3 files (limit)"} : std::vector<std::string>{};
    EXPECT_EQ(result.warnings, expected_warnings);
  }
}

TEST(Discovery, PrunesExcludedAndHiddenFolders) {
  struct Case {
    const char* folder;
    bool seen_by_default;
    bool seen_with_cloud;
  };
  // The two flags differ only for cloud folders. Hidden and excluded folders stay out either way,
  // and pruning a folder takes everything below it along, as Dropbox/inner shows.
  const Case cases[] = {
      {"plain/deep/er/still", true, true},
      {".hidden", false, false},
      {"work/.git", false, false},
      {"node_modules", false, false},
      {"AppData", false, false},
      {"tmp", false, false},
      {"Program Files (x86)", false, false},
      {"Dropbox", false, true},
      {"dropbox", true, true},  // the exclusions compare names exactly
      {".dropbox", false, false},
      {"OneDrive", false, true},
      {"OneDrive - Acme Ltd", true, true},  // not one of the listed names
      {"Dropbox/inner", false, true},
  };
  // All folders share one tree, so a pruned folder must not stop the walk from reaching its
  // siblings.
  TempDir root;
  for (const auto& c : cases) write_file(root / c.folder / "invoice.csv", "x");
  for (const bool include_cloud : {false, true}) {
    const auto found = found_paths(probe::scan_filesystem(root.path(), 50000, nullptr, include_cloud));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.folder) + (include_cloud ? " with cloud folders" : ""));
      // Every file here is called invoice.csv, so the match has to be on the full path.
      const bool seen = std::find(found.begin(), found.end(), root / c.folder / "invoice.csv") != found.end();
      EXPECT_EQ(seen, include_cloud ? c.seen_with_cloud : c.seen_by_default);
    }
  }
}

TEST(Discovery, LeavesOutTheReportFolderOnly) {
  TempDir dir;
  // Resolved first, so that the scan root and the left-out folder share one spelling of the path
  // even where the temporary directory is reached through a link.
  const fs::path root = fs::canonical(dir.path());
  for (const char* folder : {"", "OskelReport", "OskelReport/old", "work/OskelReport"}) {
    write_file(root / folder / "invoice.csv", "x");
  }
  // The folder is given by its full path, not by name: work/OskelReport has the same name and is
  // still scanned, while OskelReport/old goes with its parent.
  const auto left_out = probe::LeftOutFolder(root / "OskelReport");
  EXPECT_EQ(found_paths(probe::scan_filesystem(root, 50000, nullptr, false, left_out)),
            (std::vector<fs::path>{root / "invoice.csv", root / "work/OskelReport/invoice.csv"}));
  const auto counted = probe::scan_filesystem(root, 50000, nullptr, false, left_out).total_scanned;
  // Files in the left-out folder are not counted either: 2 of the 4 remain, and the plain scan
  // below finds all 4.
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(probe::scan_filesystem(root).total_scanned, 4);
}

TEST(Discovery, RootItselfIsWalkedWhateverItsName) {
  TempDir parent;
  write_file(parent / "node_modules" / "invoice.csv");
  // The exclusion list applies to folders met during the walk, not to the starting folder, so a
  // user can point the scan straight at one that would otherwise be pruned.
  EXPECT_EQ(probe::scan_filesystem(parent / "node_modules").data_sources.size(), 1u);
}

#ifndef _WIN32  // symbolic links and FIFOs
TEST(Discovery, HandlesLinksAndSpecialFiles) {
  TempDir root;
  write_file(root / "real" / "invoice.csv", "abc");
  fs::create_directory_symlink(root / "real", root / "alias");            // never entered
  fs::create_directory_symlink(root.path(), root / "real" / "loop");      // would loop if entered
  fs::create_symlink(root / "missing.csv", root / "broken_invoice.csv");  // counted, listed nowhere
  fs::create_symlink(root / "real" / "invoice.csv", root / "linked_invoice.csv");
  // Opening a FIFO for reading waits until something opens it for writing, so a scan that opened
  // files to inspect them would hang here.
  ASSERT_EQ(mkfifo((root / "invoices_pipe.csv").c_str(), 0600), 0);  // must not block the scan

  const auto result = probe::scan_filesystem(root.path());
  // Entering alias or loop would reach invoice.csv again under another path and raise this total.
  // Links to folders are not counted themselves.
  EXPECT_EQ(result.total_scanned, 4);  // real/invoice.csv, both links to files, the pipe
  const auto found = found_paths(result);
  EXPECT_EQ(std::count(found.begin(), found.end(), root / "real" / "invoice.csv"), 1);
  EXPECT_EQ(std::count(found.begin(), found.end(), root / "broken_invoice.csv"), 0);
  const auto linked = std::find_if(result.data_sources.begin(), result.data_sources.end(),
                                   [&](const auto& f) { return f.path == root / "linked_invoice.csv"; });
  ASSERT_NE(linked, result.data_sources.end());
  // "abc" is 3 bytes; the link's own size would be the length of the path it stores.
  EXPECT_EQ(linked->size_bytes, 3);  // the target's size
}
#endif

#ifndef _WIN32  // symbolic links and FIFOs
// A link named like a business file that leads out of the scanned tree, or onto a view of the running
// system, is not this business's file: it is counted like any file but takes no role, and one warning
// names it by its redacted path only.
TEST(Discovery, LinksLeadingOutOfTheTreeTakeNoRole) {
  TempDir dir;
  const fs::path root = dir / "home";
  write_file(dir / "elsewhere" / "secret.csv", "MARKER-7f3a");
  // A pipe outside the tree, reached below through a link with a business name: the link must be
  // turned away without the scan waiting on the pipe.
  ASSERT_EQ(mkfifo((dir / "elsewhere" / "pipe").c_str(), 0600), 0);
  write_file(root / "Books" / "invoices.csv", "a");
  fs::create_directories(root / "Links");
  struct Case {
    const char* name;
    fs::path target;
    const char* warning;  // "" when the link is a file of the tree and takes its role
  };
  // The name decides which role the link would have had, and that role decides the warning's
  // prefix. The target decides whether it gets the role at all.
  const Case cases[] = {
      {"receivable.csv", "/proc/self/environ", "source_outside_root: source="},
      {"bank.csv", dir / "elsewhere" / "secret.csv", "source_outside_root: source="},
      {"billing.csv", "/dev/zero", "source_outside_root: source="},
      {"card.csv", "/dev/stdin", "source_outside_root: source="},  // may end at a pipe, which has no path
      {"invoices_pipe.csv", dir / "elsewhere" / "pipe", "source_outside_root: source="},
      {"deposit.csv", "bank.csv", "source_outside_root: source="},  // a chain that ends outside
      {"invoice_template.html", "../../elsewhere/secret.csv", "template_outside_root: template="},
      {"logo.png", dir / "elsewhere" / "secret.csv", "logo_outside_root: logo="},
      {"books.qbw", "/proc/self/environ", "artifact_outside_root: artifact="},
      {"customer.csv", "../Books/invoices.csv", ""},  // inside the tree: still a data source
  };
  // Targets are stored as written, and relative ones resolve from the link's own folder: from
  // home/Links, ../../elsewhere leads out of home, while ../Books stays inside it.
  for (const auto& c : cases) fs::create_symlink(c.target, root / "Links" / c.name);

  const auto result = probe::scan_filesystem(root);
  // The 10 links plus Books/invoices.csv make 11: a refused link still counts.
  EXPECT_EQ(result.total_scanned, 1 + static_cast<std::int64_t>(std::size(cases)));
  const auto roles = roles_by_name(result);
  std::vector<std::string> expected_warnings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = root / "Links" / c.name;
    EXPECT_EQ(roles.count(c.name), std::string(c.warning).empty() ? 1u : 0u);
    if (*c.warning) expected_warnings.push_back(c.warning + probe::redact_path(link.string()));
  }
  std::vector<std::string> warnings = result.warnings;
  // Warnings come in walk order, which depends on the platform, so both lists are sorted.
  // Comparing them whole also proves there is one warning per refused link and none for
  // customer.csv.
  std::sort(warnings.begin(), warnings.end());
  std::sort(expected_warnings.begin(), expected_warnings.end());
  EXPECT_EQ(warnings, expected_warnings);
}
#endif

TEST(Discovery, MissingOrFileRootGivesEmptyResult) {
  TempDir root;
  write_file(root / "invoice.csv");
  // A root that is missing or is not a folder gives an empty result, with no exception and no
  // warning, so a caller cannot tell it from an empty folder by these fields.
  for (const auto& search_root : {root / "nowhere", root / "invoice.csv"}) {
    SCOPED_TRACE(search_root.string());
    const auto result = probe::scan_filesystem(search_root);
    EXPECT_EQ(result.total_scanned, 0);
    EXPECT_TRUE(result.data_sources.empty());
    EXPECT_TRUE(result.warnings.empty());
  }
}

TEST(Discovery, PassesOverUnreadableFolders) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not restrict the superuser";
  TempDir root;
  write_file(root / "locked" / "invoice.csv");
  write_file(root / "open" / "invoice.csv");
  fs::permissions(root / "locked", fs::perms::none);
  const auto result = probe::scan_filesystem(root.path());
  // Access is restored before the checks so that the temporary tree can be deleted afterwards.
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_EQ(found_paths(result), std::vector<fs::path>{root / "open" / "invoice.csv"});
  // The file in the locked folder is not counted, and the walk carries on to the folder beside it.
  EXPECT_EQ(result.total_scanned, 1);
}

TEST(Discovery, KeepsNativeNameBytes) {
  TempDir root;
  const fs::path odd = root / "invoice_\xff.csv";  // not UTF-8
  write_file(odd, "x");
  const auto result = probe::scan_filesystem(root.path());
  ASSERT_EQ(result.data_sources.size(), 1u);
  EXPECT_EQ(result.data_sources[0].path.native(), odd.native());
  // The path keeps the raw byte, while its text form must be encodable: byte FF becomes the lone
  // surrogate U+DCFF, written as ED B3 BF, the way Python's surrogateescape maps it. Code that
  // needs the file again should use the path or convert the text back with path_from_text.
  EXPECT_EQ(core::path_text(result.data_sources[0].path.filename()), "invoice_\xed\xb3\xbf.csv");
}

TEST(Discovery, OrdersNewestFirstAndKeepsWalkOrderForEqualTimes) {
  TempDir root;
  for (const char* name : {"invoice_a.csv", "invoice_b.csv", "invoice_c.csv", "invoice_d.csv"}) {
    write_file(root / name);
    // Equal times on purpose: only a stable sort leaves these four in the order the walk met them.
    testing_support::set_mtime(root / name, 1600000000);
  }
  write_file(root / "sub" / "invoice_sub.csv");
  testing_support::set_mtime(root / "sub" / "invoice_sub.csv", 1600000000);
  write_file(root / "sub" / "invoice_new.csv");
  testing_support::set_mtime(root / "sub" / "invoice_new.csv", 1700000000);

  // The walk takes the platform's listing order; a folder's files come before its subfolders'.
  std::vector<std::string> expected{"sub/invoice_new.csv"};
  // The expected order is read from the same folder at run time, as no fixed order would hold on
  // every file system. The subfolder is skipped here because its files come later.
  for (const auto& entry : fs::directory_iterator(root.path())) {
    if (entry.is_regular_file()) expected.push_back(entry.path().filename().string());
  }
  // As old as the files in the root, but walked after them, so it comes last; invoice_new.csv from
  // the same subfolder is newer and leads the list.
  expected.push_back("sub/invoice_sub.csv");

  std::vector<std::string> got;
  for (const auto& file : probe::scan_filesystem(root.path()).data_sources) {
    got.push_back(fs::relative(file.path, root.path()).generic_string());
  }
  EXPECT_EQ(got, expected);
}

TEST(Discovery, OrdersArtifactsByKindThenPathIgnoringCase) {
  TempDir root;
  for (const char* name : {"b.QBW", "A.qbw", "c.pst", "a.qbb", "Z/a.qbw"}) write_file(root / name);
  std::vector<std::string> got;
  for (const auto& artifact : probe::scan_filesystem(root.path()).business_artifacts) {
    got.push_back(fs::relative(artifact.path, root.path()).generic_string());
  }
  // Kinds sort as text: outlook_pst, quickbooks_backup, quickbooks_company. Within the last,
  // ignoring case gives a.qbw, b.qbw, z/a.qbw; a plain byte comparison would put Z/a.qbw before
  // b.QBW, since capitals come first.
  EXPECT_EQ(got, (std::vector<std::string>{"c.pst", "a.qbb", "A.qbw", "b.QBW", "Z/a.qbw"}));
}

TEST(Discovery, LogsWalkedFoldersAndFindsWhenGivenALogger) {
  TempDir root;
  // Logs get a folder of their own, so that log files cannot turn up in the scanned tree and
  // change the count.
  TempDir logs;
  write_file(root / "invoice.csv");
  write_file(root / "notes.txt");
  write_file(root / "sub" / "logo.png");
  write_file(root / "sub" / "deeper" / "a.txt");  // the limit is met here
  const auto& logger = core::configure_logging("DEBUG", core::LogDir::given(logs.path()), true);
  testing::internal::CaptureStderr();  // where the console log lines go
  // With a limit of 3, the root's two files and sub/logo.png fill it, and deeper/a.txt is the
  // fourth that stops the walk.
  probe::scan_filesystem(root.path(), 3, &logger);
  const std::string out = testing::internal::GetCapturedStderr();
  // Logging is process-wide, so it is reset before the checks and before the log folder is
  // removed; later tests then do not inherit the DEBUG setup.
  core::configure_logging("INFO", core::LogDir::none());

  std::vector<std::string> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Every captured line has to be JSON, or the parse throws. Each is cut down to event, file
    // count and relative path, so a walk of the root with two files becomes "Walking 2 ." and
    // varying fields such as times play no part.
    const auto event = core::Json::parse(line);
    std::string text = event.at("event").get<std::string>();
    if (event.contains("files")) text += " " + std::to_string(event.at("files").get<int>());
    for (const char* key : {"dir", "path"}) {
      if (event.contains(key)) {
        text +=
            " " + fs::relative(core::path_from_text(event.at(key).get<std::string>()), root.path()).generic_string();
      }
    }
    events.push_back(text);
  }
  // No "Walking" for the folder in which the limit is met.
  EXPECT_EQ(events, (std::vector<std::string>{"Found data source invoice.csv", "Walking 2 .", "Found logo sub/logo.png",
                                              "Walking 1 sub"}));
}

TEST(Discovery, TemporaryFileRuleAndFolderReasonsAreShared) {
  // These paths do not exist: both rules work on names alone, and an empty reason means the file
  // or folder is kept.
  EXPECT_EQ(probe::probe_file_skip_reason("/x/~$Budget.xlsx"), "temporary_file_excluded");
  EXPECT_EQ(probe::probe_file_skip_reason("/x/Budget.xlsx"), "");
  EXPECT_EQ(probe::probe_file_skip_reason("/x.tmp/Budget.xlsx"), "");  // only the name counts
  EXPECT_EQ(probe::excluded_dir_reason("Dropbox", false), "cloud_sync_excluded");
  EXPECT_EQ(probe::excluded_dir_reason("Dropbox", true), "");
  // The cloud flag lifts only the cloud_sync_excluded reason. A hidden or listed folder stays out
  // even when cloud folders are wanted.
  EXPECT_EQ(probe::excluded_dir_reason(".dropbox", true), "excluded_directory");
  EXPECT_EQ(probe::excluded_dir_reason("venv", true), "excluded_directory");
  EXPECT_EQ(probe::excluded_dir_reason("Venv", false), "");
}

}  // namespace
