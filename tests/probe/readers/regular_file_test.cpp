#include "probe/readers/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

constexpr char MARKER[] = "MARKER-7f3a ghp_0123456789abcdefghijklmnopqrstuvwxyz";

// What open_regular_file gives for `file`: "read:<content>", "outside", "not regular" or "error".
std::string open_outcome(const fs::path& file) {
  const probe::RegularFileOpen opened = probe::open_regular_file(file);
  if (opened.outside_root) return opened.fd < 0 ? "outside" : "outside, yet opened";
  if (opened.not_regular) return "not regular";
  if (opened.fd < 0) return "error";
  std::string content(256, '\0');
  const ssize_t count = ::read(opened.fd, content.data(), content.size());
  ::close(opened.fd);
  content.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  return "read:" + content;
}

// A scanned tree beside a folder outside it that holds a secret.
class ReadRootTest : public testing::Test {
 protected:
  ReadRootTest() {
    write_file(root() / "Books" / "invoices.csv", "Customer,Amount\n");
    write_file(outside() / "credentials.csv", MARKER);
    fs::create_directories(root());
  }
  fs::path root() const { return dir_ / "home"; }
  fs::path outside() const { return dir_ / "elsewhere"; }

  TempDir dir_;
};

#ifndef _WIN32  // symbolic links, FIFOs and devices
TEST_F(ReadRootTest, OpensOnlyWhatLiesInsideTheRootHoweverALinkLeads) {
  ASSERT_EQ(mkfifo((outside() / "pipe").c_str(), 0600), 0);  // would block an open for reading
  fs::create_symlink("/proc/self/environ", root() / "receivable.csv");
  fs::create_symlink(outside() / "credentials.csv", root() / "bank.csv");
  fs::create_symlink("../elsewhere/credentials.csv", root() / "relative_bank.csv");
  fs::create_symlink("/dev/zero", root() / "billing.csv");
  fs::create_symlink(outside() / "pipe", root() / "invoices_pipe.csv");
  fs::create_symlink("bank.csv", root() / "chain_1.csv");  // chain_1 -> bank -> outside
  fs::create_directory_symlink(outside(), root() / "Linked");
  fs::create_symlink("Books/invoices.csv", root() / "linked_invoices.csv");
  struct Case {
    const char* name;
    const char* outcome;
  };
  const Case cases[] = {
      {"receivable.csv", "outside"},
      {"bank.csv", "outside"},
      {"relative_bank.csv", "outside"},
      {"billing.csv", "outside"},
      {"invoices_pipe.csv", "outside"},
      {"chain_1.csv", "outside"},
      {"Linked/credentials.csv", "outside"},  // through a link to a folder
      {"linked_invoices.csv", "read:Customer,Amount\n"},
      {"Books/invoices.csv", "read:Customer,Amount\n"},
      {"Books/../Books/invoices.csv", "read:Customer,Amount\n"},
      {"missing.csv", "error"},
  };
  const probe::ReadRoot reading(fs::canonical(root()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_outcome(root() / c.name), c.outcome);
  }
}
#endif

TEST_F(ReadRootTest, WithoutARootOnlyTheSystemViewsAreRefused) {
  fs::create_symlink("/proc/self/environ", root() / "receivable.csv");
  fs::create_symlink(outside() / "credentials.csv", root() / "bank.csv");
  EXPECT_EQ(open_outcome(root() / "receivable.csv"), "outside");
  EXPECT_EQ(open_outcome("/dev/zero"), "outside");
  EXPECT_EQ(open_outcome(root() / "bank.csv"), std::string("read:") + MARKER);
}

#ifndef _WIN32  // symbolic links, FIFOs and devices
// A folder on the way to the file keeps being swapped for a link that leads out of the root: the
// path checks out as inside when it is resolved, yet it must never be followed to the secret.
TEST_F(ReadRootTest, AFolderSwappedForALinkAfterTheCheckDoesNotLeadOut) {
  write_file(root() / "Books" / "credentials.csv", "inside");
  fs::create_directory_symlink(outside(), root() / "Swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path books = root() / "Books";
    const fs::path swap = root() / "Swap";
    while (!stop) ::renameat2(AT_FDCWD, books.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  const probe::ReadRoot reading(fs::canonical(root()));
  int inside = 0;
  int leaked = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string outcome = open_outcome(root() / "Books" / "credentials.csv");
    inside += outcome == "read:inside";
    leaked += outcome.find("MARKER") != std::string::npos;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(inside, 0);  // the swaps left the real folder in place often enough to be read
}
#endif

// The opener keeps the folder of the last file it opened; a folder replaced since, by another
// folder or by a link, is the folder the path names now.
TEST_F(ReadRootTest, AFolderReplacedBetweenTwoOpensIsTakenAsItIsNow) {
  const probe::ReadRoot reading(fs::canonical(root()));
  const fs::path invoices = root() / "Books" / "invoices.csv";
  EXPECT_EQ(open_outcome(invoices), "read:Customer,Amount\n");
  EXPECT_EQ(probe::place_of(invoices, probe::ReadRoot::current()), probe::Place::INSIDE);

  fs::rename(root() / "Books", root() / "Old Books");
  write_file(invoices, "Customer,Total\n");
  EXPECT_EQ(open_outcome(invoices), "read:Customer,Total\n");

  fs::rename(root() / "Books", root() / "Newer Books");
  write_file(outside() / "invoices.csv", MARKER);
  fs::create_directory_symlink(outside(), root() / "Books");
  EXPECT_EQ(probe::place_of(invoices, probe::ReadRoot::current()), probe::Place::OUTSIDE);
  EXPECT_EQ(open_outcome(invoices), "outside");
  EXPECT_EQ(open_outcome(root() / "Old Books" / "invoices.csv"), "read:Customer,Amount\n");
}

#ifndef _WIN32  // symbolic links, FIFOs and devices
TEST_F(ReadRootTest, SpecialFilesInsideTheRootAreNeverOpened) {
  ASSERT_EQ(mkfifo((root() / "invoices.csv").c_str(), 0600), 0);
  fs::create_directories(root() / "folder.csv");
  const probe::ReadRoot reading(fs::canonical(root()));
  EXPECT_EQ(open_outcome(root() / "invoices.csv"), "not regular");
  EXPECT_EQ(open_outcome(root() / "folder.csv"), "not regular");
}
#endif

}  // namespace
