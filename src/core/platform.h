// Facilities of the operating system behind one interface; platform_posix.cpp and
// platform_windows.cpp implement it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace core::platform {

// Starts `argv` (argv[0] looked up on the search path) detached from this process, with no
// console output, and never waits for it. True when the program could be started.
bool spawn_detached(const std::vector<std::string>& argv);

// The desktop's own way to open an address in the default browser, as command lines to try in
// order ("xdg-open" on Linux, "open" on macOS); empty where the system opens it directly.
std::vector<std::vector<std::string>> default_browser_commands();

// Opens `url` through the system shell where there is no command for it (Windows); false elsewhere.
bool shell_open(const std::string& url);

// Makes a write past the process's file-size limit fail with "File too large" (EFBIG) like any
// other write error, instead of ending the process by signal. Called once at the start of main.
void fail_writes_past_file_size_limit();

// Keeps freed memory in the process instead of handing the top of the heap back after every large
// free: a batch that builds one document after another would otherwise pay a system call and a
// fresh set of zero pages for each. Called once at the start of main.
void keep_freed_heap();

// Names the system's time zone file in TZ when TZ is unset, which picks the same zone: glibc then
// reads it once, where without TZ it checks the file again (a stat) on every mktime, and the zip
// library calls mktime for each member of each workbook. Call first thing in main, before any thread.
void pin_local_time_zone();

// Asks for large pages under a big block that is about to be written from start to end: one fault per
// 2 MiB instead of one per 4 KiB, which in a virtual machine is most of the cost of filling it. Only a
// hint; does nothing where the system has no such request.
void prefer_huge_pages(void* data, std::size_t bytes);

// Ends the process in order on Ctrl-C and termination requests (SIGINT, SIGTERM and SIGHUP; the
// console's control events on Windows): instead of interrupting whichever thread runs, they reach
// one watcher thread, which calls `on_interrupt` and then ends the process at once with status
// 128 + the signal's number (130 for Ctrl-C, 143 for SIGTERM). A signal the process was started
// to ignore stays ignored. Call first thing in main, before any thread starts, so that every
// thread inherits the blocked signals; programs started later get the usual handling back.
void end_process_on_interrupt(void (*on_interrupt)());

// Whether `resolved` (absolute, links resolved) names a view of the running system rather than a
// document: anything under /proc, /sys, /dev or /run on Linux, under /dev on macOS, and a device
// name (\\.\..., \\?\GLOBALROOT...) on Windows. What lies inside `resolved_root` is no such view
// when the root itself lies in such a folder (a drive mounted under /run/media is read like any
// other); an empty root has no such exception.
bool is_system_view_path(const std::filesystem::path& resolved, const std::filesystem::path& resolved_root);

// Whether the open file `fd` lies on a file system that the kernel makes up (proc, sysfs, debugfs,
// cgroup and their kin on Linux; devfs on macOS), wherever it is mounted. False on Windows.
bool is_system_view_file(int fd);

// The environment variable `name` as a path, read the system's own way (bytes on POSIX, UTF-16 on
// Windows, where the narrow environment holds only the ANSI code page's lossy copy); nothing when it is
// unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// The program's arguments as UTF-8 text, from the command line's own UTF-16 on Windows, where argv
// holds only the ANSI code page's lossy copy; nothing where argv already holds them as they were
// given (POSIX).
std::optional<std::vector<std::string>> utf8_arguments();

// Makes the console show the program's UTF-8 output as text (Windows' console reads it in its own code
// page otherwise), until the program ends, and writes lines with a bare line feed there too; nothing
// elsewhere.
void use_utf8_console();

// Whether the open file `fd` is a terminal (on Windows a console, set to take escape sequences).
bool is_terminal(int fd);
// Whether text written to `fd` may carry colour and styles: it is a terminal, NO_COLOR is unset or
// empty (the common convention), and TERM is not "dumb".
bool styles_wanted(int fd);
// The running program's file, links resolved; empty when the system cannot say.
std::filesystem::path executable_path();

}  // namespace core::platform
