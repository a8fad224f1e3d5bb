/*
 * Takes an output folder through its refusals and its lock, using real folders under a temporary
 * directory. A helper turns the constructor's error into text, so tests compare the full wording,
 * and an empty string stands for a folder that was taken. The lock tests depend on scope: the lock
 * file exists while the folder object lives and is gone once it is destroyed.
 */
#include "probe/report_folder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The folder object dies before the caller sees the result, so a success also gives the lock back.
// An exception of another type passes through and fails the test.
std::string report_folder_failure(const fs::path& out_dir) {
  try {
    const probe::ReportFolder folder(out_dir);
    return "";
  } catch (const core::ReportFolderError& e) {
    return e.what();
  }
}

TEST(ReportFolder, FailsInWordsBeforeAnythingIsWritten) {
  TempDir dir;
  write_file(dir / "occupied", "a file");
  const std::string choose = " Choose a folder you can write with --out-dir.";
  // The last path lies in procfs, where even root cannot make a folder, so that refusal does not
  // depend on who runs the test.
  const struct {
    fs::path out_dir;
    std::string message;
  } cases[] = {
      {"", "No report folder was given: --out-dir is empty." + choose},
      {dir / "occupied", "The report folder " + (dir / "occupied").string() + " is a file, not a folder." + choose},
      {dir / "occupied" / "r",
       "Cannot create the report folder " + (dir / "occupied" / "r").string() + ": Not a directory." + choose},
      {"/proc/self/reports", "Cannot create the report folder /proc/self/reports: No such file or directory." + choose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_dir.string());
    EXPECT_EQ(report_folder_failure(c.out_dir), c.message);
  }
  EXPECT_EQ(read_file(dir / "occupied"), "a file");
}

// A second run into a held folder waits for it, then gives up in words, touching nothing; a lock
// whose process is gone is taken over, and what interrupted runs left beside the reports goes.
TEST(ReportFolder, HeldByOneRunAtATime) {
  TempDir dir;
  const fs::path out = dir / "report";
  const fs::path lock_path = out / probe::REPORT_FOLDER_LOCK_NAME;
  {
    const probe::ReportFolder first(out);
    EXPECT_EQ(read_file(lock_path), std::to_string(getpid()) + "\n");
    const auto start = std::chrono::steady_clock::now();
    // The holder is this same process, so finding one's own pid in the lock file must not count as
    // leave to take it.
    EXPECT_EQ(report_folder_failure(out),
              "Another scan is writing to " + out.string() + "; wait for it to finish or choose another --out-dir.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, probe::REPORT_FOLDER_LOCK_WAIT);
    EXPECT_EQ(read_file(lock_path), std::to_string(getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(lock_path));

  // Reaping the child matters: left as a zombie, its pid would still belong to an existing
  // process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  write_file(lock_path, std::to_string(child) + "\n");  // a scan that was killed
  const char* leftovers[] = {".findings.json.abcd_123.tmp", ".AUTOMATION_SURFACE_REPORT.html.0123abcd.tmp"};
  const char* kept[] = {".notes.txt.abcd_123.tmp", "keep.tmp", "findings.json"};
  for (const char* name : leftovers) write_file(out / name, "partial");
  for (const char* name : kept) write_file(out / name, "mine");
  {
    const probe::ReportFolder taken(out);
    EXPECT_EQ(read_file(lock_path), std::to_string(getpid()) + "\n");
    for (const char* name : leftovers) EXPECT_FALSE(fs::exists(out / name)) << name;
    for (const char* name : kept) EXPECT_EQ(read_file(out / name), "mine") << name;
  }
  EXPECT_FALSE(fs::exists(lock_path));
}

}  // namespace
