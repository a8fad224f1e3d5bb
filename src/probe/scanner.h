// The bridge from the command line to the assessment pipeline.
#pragma once
#include <cstdint>
#include <filesystem>

#include "probe/reports.h"

namespace probe {

// Runs the assessment of `root` into `out_dir` with the given limits (a scan always uses the
// defaults: cloud folders excluded, 50,000 files, depth 8, 20,000 tree entries).
ProbeAssessmentArtifacts assess_probe(const std::filesystem::path& root, const std::filesystem::path& out_dir,
                                      const AssessmentLimits& limits = {});
// The same, into a report folder the caller holds for the rest of its run.
ProbeAssessmentArtifacts assess_probe(const std::filesystem::path& root, const ReportFolder& out_dir,
                                      const AssessmentLimits& limits = {});

}  // namespace probe
