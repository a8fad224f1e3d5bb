#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/browser.h"
#include "core/paths.h"
#include "core/platform.h"
#include "support/test_support.h"

namespace {

using core::PathFlavour;
using testing_support::python;

TEST(Paths, ExpandUserOnlyExpandsALeadingTilde) {
  struct Case {
    const char* path;
    PathFlavour flavour;
    const char* expanded;
  };
  const Case cases[] = {
      {"~", PathFlavour::POSIX, "/home/ann"},
      {"~/Documents", PathFlavour::POSIX, "/home/ann/Documents"},
      {"~ann/x", PathFlavour::POSIX, "~ann/x"},
      {"a/~", PathFlavour::POSIX, "a/~"},
      {"~\\Documents", PathFlavour::WINDOWS, "/home/ann\\Documents"},
      {"~\\Documents", PathFlavour::POSIX, "~\\Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(core::expand_user(c.path, "/home/ann", c.flavour), c.expanded);
  }
}

TEST(Paths, SplitsComponentsLikePythonPathParts) {
  const char* posix[] = {"/home/user/Documents/Invoices.XLSX", "a//b/./c/", "../x", "", ".", "/"};
  const char* windows[] = {"C:\\Users\\Ann\\Invoices.xlsx",
                           "C:/Users/Ann",
                           "\\\\server\\share\\dir\\f.csv",
                           "\\top\\x",
                           "C:relative\\x",
                           "a\\..\\b"};
  const auto check = [](const char* path, PathFlavour flavour, const char* python_type) {
    SCOPED_TRACE(path);
    const std::string expected = python(std::string("import pathlib,sys; sys.stdout.write('|'.join(pathlib.") +
                                            python_type + "(sys.stdin.read()).parts))",
                                        path);
    std::string actual;
    for (const auto& part : core::split_path_components(path, flavour)) actual += (actual.empty() ? "" : "|") + part;
    EXPECT_EQ(actual, expected);
  };
  for (const char* path : posix) check(path, PathFlavour::POSIX, "PurePosixPath");
  for (const char* path : windows) check(path, PathFlavour::WINDOWS, "PureWindowsPath");
}

TEST(Paths, FileUriMatchesPythonAsUri) {
  const char* posix[] = {"/home/ann/My Reports/AUTOMATION_SURFACE_REPORT.html", "/tmp/a#b?c%d&e;f=g@h:i",
                         "/home/ann/caf\xC3\xA9/r.html"};
  const char* windows[] = {"C:\\Users\\Ann Lee\\OskelReport\\AUTOMATION_SURFACE_REPORT.html",
                           "c:\\r\xC3\xA9ports\\x.html", "\\\\server\\share\\r.html"};
  for (const char* path : posix) {
    SCOPED_TRACE(path);
    EXPECT_EQ(core::file_uri(path, PathFlavour::POSIX),
              python("import pathlib,sys; sys.stdout.write(pathlib.PurePosixPath(sys.stdin.read()).as_uri())", path));
  }
  for (const char* path : windows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(core::file_uri(path, PathFlavour::WINDOWS),
              python("import pathlib,sys; sys.stdout.write(pathlib.PureWindowsPath(sys.stdin.read()).as_uri())", path));
  }
}

TEST(Browser, CommandsFromTheBrowserVariable) {
  using Commands = std::vector<std::vector<std::string>>;
  const std::string url = "file:///tmp/r.html";
  EXPECT_EQ(core::browser_commands_from_env("firefox", url), (Commands{{"firefox", url}}));
  EXPECT_EQ(core::browser_commands_from_env("my-browser --new-window %s &", url),
            (Commands{{"my-browser", "--new-window", url}}));
  EXPECT_EQ(core::browser_commands_from_env("'/opt/My Browser/run' --url=%s::lynx", url),
            (Commands{{"/opt/My Browser/run", "--url=" + url}, {"lynx", url}}));
}

TEST(Browser, StartsTheFirstCommandThatRunsAndDoesNotWait) {
  testing_support::TempDir dir;
  const auto script = dir / "browser.sh";
  const auto seen = dir / "seen.txt";
  testing_support::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".part'\nmv '" +
                                          seen.string() + ".part' '" + seen.string() + "'\nsleep 5\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  setenv("BROWSER", ("/no/such/browser:" + script.string()).c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(core::open_in_browser("file:///tmp/x%20y.html"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  unsetenv("BROWSER");
  for (int i = 0; i < 100 && !std::filesystem::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(testing_support::read_file(seen), "file:///tmp/x%20y.html");
}

TEST(Browser, ReportsWhenNothingCouldStart) {
  setenv("BROWSER", "/no/such/browser", 1);
  EXPECT_FALSE(core::open_in_browser("file:///tmp/x.html"));
  unsetenv("BROWSER");
}

}  // namespace
