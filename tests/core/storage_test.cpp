/*
 * Tests file storage against real temporary folders: replacing files whole, stamping and checking
 * the schema version of state files, locking through lock files, and clearing up leftovers. Writes
 * go to a hidden temporary file beside the target and reach it by a rename, so the tests look at
 * three things after success or failure: the target's content, its mode and whether a temporary
 * file is left. Failures are provoked with a folder in the target's place or a lowered file size
 * limit, and stale files with a changed modification time. Version rules are compared with Python,
 * and lock tests use threads and the id of an ended process.
 */
#include "core/storage.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <future>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Names in `folder` that look like our temporary files: ".<name>.<8 chars>.tmp".
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // Looser than the real pattern on purpose of the checks for emptiness: the eight characters
    // are not examined, so a leftover with a malformed middle part is caught as well.
    if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// The mask keeps the set-id and sticky bits too, so comparing the result for equality covers more
// than the nine read, write and execute bits.
fs::perms permissions(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

#ifndef _WIN32  // POSIX modes, inotify and the file size limit
TEST(AtomicWrite, CreatesParentsAndAnOwnerOnlyFile) {
  TempDir dir;
  // Neither a nor b exists yet, so the write has to create both levels before it can place its
  // temporary file.
  const auto target = dir / "a" / "b" / "notes.txt";
  core::atomic_write_text(target, "first line\nsecond line\n");
  EXPECT_EQ(read_file(target), "first line\nsecond line\n");
  EXPECT_EQ(permissions(target), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(temporaries(target.parent_path()).empty());
}
#endif

#ifndef _WIN32  // POSIX modes, inotify and the file size limit
TEST(AtomicWrite, ReplacesAnExistingFileWhole) {
  TempDir dir;
  const auto target = dir / "state.json";
  // The old content is much longer than the new one, so overwriting in place without truncation
  // would leave a tail of x behind. The mode 0744 set next differs from the expected 0600, so a
  // mode carried over from the old file would show.
  write_file(target, std::string(10000, 'x'));
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  core::atomic_write_text(target, "short");
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(permissions(target), fs::perms::owner_read | fs::perms::owner_write);  // the temporary file's mode
  EXPECT_TRUE(temporaries(dir.path()).empty());
}
#endif

#ifndef _WIN32  // POSIX modes, inotify and the file size limit
TEST(AtomicWrite, WritesThroughATemporaryFileNamedAfterTheTarget) {
  TempDir dir;
  // Non-blocking, so that the read below returns with an error and fails the test if no event
  // came, where a blocking read would hang.
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  // The watch has to be in place before the write, since inotify reports only what happens
  // afterwards.
  ASSERT_GE(inotify_add_watch(watcher, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  core::atomic_write_text(dir / "findings.json", "{}");

  // The bytes are read as inotify_event records, which need that type's alignment.
  alignas(inotify_event) char buffer[4096];
  const ssize_t length = read(watcher, buffer, sizeof buffer);
  close(watcher);
  ASSERT_GT(length, 0);
  std::vector<std::pair<std::uint32_t, std::string>> events;
  // Records vary in length: a fixed header is followed by len bytes of name, padded with zero
  // bytes. Stepping by the header size alone would land inside a name.
  for (ssize_t offset = 0; offset < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    // The kernel may set further bits in the mask, so it is cut down to the three watched kinds.
    // The name ends at its first zero byte, which drops the padding.
    events.emplace_back(event->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), event->name);
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  // Three events tell the whole story: the temporary file is created, leaves its name, and arrives
  // as findings.json. A creation event for findings.json itself would mean that readers could see
  // it half written.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, static_cast<std::uint32_t>(IN_CREATE));
  EXPECT_TRUE(std::regex_match(events[0].second, std::regex(R"(\.findings\.json\.[a-z0-9_]{8}\.tmp)")))
      << events[0].second;
  EXPECT_EQ(events[1], std::make_pair(static_cast<std::uint32_t>(IN_MOVED_FROM), events[0].second));
  EXPECT_EQ(events[2], std::make_pair(static_cast<std::uint32_t>(IN_MOVED_TO), std::string("findings.json")));
}
#endif

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const auto target = dir / "report.json";
  // The rename is the last step, so this failure strikes when the temporary file is already there
  // and must be removed.
  write_file(target / "inside.txt", "kept");  // a folder where the file should go
  try {
    core::atomic_write_text(target, "{}");
    FAIL() << "the write succeeded";
  } catch (const fs::filesystem_error& e) {
#ifndef _WIN32  // Windows refuses a rename over a folder as access denied
    EXPECT_EQ(e.code().value(), EISDIR);
#endif
    // A failed rename concerns two paths, and the second one in the error is the destination,
    // which is the name a user knows.
    EXPECT_EQ(e.path2(), target);
  }
  EXPECT_EQ(read_file(target / "inside.txt"), "kept");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

#ifndef _WIN32
// Lowers the file size limit so that writing more than `bytes` fails with EFBIG (root ignores
// permissions, so a read-only folder cannot make a write fail here).
class FileSizeLimit {
 public:
  // Order matters: going over the limit raises SIGXFSZ, whose default action ends the process.
  // With the signal ignored first, the write call returns EFBIG instead. Both settings hold for
  // the whole process, so an object of this class should live just around the write under test.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. Without privileges a lowered hard limit could not be raised
    // again, and the rest of the test run would be stuck with it.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse: the limit goes up while the signal is still ignored, so there is no moment
  // at which a write could end the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  // The limits as they were before, both soft and hard, written back unchanged by the destructor.
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};
#endif

#ifndef _WIN32  // POSIX modes, inotify and the file size limit
TEST(AtomicWrite, FailedWriteKeepsTheOldContent) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_file(target, "old content");
  try {
    // Declared inside the try block, so unwinding lifts the limit before the handler and the
    // checks below run. Of the 5000 bytes the first 1000 may still reach the temporary file, which
    // makes this a failure in mid-write.
    FileSizeLimit limit(1000);
    core::atomic_write_text(target, std::string(5000, 'n'));
    FAIL() << "the write succeeded";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG);
    // The system's own wording has to be in the message, so that the user learns why the write
    // failed.
    EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}
#endif

// Text whose bytes differ from place to place, so a piece written twice or out of order shows.
std::string varied_text(std::size_t size, unsigned seed) {
  std::string text(size, ' ');
  // Steps through 90 printable characters from '!' to 'z'. With seed 1 the text starts at '!' + 1,
  // then '!' + 8. As 7 and 90 share no factor, the pattern repeats only after 90 bytes, and a
  // different seed shifts it.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return text;
}

TEST(AtomicFileWriter, PiecesGiveTheSameFileAsOneWrite) {
  TempDir dir;
  // Around the 256 KiB buffer: pieces that fill it exactly, overflow it, bypass it, and empty ones.
  const std::vector<std::vector<std::size_t>> cases = {
      {}, {0, 1, 0}, {262144}, {100, 262144, 5}, {262143, 1, 1}, {300000, 300000}, std::vector<std::size_t>(5000, 97),
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    // The nested folder is missing at first, so the first case also shows that the writer makes
    // it. That case appends nothing and must still give an empty file.
    const auto target = dir / "nested" / ("pieces-" + std::to_string(c) + ".json");
    std::string whole;
    core::AtomicFileWriter writer(target);
    for (std::size_t i = 0; i < cases[c].size(); ++i) {
      // The piece's index is the seed, so neighbouring pieces of equal size differ and a swap
      // would be noticed. In the last case 2702 pieces of 97 bytes make 262094, 50 short of the
      // buffer's size, so the next piece straddles its end.
      const std::string piece = varied_text(cases[c][i], static_cast<unsigned>(i));
      writer.append(piece);
      whole += piece;
    }
    writer.commit();
    core::atomic_write_text(dir / "whole.json", whole);
    EXPECT_EQ(read_file(target), read_file(dir / "whole.json")) << "case " << c;
    // Both files come from the code under test and might lose the same bytes, so the size is also
    // held against the text in memory.
    EXPECT_EQ(read_file(target).size(), whole.size()) << "case " << c;
#ifndef _WIN32  // Windows files have no POSIX modes
    EXPECT_EQ(permissions(target), fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  EXPECT_TRUE(temporaries(dir / "nested").empty());
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(AtomicFileWriter, DroppedUncommittedLeavesTheTargetAsItWas) {
  TempDir dir;
  write_file(dir / "findings.json", "old content");
  {
    // The inner block ends the writer's life without a commit, and its destructor has to remove
    // the temporary file.
    core::AtomicFileWriter writer(dir / "findings.json");
    writer.append(varied_text(600000, 1));  // far beyond the buffer, so the temporary file has data
    writer.append("{");
    // Proves that there was a temporary file to remove, without which the final check for none
    // would say little.
    EXPECT_EQ(temporaries(dir.path()).size(), 1u);
  }
  {
    // The same with a target that did not exist and data small enough to stay buffered: no file
    // may appear under its name.
    core::AtomicFileWriter writer(dir / "new.json");
    writer.append("{}");
  }
  EXPECT_EQ(read_file(dir / "findings.json"), "old content");
  EXPECT_FALSE(fs::exists(dir / "new.json"));
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

#ifndef _WIN32  // POSIX modes, inotify and the file size limit
TEST(AtomicFileWriter, FailedWriteKeepsTheOldContent) {
  struct Case {
    const char* what;
    std::size_t piece_size;
    std::size_t pieces;
  };
  // The first case sends 1000000 bytes, more than the buffer holds, so an append has to write and
  // meets the limit. The second sends 5000 bytes, which fit the buffer but exceed the limit of
  // 1000, so the error can surface only at the commit.
  const Case cases[] = {
      {"fails on an append", 100000, 10},
      {"fails on the commit, all still buffered", 50, 100},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir / "findings.json";
    write_file(target, "old content");
    try {
      // Declared before the writer and so destroyed after it: the temporary file is removed while
      // the limit still applies, which must not get in the way.
      FileSizeLimit limit(1000);
      core::AtomicFileWriter writer(target);
      for (std::size_t i = 0; i < c.pieces; ++i) writer.append(varied_text(c.piece_size, 3));
      writer.commit();
      // Unlike FAIL, this does not return from the test, so the remaining case still runs.
      ADD_FAILURE() << c.what << ": the write succeeded";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code().value(), EFBIG) << c.what;
      EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(target), "old content") << c.what;
    EXPECT_TRUE(temporaries(dir.path()).empty()) << c.what;
  }
}
#endif

TEST(AtomicWrite, FailsWithoutTraceWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folders fails before
  // there is a place for a temporary file.
  write_file(dir / "blocker", "a file, not a folder");
  EXPECT_THROW(core::atomic_write_text(dir / "blocker" / "sub" / "x.json", "{}"), fs::filesystem_error);
  EXPECT_EQ(read_file(dir / "blocker"), "a file, not a folder");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(AtomicWrite, RemovesOnlyStaleTemporariesOfTheSameTarget) {
  TempDir dir;
  const auto an_hour_ago = static_cast<long long>(std::time(nullptr)) - 3600;
  struct Case {
    const char* name;
    bool stale;
    bool removed;
  };
  const Case cases[] = {
      {".findings.json.abcd_123.tmp", true, true},    // left by a killed writer
      {".findings.json.efgh_456.tmp", false, false},  // another writer may be busy with it
      {".tree.json.abcd_123.tmp", true, false},       // another target's
      {".findings.json.abc.tmp", true, false},        // not a name we make
#ifndef _WIN32                                        // one name with the first case on Windows
      {".findings.json.ABCD_123.tmp", true, false},
#endif
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "partial");
    // The time is set after writing, because the write itself would make the file young again.
    if (c.stale) testing_support::set_mtime(dir / c.name, an_hour_ago);
  }
  // No separate cleaning call is made: an ordinary write of findings.json clears the stale
  // leftovers of that target on its way.
  core::write_json_atomic(dir / "findings.json", Json::object());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

// Unsynced writes leave the sweep to one listing per batch, which takes only the targets asked for.
TEST(AtomicWrite, BatchSweepRemovesStaleTemporariesOfTheChosenTargets) {
  TempDir dir;
  const auto an_hour_ago = static_cast<long long>(std::time(nullptr)) - 3600;
  struct Case {
    const char* name;
    bool stale;
    bool removed;
  };
  const Case cases[] = {
      {".invoice_Acme_INV-00001.pdf.abcd_123.tmp", true, true},
      {".invoice_a.b.pdf.abcd_123.tmp", true, true},               // dots inside the target's name
      {".invoice_Acme_INV-00002.pdf.efgh_456.tmp", false, false},  // young: maybe being written
      {".notes.pdf.abcd_123.tmp", true, false},                    // a target not asked for
      {".invoice_x.pdf.abc.tmp", true, false},                     // not a name we make
      {"invoice_x.pdf", true, false},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "partial");
    if (c.stale) testing_support::set_mtime(dir / c.name, an_hour_ago);
  }
  // The filter is given the target's name without the leading dot, the eight characters and the
  // suffix. For .invoice_a.b.pdf.abcd_123.tmp that is invoice_a.b.pdf, so the name has to be split
  // from its end. The finished invoice_x.pdf would satisfy the filter and is old, yet stays
  // because it is no temporary file.
  core::remove_stale_temporaries_in(
      dir.path(), [](std::string_view target) { return target.starts_with("invoice_") && target.ends_with(".pdf"); });
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

#ifndef _WIN32  // POSIX modes, inotify and the file size limit
// A page is replaced as a whole: whoever has the old one open keeps reading the old one.
TEST(WriteTextFile, ReplacesThePageWholeWithTheUsualMode) {
  TempDir dir;
  const auto page = dir / "REPORT.html";
  write_file(page, "<html>old</html>\n");
  // A second name for the old file's data stands in for a reader. Writing into the page in place
  // would change what this name shows, while a rename leaves it alone.
  fs::create_hard_link(page, dir / "reader-view");
  // New files get 0666 less the umask, so 022 makes the expected 0644 independent of the caller's
  // setting. The umask belongs to the whole process and is put back right after the write.
  const mode_t saved_umask = umask(022);
  core::write_text_file(page, "<html>new</html>\n");
  umask(saved_umask);
  EXPECT_EQ(read_file(page), "<html>new</html>\n");
  EXPECT_EQ(read_file(dir / "reader-view"), "<html>old</html>\n");
  EXPECT_EQ(permissions(page),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}
#endif

#ifndef _WIN32  // POSIX modes, inotify and the file size limit
TEST(WriteTextFile, FailedWriteKeepsTheOldPage) {
  TempDir dir;
  const auto page = dir / "REPORT.html";
  write_file(page, "<html>old</html>\n");
  try {
    FileSizeLimit limit(1000);
    core::write_text_file(page, std::string(5000, 'n'));
    FAIL() << "the write succeeded";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG);
  }
  EXPECT_EQ(read_file(page), "<html>old</html>\n");
  EXPECT_TRUE(temporaries(dir.path()).empty());
  // Unlike atomic_write_text, this function does not create a missing parent folder.
  EXPECT_THROW(core::write_text_file(dir / "missing" / "REPORT.html", "x"), fs::filesystem_error);
}
#endif

TEST(WriteJsonAtomic, WritesIndentedAsciiWithoutFinalLineFeed) {
  TempDir dir;
  core::write_json_atomic(dir / "empty.json", Json::object());
  EXPECT_EQ(read_file(dir / "empty.json"), "{}");

  // Keys keep the order in which they were given, 3.0 keeps its fraction beside the whole number
  // 3, and an empty list stays on one line.
  core::write_json_atomic(dir / "doc.json",
                          Json{{"name", "caf\u00e9"}, {"whole", 3}, {"real", 3.0}, {"list", Json::array()}});
  const auto text = read_file(dir / "doc.json");
  EXPECT_EQ(text, "{\n  \"name\": \"caf\\u00e9\",\n  \"whole\": 3,\n  \"real\": 3.0,\n  \"list\": []\n}");
  // Where char is signed, bytes of 0x80 and above are negative and would pass the comparison
  // without the cast.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST(StateSchema, StampsTheVersionInPlaceOrLast) {
  // The wrong version 7 sits in the middle, so the test can tell replacing the value in place from
  // removing the key and adding it at the end.
  const Json with_old = Json::parse(R"({"a": 1, "schema_version": 7, "b": 2})");
  EXPECT_EQ(core::with_state_schema(with_old).dump(), R"({"a":1,"schema_version":1,"b":2})");
  EXPECT_EQ(with_old.at("schema_version"), 7);  // the original stays as it was
  EXPECT_EQ(core::with_state_schema(Json{{"a", 1}}).dump(), R"({"a":1,"schema_version":1})");
  // Stamping and validating have to agree: what one writes the other must accept.
  EXPECT_EQ(core::validate_state_schema(core::with_state_schema(Json::object()), "x"), core::STATE_SCHEMA_VERSION);
}

// Turns both outcomes into one string, in the same form that the Python script below prints, so
// that accepted and rejected documents can be compared alike. Other kinds of exception pass
// through and fail the test.
std::string validation(const Json& data) {
  try {
    return "ok " + std::to_string(core::validate_state_schema(data, "dispatch_state.json"));
  } catch (const core::StateSchemaError& e) {
    return e.what();
  }
}

TEST(StateSchema, ValidatesVersions) {
  const std::string upgrade =
      "; this Oskel build supports schema_version 1. Upgrade Oskel before using this state file.";
  // A document that is no object, or has no version, counts as version 1. Numbers are truncated
  // before the range check, so 0.5 is reported as 0 and 2.7 as 2, but the string "2.7" is no
  // integer at all. Booleans are refused although Python counts True as 1. Rejected values appear
  // as Python would print them, hence None and the switch to double quotes around it's.
  const struct {
    const char* data;
    std::string expected;
  } cases[] = {
      {R"([1, 2])", "ok 1"},
      {R"("text")", "ok 1"},
      {R"({"other": 3})", "ok 1"},
      {R"({"schema_version": 1})", "ok 1"},
      {R"({"schema_version": "1"})", "ok 1"},
      {R"({"schema_version": " 1 "})", "ok 1"},
      {R"({"schema_version": 1.9})", "ok 1"},  // truncated, as int() does
      {R"({"schema_version": 0})", "dispatch_state.json has invalid schema_version 0"},
      {R"({"schema_version": -3})", "dispatch_state.json has invalid schema_version -3"},
      {R"({"schema_version": 0.5})", "dispatch_state.json has invalid schema_version 0"},
      {R"({"schema_version": 2})", "dispatch_state.json uses schema_version 2" + upgrade},
      {R"({"schema_version": "2"})", "dispatch_state.json uses schema_version 2" + upgrade},
      {R"({"schema_version": 2.7})", "dispatch_state.json uses schema_version 2" + upgrade},
      {R"({"schema_version": true})", "dispatch_state.json has invalid schema_version True"},
      {R"({"schema_version": false})", "dispatch_state.json has invalid schema_version False"},
      {R"({"schema_version": "2.7"})", "dispatch_state.json has invalid schema_version '2.7'"},
      {R"({"schema_version": "it's"})", "dispatch_state.json has invalid schema_version \"it's\""},
      {R"({"schema_version": null})", "dispatch_state.json has invalid schema_version None"},
      {R"({"schema_version": [1, 2]})", "dispatch_state.json has invalid schema_version [1, 2]"},
      {R"({"schema_version": {"v": 1}})", "dispatch_state.json has invalid schema_version {'v': 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(validation(Json::parse(c.data)), c.expected);
  }
}

// The same rules written with Python's own int() and repr().
const char* SCHEMA_ORACLE = R"(
import json, sys
def check(data, name='dispatch_state.json'):
    if not isinstance(data, dict) or 'schema_version' not in data:
        return 'ok 1'
    raw = data['schema_version']
    if isinstance(raw, bool):
        return f'{name} has invalid schema_version {raw}'
    try:
        version = int(raw)
    except (TypeError, ValueError, OverflowError):
        return f'{name} has invalid schema_version {raw!r}'
    if version < 1:
        return f'{name} has invalid schema_version {version}'
    if version > 1:
        return (f'{name} uses schema_version {version}; this Oskel build supports schema_version 1.'
                ' Upgrade Oskel before using this state file.')
    return f'ok {version}'
print(json.dumps([check(json.loads(line)) for line in sys.stdin.read().splitlines()]))
)";

// Wraps each version in a document, sends them to Python one per line and compares its list of
// answers with ours, position by position.
TEST(StateSchema, ConvertsVersionsLikePythonInt) {
  const double inf = std::numeric_limits<double>::infinity();
  // The values probe the edges of int() and repr(): numbers beyond 64 bits, underscores between
  // digits, digits and blanks from other scripts, unprintable characters and bytes that are no
  // valid UTF-8. Some literals are split because a \x escape swallows the hex digits that follow,
  // so "\x1c1" would not be two characters. The one with a zero byte needs an explicit length, or
  // it would end at that byte.
  const std::vector<Json> versions = {1,
                                      2,
                                      0,
                                      -1,
                                      2.7,
                                      -2.7,
                                      0.5,
                                      -0.5,
                                      1.0,
                                      1e300,
                                      -1e300,
                                      9.3e18,
                                      std::nan(""),
                                      inf,
                                      -inf,
                                      std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::uint64_t>::max(),
                                      "1",
                                      " 2 ",
                                      "\t1\n",
                                      "2.7",
                                      "",
                                      "  ",
                                      "+1",
                                      "-1",
                                      "-0",
                                      "+ 1",
                                      "007",
                                      "1_0",
                                      "1__0",
                                      "_1",
                                      "1_",
                                      "0_1",
                                      "\u0661",
                                      "\uff11",
                                      "\u3000 1\u3000",
                                      "\x1c"
                                      "1",
                                      "\xc2\x85"
                                      "1\v",
                                      std::string("1\0", 2),
                                      "abc",
                                      "1e2",
                                      "0x1",
                                      "99999999999999999999999999999",
                                      "-99999999999999999999999999999",
                                      "it's",
                                      "say \"hi\" it's",
                                      "say \"hi\"",
                                      "back\\slash",
                                      "tab\there",
                                      "\r\n",
                                      "\x7f",
                                      "caf\u00e9",
                                      "\u00a0",
                                      "\u00ad",
                                      "\u2028",
                                      "\U0001F600",
                                      "\u0378",
                                      "\ue000",
                                      "\xc2\x85",
                                      "\xed\xb2\x80",
                                      "\xff",
                                      nullptr,
                                      Json::array(),
                                      Json{1, 2},
                                      Json{1.5, "a", nullptr, true, inf},
                                      Json::object(),
                                      Json{{"a", Json{1}}, {"b'", "x"}}};
  std::string lines;
  std::vector<Json> documents;
  for (const auto& version : versions) {
    documents.push_back(Json{{"schema_version", version}});
    // The script splits its input with splitlines(), which also breaks at characters such as
    // U+2028 and \x1c. A document must therefore stay on one line, with such characters written as
    // escapes.
    lines += core::encode_json(documents.back(), core::JSON_COMPACT) + "\n";
  }
  const auto expected = Json::parse(testing_support::python(SCHEMA_ORACLE, lines));
  // Must stop the test on a mismatch, since the loop indexes both lists with one counter and a
  // single extra line would shift the later answers.
  ASSERT_EQ(expected.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(core::encode_json(documents[i], core::JSON_COMPACT));
    EXPECT_EQ(validation(documents[i]), expected[i].get<std::string>());
  }
}

TEST(ExclusiveFileLock, HoldsAFileWithTheProcessIdWhileWorking) {
  TempDir dir;
  // The folders do not exist yet: this function creates them, whereas constructing a FileLock in a
  // missing folder throws.
  const auto lock = dir / "locks" / "nested" / "counter.lock";
  std::string seen;
  // The file is read from inside the work, as it is gone once the call returns.
  core::exclusive_file_lock(lock, [&] { seen = read_file(lock); });
  EXPECT_EQ(seen, std::to_string(getpid()) + "\n");
  EXPECT_FALSE(fs::exists(lock));
}

TEST(ExclusiveFileLock, SecondHolderWaitsUntilTheFirstReleases) {
  TempDir dir;
  const auto lock = dir / "counter.lock";
  // Lets the main thread wait until the lock is really held. Without it the second holder might
  // come first and the test would prove nothing.
  std::promise<void> first_holds;
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    core::exclusive_file_lock(lock, [&] {
      first_holds.set_value();
      std::this_thread::sleep_for(300ms);
      // Set as the last act under the lock, so a second holder that reads true cannot have
      // overlapped with the first.
      first_done = true;
    });
  });
  first_holds.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  bool second_saw_first_done = false;
  core::exclusive_file_lock(
      lock, [&] { second_saw_first_done = first_done; }, 5s, 10ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  first.join();
  EXPECT_TRUE(second_saw_first_done);
  // The first holder sleeps 300 ms, but the clock starts a little after it took the lock, so 100
  // ms are allowed for that delay.
  EXPECT_GE(waited, 200ms);
  EXPECT_FALSE(fs::exists(lock));
}

TEST(ExclusiveFileLock, TimeOutZeroMakesExactlyOneAttempt) {
  TempDir dir;
  const auto lock = dir / "counter.lock";
  write_file(lock, "4242\n");  // another holder, maybe long dead
  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  try {
    core::exclusive_file_lock(
        lock, [&] { ran = true; }, 0s, 5s);
    FAIL() << "the lock was taken";
  } catch (const core::LockTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timed out waiting for lock: " + lock.string());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // it never slept its 5 s poll interval
  EXPECT_FALSE(ran);
  // A failed attempt must leave the other holder's file as it found it.
  EXPECT_EQ(read_file(lock), "4242\n");

  fs::remove(lock);
  // With the file gone, a time-out of zero is enough, so the attempt has to come before the
  // deadline is checked.
  core::exclusive_file_lock(
      lock, [&] { ran = true; }, 0s);
  EXPECT_TRUE(ran);
}

TEST(ExclusiveFileLock, PollsUntilTheTimeOut) {
  TempDir dir;
  const auto lock = dir / "counter.lock";
  write_file(lock, "4242\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(core::exclusive_file_lock(
                   lock, [] {}, 300ms, 20ms),
               core::LockTimeoutError);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that it did not give up early. The upper one is generous, so that a busy
  // machine does not fail the test.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(read_file(lock), "4242\n");
}

TEST(ExclusiveFileLock, ReleasesTheLockWhenTheWorkThrows) {
  TempDir dir;
  const auto lock = dir / "counter.lock";
  try {
    // The exception has to reach the caller with its type and text intact, and the lock file has
    // to go on the way out.
    core::exclusive_file_lock(lock, [] { throw std::out_of_range("no more numbers"); });
    FAIL() << "the failure was swallowed";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no more numbers");
  }
  EXPECT_FALSE(fs::exists(lock));
  bool ran = false;
  core::exclusive_file_lock(
      lock, [&] { ran = true; }, 0s);
  EXPECT_TRUE(ran);
}

// The id of a process that existed and is gone now.
#ifdef _WIN32
unsigned long gone_process_id() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // A writable array and not a literal, because CreateProcessW may modify the command line it is
  // given.
  wchar_t command[] = L"cmd.exe /c exit 0";
  if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    throw std::runtime_error("cannot start cmd.exe");
  }
  // Until the process has ended its id still names a live process, and the callers need one that
  // is gone.
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);  // the id may be reused from here on, as on POSIX after waitpid
  return process.dwProcessId;
}
#else
pid_t gone_process_id() {
  const pid_t child = fork();
  // _exit skips the exit handlers and buffered output copied from the parent, which exit would run
  // and write a second time.
  if (child == 0) _exit(0);
  // Collecting the child is what frees its id. Until then it lingers as a zombie and would still
  // be found as an existing process.
  waitpid(child, nullptr, 0);
  return child;
}
#endif

TEST(FileLock, TakesOverOnlyALockWhoseHolderIsGone) {
  const auto an_hour_ago = static_cast<long long>(std::time(nullptr)) - 3600;
  struct Case {
    const char* what;
    std::string content;
    bool old;
    bool taken_over;
  };
  // A readable id decides whatever the file's age: a dead holder's lock is taken at once, a live
  // one's is respected even after an hour. Age counts when there is no id. The text 12 lacks the
  // line feed that ends a complete entry, so it must not be taken for process 12, since more
  // digits may follow.
  const Case cases[] = {
      {"holder gone", std::to_string(gone_process_id()) + "\n", false, true},
#ifndef _WIN32
      {"holder alive", std::to_string(getppid()) + "\n", true, false},
#endif
      {"this very process", std::to_string(getpid()) + "\n", true, false},
      {"no id, long ago", "", true, true},    // the holder died between creating and writing it
      {"no id, just now", "", false, false},  // the holder may be about to write it
      {"id being written", "12", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto lock_path = dir / "run.lock";
    write_file(lock_path, c.content);
    if (c.old) testing_support::set_mtime(lock_path, an_hour_ago);
    try {
      // Lives until the end of the try block, so by the check for existence below a lock that was
      // taken has been released and its file removed.
      const core::FileLock lock(lock_path, 200ms, 20ms);
      EXPECT_TRUE(c.taken_over);
      EXPECT_EQ(read_file(lock_path), std::to_string(getpid()) + "\n");
    } catch (const core::LockTimeoutError& e) {
      EXPECT_FALSE(c.taken_over);
      EXPECT_EQ(std::string(e.what()), "Timed out waiting for lock: " + lock_path.string());
    }
    EXPECT_EQ(fs::exists(lock_path), !c.taken_over);
    if (!c.taken_over) {
      EXPECT_EQ(read_file(lock_path), c.content);
    }
  }
}

// Many takers meet one stale lock at once: exactly one holds it at any time, and each gets it in turn.
TEST(FileLock, HoldersNeverOverlapWhenManyTakeOverAtOnce) {
  TempDir dir;
  const auto lock_path = dir / "run.lock";
  // Starting from a dead holder's lock makes the takers compete for the takeover itself, where two
  // might both find the file stale and one remove the other's new lock.
  write_file(lock_path, std::to_string(gone_process_id()) + "\n");
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> held{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 8; ++i) {
    takers.emplace_back([&] {
      // The long time-out lets a taker wait out the seven others, who hold the lock for about 5 ms
      // each.
      const core::FileLock lock(lock_path, 20s, 1ms);
      const int now = ++inside;
      // Keeps the highest count seen. It stays at 1 when the holders follow one another, and the
      // sleep widens the window in which an overlap would push it to 2.
      most_inside = std::max(most_inside.load(), now);
      std::this_thread::sleep_for(5ms);
      --inside;
      ++held;
    });
  }
  for (auto& taker : takers) taker.join();
  // Every taker had its turn and none gave up.
  EXPECT_EQ(held, 8);
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST(FileLock, MissingFolderFailsAtOnce) {
  TempDir dir;
  // Waiting cannot make the folder appear, so the error is the file system's own and not a
  // time-out.
  EXPECT_THROW(core::FileLock(dir / "missing" / "run.lock", 5s), fs::filesystem_error);
}

TEST(LeftoverTemporaries, RemovesOurNamesForTheGivenTargetsOnly) {
  TempDir dir;
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {".findings.json.abcd_123.tmp", true},                                       // however young
      {".tree.json.0123abcd.tmp", true},      {".notes.txt.abcd_123.tmp", false},  // not one of the targets
      {".findings.json.abc.tmp", false},                                           // not a name we make
#ifndef _WIN32  // one name with the first case on Windows
      {".findings.json.ABCD_123.tmp", false},
#endif
      {"findings.json.abcd_123.tmp", false},  {".findings.json.abcd_123.tmp.part", false}, {"findings.json", false},
  };
  for (const auto& c : cases) write_file(dir / c.name, "partial");
  const std::string_view targets[] = {"findings.json", "tree.json"};
  // Age plays no part here, unlike in the sweep done by a write, so a temporary file still being
  // written would go too. The name must match in full: leading dot, target, eight characters from
  // the allowed set and .tmp at the very end.
  core::remove_leftover_temporaries(dir.path(), targets);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  core::remove_leftover_temporaries(dir / "missing", targets);  // nothing to do, nothing thrown
}

// What the interrupt watcher does as the process ends: the files of unfinished writes and the held
// locks go, the reports already in place stay.
TEST(DiscardUnfinishedFiles, RemovesPendingTemporariesAndHeldLocks) {
  TempDir dir;
  write_file(dir / "findings.json", "old content");
  // The block runs in a child process, and the parent then looks at what is left on disk. Two
  // temporary files must be pending, one with data and one for a page without any, while done.json
  // is already in place. Exit code 1 reports that this starting point was not reached. As _exit
  // runs no destructors, the files can have been removed only by discard_unfinished_files.
  EXPECT_EXIT(
      {
        core::FileLock lock(dir / "run.lock", 1s);
        core::AtomicFileWriter findings(dir / "findings.json");
        findings.append(varied_text(600000, 1));
        core::AtomicFileWriter page(dir / "page.html");
        core::atomic_write_text(dir / "done.json", "{}");
        if (temporaries(dir.path()).size() != 2 || !fs::exists(dir / "run.lock")) _exit(1);
        core::discard_unfinished_files();
        _exit(0);  // as the watcher ends the process: nothing is unwound
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir / "run.lock"));
  // The 600000 bytes appended in the child were not committed, so the old report must be
  // untouched.
  EXPECT_EQ(read_file(dir / "findings.json"), "old content");
  EXPECT_EQ(read_file(dir / "done.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "page.html"));
}

}  // namespace
