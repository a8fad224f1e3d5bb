// The self-serve scan: assessment, optional consented upload, the browser, the summary.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.h"
#include "probe/pipeline.h"

namespace cli {

struct FreeProbeOptions {
  std::optional<std::filesystem::path> root;     // default: the user's home folder
  std::optional<std::filesystem::path> out_dir;  // default: ~/OskelReport
  bool open_browser = true;
  bool consent_upload = false;
  std::string intake_id;
  std::string upload_url = std::string(core::DEFAULT_REPORT_UPLOAD_URL);
  std::string upload_token;
};

// Runs the assessment, then (only with consent) the upload, then opens the customer report, holding
// the report folder against other scans throughout. A root that cannot be scanned (missing, not a
// folder, unreadable) gives an empty report and a warning line on standard error first. Throws
// core::ReportFolderError before scanning when the report folder cannot be created or written or
// another scan is writing it, core::InvalidValueError when consent is given without an intake id
// and token, and core::HostedReportPayloadError when the upload is refused or fails; the local
// report is written by then and the browser is not opened.
probe::ProbeAssessmentArtifacts run_free_probe(const FreeProbeOptions& options);

// One line on standard error when `resolved_root` does not exist, is a file or cannot be read: the scan
// of it will be empty.
void warn_if_nothing_to_scan(const std::filesystem::path& resolved_root);

// The scan command: configures logging, runs the driver and prints the summary lines.
void probe_free(const FreeProbeOptions& options);

// What an interrupted run must not leave behind: deletes the run's temporary files and its lock on
// the report folder, and erases the progress line. For the interrupt watcher
// (core::platform::end_process_on_interrupt), right before the process ends.
void clean_up_interrupted_run();

}  // namespace cli
