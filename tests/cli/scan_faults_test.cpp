// The scan against what real home folders and disks do to it: special files where spreadsheets
// are expected, files changing under it, link loops, very deep or very long paths, names that are
// not UTF-8, and a report folder that runs out of room. Every scan runs under a time-out, so a
// blocking read fails the test instead of hanging it.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::CommandResult;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr char SCAN_TIME_OUT_SECONDS[] = "120";
constexpr char INVOICE_CSV[] = "Customer,Invoice,Amount\nAcme,INV-1,12.50\nBeta,INV-2,99.00\n";

// Lists what is wrong with a report folder, one problem a line; empty when every report file
// present is complete. Python reads the JSON, as the reports' other readers do, so names that
// are not UTF-8 (written as lone surrogate escapes) are judged the way they will be used.
constexpr char REPORT_PROBLEMS[] = R"PY(
import json, os, sys
require_all, out = sys.stdin.read().split("\n", 1)
reports = ["findings.json", "assessment.json", "tree.json", "benchmark-aggregate.json",
           "redacted-findings.json", "discovery-pack-manifest.json", "DISCOVERY_SUMMARY.md",
           "DISCOVERY_SUMMARY.html", "VIEW_DISCOVERY.html", "DISCOVERY_PRESENTATION.html",
           "AUTOMATION_SURFACE_REPORT.html"]
problems = []
for name in sorted(os.listdir(out)):
    data = open(os.path.join(out, name), "rb").read()
    if name not in reports:
        problems.append("stray file " + name)
    elif name.endswith(".json"):
        try:
            json.loads(data.decode("utf-8"))
        except ValueError as error:
            problems.append(name + ": " + str(error))
    elif name.endswith(".html") and not data.endswith(b"</html>\n"):
        problems.append(name + " is cut short")
    elif not data:
        problems.append(name + " is empty")
    else:
        try:
            data.decode("utf-8")
        except ValueError as error:
            problems.append(name + ": " + str(error))
if require_all == "1":
    problems += [name + " is missing" for name in reports if not os.path.exists(os.path.join(out, name))]
print("\n".join(problems), end="")
)PY";

std::string report_problems(const fs::path& out_dir, bool require_all = true) {
  return testing_support::python(REPORT_PROBLEMS, (require_all ? "1\n" : "0\n") + out_dir.string());
}

// A value of the findings document, by a Python expression over `findings`.
std::string findings_value(const fs::path& out_dir, const std::string& expression) {
  return testing_support::python(
      "import json, sys\nfindings = json.load(open(sys.stdin.read() + '/findings.json'))\nprint(" + expression +
          ", end='')",
      out_dir.string());
}

class ScanFaults : public testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  fs::path out() const { return dir_ / "report"; }

  // Scans `root` into out() under a time-out. `shell_prefix` runs first in the same shell (limits);
  // `runner` is a command line the scan runs through (another user).
  CommandResult scan(const fs::path& root, const std::string& shell_prefix = "", const std::string& runner = "") const {
    const std::string command = shell_prefix + "exec " + runner + " timeout -s KILL " + SCAN_TIME_OUT_SECONDS +
                                " \"$0\" --root \"$1\" --out-dir \"$2\" --no-open";
    return testing_support::run_command(
        {"/bin/sh", "-c", command, OSKEL_SCAN_EXE, root.string(), out().string()}, "",
        {{"HOME", home().string()}, {"OSKEL_DATA_DIR", "\x01unset"}, {"BROWSER", "\x01unset"}});
  }

  void expect_complete_scan(const fs::path& root) const {
    const auto result = scan(root);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(report_problems(out()), "");
  }

  TempDir dir_;
};

// ---- special files ----

void make_socket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  close(fd);  // the socket file stays, with nobody listening
}

TEST_F(ScanFaults, SpecialFilesNamedLikeSourcesBecomeWarnings) {
  const fs::path business = home() / "Business";
  write_file(business / "invoices-2024.csv", INVOICE_CSV);
  ASSERT_EQ(mkfifo((business / "invoices.csv").c_str(), 0600), 0);
  make_socket(business / "invoices.xlsx");
  fs::create_symlink("/dev/zero", business / "invoices-zero.csv");       // endless if ever read
  fs::create_symlink("/dev/stdin", business / "invoices-stdin.csv");     // a pipe nobody writes to
  fs::create_symlink("/dev/stdout", business / "invoices-stdout.xlsx");  // a write end
  const bool have_device = mknod((business / "invoices-device.csv").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;

  const auto result = scan(business);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(report_problems(out()), "");
  EXPECT_EQ(findings_value(out(), "len(findings['source_profiles'])"), "1");
  const int special = have_device ? 3 : 2;
  EXPECT_EQ(findings_value(out(), "sum('source_profile_failed' in w for w in findings['warnings'])"),
            std::to_string(special));
  // The links lead out of the scanned tree: never opened, and no data source.
  EXPECT_EQ(findings_value(out(), "sum(w.startswith('source_outside_root: ') for w in findings['warnings'])"), "3");
}

TEST_F(ScanFaults, SpecialFilesNamedLikeTemplatesAreNotRead) {
  // Only the newest template is read, so each case is a tree of its own.
  for (const char* name : {"invoice_template.html", "invoice_template.docx", "invoice_layout.htm"}) {
    SCOPED_TRACE(name);
    const fs::path root = dir_ / name;
    write_file(root / "invoices-2024.csv", INVOICE_CSV);
    ASSERT_EQ(mkfifo((root / name).c_str(), 0600), 0);
    expect_complete_scan(root);
    EXPECT_EQ(findings_value(out(), "findings['template_placeholders']"), "[]");
  }
}

// ---- what cannot be read ----

// Permissions do not restrict the superuser, so as root the scan runs as "nobody" instead.
TEST_F(ScanFaults, UnreadableFoldersAndFilesArePassedOver) {
  const fs::path business = home() / "Business";
  write_file(business / "invoices-2024.csv", INVOICE_CSV);
  write_file(business / "locked" / "invoices-hidden.csv", INVOICE_CSV);
  write_file(business / "invoices-locked.csv", INVOICE_CSV);
  write_file(business / "invoice_template.html", "<p>{{customer}}</p>");
  std::string runner;
  if (geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no way to drop the superuser's rights";
    runner = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    }
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(business / "locked", fs::perms::none);
  fs::permissions(business / "invoices-locked.csv", fs::perms::none);
  fs::permissions(business / "invoice_template.html", fs::perms::none);
  testing_support::set_mtime(business / "invoice_template.html", 2000000000);  // the one template read

  const auto result = scan(business, "", runner);
  fs::permissions(business / "locked", fs::perms::owner_all);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(report_problems(out()), "");
  EXPECT_EQ(findings_value(out(), "len(findings['source_profiles'])"), "1");
  EXPECT_EQ(findings_value(out(), "sum('source_profile_failed' in w for w in findings['warnings'])"), "1");
  EXPECT_EQ(findings_value(out(), "findings['template_placeholders']"), "[]");
}

// ---- a report folder that runs out of room ----

// Every report's size, largest first, from a complete scan into `out_dir`.
std::vector<std::uintmax_t> report_sizes(const fs::path& out_dir) {
  std::vector<std::uintmax_t> sizes;
  for (const auto& entry : fs::directory_iterator(out_dir)) sizes.push_back(entry.file_size());
  std::sort(sizes.rbegin(), sizes.rend());
  return sizes;
}

TEST_F(ScanFaults, FileSizeLimitFailsTheScanAndKeepsOnlyCompleteReports) {
  write_file(home() / "Business" / "invoices-2024.csv", INVOICE_CSV);
  expect_complete_scan(home() / "Business");
  const auto sizes = report_sizes(out());
  ASSERT_GT(sizes.front(), 1024u);
  // Limits (in 512-byte blocks) that stop the first write, one in the middle, and the last ones.
  const std::uintmax_t limits[] = {1, sizes[sizes.size() / 2] / 512, sizes.front() / 512};
  for (const bool with_previous_report : {true, false}) {
    for (const auto blocks : limits) {
      SCOPED_TRACE(std::to_string(blocks) + " blocks, previous report " + std::to_string(with_previous_report));
      if (!with_previous_report) fs::remove_all(out());
      const auto result = scan(home() / "Business", "ulimit -f " + std::to_string(blocks) + "; ");
      EXPECT_NE(result.exit_code, 0);
      EXPECT_NE(result.exit_code, 128 + SIGXFSZ) << "ended by the signal";
      EXPECT_THAT(result.err, HasSubstr("File too large"));
      EXPECT_EQ(report_problems(out(), with_previous_report), "");
    }
  }
}

// Mounts a tmpfs of `size` on `folder` for the test's lifetime, where the system allows it.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(ScanFaults, FullDiskFailsTheScanAndKeepsOnlyCompleteReports) {
  write_file(home() / "Business" / "invoices-2024.csv", INVOICE_CSV);
  expect_complete_scan(home() / "Business");
  std::uintmax_t total = 0;
  for (const auto size : report_sizes(out())) total += size;
  const SmallFileSystem disk(out(), std::to_string(total / 2));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // A first scan fills the new disk part-way; the second finds too little room for its files.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto result = scan(home() / "Business");
    EXPECT_NE(result.exit_code, 0);
    EXPECT_THAT(result.err, HasSubstr("No space left on device"));
    EXPECT_EQ(report_problems(out(), false), "");
  }
}

// ---- two scans, one report folder ----

// Whether the folder holds one run's reports: the assessment derives from the findings beside it.
std::string one_runs_reports(const fs::path& out_dir) {
  return testing_support::python(R"PY(
import json, os, sys
out = sys.stdin.read()
findings = json.load(open(os.path.join(out, "findings.json")))
assessment = json.load(open(os.path.join(out, "assessment.json")))
print(findings["scanned_at"] == assessment["generated_at"], end="")
)PY",
                                 out_dir.string());
}

// Reads the folder events an inotify descriptor has queued and returns, per report, the most of
// its temporary files that existed at one time: more than one means two runs wrote it at once.
std::map<std::string, int> most_writers_at_once(int events_fd) {
  std::map<std::string, int> live;
  std::map<std::string, int> most;
  alignas(inotify_event) char buffer[65536];
  for (ssize_t length; (length = read(events_fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? event->name : "";
      // ".<report>.xxxxxxxx.tmp"; the scans waiting for the lock each try through one of their own.
      if (!name.starts_with(".") || !name.ends_with(".tmp") || name.starts_with("..oskel-scan.lock.")) continue;
      const std::string report = name.substr(1, name.size() - 1 - 13);
      if (event->mask & IN_CREATE) {
        most[report] = std::max(most[report], ++live[report]);
      } else {
        --live[report];
      }
    }
  }
  return most;
}

// Started at the same moment, the second scan waits until the first is done: no report is ever
// written by both at once, and the folder ends with the complete reports of one run, no temporary
// file and no lock.
TEST_F(ScanFaults, TwoScansIntoOneFolderTakeTurns) {
  const fs::path business = home() / "Business";
  for (int i = 0; i < 200; ++i) write_file(business / ("invoices-" + std::to_string(i) + ".csv"), INVOICE_CSV);
  fs::create_directories(out());
  const std::string script =
      "\"$0\" --root \"$1\" --out-dir \"$2\" --no-open >/dev/null 2>\"$3/err1\" & first=$!\n"
      "\"$0\" --root \"$1\" --out-dir \"$2\" --no-open >/dev/null 2>\"$3/err2\" & second=$!\n"
      "wait $first; echo $? >\"$3/rc1\"; wait $second; echo $? >\"$3/rc2\"\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, out().c_str(), IN_CREATE | IN_MOVED_FROM | IN_DELETE), 0);
    testing_support::run_command(
        {"/bin/sh", "-c", script, OSKEL_SCAN_EXE, business.string(), out().string(), dir_.path().string()}, "",
        {{"HOME", home().string()}, {"OSKEL_DATA_DIR", "\x01unset"}});
    const auto most = most_writers_at_once(events);
    close(events);
    EXPECT_EQ(most.size(), 11u) << testing::PrintToString(most);  // every report, once at a time
    for (const auto& [report, writers] : most) EXPECT_EQ(writers, 1) << report;
    for (const char* run : {"1", "2"}) {
      EXPECT_EQ(read_file(dir_ / (std::string("rc") + run)), "0\n") << read_file(dir_ / (std::string("err") + run));
    }
    EXPECT_EQ(report_problems(out()), "");
    EXPECT_EQ(one_runs_reports(out()), "True");
  }
}

// While another scan holds the folder for longer than a scan waits, the scan gives up in words and
// leaves the folder as it was.
TEST_F(ScanFaults, ScanGivesUpOnAFolderAnotherScanHolds) {
  write_file(home() / "Business" / "invoices-2024.csv", INVOICE_CSV);
  expect_complete_scan(home() / "Business");
  const std::string findings = read_file(out() / "findings.json");
  const fs::path lock_path = out() / ".oskel-scan.lock";
  write_file(lock_path, std::to_string(getpid()) + "\n");  // a live process holds it
  const auto start = std::chrono::steady_clock::now();
  const auto result = scan(home() / "Business");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "oskel-scan: Another scan is writing to " + out().string() +
                            "; wait for it to finish or choose another --out-dir.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_file(out() / "findings.json"), findings);
  EXPECT_EQ(read_file(lock_path), std::to_string(getpid()) + "\n");
}

// ---- links, changing trees, depth, length and names ----

TEST_F(ScanFaults, LinkLoopsEndNothing) {
  const fs::path business = home() / "Business";
  write_file(business / "folder" / "invoices-2024.csv", INVOICE_CSV);
  fs::create_symlink("invoices-b.csv", business / "invoices-a.csv");  // a -> b -> a
  fs::create_symlink("invoices-a.csv", business / "invoices-b.csv");
  fs::create_symlink("invoices-self.csv", business / "invoices-self.csv");
  fs::create_directory_symlink("..", business / "folder" / "up");  // a folder link to its ancestor
  fs::create_directory_symlink(business, business / "folder" / "home");
  fs::create_symlink("loop_template.html", business / "loop_template.html");
  expect_complete_scan(business);
  EXPECT_EQ(findings_value(out(), "len(findings['source_profiles'])"), "1");
}

// Keeps deleting, rewriting, renaming and retyping files and folders under `root` until stopped.
class TreeChurn {
 public:
  explicit TreeChurn(const fs::path& root) : root_(root), worker_([this] { run(); }) {}
  ~TreeChurn() {
    stop_ = true;
    worker_.join();
  }

 private:
  void run() {
    std::mt19937 random(7);
    std::error_code ignored;
    while (!stop_) {
      const fs::path folder = root_ / ("f" + std::to_string(random() % 8));
      const bool workbook = random() % 4 == 0;
      const fs::path file = folder / ("invoices-" + std::to_string(random() % 16) + (workbook ? ".xlsx" : ".csv"));
      switch (random() % 7) {
        case 0:
          fs::remove_all(folder, ignored);
          break;
        case 1:
          fs::remove(file, ignored);
          break;
        case 2:
          fs::rename(folder, root_ / ("f" + std::to_string(random() % 8)), ignored);
          break;
        case 3:  // a folder where a file was listed
          fs::create_directories(file, ignored);
          break;
        case 4:  // a pipe where a file was listed
          mkfifo(file.c_str(), 0600);
          break;
        default:
          fs::create_directories(folder, ignored);
          const auto type = fs::symlink_status(file, ignored).type();
          if (type == fs::file_type::regular || type == fs::file_type::not_found) {
            write_file(file, workbook ? workbook_ : random() % 2 ? INVOICE_CSV : "x,\"unclosed\n1,2");
          }
      }
    }
  }

  fs::path root_;
  const std::string workbook_ = read_file(testing_support::fixture("xlsx/features.xlsx"));
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

TEST_F(ScanFaults, FilesVanishingAndChangingDuringTheScan) {
  const fs::path business = home() / "Business";
  for (int i = 0; i < 64; ++i)
    write_file(business / ("f" + std::to_string(i % 8)) / ("invoices-" + std::to_string(i) + ".csv"), INVOICE_CSV);
  const TreeChurn churn(business);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    expect_complete_scan(business);
  }
}

// Creates `levels` nested folders named `name` below `top` through openat, so no path is ever
// spelled out whole, and puts an invoice in every `every`-th folder. Returns the chain's length
// in bytes below `top`.
std::size_t make_folder_chain(const fs::path& top, const std::string& name, int levels, int every) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  std::size_t length = 0;
  for (int level = 1; level <= levels && fd >= 0; ++level) {
    EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    length += name.size() + 1;
    if (level % every != 0) continue;
    const int file = openat(fd, "invoices.csv", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(write(file, INVOICE_CSV, sizeof INVOICE_CSV - 1), static_cast<ssize_t>(sizeof INVOICE_CSV - 1));
    close(file);
  }
  if (fd >= 0) close(fd);
  return length;
}

// rm walks with descriptors, so it removes trees whose paths no call could take whole.
void remove_deep_tree(const fs::path& top) { testing_support::run_command({"rm", "-rf", top.string()}); }

TEST_F(ScanFaults, TwoThousandFoldersDeep) {
  const fs::path business = home() / "Business";
  fs::create_directories(business);
  make_folder_chain(business, "d", 2000, 250);
  expect_complete_scan(business);
  // Discovery has no depth limit: each of the eight invoices is profiled. The inventory stops at
  // its default depth of 8 and says so.
  EXPECT_EQ(findings_value(out(), "len(findings['source_profiles'])"), "8");
  EXPECT_EQ(findings_value(out(), "sorted({s['reason'] for s in findings['tree']['skipped']})"),
            "['max_depth_exceeded']");
  remove_deep_tree(business);
}

TEST_F(ScanFaults, PathsLongerThanPathMax) {
  const fs::path business = home() / "Business";
  fs::create_directories(business);
  const std::size_t length = make_folder_chain(business, std::string(200, 'L'), 50, 5);
  ASSERT_GT(length, 2u * PATH_MAX);
  expect_complete_scan(business);
  // Folders are listed until their path no longer fits the system's limit, then passed over.
  const auto profiled = std::stoi(findings_value(out(), "len(findings['source_profiles'])"));
  EXPECT_GE(profiled, 1);
  EXPECT_LT(profiled, 10);
  remove_deep_tree(business);
}

TEST_F(ScanFaults, NamesThatAreNotUtf8) {
  const fs::path business = home() / "Business";
  const std::vector<std::string> odd = {"\xff", "\xc3\x28", "\xed\xa0\x80", "\xed\xbf\xbf", "\xc0\xaf", "\x80\x80"};
  for (const auto& bytes : odd) {
    write_file(business / ("folder-" + bytes) / ("invoices-" + bytes + ".csv"), INVOICE_CSV);
    write_file(business / ("invoices-" + bytes + ".xlsx"), "not a workbook");
  }
  write_file(business / "invoice_template_\xff.html", "<p>{{customer_\xff}}</p>");
  expect_complete_scan(business);
  EXPECT_EQ(findings_value(out(), "len(findings['source_profiles'])"), std::to_string(odd.size()));
  // Each name comes back byte for byte through Python's own file-name decoding.
  const std::string same_bytes = testing_support::python(R"PY(
import json, os, sys
out, root = sys.stdin.read().split("\n")
findings = json.load(open(os.path.join(out, "findings.json")))
on_disk = sorted(os.path.join(d, f) for d, _, files in os.walk(os.fsencode(root)) for f in files if f.endswith(b".csv"))
reported = sorted(os.fsencode(profile["path"]) for profile in findings["source_profiles"])
print(on_disk == reported, end="")
)PY",
                                                         out().string() + "\n" + business.string());
  EXPECT_EQ(same_bytes, "True");
}

}  // namespace
