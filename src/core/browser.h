// Opening an address in the desktop's default browser, with the conventions of Python's
// webbrowser module that users and scripts rely on: $BROWSER wins when set.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The command lines to try for `url` when $BROWSER holds `browser_env`: its entries separated by
// ":", each split like a shell word list; "%s" in an entry is replaced by the address, else the
// address is appended. Empty entries are ignored.
std::vector<std::vector<std::string>> browser_commands_from_env(std::string_view browser_env, std::string_view url);

// Starts the first command that can be started ($BROWSER's, else the desktop's own), detached and
// without waiting. True when one started. The browser's own outcome is not known, nor asked.
bool open_in_browser(const std::string& url);

}  // namespace core
