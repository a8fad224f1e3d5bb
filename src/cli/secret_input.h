// Secrets typed or piped in, so that they never have to stand on a command line, where every local user
// can read them in the process list and the shell keeps them in its history.
#pragma once
#include <string>
#include <string_view>

namespace cli {

// One line from standard input, without its line end. On a terminal the prompt goes to standard error
// and what is typed is not echoed. Empty when standard input is at its end.
std::string read_secret_line(std::string_view prompt);

}  // namespace cli
