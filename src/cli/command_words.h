// What the command groups share for words no command takes: a group keeps what it does not know,
// and the words are named on standard error with the usage exit status.
#pragma once
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

inline constexpr int USAGE_ERROR = 2;  // what option parsers conventionally return for a bad command line

// Lets a command group take what it does not know, so that unknown_words can name it.
void accept_unknown_commands(CLI::App& group);

// Names a missing command, or the first word no command takes ("oskel smtp: unknown command 'x'."),
// on standard error, and returns the usage exit status. `at_command`: the words followed a command.
int unknown_words(const std::vector<std::string>& remaining, const std::string& path, bool at_command = false);

}  // namespace cli
