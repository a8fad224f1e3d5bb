// The findings document of an assessment run and its redacted twin. Both are written member by
// member and never exist whole, neither as documents nor as text: they grow with the tree and would
// be most of the scan's memory.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/models.h"
#include "core/storage.h"
#include "probe/activity.h"
#include "probe/filesystem.h"
#include "probe/schema_comparison.h"

namespace probe {

// What the analysis stages found, gathered for the findings document.
struct AssessmentResults {
  std::string root;  // the absolute scan root as text
  core::ProbeDirectoryInventory inventory;
  FileSystemScanResult discovery;
  std::vector<core::ProbeSourceProfile> profiles;
  std::vector<std::string> profile_warnings;
  std::vector<core::ProbeRankedSource> ranked_sources;
  std::vector<SourceActivity> activities;
  std::vector<SchemaComparison> schema_comparisons;
  std::vector<core::ProbeOpportunity> opportunities;
  std::vector<core::TemplatePlaceholder> template_placeholders;
  std::optional<std::string> template_warning;  // a bound stopped the template's read
  core::DateTime scanned_at;
};

// The findings document, every key in its order.
core::Json findings_payload(const AssessmentResults& results);

// The two documents of one run's results. The cut that fits the redacted twin into the upload bound
// is planned once, when the object is made, so both documents agree on it (the findings list its notes
// among their warnings). Holds `results` by reference.
class FindingsDocuments {
 public:
  explicit FindingsDocuments(const AssessmentResults& results);
  FindingsDocuments(const FindingsDocuments&) = delete;
  FindingsDocuments& operator=(const FindingsDocuments&) = delete;
  ~FindingsDocuments();

  // Writes the findings text to `findings_file` and the tree's document (the tree file's content) to
  // `tree_file`, committing neither, and returns what the assessment reads: every member but the tree,
  // the source profiles and the ranked sources, which it never looks at and which are most of the bulk.
  core::Json write_findings(core::AtomicFileWriter& findings_file, core::AtomicFileWriter& tree_file) const;
  // Writes the redacted twin, cut to the upload bound, to `path` in one step.
  void write_redacted(const std::filesystem::path& path) const;

 private:
  struct Cut;
  const AssessmentResults& results_;
  std::unique_ptr<const Cut> cut_;
};

// The data sources ordered as the findings list them: ranked sources in rank order, then the
// unranked ones (their profiling failed) from oldest to newest. Points into `data_sources`.
std::vector<const core::DiscoveredFile*> ordered_data_sources(
    const std::vector<core::DiscoveredFile>& data_sources, const std::vector<core::ProbeRankedSource>& ranked_sources);

// The findings for every opportunity that is not ready, or the single "PROBE-READY" finding.
core::Json findings_from_opportunities(const std::vector<core::ProbeOpportunity>& opportunities);

// The column object of the top invoice source's best sheet: one member per column keyed by its
// header (or "col_<index>"), a later column replacing an earlier one of the same key in place.
core::Json columns_payload(const std::vector<core::ProbeSourceProfile>& profiles,
                           const std::vector<core::ProbeRankedSource>& ranked_sources);

// One warning per limit the inventory hit (entries first, then depth).
std::vector<std::string> tree_guardrail_warnings(const core::ProbeDirectoryInventory& inventory);

}  // namespace probe
