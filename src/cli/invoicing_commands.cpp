/*
 * Hangs the invoicing command groups on the CLI11 app and, once the command line is parsed, turns
 * the chosen group's words into a command struct and runs it. Building InvoicingCommands registers
 * the options, which write into value structs kept in Groups, so it must happen before parsing and
 * the object must outlive it. run_chosen then asks each group whether it was parsed. The config
 * and process groups are handled here by run_config and run_process; smtp, support and pilot run
 * themselves.
 */
#include "cli/invoicing_commands.h"

#include <string>
#include <vector>

#include "cli/command_words.h"
#include "cli/config_commands.h"
#include "cli/process_commands.h"
#include "cli/scan_command.h"
#include "cli/smtp_commands.h"
#include "cli/support_commands.h"
#include "core/text.h"
#include "dispatch/keychain_libsecret.h"

namespace cli {
namespace {

// Targets of the `config build` options: CLI11 keeps references to these members and fills them
// while parsing, so the struct must not move after registration.
struct ConfigBuildValues {
  std::string findings;
  std::string out;
  bool force = false;
};

// Shared by `process file` and `process watch`: both bind their --config to the same string, and
// each leaves the other's own fields at their defaults.
struct ProcessValues {
  std::string source;
  std::string config;
  bool dry_run = false;
  std::string out_dir;
  bool json = false;
  std::string layout;
  bool once = false;
};

// The names --layout accepts. layout_of in process_commands.cpp must know each of them too, since
// it draws a name it cannot match as the standard layout.
const std::vector<std::string> LAYOUTS = {"standard", "construction", "professional", "retail"};

// The `config` group: build.
CLI::App* add_config_group(CLI::App& app, ConfigBuildValues& values, CLI::App*& build_app) {
  CLI::App* group = app.add_subcommand("config", "Build and check customer configurations.");
  accept_unknown_commands(*group);
  // Handed back through the reference parameter, because the group itself is the return value.
  build_app = group->add_subcommand("build", "Draft a customer_config.yaml from a scan's findings.json.");
  described(
      build_app->add_option("findings", values.findings, "The findings.json of a scan's report folder.")->required(),
      "PATH");
  described(build_app->add_option("--out", values.out, "The configuration file to write.")->required(), "PATH");
  build_app->add_flag("--force", values.force, "Replace an existing file.")->disable_flag_override();
  return group;
}

// The `process` group: file and watch.
CLI::App* add_process_group(CLI::App& app, ProcessValues& values, CLI::App*& file_app, CLI::App*& watch_app) {
  CLI::App* group = app.add_subcommand("process", "Turn invoice spreadsheets into sent invoice PDFs.");
  accept_unknown_commands(*group);
  file_app = group->add_subcommand("file", "Ingest one invoice spreadsheet, draw its invoices and send them.");
  described(file_app->add_option("source", values.source, "The invoice spreadsheet (.xlsx or .csv).")->required(),
            "PATH");
  described(file_app->add_option("--config", values.config, "The customer_config.yaml to follow.")->required(), "PATH");
  file_app->add_flag("--dry-run", values.dry_run, "Draw the PDFs only: send nothing, leave the source in place.")
      ->disable_flag_override();
  described(file_app->add_option("--out-dir", values.out_dir, "Folder for the PDFs (default: OSKEL_OUTPUT_DIR)."),
            "PATH");
  file_app->add_flag("--json", values.json, "Emit one machine-readable result.")->disable_flag_override();
  // IsMember is applied when the option is given; without it the string stays empty, which
  // load_setup reads as "use the configuration's layout".
  described(file_app->add_option("--layout", values.layout, "Invoice layout (default: the configuration's).")
                ->check(CLI::IsMember(LAYOUTS)),
            "standard|construction|professional|retail");
  watch_app = group->add_subcommand("watch", "Process each new spreadsheet of the configuration's watch folder.");
  described(watch_app->add_option("--config", values.config, "The customer_config.yaml to follow.")->required(),
            "PATH");
  watch_app->add_flag("--once", values.once, "Process what is there now, then stop.")->disable_flag_override();
  return group;
}

// Stray words are reported before any work starts: with no subcommand chosen, the group's own
// leftovers are named; with one chosen, the leftovers of the whole app are reported under that
// subcommand's name.
int run_config(const CLI::App& app, const CLI::App& group, const CLI::App* build_app, const ConfigBuildValues& values) {
  const auto chosen = group.get_subcommands();
  if (chosen.empty()) return unknown_words(group.remaining(), "oskel config");
  if (const auto extras = app.remaining(true); !extras.empty()) {
    return unknown_words(extras, "oskel config " + chosen.front()->get_name(), true);
  }
  (void)build_app;  // the group's only command
  ConfigBuildCommand command;
  command.findings = core::path_from_text(values.findings);
  command.out = core::path_from_text(values.out);
  command.force = values.force;
  return config_build(command);
}

// Checks stray words as run_config does, then copies the parsed text into the command struct of
// the chosen subcommand.
int run_process(const CLI::App& app, const CLI::App& group, const CLI::App* file_app, const CLI::App* watch_app,
                const ProcessValues& values) {
  const auto chosen = group.get_subcommands();
  if (chosen.empty()) return unknown_words(group.remaining(), "oskel process");
  if (const auto extras = app.remaining(true); !extras.empty()) {
    return unknown_words(extras, "oskel process " + chosen.front()->get_name(), true);
  }
  // Subcommands are told apart by address, so file_app and watch_app must be the pointers
  // add_process_group stored.
  if (chosen.front() == watch_app) {
    ProcessWatchCommand command;
    command.config = core::path_from_text(values.config);
    command.once = values.once;
    return process_watch(command);
  }
  ProcessFileCommand command;
  command.source = core::path_from_text(values.source);
  command.config = core::path_from_text(values.config);
  command.dry_run = values.dry_run;
  // Set only when the option was given, so that process_file can tell "not given" from a value and
  // fall back to the configured output folder.
  if (file_app->count("--out-dir") > 0) command.out_dir = core::path_from_text(values.out_dir);
  command.json = values.json;
  command.layout = values.layout;
  return process_file(command);
}

}  // namespace

// Owns the storage the options write to and the pointers run_chosen needs. Members are initialized
// in the order they are declared, not in the order of the initializer list.
struct InvoicingCommands::Groups {
  explicit Groups(CLI::App& app)
      : smtp(app),
        support(app),
        pilot(app),
        config_app(add_config_group(app, config_values, build_app)),
        process_app(add_process_group(app, process_values, file_app, watch_app)) {}

  SmtpGroup smtp;
  SupportGroup support;
  PilotGroup pilot;
  ConfigBuildValues config_values;
  // Must stay declared before config_app: its nullptr is set first and add_config_group then
  // overwrites it. Declared after, the nullptr would wipe out the stored pointer. The same holds
  // for file_app and watch_app before process_app, and for the value structs before the groups
  // that bind to them.
  CLI::App* build_app = nullptr;
  CLI::App* config_app;
  ProcessValues process_values;
  CLI::App* file_app = nullptr;
  CLI::App* watch_app = nullptr;
  CLI::App* process_app;
};

// Groups lives on the heap at a fixed address, as the references held by the options require.
InvoicingCommands::InvoicingCommands(CLI::App& app) : groups_(std::make_unique<Groups>(app)) {}
// Defined here, where Groups is complete, because unique_ptr cannot delete an incomplete type.
InvoicingCommands::~InvoicingCommands() = default;

// The groups are asked in turn and the first one parsed decides the exit status; an empty result
// leaves the command line to the caller.
std::optional<int> InvoicingCommands::run_chosen(const CLI::App& app) {
  Groups& g = *groups_;
  if (g.smtp.parsed()) return g.smtp.run(app);
  if (g.support.parsed()) return g.support.run(app);
  if (g.pilot.parsed()) return g.pilot.run(app);
  if (g.config_app->parsed()) return run_config(app, *g.config_app, g.build_app, g.config_values);
  if (g.process_app->parsed()) return run_process(app, *g.process_app, g.file_app, g.watch_app, g.process_values);
  return std::nullopt;
}

void prepare_invoicing() { dispatch::install_system_keychain(); }

}  // namespace cli
