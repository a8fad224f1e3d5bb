/*
 * Turns the oskel command line into one command's work and an exit status. Each probe subcommand
 * has a struct of option values that the parser fills through references, so the structs live in
 * oskel_main until the command has run. After parsing, the invoicing commands get the first chance
 * to handle the line; then missing or unknown words are reported, and only then is a probe command
 * started. The assess command is carried out here, printing its artifacts as JSON or as labelled
 * lines, while run, validate and free hand their values on to functions declared elsewhere.
 */
#include "cli/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/command_words.h"
#include "cli/console.h"
#include "cli/free.h"
#include "cli/invoicing_commands.h"
#include "cli/output.h"
#include "cli/probe_commands.h"
#include "cli/progress_line.h"
#include "cli/runtime.h"
#include "cli/scan_command.h"
#include "core/json_read.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text.h"
#include "probe/scanner.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// A whole number of at least 1, refused by the parser otherwise.
const CLI::Validator AT_LEAST_ONE(
    [](std::string& text) -> std::string {
      // CLI11 takes an empty result as acceptance and any other text as the error message. So
      // "abc" fails the cast, "0" is cast but fails the range test, and "1" passes.
      long long value = 0;
      if (!CLI::detail::lexical_cast(text, value)) return "'" + text + "' is not a valid integer.";
      if (value < 1) return "the value must be a whole number of at least 1, not " + text + ".";
      return {};
    },
    "");

// The initial values are the defaults, and the help text is built from them too, so a default is
// changed here alone. An empty root is no signal of its own: assess_command asks the parser
// whether --root was given.
struct AssessOptionValues {
  std::string root;
  std::string out_dir = "probe-assessment";
  bool include_cloud = false;
  std::int64_t max_files = 50000;
  std::int64_t max_depth = 8;
  std::int64_t max_tree_entries = 20000;
  bool json = false;
};

// Binds each option to a field of values by reference, so values must outlive the parse. The
// defaults shown in the help are read from the fields now, before parsing can overwrite them.
void add_assess_options(CLI::App& app, AssessOptionValues& values) {
  described(app.add_option("-r,--root", values.root, "Root directory to assess (default: user home)."), "PATH");
  described(app.add_option("-o,--out-dir", values.out_dir, "Directory for Probe V2 artifacts."), "PATH",
            values.out_dir);
  // Without the override a flag takes no value, so a form such as --include-cloud=false is refused
  // rather than read as a setting.
  app.add_flag("-c,--include-cloud,--scan-cloud", values.include_cloud,
               "Include cloud sync directories (OneDrive, Dropbox, Google Drive, etc.).")
      ->disable_flag_override();
  // The check runs during parsing, so a limit given by the user is at least 1 by the time
  // assess_command copies it.
  described(app.add_option("--max-files", values.max_files,
                           "Maximum files to inspect while finding source/template candidates.")
                ->check(AT_LEAST_ONE),
            "N", std::to_string(values.max_files));
  described(app.add_option("--max-depth", values.max_depth, "Maximum directory depth for the local tree inventory.")
                ->check(AT_LEAST_ONE),
            "N", std::to_string(values.max_depth));
  described(app.add_option("--max-tree-entries", values.max_tree_entries,
                           "Maximum file or directory entries to include in tree.json.")
                ->check(AT_LEAST_ONE),
            "N", std::to_string(values.max_tree_entries));
  app.add_flag("--json", values.json, "Emit machine-readable artifact paths.")->disable_flag_override();
}

// A member that is missing or is not a string gives the fallback, so a null or a number never
// reaches get and cannot make it throw. An empty string that is present is returned as it is.
std::string text_member(const core::Json& object, const char* key, std::string_view fallback = "") {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// Three spaces and a label padded to 19 make every value start at column 23. The longest label
// used here, "Redacted findings:", has 18 characters; one of 19 or more would touch its value or
// push it out of line.
void print_labelled(const Console& console, const char* label, std::string_view value, Style style) {
  const std::string labelled = fmt::format("   {:<19}", label);
  console.line({{labelled}, {value, style}});
}

// The opportunities as a table without borders: a title, a header row and one row each.
void print_opportunities(const Console& console, const core::Json& opportunities) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& opportunity : opportunities) {
    // Entries that are not objects are left out, while an object without a numeric score still
    // gets a row, with 0.00. Scores are rounded to two decimals, so 0.456 shows as 0.46.
    if (!opportunity.is_object()) continue;
    const auto score = opportunity.find("score");
    const double value = score != opportunity.end() && score->is_number() ? score->get<double>() : 0.0;
    rows.push_back(
        {text_member(opportunity, "workflow"), text_member(opportunity, "readiness"), fmt::format("{:.2f}", value)});
  }
  print_table(console, "Automation Opportunities", {{"Workflow", Style::CYAN}, {"Readiness"}, {"Score"}}, rows);
}

void print_assessment(const probe::ProbeAssessmentArtifacts& artifacts) {
  const Console console;
  // An empty object stands in for an assessment of another type, so the lookups below find nothing
  // and use their fallbacks. A missing status is then shown as "blocked".
  const core::Json assessment = artifacts.assessment.is_object() ? artifacts.assessment : core::Json::object();
  const core::Json decision = core::json_dict(assessment.value("deployment_decision", core::Json::object()));
  const core::Json commands = core::json_dict(decision.value("recommended_commands", core::Json::object()));
  console.line({{"Oskel Probe Assessment", Style::BOLD_CYAN}});
  print_labelled(console, "Decision:", text_member(decision, "status", "blocked"), Style::BOLD);
  print_labelled(console, "Reason:", text_member(decision, "reason"), Style::PLAIN);
  // The support_bundle command is used only when config_build is missing or not a string. An empty
  // config_build is kept, and then no next command is printed.
  const std::string next = text_member(commands, "config_build", text_member(commands, "support_bundle"));
  if (!next.empty()) print_labelled(console, "Next command:", next, Style::YELLOW);
  // Points at the paths instead of copying them, which holds because artifacts outlives this
  // function's table. The order here is the order printed.
  const std::pair<const char*, const fs::path*> rows[] = {
      {"Findings:", &artifacts.findings_path},
      {"Assessment:", &artifacts.assessment_path},
      {"Local tree:", &artifacts.tree_path},
      {"Redacted findings:", &artifacts.redacted_findings_path},
      {"Pack manifest:", &artifacts.discovery_pack_manifest_path},
      {"Customer view:", &artifacts.view_discovery_path},
      {"Summary:", &artifacts.summary_markdown_path},
      {"Presentation:", &artifacts.presentation_html_path},
      {"Surface report:", &artifacts.automation_surface_report_path},
  };
  for (const auto& [label, path] : rows) print_labelled(console, label, core::path_text(*path), Style::YELLOW);
  const auto opportunities = assessment.find("opportunities");
  if (opportunities != assessment.end() && opportunities->is_array()) print_opportunities(console, *opportunities);
}

int assess_command(const CLI::App& app, const AssessOptionValues& values) {
  core::configure_logging(current_log_level());
  probe::AssessmentLimits limits;
  limits.include_cloud_dirs = values.include_cloud;
  limits.max_files = values.max_files;
  limits.max_depth = values.max_depth;
  limits.max_tree_entries = values.max_tree_entries;
  // Decided by whether the option was given, not by its text, so an empty --root is not replaced
  // by the home folder.
  const fs::path root = core::resolve_root(app.count("--root") > 0 ? fs::path(values.root) : core::home_folder());
  warn_if_nothing_to_scan(root);
  // The lambda limits the life of the progress line to the assessment itself; its destructor runs
  // on return, before the JSON or the report is written.
  const auto artifacts = [&] {
    const ProgressLine progress;  // erased before anything is printed below
    return probe::assess_probe(root, fs::path(values.out_dir), limits);
  }();
  if (values.json) {
    print_json(contract_envelope("ok", artifacts.to_dict()));
  } else {
    print_assessment(artifacts);
  }
  return EXIT_SUCCESS;
}

// The option texts stay empty when left out. The timeout starts from the probe's own constant,
// which also supplies the default shown in the help.
struct RunOptionValues {
  std::string root;
  int timeout = probe::PROBE_TIMEOUT_SECONDS;
  bool include_cloud = false;
  std::string output;
  std::string log_file;
};

void add_run_options(CLI::App& app, RunOptionValues& values) {
  described(app.add_option("-r,--root", values.root, "Root directory to search (default: user home)."), "PATH");
  described(app.add_option("-t,--timeout", values.timeout, "Maximum seconds before probe aborts."), "SECONDS",
            std::to_string(values.timeout));
  app.add_flag("-c,--include-cloud,--scan-cloud", values.include_cloud,
               "Include cloud sync directories (OneDrive, Dropbox, Google Drive, etc.).")
      ->disable_flag_override();
  described(app.add_option("-o,--output", values.output, "Write findings JSON to this file."), "PATH");
  described(app.add_option("--log-file", values.log_file, "Write logs to this file (in addition to console)."), "PATH");
}

// Only root needs a decision here: the home folder is used unless --root was given. The other
// values pass through unchanged, and probe_run's result becomes the exit status.
int run_command(const CLI::App& app, const RunOptionValues& values) {
  ProbeRunCommand command;
  command.root = app.count("--root") > 0 ? core::path_from_text(values.root) : core::home_folder();
  command.timeout = values.timeout;
  command.include_cloud = values.include_cloud;
  command.output = values.output;
  command.log_file = values.log_file;
  return probe_run(command);
}

struct ValidateOptionValues {
  std::string config_path;
  bool verbose = false;
};

// The path is required only when validate is the chosen command; CLI11 does not ask for it when
// another subcommand is used.
void add_validate_options(CLI::App& app, ValidateOptionValues& values) {
  described(app.add_option("config_path", values.config_path, "Path to the customer_config.yaml file to validate.")
                ->required(),
            "PATH");
  app.add_flag("-v,--verbose", values.verbose, "Show info-level issues too.")->disable_flag_override();
}

}  // namespace

int oskel_main(int argc, char** argv) {
  CLI::App app("Oskel: the self-serve scan and the invoicing automation tools.", "oskel");
  app.set_version_flag("--version", version_text("oskel"), "Print the version and exit.");
  // Both groups keep words they do not know, so parsing succeeds on them and the tests after it
  // must report them. A new group needs the same call and its own test.
  accept_unknown_commands(app);
  CLI::App* probe_app = app.add_subcommand("probe", "Scan the system and report findings.");
  accept_unknown_commands(*probe_app);

  ScanOptionValues scan_values;
  CLI::App* free_app = probe_app->add_subcommand("free", SCAN_HELP);
  add_scan_options(*free_app, scan_values);

  AssessOptionValues assess_values;
  CLI::App* assess_app =
      probe_app->add_subcommand("assess", "Run structure and automation assessment; write Probe V2 artifacts.");
  add_assess_options(*assess_app, assess_values);

  RunOptionValues run_values;
  CLI::App* run_app = probe_app->add_subcommand("run", "Run the system probe and display findings.");
  add_run_options(*run_app, run_values);

  ValidateOptionValues validate_values;
  CLI::App* validate_app =
      probe_app->add_subcommand("validate", "Validate a generated customer_config.yaml for common issues.");
  add_validate_options(*validate_app, validate_values);

  InvoicingCommands invoicing(app);

  // A status here ends the program at once; no status means there is still a command to run.
  // Invoicing commands are tried before the probe tests, which would otherwise report a valid
  // invoicing command as missing.
  if (const auto status = parse(app, argc, argv)) return *status;
  if (const auto status = invoicing.run_chosen(app)) return *status;
  if (!probe_app->parsed()) return unknown_words(app.remaining(), "oskel");
  const auto chosen = probe_app->get_subcommands();
  if (chosen.empty()) return unknown_words(probe_app->remaining(), "oskel probe");
  // The group accepts at most one subcommand, and the empty case has returned above, so the first
  // entry is the only one.
  const CLI::App* command = chosen.front();
  // A command's unknown options end up with the groups above it.
  if (const auto extras = app.remaining(true); !extras.empty()) {
    // Checked before any command starts, so a mistyped option cannot set off a scan with default
    // settings. The true argument changes the wording: a leftover word foo after run gives "oskel
    // probe run: unknown argument 'foo'."
    return unknown_words(extras, "oskel probe " + command->get_name(), true);
  }
  if (command == free_app) {
    probe_free(free_options(*free_app, scan_values));
    return EXIT_SUCCESS;
  }
  if (command == run_app) return run_command(*run_app, run_values);
  if (command == validate_app) {
    return probe_validate(core::path_from_text(validate_values.config_path), validate_values.verbose);
  }
  // Assess is the one probe command left once free, run and validate have been ruled out. A
  // further subcommand needs its own test above, or it would run an assessment.
  return assess_command(*assess_app, assess_values);
}

}  // namespace cli
