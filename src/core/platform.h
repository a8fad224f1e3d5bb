// Facilities of the operating system behind one interface; platform_posix.cpp and
// platform_windows.cpp implement it.
#pragma once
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

}  // namespace core::platform
