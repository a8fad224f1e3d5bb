/*
 * Keeps the flags in one object that set_output_flags replaces whole, so an argument left out
 * clears its flag.
 */
#include "cli/runtime.h"

namespace cli {
namespace {
CliRuntime runtime;
}  // namespace

void set_output_flags(bool quiet, bool verbose) { runtime = CliRuntime{quiet, verbose}; }

std::string current_log_level(std::string_view fallback) {
  if (runtime.quiet) return "ERROR";
  if (runtime.verbose) return "DEBUG";
  return std::string(fallback);
}

bool is_quiet() { return runtime.quiet; }

}  // namespace cli
