#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/browser.h"
#include "core/paths.h"
#include "core/platform.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::PathFlavour;
using testing_support::python;
using testing_support::ScopedEnv;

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

// The scan root is what Python's Path(root).expanduser().resolve() gives, also where links are
// broken, looped or followed by "..", and resolving it again changes nothing.
TEST(Paths, ResolveRootMatchesPythonRealpath) {
  testing_support::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "home" / "real" / "sub");
  fs::create_directories(base / "a");
  fs::create_directory_symlink(base / "home" / "real", base / "a" / "b");  // reached only past a broken link
  fs::create_symlink("nothing", base / "a" / "broken");
  fs::create_symlink("loop2", base / "a" / "loop1");
  fs::create_symlink("loop1", base / "a" / "loop2");
  fs::create_directory_symlink("../home/real", base / "a" / "relative");
  fs::create_symlink("relative/sub", base / "a" / "chain");
  const ScopedEnv home("HOME", (base / "home").string());
  const char* roots[] = {
      "",
      ".",
      "~",
      "~/real/sub",
      "~/missing/../real",
      "a/b",
      "a/broken",
      "a/broken/../b",  // ".." leaves the link's target, which does not exist, not the link
      "a/broken/x/y",
      "a/chain/..",
      "a/relative/../real/./sub//",
      "a/loop1",
      "a/loop1/x/../y",
      "/..",
      "a/../../..",
  };
  for (const char* root : roots) {
    SCOPED_TRACE(root);
    const auto expected = testing_support::run_command(
        {"/usr/bin/python3", "-c",
         "import os, sys; sys.stdout.write(os.path.realpath(os.path.expanduser(sys.stdin.read())))"},
        root, {{"HOME", (base / "home").string()}}, base);
    const fs::path saved = fs::current_path();
    fs::current_path(base);
    const fs::path resolved = core::resolve_root(root);
    const fs::path again = core::resolve_root(resolved);
    fs::current_path(saved);
    EXPECT_EQ(resolved.string(), expected.out);
    EXPECT_EQ(again, resolved);
  }
}

void note_cleanup() { std::fputs("cleaned up\n", stderr); }

#ifndef _WIN32  // signals and /proc
// Ctrl-C and kill reach the watcher, whatever thread runs, and end the process with 128 + the
// signal after the clean-up; a signal the process was started to ignore stays ignored.
TEST(Interrupts, EndTheProcessAfterTheCleanUp) {
  struct Case {
    int signal;
    bool ignored_at_start;
    int status;
  };
  const Case cases[] = {
      {SIGINT, false, 130}, {SIGTERM, false, 143},
      {SIGHUP, false, 129}, {SIGINT, true, 143},  // the SIGINT passes unnoticed; the SIGTERM that follows ends it
      {SIGHUP, true, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + (c.ignored_at_start ? " ignored" : ""));
    EXPECT_EXIT(
        {
          if (c.ignored_at_start) signal(c.signal, SIG_IGN);
          core::platform::end_process_on_interrupt(note_cleanup);
          std::thread busy([] {
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
          kill(getpid(), c.signal);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          kill(getpid(), SIGTERM);
          busy.join();
        },
        testing::ExitedWithCode(c.status), "^cleaned up\n$");
  }
}
#endif

#ifndef _WIN32  // signals and /proc
// A program started later (the browser) gets none of the scan's signals blocked or ignored. (The C
// library keeps two signals of its own, above the classic 31, out of a started program's way.)
TEST(Interrupts, ProgramsStartedLaterGetTheUsualSignalHandling) {
  testing_support::TempDir dir;
  const fs::path seen = dir / "seen.txt";
  EXPECT_EXIT(
      {
        core::platform::end_process_on_interrupt(note_cleanup);
        core::platform::fail_writes_past_file_size_limit();
        const std::string record = "grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + seen.string() + ".part' && mv '" +
                                   seen.string() + ".part' '" + seen.string() + "'";
        if (!core::platform::spawn_detached({"/bin/sh", "-c", record})) _exit(2);
        for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  const std::string status = testing_support::read_file(seen);
  for (const char* line : {"SigBlk:\t", "SigIgn:\t"}) {
    const auto at = status.find(line);
    ASSERT_NE(at, std::string::npos) << status;
    const auto mask = std::stoull(status.substr(at + std::strlen(line), 16), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffULL, 0u) << line;
  }
}
#endif

#ifndef _WIN32  // signals and /proc
// Some launchers start programs with SIGCHLD ignored; the system then reaps children itself, and a
// wait that retried on every failure would spin for ever.
TEST(Browser, StartingAProgramReturnsWhenChildSignalsAreIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGCHLD, SIG_IGN);
        alarm(5);  // a hang ends the child by SIGALRM, which fails the test
        _exit(core::platform::spawn_detached({"/bin/true"}) ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}
#endif

#ifndef _WIN32  // signals and /proc
// Files that are views of the running system (processes, the kernel, devices) are no documents,
// wherever a link finds them; a scan of a drive mounted under one of those folders still reads it.
TEST(SystemViews, AreKnownByPlaceAndByFileSystem) {
  struct Case {
    const char* path;
    const char* root;
    bool view;
  };
  const Case cases[] = {
      {"/proc/self/environ", "/home/ann", true},
      {"/proc/kmsg", "", true},
      {"/sys/kernel/notes", "/home/ann", true},
      {"/dev/zero", "/home/ann", true},
      {"/run/secrets/api_key", "/home/ann", true},
      {"/run/media/ann/usb/invoices.csv", "/run/media/ann/usb", false},  // the scan's own root lies there
      {"/run/secrets/api_key", "/run/media/ann/usb", true},              // ... and nothing else of /run
      {"/devices/invoices.csv", "/", false},                             // a folder whose name merely begins so
      {"/home/ann/proc/invoices.csv", "/home/ann", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    EXPECT_EQ(core::platform::is_system_view_path(c.path, c.root), c.view);
  }

  testing_support::TempDir dir;
  testing_support::write_file(dir / "plain.csv", "a,b\n");
  for (const auto& [path, view] : {std::pair{(dir / "plain.csv").string(), false}, {"/proc/self/status", true}}) {
    SCOPED_TRACE(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(core::platform::is_system_view_file(fd), view);
    ::close(fd);
  }
}
#endif

}  // namespace
