/*
 * Turns the scan's command line into FreeProbeOptions and runs the scan. add_scan_options binds
 * the options to a ScanOptionValues, parse fills it or ends the run with a status, and
 * free_options converts the result, asking the CLI::App which options were really given. That
 * order matters, since both the values and the counts are set by parsing.
 */
#include "cli/scan_command.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "cli/command_words.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/secret_input.h"
#include "core/text.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* UPLOAD_TOKEN_VARIABLE = "OSKEL_UPLOAD_TOKEN";

// The upload token: the option's value, a line read from standard input for "-", else OSKEL_UPLOAD_TOKEN.
// Only a consented upload reads it, so a scan without consent never waits on its input.
std::string upload_token(const CLI::App& app, const ScanOptionValues& values) {
  if (!values.consent_upload) return values.upload_token;
  // Counts the option instead of testing for an empty value, so one that was given wins over the
  // environment variable.
  if (app.count("--upload-token") > 0) {
    return values.upload_token == "-" ? read_secret_line("Upload token from the start page: ") : values.upload_token;
  }
  const char* from_environment = std::getenv(UPLOAD_TOKEN_VARIABLE);
  // A std::string must not be built from a null pointer, which getenv returns for an unset
  // variable.
  return from_environment != nullptr ? from_environment : "";
}

}  // namespace

CLI::Option* described(CLI::Option* option, std::string_view value_name, std::string_view default_text) {
  return option->option_text(default_text.empty() ? std::string(value_name)
                                                  : fmt::format("{} [{}]", value_name, default_text));
}

// CLI11 keeps references to the fields of `values` and writes them while parsing, so `values` must
// still exist then. With flag override disabled, `--no-open=false` is a usage error.
void add_scan_options(CLI::App& app, ScanOptionValues& values) {
  described(app.add_option("-r,--root", values.root, "Root directory to scan (default: user home)."), "PATH");
  described(
      app.add_option("-o,--out-dir", values.out_dir, "Directory for the Oskel Scan report (default: ~/OskelReport)."),
      "PATH");
  app.add_flag("--no-open", values.no_open, "Do not open the generated report in a browser.")->disable_flag_override();
  app.add_flag("--consent-upload", values.consent_upload,
               "Upload only approved report artifacts to the hosted intake after consent.")
      ->disable_flag_override();
  described(app.add_option("--intake-id", values.intake_id, "Hosted intake id from /start."), "TEXT");
  described(app.add_option("--upload-token", values.upload_token,
                           "One-time hosted report upload token from /start. Prefer '-' (read from standard input) "
                           "or the variable OSKEL_UPLOAD_TOKEN: other users can see a command line's options."),
            "TEXT|-");
  described(app.add_option("--upload-url", values.upload_url, "Hosted report upload endpoint."), "URL",
            core::DEFAULT_REPORT_UPLOAD_URL);
}

FreeProbeOptions free_options(const CLI::App& app, const ScanOptionValues& values) {
  FreeProbeOptions options;
  // Left out, `root` keeps the default of FreeProbeOptions; the same goes for `out_dir`.
  if (app.count("--root") > 0) options.root = fs::path(values.root);
  // A "~" the shell left alone (quoted, or after "=") means the home folder here too.
  if (app.count("--out-dir") > 0) {
    options.out_dir = core::path_from_text(core::expand_user(values.out_dir, core::path_text(core::home_folder())));
  }
  options.open_browser = !values.no_open;
  options.consent_upload = values.consent_upload;
  options.intake_id = values.intake_id;
  options.upload_token = upload_token(app, values);
  options.upload_url = values.upload_url;
  return options;
}

// Help and version requests derive from ParseError in CLI11, so their handlers must come before
// the general one. They return the status of `app.exit`, which also prints the text.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for its message only: its own error code is dropped, so each kind of parse error ends
    // in USAGE_ERROR.
    app.exit(e);
    return USAGE_ERROR;
  }
}

std::string version_text(std::string_view program) { return fmt::format("{} {}", program, OSKEL_VERSION); }

int scan_main(int argc, char** argv) {
  CLI::App app(SCAN_HELP, "oskel-scan");
  app.set_version_flag("--version", version_text("oskel-scan"), "Print the version and exit.");
  ScanOptionValues values;
  add_scan_options(app, values);
  // An empty optional means parsing succeeded; a status of 0, as after `--help`, still ends the
  // run here, before any scan.
  if (const auto status = parse(app, argc, argv)) return *status;
  probe_free(free_options(app, values));
  return EXIT_SUCCESS;
}

}  // namespace cli
