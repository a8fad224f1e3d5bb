#include "probe/scanner.h"

namespace probe {

ProbeAssessmentArtifacts assess_probe(const std::filesystem::path& root, const std::filesystem::path& out_dir,
                                      const AssessmentLimits& limits) {
  return run_probe_assessment(root, out_dir, limits);
}

ProbeAssessmentArtifacts assess_probe(const std::filesystem::path& root, const ReportFolder& out_dir,
                                      const AssessmentLimits& limits) {
  return run_probe_assessment(root, out_dir, limits);
}

}  // namespace probe
