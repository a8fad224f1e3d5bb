#include "cli/free.h"

#include "cli/console.h"
#include "cli/progress_line.h"
#include "cli/runtime.h"
#include "core/browser.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text.h"
#include "funnel/upload.h"
#include "probe/scanner.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Any completed upload counts: what the intake answers is for the hosted site, not for this run.
void upload_report(const FreeProbeOptions& options, const probe::ProbeAssessmentArtifacts& artifacts) {
  if (core::is_python_blank(options.intake_id) || core::is_python_blank(options.upload_token)) {
    throw core::InvalidValueError("Report upload requires --intake-id and --upload-token.");
  }
  const core::Json payload = funnel::build_report_upload_payload(options.intake_id, artifacts);
  funnel::upload_report_payload(options.upload_url, options.upload_token, payload);
}

void open_report(const fs::path& report) {
  std::error_code error;
  fs::path absolute = fs::weakly_canonical(fs::absolute(report, error), error);
  if (error) absolute = fs::absolute(report);
  core::open_in_browser(core::file_uri(core::path_text(absolute)));
}

}  // namespace

probe::ProbeAssessmentArtifacts run_free_probe(const FreeProbeOptions& options) {
  const fs::path root = options.root.value_or(core::home_folder());
  const fs::path out_dir = options.out_dir.value_or(core::home_folder() / core::DEFAULT_REPORT_DIRNAME);
  auto artifacts = [&] {
    const ProgressLine progress;  // erased before the upload and the summary lines
    return probe::assess_probe(root, out_dir);
  }();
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

}  // namespace cli
