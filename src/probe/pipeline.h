// The assessment pipeline: runs every stage over one scan root in memory, then writes the report
// artifacts from what the stages found.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/models.h"
#include "probe/artifacts.h"
#include "probe/readers/template.h"
#include "probe/report_folder.h"

namespace probe {

struct AssessmentLimits {
  bool include_cloud_dirs = false;
  std::int64_t max_files = 50000;
  std::int64_t max_depth = 8;
  std::int64_t max_tree_entries = 20000;
};

// Runs the whole assessment of `root` and writes the artifacts into `out_dir`, which it holds as a
// ReportFolder for the run (so a folder that cannot be created or written fails before the scan).
// A missing or unreadable root is no failure: the scan is empty and its status "partial". The
// report folder, when it lies inside the root, is left out of the inventory and the discovery.
// Failures to write a file propagate; each JSON file is complete or absent.
ProbeAssessmentArtifacts run_probe_assessment(const std::filesystem::path& root, const std::filesystem::path& out_dir,
                                              const AssessmentLimits& limits = {});
// The same, into a report folder the caller holds, for a run that goes on using the reports.
ProbeAssessmentArtifacts run_probe_assessment(const std::filesystem::path& root, const ReportFolder& out_dir,
                                              const AssessmentLimits& limits = {});

// The profiles of the data sources that could be profiled, in discovery order, and one warning
// per source that could not: "source_profile_failed: source=<redacted path> file_type=<.ext>
// error=<short failure name>" (never the failure's message).
struct ProfilingOutcome {
  std::vector<core::ProbeSourceProfile> profiles;
  std::vector<std::string> warnings;
};
ProfilingOutcome profile_sources(const std::vector<core::DiscoveredFile>& data_sources);

// The placeholders of the newest template (the first of discovery's list), with the warning when a
// bound stopped its read; any failure of the analysis gives none.
TemplateAnalysis template_placeholders(const std::vector<core::DiscoveredFile>& templates);

}  // namespace probe
