// The bridge from the command line to the assessment pipeline, and the legacy probe run.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/logger.h"
#include "core/models.h"
#include "core/paths.h"
#include "probe/filesystem.h"
#include "probe/installed_software.h"
#include "probe/pipeline.h"

namespace probe {

// Runs the assessment of `root` into `out_dir` with the given limits (a scan always uses the
// defaults: cloud folders excluded, 50,000 files, depth 8, 20,000 tree entries).
ProbeAssessmentArtifacts assess_probe(const std::filesystem::path& root, const std::filesystem::path& out_dir,
                                      const AssessmentLimits& limits = {});
// The same, into a report folder the caller holds for the rest of its run.
ProbeAssessmentArtifacts assess_probe(const std::filesystem::path& root, const ReportFolder& out_dir,
                                      const AssessmentLimits& limits = {});

inline constexpr int PROBE_TIMEOUT_SECONDS = 120;

// How a legacy probe run is made. The last three members are the parts of the machine a run
// reads; tests replace them.
struct ProbeRunOptions {
  std::filesystem::path search_root = core::home_folder();
  int timeout = PROBE_TIMEOUT_SECONDS;  // seconds
  const core::Logger* logger = nullptr;
  bool include_cloud_dirs = false;

  std::function<std::vector<core::InstalledSoftware>(const core::Logger*)> scan_software = scan_installed_software;
  std::function<FileSystemScanResult(const std::filesystem::path& root, const core::Logger*, bool include_cloud_dirs)>
      discover = [](const std::filesystem::path& root, const core::Logger* logger, bool include_cloud_dirs) {
        return scan_filesystem(root, 50000, logger, include_cloud_dirs);
      };
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// The legacy single-result probe: installed software, discovery of the search root, the columns
// of the newest data source and the placeholders of the newest template, with each phase's
// failure recorded as a warning or error. The status is "success", or "partial" when a phase
// failed or the run found no template or no data source. Progress goes to the logger's info
// events, or without one to standard output as "Probe phase=1 task=scanning_software". Files are
// read only inside the search root. Throws core::ProbeTimeoutError, once every phase has run,
// when the run took longer than `timeout` seconds.
core::ProbeResult run_probe(const ProbeRunOptions& options = {});

}  // namespace probe
