#include "cli/command_words.h"

#include <cstdio>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "core/text.h"

namespace cli {

// A command line with a command missing, or with words no command takes. CLI11 answers a group without a
// known command with "A subcommand is required", which misleads when a (mistyped) command was given; so the
// groups keep what they do not know, and it is named here.
int unknown_words(const std::vector<std::string>& remaining, const std::string& path, bool at_command) {
  if (remaining.empty()) {
    fmt::print(stderr, "{}: a command is required.\n", path);
  } else {
    const char* kind = remaining.front().starts_with("-") ? "option" : (at_command ? "argument" : "command");
    fmt::print(stderr, "{}: unknown {} '{}'.\n", path, kind, core::escape_control_characters(remaining.front()));
  }
  fmt::print(stderr, "Run '{} --help' for the commands and options.\n", path);
  return USAGE_ERROR;
}

// Lets a command group take what it does not know, so that unknown_words can name it.
void accept_unknown_commands(CLI::App& group) {
  group.require_subcommand(0, 1);
  group.allow_extras();
}

}  // namespace cli
