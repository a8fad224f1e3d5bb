// Process-wide output flags of the command line.
#pragma once
#include <string>
#include <string_view>

namespace cli {

struct CliRuntime {
  bool quiet = false;
  bool verbose = false;
};

void set_output_flags(bool quiet = false, bool verbose = false);
// "ERROR" when quiet, else "DEBUG" when verbose, else `fallback`. Quiet wins over verbose.
std::string current_log_level(std::string_view fallback = "INFO");
bool is_quiet();

}  // namespace cli
