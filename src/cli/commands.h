// The two command lines: `oskel-scan` (the scan command alone) and `oskel` (the wider tool that
// mounts the `probe` command group). Each returns the process exit status.
#pragma once
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

int scan_main(int argc, char** argv);
int oskel_main(int argc, char** argv);

// Lets a command group take what it does not know, so that unknown_words can name it.
void accept_unknown_commands(CLI::App& group);

// Names a missing command, or the first word no command takes ("oskel smtp: unknown command 'x'."),
// on standard error, and returns the usage exit status. `at_command`: the words followed a command.
int unknown_words(const std::vector<std::string>& remaining, const std::string& path, bool at_command = false);

// Runs `command`, reporting an escaping failure on standard error as "<program>: <Type>: <message>"
// with exit status 1.
int run_reporting_failures(const char* program, int (*command)(int, char**), int argc, char** argv);

}  // namespace cli
