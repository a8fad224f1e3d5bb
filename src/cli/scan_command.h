// The scan command's options and the parsing helpers both command lines share: `oskel-scan` alone links
// this, not the invoicing commands, so the scan starts without loading their libraries.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/free.h"
#include "core/paths.h"

namespace cli {

inline constexpr const char* SCAN_HELP = "Run the self-serve Oskel Scan and open the customer report.";

struct ScanOptionValues {
  std::string root;
  std::string out_dir;
  bool no_open = false;
  bool consent_upload = false;
  std::string intake_id;
  std::string upload_token;
  std::string upload_url = std::string(core::DEFAULT_REPORT_UPLOAD_URL);
};

// What the help shows after an option's names: the kind of value and, in brackets, its default. CLI11's own
// form runs the type, the validator and the default together ("INT:INT>=1=50000").
CLI::Option* described(CLI::Option* option, std::string_view value_name, std::string_view default_text = "");

// The scan command's options, shared by `oskel-scan` and `oskel probe free`.
void add_scan_options(CLI::App& app, ScanOptionValues& values);

// The scan's options as parsed; reads the upload token (from standard input for "-") only for a consented upload.
FreeProbeOptions free_options(const CLI::App& app, const ScanOptionValues& values);

// Parses the command line; returns the exit status when parsing ends the run (help or a usage error).
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// "<program> <version>".
std::string version_text(std::string_view program);

}  // namespace cli
