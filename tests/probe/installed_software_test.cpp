// Software detection against a fake registry and fake folder trees, one per platform.
#include "probe/installed_software.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "core/json.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::InstalledSoftware;
using testing_support::TempDir;
using testing_support::write_file;

// A map from full key path to subkey names takes the place of the real registry. Lookups are
// exact, so a key must be spelled just as the scan asks for it.
class FakeRegistry : public probe::RegistryReader {
 public:
  explicit FakeRegistry(std::map<std::string, std::vector<std::string>> keys) : keys_(std::move(keys)) {}
  std::vector<std::string> subkeys(std::string_view key_path) const override {
    // An unknown key and a key listed with no subkeys both come back as an empty list, so the scan
    // cannot tell them apart and neither counts as installed.
    const auto found = keys_.find(std::string(key_path));
    return found == keys_.end() ? std::vector<std::string>{} : found->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> keys_;
};

std::optional<std::string> fake_environment(std::string_view name) {
  if (name == "USERNAME") return "alice";
  return std::nullopt;
}

// Entries as "name | install path | company file", paths relative to `root`.
std::vector<std::string> describe(const std::vector<InstalledSoftware>& found, const fs::path& root) {
  std::vector<std::string> out;
  const auto rel = [&](const std::optional<fs::path>& p) { return p ? fs::relative(*p, root).string() : "-"; };
  for (const auto& s : found) out.push_back(s.name + " | " + rel(s.install_path) + " | " + rel(s.company_file_path));
  return out;
}

// The described list is compared as a whole and unsorted, so order counts as well as content:
// QuickBooks has to come before Microsoft Office and before Adobe Acrobat.
TEST(InstalledSoftware, WindowsSignatureScan) {
  // The user folder is the value fake_environment gives for USERNAME; with another name there the
  // scan would not find it.
  const std::string qb_documents = "C/Users/alice/Documents/QuickBooks";
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> registry;
    std::vector<std::string> files;    // under the fake root
    std::vector<std::string> folders;  // under the fake root
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}},
      // Folder alone, no registry; a .qbw deeper down wins over a .qba met first.
      {"quickbooks_folder_only",
       {},
       {qb_documents + "/a.QBA", qb_documents + "/deep/x/Company.QBW", qb_documents + "/z.qbmd"},
       {},
       {"QuickBooks Desktop | " + qb_documents + " | " + qb_documents + "/deep/x/Company.QBW"}},
      // The company file is searched across every folder, first pattern first.
      {"company_file_in_a_later_folder",
       {},
       {"C/Program Files/Intuit/QuickBooks/backup.qba", qb_documents + "/books.qbw"},
       {},
       {"QuickBooks Desktop | C/Program Files/Intuit/QuickBooks | " + qb_documents + "/books.qbw"}},
      // Registry alone: the second key has subkeys; an empty first key does not count.
      {"registry_only",
       {{R"(SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\QBW.exe)", {}},
        {R"(SOFTWARE\Intuit\QuickBooks)", {"2024"}},
        {R"(SOFTWARE\Microsoft\Office)", {"16.0"}},
        {R"(SOFTWARE\Adobe\Acrobat)", {}}},
       {},
       {},
       {"QuickBooks Desktop | - | -", "Microsoft Office | - | -"}},
      {"first_existing_install_folder",
       {{R"(SOFTWARE\Adobe\Acrobat)", {"DC"}}},
       {},
       {"C/Program Files (x86)/Intuit/QuickBooks", qb_documents},
       {"QuickBooks Desktop | C/Program Files (x86)/Intuit/QuickBooks | -", "Adobe Acrobat | - | -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps one case's files from turning up in the next.
    TempDir root;
    for (const auto& file : c.files) write_file(root / file);
    for (const auto& folder : c.folders) fs::create_directories(root / folder);
    const FakeRegistry registry(c.registry);
    const probe::WindowsHost host{registry, fake_environment, root.path()};
    EXPECT_EQ(describe(probe::scan_windows_software(host), root.path()), c.expected);
  }
}

// The walk goes on inside a bundle that already matched, so the helper under Contents/Helpers is
// listed after the app around it. Both carry the plain product name, not the bundle's file name.
// QuickBooks entries must come before Excel in whatever order the system lists the folder.
TEST(InstalledSoftware, MacBundlesIncludingNestedOnes) {
  TempDir root;
  TempDir outside;
  const fs::path apps = root / "Applications";
  fs::create_directories(apps / "QuickBooks 2024.app" / "Contents" / "Helpers" / "QuickBooks Helper.app");
  fs::create_directories(apps / "Microsoft Excel.app" / "Contents");
  fs::create_directories(apps / "quickbooks old.app");  // the name test keeps case
  // This bundle lies in a second temporary folder, so the link below is its one route into the
  // scan.
  fs::create_directories(outside / "QuickBooks Elsewhere.app");
  fs::create_directory_symlink(outside.path(), apps / "linked");  // not followed
  write_file(apps / "QuickBooks notes.txt");
  EXPECT_EQ(describe(probe::find_mac_apps(root.path()), root.path()),
            (std::vector<std::string>{
                "QuickBooks | Applications/QuickBooks 2024.app | -",
                "QuickBooks | Applications/QuickBooks 2024.app/Contents/Helpers/QuickBooks Helper.app | -",
                "Microsoft Excel | Applications/Microsoft Excel.app | -"}));
  TempDir bare;
  EXPECT_TRUE(probe::find_mac_apps(bare.path()).empty());
}

// The telling word may sit anywhere in the entry name and in any case: Invoice-Ninja and
// my-accounting match, gimp does not. Entries are reported under their full file name, and a
// folder counts just as a file does.
TEST(InstalledSoftware, LinuxEntries) {
  TempDir root;
  write_file(root / "usr/share/applications/my-accounting.desktop");
  write_file(root / "usr/share/applications/Invoice-Ninja.desktop");
  write_file(root / "usr/share/applications/gimp.desktop");
  fs::create_directories(root / "var/lib/snapd/snaps/quickbooks-helper");
  auto found = describe(probe::find_linux_apps(root.path()), root.path());
  // This has to be an ASSERT: the sort below takes begin() + 2, which would run past the end of a
  // shorter list.
  ASSERT_EQ(found.size(), 3u);
  std::sort(found.begin(), found.begin() + 2);  // within a folder, the system's order
  EXPECT_EQ(found, (std::vector<std::string>{"Invoice-Ninja.desktop | usr/share/applications/Invoice-Ninja.desktop | -",
                                             "my-accounting.desktop | usr/share/applications/my-accounting.desktop | -",
                                             "quickbooks-helper | var/lib/snapd/snaps/quickbooks-helper | -"}));

  // A folder that exists but cannot be listed is the caller's failure.
  TempDir broken;
  write_file(broken / "usr/share/applications", "a file where a folder belongs");
  // fs::filesystem_error derives from std::system_error, so a failed directory listing fits. A
  // folder that is simply missing is no failure: the next test has no snaps folder and still gets
  // its Linux result.
  EXPECT_THROW(probe::find_linux_apps(broken.path()), std::system_error);
}

// One root holds evidence for three systems at once, so the names that come back show which scan
// ran. FreeBSD yields an empty list, yet the completion event is still logged, with count 0.
TEST(InstalledSoftware, PlatformDispatchAndCompletionEvent) {
  TempDir root;
  write_file(root / "usr/share/applications/accounting.desktop");
  fs::create_directories(root / "Applications/QuickBooks.app");
  const FakeRegistry registry(
      std::map<std::string, std::vector<std::string>>{{R"(SOFTWARE\Microsoft\Office)", {"16.0"}}});
  const probe::WindowsHost host{registry, fake_environment, root.path()};
  core::configure_logging("INFO", core::LogDir::none(), true);
  struct Case {
    const char* system;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Windows", {"Microsoft Office"}},
      {"Darwin", {"QuickBooks"}},
      {"Linux", {"accounting.desktop"}},
      {"FreeBSD", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto found = probe::scan_installed_software_on(c.system, host, root.path(), &core::get_logger());
    // Joining both streams keeps the check independent of where the logger writes. The joined text
    // must parse as one JSON document, so a second log line from the scan would fail the test.
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    for (const auto& s : found) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
    core::Json event = core::Json::parse(out);
    EXPECT_EQ(event.at("event"), "Software scan complete");
    EXPECT_EQ(event.at("count"), c.names.size());
    EXPECT_EQ(event.at("system"), c.system);
  }
  // The logging set up above outlasts the test body, so it is configured again for the tests that
  // follow.
  core::configure_logging("INFO", core::LogDir::none());
}

TEST(InstalledSoftware, PatternsAndEnvironmentReferences) {
  struct Match {
    const char* name;
    const char* pattern;
    bool matches;
  };
  // A pattern has to cover the whole name, so *.qbw rejects books.qbw.bak. The accented letter
  // takes two UTF-8 bytes but counts as one character for the question mark. A bracket that is not
  // closed stands for itself.
  const Match matches[] = {
      {"books.qbw", "*.qbw", true},  {"books.qbw.bak", "*.qbw", false}, {"a.qbw", "?.qbw", true},
      {"ab.qbw", "?.qbw", false},    {"\xC3\xA9.qbw", "?.qbw", true},   {"b.qbw", "[abc].qbw", true},
      {"d.qbw", "[!abc].qbw", true}, {"m.qbw", "[a-f].qbw", false},     {"[x.qbw", "[x.qbw", true},
      {"x.qbmd", "*.qb*", true},
  };
  for (const auto& m : matches) {
    SCOPED_TRACE(std::string(m.name) + " " + m.pattern);
    EXPECT_EQ(probe::fnmatch(m.name, m.pattern), m.matches);
  }
  EXPECT_EQ(probe::expand_environment_references(R"(C:\Users\%USERNAME%\Docs)", fake_environment),
            R"(C:\Users\alice\Docs)");
  // An unset name stays as written, percent signs included; a doubled percent becomes one, and a
  // lone percent at the end is kept.
  EXPECT_EQ(probe::expand_environment_references("%UNSET%\\x %% 100%", fake_environment), "%UNSET%\\x % 100%");
}

}  // namespace
