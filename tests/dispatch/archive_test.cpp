/*
 * Runs dispatch::archive_batch on real files in temporary folders and checks what is left on disk:
 * the moved source, its manifest and, after failed sends, a JSON side file. Small builders supply
 * the folder layout, the batches and the dispatch results, and each test then reads the folders
 * back. Moves within one file system and across two are both covered, as the second needs a copy
 * followed by a deletion. Further tests cover name clashes, the log, a source that cannot be
 * deleted and a process killed halfway.
 */
#include "dispatch/archive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/logger.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using dispatch::DispatchResult;
using dispatch::DispatchStatus;
using testing_support::files_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A scratch folder on another file system than TempDir's (tmpfs at /dev/shm), or empty when there
// is none, so that the archive has to copy rather than rename.
class OtherFileSystemDir {
 public:
  // Leaves the path empty whenever a step fails, so tests must check for an empty path before they
  // use the folder.
  OtherFileSystemDir() {
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0) return;
    // Equal device numbers mean one file system. A rename would work there and the copying route
    // would go untested.
    if (shm.st_dev == tmp.st_dev) return;
    // mkdtemp writes the chosen letters over the six X in place, so it needs a buffer it may
    // change, and path_ takes the name only after it succeeded.
    std::string name = "/dev/shm/archive-test-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~OtherFileSystemDir() {
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // Two copies would own the same folder, and the first to go would delete it under the other.
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Only puts paths together and creates nothing. A watch_root moves the watch folder alone: root
// "/tmp/t" with watch_root "/dev/shm/a" gives "/dev/shm/a/watch" and "/tmp/t/archive".
struct Folders {
  fs::path watch, output, archive, error;
  explicit Folders(const fs::path& root, const fs::path& watch_root = {})
      : watch((watch_root.empty() ? root : watch_root) / "watch"),
        output(root / "out"),
        archive(root / "archive"),
        error(root / "error") {}
};

// The code defaults to 250 for accepted mail. Passing {} gives an empty optional, for a failure
// without any SMTP reply.
DispatchResult result(DispatchStatus status, std::string classification, std::optional<int> code = 250) {
  DispatchResult r;
  r.invoice_number = "INV-1";
  r.recipient_email = "ann@example.test";
  r.status = status;
  r.smtp_code = code;
  r.classification = std::move(classification);
  return r;
}

// The number of rows and invoice_count are set separately and kept equal at 3, which the manifest
// must show as "Rows: 3". The total 1234.5 must come out as "$1,234.50".
core::InvoiceBatch invoice_batch(const fs::path& source) {
  core::InvoiceBatch batch;
  batch.source_file = source;
  batch.rows.resize(3);
  batch.rows[0].invoice_number = "INV-7";
  batch.rows[2].invoice_number = "INV-9";  // the middle row has no number and is left out
  batch.invoice_count = 3;
  batch.total_amount = core::money("1234.5");
  return batch;
}

// Splits at line ends and drops them. "a\nb\n" gives "a" and "b" and leaves start at 4, the size
// of the text. A last line without a line end is not returned, but it leaves start short of the
// size and fails the check.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every manifest line ends with a line end";
  return lines;
}

// The one file of `files` whose name ends with `suffix`.
fs::path ending_with(const std::vector<fs::path>& files, std::string_view suffix) {
  std::vector<fs::path> found;
  for (const fs::path& file : files) {
    if (file.filename().string().ends_with(suffix)) found.push_back(file);
  }
  // Not fatal: with no match the caller gets an empty path, with several the first one, and the
  // test is marked as failed in both cases.
  EXPECT_EQ(found.size(), 1u) << suffix;
  return found.empty() ? fs::path() : found[0];
}

// Date, time, microseconds and six hex digits, joined by underscores, then the rest of the name as
// the captured group. The part before the last underscore has 8+1+6+1+6+1+6 = 29 characters, the
// length cut off as the stamp below.
const std::regex STAMPED(R"(\d{8}_\d{6}_\d{6}_[0-9a-f]{6}_(.*))");

TEST(ArchiveBatch, FilesTheSourceAndWritesTheManifest) {
  std::vector<DispatchResult> ten_with_one_failure(9, result(DispatchStatus::SENT, "accepted"));
  // Puts the failure in the middle, after four sent results, so it must be found wherever it
  // stands. One failure among ten is enough to send the source to the error folder.
  ten_with_one_failure.insert(ten_with_one_failure.begin() + 4, result(DispatchStatus::FAILED, "permanent", 550));
  const std::vector<DispatchResult> all_sent(2, result(DispatchStatus::SENT, "accepted"));
  const std::vector<DispatchResult> transient_and_unclassified = {result(DispatchStatus::FAILED, "transient", 451),
                                                                  result(DispatchStatus::FAILED, "failed", {})};
  struct Case {
    const char* name;
    bool quote;
    std::vector<DispatchResult> results;
    bool to_error_folder;
    std::size_t side_file_entries;
    std::vector<std::string> counts;  // the manifest's lines after Time (and Invoice-Numbers)
  };
  // Without results the manifest ends before the count lines, so the expected list is empty. In
  // the row with two failures only one is "transient", so the classification counts add up to 1
  // while Failed is 2.
  const Case cases[] = {
      {"no results", false, {}, false, 0, {}},
      {"all sent", false, all_sent, false, 0, {"Sent: 2", "Failed: 0", "Accepted: 2", "Transient: 0", "Permanent: 0"}},
      {"one failed of ten",
       false,
       ten_with_one_failure,
       true,
       1,
       {"Sent: 9", "Failed: 1", "Accepted: 9", "Transient: 0", "Permanent: 1"}},
      // "failed" is neither of the three counted classifications
      {"two failed",
       false,
       transient_and_unclassified,
       true,
       2,
       {"Sent: 0", "Failed: 2", "Accepted: 0", "Transient: 1", "Permanent: 0"}},
      {"quote batch", true, {}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, because the file counts below would otherwise include what
    // earlier rows left.
    TempDir dir;
    const Folders folders(dir.path());
    const fs::path source = folders.watch / "march invoices.xlsx";
    write_file(source, "spreadsheet bytes");
    if (c.quote) {
      core::QuoteBatch batch;
      batch.source_file = source;
      batch.rows.resize(2);
      batch.rows[0].quote_number = "Q-1";
      batch.quote_count = 2;
      batch.total_value = core::money("1234.5");
      dispatch::archive_batch(batch, folders.output, folders.archive, folders.error, c.results);
    } else {
      dispatch::archive_batch(invoice_batch(source), folders.output, folders.archive, folders.error, c.results);
    }

    EXPECT_FALSE(fs::exists(source));
    // The output folder was never created by the test, so archive_batch has to do it.
    EXPECT_TRUE(fs::is_directory(folders.output));
    const auto archived = files_in(folders.archive);
    const auto errored = files_in(folders.error);
    // The manifest goes to the archive folder either way. On success the source joins it, which
    // makes two files there. On failure the source and its side file lie in the error folder, and
    // the archive holds the manifest alone.
    ASSERT_EQ(archived.size(), c.to_error_folder ? 1u : 2u);
    ASSERT_EQ(errored.size(), c.to_error_folder ? 2u : 0u);
    const fs::path copy = ending_with(c.to_error_folder ? errored : archived, ".xlsx");
    const fs::path manifest = ending_with(archived, "_manifest.txt");
    std::smatch match;
    // The match keeps iterators into the searched string, so the name needs a variable that lives
    // as long as the match.
    const std::string copy_name = copy.filename().string();
    ASSERT_TRUE(std::regex_match(copy_name, match, STAMPED)) << copy_name;
    EXPECT_EQ(match[1], "march invoices.xlsx");
    EXPECT_EQ(read_file(copy), "spreadsheet bytes");
    const std::string stamp = copy_name.substr(0, 29);
    // Source and manifest must share one stamp, since that is what ties the two files together.
    EXPECT_EQ(manifest.filename(), stamp + "_manifest.txt");

    auto lines = lines_of(read_file(manifest));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Schema-Version: 1");
    EXPECT_EQ(lines[1], "Source: " + source.string());
    EXPECT_EQ(lines[2], c.quote ? "Rows: 2" : "Rows: 3");
    EXPECT_EQ(lines[3], "Total: $1,234.50");
    // The manifest's time is the stamp's, in ISO form.
    const std::string iso_stamp = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
                                  stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
    // A stamp starting "20240501_093015" becomes "2024-05-01T09:30:15". Only the start is
    // compared, as the line may go on after the seconds.
    EXPECT_TRUE(lines[4].starts_with("Time: " + iso_stamp)) << lines[4];
    // The five fixed lines are checked, so they are removed. An invoice batch then still has its
    // number line, which a quote batch lacks.
    lines.erase(lines.begin(), lines.begin() + 5);
    if (!c.quote) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], "Invoice-Numbers: INV-7, INV-9");
      lines.erase(lines.begin());
    }
    // Compares all that remains, so an unexpected extra line fails as well.
    EXPECT_EQ(lines, c.counts);

    if (c.to_error_folder) {
      const fs::path side_file = ending_with(errored, ".error.json");
      // The side file's name is built from the source's stem, so ".xlsx" does not appear in it.
      EXPECT_EQ(side_file.filename(), stamp + "_march invoices.error.json");
      const core::Json side = core::parse_json(read_file(side_file));
      EXPECT_EQ(side["archived_to"], copy.string());
      EXPECT_EQ(side["errors"].size(), c.side_file_entries);
    }
  }
}

// The number goes before the last extension only, so "s.error.json" becomes "s.error_1.json".
// Without an extension it goes at the end, and folders follow the same rule as files.
TEST(ArchiveBatch, AvailablePathNumbersBeforeTheExtension) {
  TempDir dir;
  write_file(dir / "a.csv");
  write_file(dir / "a_1.csv");
  write_file(dir / "s.error.json");
  write_file(dir / "noext");
  fs::create_directory(dir / "folder.d");
  fs::create_symlink(dir / "missing", dir / "dangling.txt");
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"free.csv", "free.csv"},           {"a.csv", "a_2.csv"},  // a_1 is taken too
      {"s.error.json", "s.error_1.json"}, {"noext", "noext_1"}, {"folder.d", "folder_1.d"},
      {"dangling.txt", "dangling_1.txt"},  // a link is in the way even when its target is not there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch::available_path(dir / c.name), dir / c.expected);
  }
}

// The side file reads as Python's json.dumps(indent=2) writes the same object: non-ASCII as \u
// escapes (a surrogate pair beyond the basic plane), null for a missing code or time.
TEST(ArchiveBatch, ErrorSideFileIsPythonJson) {
  TempDir dir;
  const Folders folders(dir.path());
  const fs::path source = folders.watch / "Zoë's invoices.csv";
  write_file(source, "a,b\n");
  DispatchResult refused = result(DispatchStatus::FAILED, "permanent", 550);
  refused.recipient_email = "zoë@example.test";
  // Quotes, a dash, a character beyond the basic plane and a tab each need a different kind of
  // escape in ASCII JSON.
  refused.error_message = "550 5.1.1 \"unknown\" — 🦜 gone\tnow";
  refused.smtp_response = "5.1.1 <zoë@example.test>: Recipient address rejected";
  // The time has no zone, so no offset may follow it, and its 120000 microseconds must be written
  // with all six digits.
  refused.sent_at = core::DateTime{2024, 5, 1, 9, 30, 15, 120000, std::nullopt};
  DispatchResult dropped = result(DispatchStatus::FAILED, "connection", {});
  dropped.invoice_number = "?";
  // The sent result must not appear in the side file. The two failures keep their order, so
  // refused is entry 0 and dropped is entry 1.
  const std::vector<DispatchResult> results = {result(DispatchStatus::SENT, "accepted"), refused, dropped};
  dispatch::archive_batch(invoice_batch(source), folders.output, folders.archive, folders.error, results);

  const auto errored = files_in(folders.error);
  ASSERT_EQ(errored.size(), 2u);
  const std::string text = read_file(ending_with(errored, ".error.json"));
  // Python parses the text and writes it again, so equality proves indentation, separators and
  // escapes. It keeps the keys in the order it read them and so cannot notice a wrong order, which
  // is why the keys are compared separately below.
  const std::string python = testing_support::python(
      "import json, sys\n"
      "doc = json.loads(sys.stdin.read())\n"
      "sys.stdout.write(json.dumps(doc, indent=2))\n",
      text);
  EXPECT_EQ(text, python);
  const core::Json side = core::parse_json(text);
  EXPECT_EQ(side["schema_version"], 1);
  EXPECT_EQ(side["source"], source.string());
  EXPECT_EQ(side["archived_to"], ending_with(errored, ".csv").string());
  ASSERT_EQ(side["errors"].size(), 2u);
  const core::Json& first = side["errors"][0];
  EXPECT_EQ(first["recipient_email"], "zoë@example.test");
  EXPECT_EQ(first["error_message"], refused.error_message);
  EXPECT_EQ(first["smtp_code"], 550);
  EXPECT_EQ(first["sent_at"], "2024-05-01T09:30:15.120000");
  const core::Json& second = side["errors"][1];
  EXPECT_EQ(second["invoice_number"], "?");
  EXPECT_TRUE(second["smtp_code"].is_null());
  EXPECT_TRUE(second["sent_at"].is_null());
  EXPECT_EQ(second["classification"], "connection");
  std::vector<std::string> keys;
  for (const auto& item : second.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"invoice_number", "recipient_email", "error_message", "smtp_code",
                                            "smtp_response", "classification", "sent_at"}));
  EXPECT_EQ(text.find_first_of("\x80\xff"), std::string::npos) << "pure ASCII";
}

// Whether the source is renamed (same file system) or copied (across file systems), it keeps its
// modification time to the nanosecond and its permission bits.
TEST(ArchiveBatch, KeepsModificationTimeAndMode) {
  TempDir dir;
  const OtherFileSystemDir other;
  struct Case {
    const char* name;
    fs::path watch_root;
  };
  const Case cases[] = {{"same file system", {}}, {"across file systems", other.path()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The skip leaves the whole test, so the case that needs no second file system must come first
    // in the table.
    if (std::string(c.name) != "same file system" && c.watch_root.empty()) {
      GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const Folders folders(dir / c.name, c.watch_root);
    const fs::path source = folders.watch / "q.csv";
    write_file(source, std::string(300'000, 'x'));
    // An unusual mode, so that the permissions a newly created file would get cannot match by
    // chance.
    ASSERT_EQ(::chmod(source.c_str(), 0751), 0);
    // The first entry is the access time, the second the modification time. The 123,456,789
    // nanoseconds would show up a copy that keeps only seconds or microseconds. They are set after
    // the content, since writing changes the modification time.
    const timespec times[2] = {{1'000'000'000, 5}, {990'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    dispatch::archive_batch(invoice_batch(source), folders.output, folders.archive, folders.error);

    EXPECT_FALSE(fs::exists(source));
    const auto archived = files_in(folders.archive);
    ASSERT_EQ(archived.size(), 2u);
    struct stat info {};
    const fs::path copy = ending_with(archived, "q.csv");
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    EXPECT_EQ(info.st_mtim.tv_sec, 990'000'000);
    EXPECT_EQ(info.st_mtim.tv_nsec, 123'456'789);
    EXPECT_EQ(read_file(copy), std::string(300'000, 'x'));
    EXPECT_EQ(files_in(folders.watch).size(), 0u) << "no temporary file is left";
  }
}

// The same source is archived twice. The first call moves it away, so the second finds nothing and
// has to throw.
TEST(ArchiveBatch, LogsItsStepsAndFailsOnAMissingSource) {
  TempDir dir;
  const Folders folders(dir.path());
  core::configure_logging("INFO", core::LogDir::given(dir / "logs"));
  // Capturing ends only when the text is fetched, so each capture needs the matching call below.
  // The text is discarded, as the events are read from the log file.
  testing::internal::CaptureStderr();
  const fs::path source = folders.watch / "a.csv";
  write_file(source, "x");
  const std::vector<DispatchResult> results = {result(DispatchStatus::FAILED, "transient", 451)};
  dispatch::archive_batch(invoice_batch(source), folders.output, folders.archive, folders.error, results,
                          &core::get_logger());
  EXPECT_THROW(dispatch::archive_batch(invoice_batch(source), folders.output, folders.archive, folders.error, {},
                                       &core::get_logger()),
               fs::filesystem_error);
  testing::internal::GetCapturedStderr();
  // Logging is pointed away from the temporary folder before the log is read and the folder goes.
  core::configure_logging("INFO", core::LogDir::none());

  std::vector<std::string> events;
  for (const std::string& line : lines_of(read_file(dir / "logs" / "oskel.log"))) {
    std::smatch match;
    if (std::regex_search(line, match, std::regex("'event': '([^']*)'"))) events.push_back(match[1]);
  }
  // The first three events belong to the first call. The second logs its start and then throws, so
  // no further "Archive complete" may follow.
  EXPECT_EQ(events, (std::vector<std::string>{"Archiving with errors", "Error sidecar written", "Archive complete",
                                              "Archiving (success)"}));
  // The one file is the first call's manifest. Its source went to the error folder because of the
  // failed result.
  EXPECT_EQ(files_in(folders.archive).size(), 1u) << "no manifest for the batch that failed";
}

// A source the watch folder will not let go of (an immutable folder stops even root) is copied
// instead, and the failed deletion is logged without failing the archiving.
TEST(ArchiveBatch, ASourceThatCannotBeDeletedIsCopiedAndLogged) {
  TempDir dir;
  const Folders folders(dir.path());
  const fs::path source = folders.watch / "kept.csv";
  write_file(source, "kept bytes");
  // Has to come after the source is written, since an immutable folder takes no new entries. The
  // skip leaves nothing to undo, as the flag was not set.
  if (testing_support::run_command({"chattr", "+i", folders.watch.string()}).exit_code != 0) {
    GTEST_SKIP() << "this file system cannot make a folder immutable";
  }
  // Declared after dir and so destroyed before it. With the flag still set, the temporary folder
  // could not be emptied.
  struct Mutable {
    fs::path folder;
    ~Mutable() { testing_support::run_command({"chattr", "-i", folder.string()}); }
  } const restore{folders.watch};
  core::configure_logging("INFO", core::LogDir::given(dir / "logs"));
  testing::internal::CaptureStderr();
  dispatch::archive_batch(invoice_batch(source), folders.output, folders.archive, folders.error, {},
                          &core::get_logger());
  testing::internal::GetCapturedStderr();
  core::configure_logging("INFO", core::LogDir::none());

  // Deletion failed, so the source must still be whole in the watch folder while a full copy lies
  // in the archive.
  EXPECT_EQ(read_file(source), "kept bytes");
  EXPECT_EQ(read_file(ending_with(files_in(folders.archive), "_kept.csv")), "kept bytes");
  const std::string log = read_file(dir / "logs" / "oskel.log");
  EXPECT_NE(log.find("'event': 'Failed to remove source file from watch directory'"), std::string::npos) << log;
  EXPECT_NE(log.find("'event': 'Archive complete'"), std::string::npos);
}

// Kills an archiving process at random moments: the source must always be whole in the watch
// folder or in its destination, never lost or cut short. Within one file system it is in exactly
// one of them; across file systems a kill between the copy and the deletion may leave it in both.
TEST(ArchiveBatch, SurvivesKillAtAnyMoment) {
  const OtherFileSystemDir other;
  std::mt19937 random(std::random_device{}());
  // 4 << 20 is 4,194,304 bytes, which gives a copy some duration for a kill to fall into. Random
  // content makes a gap filled with zeros visible even when the size is right.
  std::string content(4 << 20, '\0');
  for (char& byte : content) byte = static_cast<char>(random());
  struct Case {
    const char* name;
    fs::path watch_root;
  };
  const Case cases[] = {{"same file system", {}}, {"across file systems", other.path()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over the case instead of skipping, so the test still counts as passed on the strength
    // of the first one.
    if (std::string(c.name) != "same file system" && c.watch_root.empty()) continue;
    TempDir dir;
    // Archives one file in a child process, kills it after the given delay and inspects the
    // folders. Without a delay the child runs to its end. The time taken is returned, and since a
    // lambda with a result cannot use the fatal assertions, all checks here are expectations.
    const auto run_once = [&](int round, std::optional<std::chrono::microseconds> kill_after) {
      const Folders folders(dir / std::to_string(round),
                            c.watch_root.empty() ? fs::path{} : c.watch_root / std::to_string(round));
      const fs::path source = folders.watch / "big.xlsx";
      write_file(source, content);
      // A failed result takes the longer route, with a side file to write besides the manifest.
      const std::vector<DispatchResult> results = {result(DispatchStatus::FAILED, "permanent", 550)};
      const auto start = std::chrono::steady_clock::now();
      const pid_t child = ::fork();
      if (child == 0) {
        // The child must leave through _exit. Returning would let it carry on with the test and
        // run destructors that delete the folders the parent is about to inspect. An exception
        // becomes exit status 1.
        try {
          dispatch::archive_batch(invoice_batch(source), folders.output, folders.archive, folders.error, results);
        } catch (const std::exception&) {
          ::_exit(1);
        }
        ::_exit(0);
      }
      if (kill_after) {
        std::this_thread::sleep_for(*kill_after);
        ::kill(child, SIGKILL);
      }
      // Waiting makes sure that the child has stopped writing before the folders are read. A child
      // that finished before the kill remains as a zombie until now, so the signal cannot reach
      // some other process.
      int status = 0;
      ::waitpid(child, &status, 0);
      const auto took = std::chrono::steady_clock::now() - start;
      // Only a run left alone must succeed. A killed one may have ended either way, depending on
      // the moment.
      if (!kill_after) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }

      int whole = 0;
      for (const fs::path& folder : {folders.watch, folders.archive, folders.error}) {
        for (const fs::path& file : files_in(folder)) {
          const std::string name = file.filename().string();
          // Manifests and side files are not copies of the source. Names with a leading dot are
          // passed over too, so an incomplete copy is tolerated under such a name only.
          if (name.starts_with(".") || name.ends_with("_manifest.txt") || name.ends_with(".error.json")) continue;
          EXPECT_EQ(fs::file_size(file), content.size()) << file;
          if (read_file(file) == content) ++whole;
        }
      }
      // Within one file system the move must never show two copies or none. Across two, the copy
      // exists before the source is deleted, so two are allowed.
      if (c.watch_root.empty()) {
        EXPECT_EQ(whole, 1) << "round " << round;
      } else {
        EXPECT_GE(whole, 1) << "round " << round;
      }
      // Removes the round's folders at once, so that 51 rounds of large files do not pile up.
      // Within one file system both parents are the same folder, and removing it again does
      // nothing.
      fs::remove_all(folders.watch.parent_path());
      fs::remove_all(folders.archive.parent_path());
      return std::chrono::duration_cast<std::chrono::microseconds>(took);
    };
    // Round 0 runs undisturbed, to show that archiving works at all and to measure how long it
    // takes.
    const auto duration = run_once(0, std::nullopt);
    // Delays reach up to 120 percent of the measured time. If that was 10,000 microseconds, they
    // lie between 0 and 12,000, so some kills may come after the last step.
    std::uniform_int_distribution<std::int64_t> moment(0, duration.count() * 12 / 10);
    for (int round = 1; round <= 50; ++round) run_once(round, std::chrono::microseconds(moment(random)));
  }
}

}  // namespace
