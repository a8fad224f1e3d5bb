/*
 * Runs the two console commands of the probe group: the legacy scan and the check of a customer
 * configuration. Each command sets up logging, prints a banner, calls the core or probe function
 * that does the work, and hands the result to a printing function that changes nothing. File
 * names, headers, sample values and messages found on disk pass through `shown` on their way to
 * the console, while the findings file gets the result as JSON.
 */
#include "cli/probe_commands.h"

#include <fstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/progress_line.h"
#include "cli/runtime.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/text.h"
#include "probe/scanner.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Rows printed per table and sample values per column; these limit the console text, not the
// findings file.
constexpr std::size_t LISTED_SOURCES = 10;
constexpr std::size_t LISTED_TEMPLATES = 5;
constexpr std::size_t SHOWN_SAMPLES = 3;

// Puts commas in from the right: 1234567 becomes "1234,567" at position 4, then "1,234,567" at
// position 1. The sign is taken off first so that it does not count as a digit: -123 stays "-123",
// not "-,123".
std::string with_thousands(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return value < 0 ? "-" + digits : digits;
}

// Prints the fields as they stand, without seconds and without any time zone conversion.
std::string minute_text(const core::DateTime& time) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", time.year, time.month, time.day, time.hour, time.minute);
}

// Console text of something read from the disk or a file: control characters shown, never obeyed.
std::string shown(std::string_view text) { return core::escape_control_characters(text); }
// For paths, the same escaping: a file name may hold control characters too.
std::string shown_path(const fs::path& path) { return shown(core::path_text(path)); }

// The first `limit` files as rows, then the "... and N more" line for the rest.
void print_files(const Console& console, std::string_view title, const std::vector<core::DiscoveredFile>& files,
                 std::size_t limit, bool with_size, std::string_view rest_noun) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < files.size() && i < limit; ++i) {
    const auto& file = files[i];
    std::vector<std::string> row{shown_path(file.path.filename()), shown(file.file_type)};
    // The size cell and the "Size" column below hang on the same flag, so that rows and columns
    // keep the same length.
    if (with_size) row.push_back(fmt_size(file.size_bytes));
    row.push_back(minute_text(file.modified_at));
    rows.push_back(std::move(row));
  }
  std::vector<TableColumn> columns{{"File", Style::CYAN}, {"Type", Style::WHITE}};
  if (with_size) columns.push_back({"Size", Style::DIM});
  columns.push_back({"Modified", Style::DIM});
  print_table(console, title, columns, rows);
  // With 14 files and a limit of 10 this prints "... and 4 more files"; at exactly 10 nothing is
  // added.
  if (files.size() > limit) {
    console.line({{fmt::format("   ... and {} more {}", files.size() - limit, rest_noun)}});
  }
  console.line();
}

// An empty list prints nothing, not even the heading. The blank line comes first, so each block
// that does appear is set apart from what precedes it.
void print_issue_block(const Console& console, std::string_view heading, Style heading_style, std::string_view tag,
                       Style tag_style, const std::vector<core::ValidationIssue>& issues) {
  if (issues.empty()) return;
  console.line();
  console.line({{heading, heading_style}});
  for (const auto& issue : issues) {
    const std::string field = shown(issue.field);
    const std::string message = ": " + shown(issue.message);
    console.line({{"  "}, {tag, tag_style}, {" "}, {field, Style::BOLD}, {message}});
    if (!issue.fix.empty()) console.line({{"     -> " + shown(issue.fix), Style::DIM}});
  }
}

}  // namespace

// Prints status and count, then warnings and errors, then one section for each kind of finding. A
// section with nothing in it is left out along with its title.
void print_probe_result(const Console& console, const core::ProbeResult& result) {
  const bool succeeded = result.status == core::ProbeStatus::SUCCESS;
  console.line();
  console.line({{"   Status: "}, {core::status_text(result.status), succeeded ? Style::GREEN : Style::YELLOW}});
  console.line({{"   Files scanned: "}, {with_thousands(result.total_scanned), Style::YELLOW}});
  for (const auto& warning : result.warnings) console.line({{"   WARN " + shown(warning), Style::YELLOW}});
  for (const auto& error : result.errors) console.line({{"   ERROR " + shown(error), Style::RED}});
  console.line();

  if (!result.installed_software.empty()) {
    std::vector<std::vector<std::string>> rows;
    // A missing version or install path becomes an empty cell, which keeps three cells in every
    // row.
    for (const auto& software : result.installed_software) {
      rows.push_back({shown(software.name), shown(software.version.value_or("")),
                      software.install_path ? shown_path(*software.install_path) : std::string()});
    }
    print_table(console, "Installed Software", {{"Name", Style::CYAN}, {"Version", Style::WHITE}, {"Path", Style::DIM}},
                rows);
    console.line();
  }
  if (!result.data_sources.empty()) {
    print_files(console, "Data Sources (Excel/CSV)", result.data_sources, LISTED_SOURCES, true, "files");
  }
  if (!result.invoice_templates.empty()) {
    print_files(console, "Invoice Templates", result.invoice_templates, LISTED_TEMPLATES, false, "templates");
  }
  if (!result.columns.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [header, column] : result.columns) {
      std::string samples;
      // Joins at most SHOWN_SAMPLES values with ", "; the joined text is escaped as a whole when
      // the row is built.
      for (std::size_t i = 0; i < column.sample_values.size() && i < SHOWN_SAMPLES; ++i) {
        samples += (i > 0 ? ", " : "") + column.sample_values[i];
      }
      rows.push_back({shown(header), column.detected_type, shown(samples)});
    }
    print_table(console, "Detected Columns",
                {{"Header", Style::CYAN}, {"Type", Style::WHITE}, {"Sample Values", Style::DIM}}, rows);
    console.line();
  }
  if (!result.template_placeholders.empty()) {
    console.line({{"Template Placeholders:", Style::BOLD}});
    for (const auto& placeholder : result.template_placeholders) {
      // Shown in double braces, the way a placeholder is written in a template.
      const std::string name = "{{ " + shown(placeholder.name) + " }}";
      console.line({{"  * "}, {name, Style::CYAN}});
    }
  }
}

// Logging comes first because the probe is given the logger. A log file without a folder, such as
// "scan.log", has an empty parent path, so the current folder is used instead. Exceptions from the
// probe or from writing the findings pass to the caller.
int probe_run(const ProbeRunCommand& command) {
  // A log file's folder holds the log, under the log's own name: the name given is not used.
  const auto log_dir = command.log_file.empty() ? core::LogDir::default_rule()
                                                : core::LogDir::given(fs::path(command.log_file).parent_path().empty()
                                                                          ? fs::path(".")
                                                                          : fs::path(command.log_file).parent_path());
  const core::Logger& logger = core::configure_logging(current_log_level(), log_dir);

  const Console console;
  const std::string root = shown_path(command.root);
  const std::string timeout = fmt::format("{}s", command.timeout);
  console.line({{"Oskel Probe", Style::BOLD_CYAN}});
  console.line({{"   Search root: "}, {root, Style::YELLOW}});
  console.line({{"   Timeout: "}, {timeout, Style::YELLOW}});
  if (command.include_cloud) {
    console.line({{"   Cloud sync dirs: "}, {"included", Style::YELLOW}});
  } else {
    console.line({{"   Cloud sync dirs: "}, {"skipped", Style::YELLOW}, {" (use --include-cloud to include)"}});
  }
  console.line();

  probe::ProbeRunOptions options;
  options.search_root = command.root;
  options.timeout = command.timeout;
  options.logger = &logger;
  options.include_cloud_dirs = command.include_cloud;
  // The lambda bounds the spinner's life: it is destroyed when the probe returns or throws, before
  // the result or the failure is printed. Its styling is asked of a console on standard error,
  // since that is where it draws.
  const core::ProbeResult result = [&] {
    const ProgressLine spinner(STDERR_FILENO, std::chrono::milliseconds(0),
                               spinner_text("Scanning system...", Console(stderr).styled()));
    return probe::run_probe(options);
  }();
  print_probe_result(console, result);

  if (!command.output.empty()) {
    const fs::path output = core::path_from_text(command.output);
    // A bare file name has no parent path, and there is no folder to create for it.
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    // Binary mode keeps line feeds as they are on every platform; an existing file is replaced.
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << core::encode_json(core::to_jsonable(result));
    // Closed before the check, because buffered data may fail only when it is flushed. The one
    // test then covers a failed open, write or close.
    file.close();
    if (!file) throw core::OskelError("Could not write the findings to " + core::path_text(output));
    console.line({{"OK", Style::GREEN}, {" Findings written to "}, {shown(command.output), Style::YELLOW}});
  }
  // Errors and warnings within the result do not change the exit status: they are told by the
  // printed status and the findings file.
  return EXIT_SUCCESS;
}

// The first line depends on errors alone, while the closing "looks good" needs warnings to be
// absent as well. A file with two warnings and no error thus gets "No errors found", the warnings
// block and no closing line.
void print_validation(const Console& console, const core::ValidationResult& result, bool verbose) {
  const auto errors = result.errors();
  const auto warnings = result.warnings();
  if (result.is_valid()) {
    console.line({{"OK No errors found.", Style::BOLD_GREEN}});
  } else {
    console.line({{fmt::format("ERROR {} error(s) found.", errors.size()), Style::BOLD_RED}});
  }
  print_issue_block(console, "Errors (must fix):", Style::BOLD_RED, "ERROR", Style::RED, errors);
  print_issue_block(console, "Warnings (recommended):", Style::BOLD_YELLOW, "WARN", Style::YELLOW, warnings);
  // Infos appear on request only and have no say in the closing line.
  if (verbose) print_issue_block(console, "Info:", Style::BOLD_CYAN, "INFO", Style::CYAN, result.infos());
  if (errors.empty() && warnings.empty()) {
    console.line();
    console.line({{"Config looks good!", Style::GREEN}});
  }
}

int probe_validate(const fs::path& config_path, bool verbose) {
  core::configure_logging(current_log_level());
  const Console console;
  const std::string path = shown_path(config_path);
  console.line({{"Validating config:", Style::BOLD_CYAN}, {" "}, {path, Style::YELLOW}});
  console.line();
  const core::ValidationResult result = core::validate_config(config_path);
  print_validation(console, result, verbose);
  // Warnings leave the status at 0, so a script can go on with a configuration that merely has
  // recommendations.
  return result.is_valid() ? EXIT_SUCCESS : EXIT_USER_DATA;
}

}  // namespace cli
