#include "cli/free.h"

#include <cstdio>
#include <optional>

#include "cli/console.h"
#include "cli/progress_line.h"
#include "cli/runtime.h"
#include "core/browser.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/storage.h"
#include "core/text.h"
#include "funnel/upload.h"
#include "probe/redaction.h"
#include "probe/scanner.h"
#include "probe/walk.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// The scan writes its shareable findings within the bound the upload holds them to.
static_assert(probe::REDACTED_FINDINGS_MAX_BYTES == funnel::MAX_REDACTED_JSON_BYTES);

// Any completed upload counts: what the intake answers is for the hosted site, not for this run.
void upload_report(const FreeProbeOptions& options, const probe::ProbeAssessmentArtifacts& artifacts) {
  if (core::is_python_blank(options.intake_id) || core::is_python_blank(options.upload_token)) {
    throw core::InvalidValueError("Report upload requires --intake-id and --upload-token.");
  }
  const core::Json payload = funnel::build_report_upload_payload(options.intake_id, artifacts);
  funnel::upload_report_payload(options.upload_url, options.upload_token, payload);
}

// Why a scan of `resolved_root` will find nothing, or nothing when it is a folder that can be read.
std::optional<std::string> empty_scan_reason(const fs::path& resolved_root) {
  std::error_code error;
  const auto type = fs::status(resolved_root, error).type();
  if (type == fs::file_type::not_found) return "the folder to scan does not exist";
  if (error || (type == fs::file_type::directory && !probe::can_list_folder(resolved_root))) {
    return "the folder to scan cannot be read";
  }
  if (type != fs::file_type::directory) return "the folder to scan is a file, not a folder";
  return std::nullopt;
}

// One line when the shareable findings had to be cut to fit the upload bound: the warnings that say
// what was cut, which otherwise only the reports carry.
void warn_of_shareable_cut(const core::Json& assessment) {
  std::string notes;
  const auto warnings = assessment.find("warnings");
  if (warnings == assessment.end() || !warnings->is_array()) return;
  for (const auto& warning : *warnings) {
    if (warning.is_string() && warning.get_ref<const std::string&>().ends_with(probe::SHAREABLE_CUT_NOTE_END)) {
      notes += " " + warning.get<std::string>();
    }
  }
  if (notes.empty()) return;
  Console(stderr).line({{"Warning: ", Style::BOLD_YELLOW},
                        {"redacted-findings.json was cut; findings.json and tree.json keep everything." + notes}});
}

void open_report(const fs::path& report) {
  std::error_code error;
  fs::path absolute = fs::weakly_canonical(fs::absolute(report, error), error);
  if (error) absolute = fs::absolute(report);
  core::open_in_browser(core::file_uri(core::path_text(absolute)));
}

}  // namespace

// An empty report is what such a root gives, but the user should not have to find that out from it.
void warn_if_nothing_to_scan(const fs::path& resolved_root) {
  const auto reason = empty_scan_reason(resolved_root);
  if (!reason) return;
  const std::string text =
      *reason + ": " + core::escape_control_characters(core::path_text(resolved_root)) + "; the report will be empty.";
  Console(stderr).line({{"Warning: ", Style::BOLD_YELLOW}, {text}});
}

probe::ProbeAssessmentArtifacts run_free_probe(const FreeProbeOptions& options) {
  const fs::path root = core::resolve_root(options.root.value_or(core::home_folder()));
  const fs::path out_dir = options.out_dir.value_or(core::home_folder() / core::DEFAULT_REPORT_DIRNAME);
  warn_if_nothing_to_scan(root);
  // Held to the end: the upload reads the reports back, and they must still be this run's.
  const probe::ReportFolder report_folder(out_dir);
  auto artifacts = [&] {
    const ProgressLine progress;  // erased before the upload and the summary lines
    return probe::assess_probe(root, report_folder);
  }();
  warn_of_shareable_cut(artifacts.assessment);
  if (options.consent_upload) upload_report(options, artifacts);
  if (options.open_browser) open_report(artifacts.automation_surface_report_path);
  return artifacts;
}

void probe_free(const FreeProbeOptions& options) {
  core::configure_logging(current_log_level());
  const auto artifacts = run_free_probe(options);
  const Console console;
  const std::string report = core::path_text(artifacts.automation_surface_report_path);
  console.line({{"Oskel Scan", Style::BOLD_CYAN}});
  console.line({{"   Report: "}, {report, Style::YELLOW}});
  if (options.consent_upload) console.line({{"   Hosted quote: "}, {"report uploaded", Style::GREEN}});
  console.line({{"   Next step: "}, {core::START_FUNNEL_URL, Style::YELLOW}});
}

void clean_up_interrupted_run() {
  core::discard_unfinished_files();  // first: a terminal that holds its output back must not keep them
  erase_progress_line();
}

}  // namespace cli
