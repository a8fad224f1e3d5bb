// The probe group's `run` (the legacy single-result probe) and `validate` (the customer configuration
// check): what each prints, and the commands themselves.
#pragma once
#include <filesystem>
#include <string>

#include "cli/console.h"
#include "core/models.h"
#include "core/validate.h"

namespace cli {

struct ProbeRunCommand {
  std::filesystem::path root;  // the search root
  int timeout = 120;           // seconds
  bool include_cloud = false;
  std::string output;    // the findings file; none when empty
  std::string log_file;  // logs go to oskel.log in this file's folder; the default folder when empty
};

// Prints the banner, runs the legacy probe under a spinner, prints its findings and writes them to
// `output` when given. Returns the exit status; a probe that overran its time-out throws ProbeTimeoutError.
int probe_run(const ProbeRunCommand& command);

// The findings of a legacy probe run: status, counts, messages and the tables.
void print_probe_result(const Console& console, const core::ProbeResult& result);

// Checks a customer configuration file and prints its issues. 1 when it has errors, else 0.
int probe_validate(const std::filesystem::path& config_path, bool verbose);

// The issues of a check, in the blocks people read: errors, warnings and (with `verbose`) infos.
void print_validation(const Console& console, const core::ValidationResult& result, bool verbose);

}  // namespace cli
