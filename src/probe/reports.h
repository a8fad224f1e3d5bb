// The assessment pipeline: runs every stage over one scan root in memory, assembles the findings
// document, and writes the report artifacts.
#pragma once
#include <chrono>
#include <cstdint>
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
#include "probe/readers/template.h"
#include "probe/schema_comparison.h"

namespace probe {

inline constexpr std::string_view PROBE_SCHEMA = "OskelProbeFindingsV2";
inline constexpr int PROBE_SCHEMA_VERSION = 2;

struct AssessmentLimits {
  bool include_cloud_dirs = false;
  std::int64_t max_files = 50000;
  std::int64_t max_depth = 8;
  std::int64_t max_tree_entries = 20000;
};

// A document a run wrote, read back from its file the first time it is used. The scan never needs
// its findings again once they are on disk, and keeping them (and their redacted twin) in memory
// until the end of the run was most of its peak. Copies share what was read; not for concurrent use.
class StoredDocument {
 public:
  StoredDocument() = default;
  explicit StoredDocument(std::filesystem::path path) : path_(std::move(path)) {}
  // A document held as given instead of read from a file.
  StoredDocument& operator=(core::Json document);

  // The document; throws when the file cannot be read or parsed.
  const core::Json& get() const;
  operator const core::Json&() const { return get(); }  // NOLINT(google-explicit-constructor): reads as the document

 private:
  std::filesystem::path path_;
  mutable std::shared_ptr<const core::Json> document_;
};

// What one run produced: the artifact paths (the report folder as passed, joined with each file
// name), the assessment and the inventory in memory, and the two findings documents as written.
struct ProbeAssessmentArtifacts {
  std::filesystem::path findings_path;
  std::filesystem::path assessment_path;
  std::filesystem::path tree_path;
  std::filesystem::path benchmark_aggregate_path;
  std::filesystem::path redacted_findings_path;
  std::filesystem::path discovery_pack_manifest_path;
  std::filesystem::path summary_markdown_path;
  std::filesystem::path summary_html_path;
  std::filesystem::path view_discovery_path;
  std::filesystem::path presentation_html_path;
  std::filesystem::path automation_surface_report_path;
  StoredDocument findings;
  core::Json assessment;
  core::ProbeDirectoryInventory tree;
  StoredDocument redacted_findings;

  // The eleven paths as text, keyed "findings", "assessment", ... "automation_surface_report".
  core::Json to_dict() const;
};

// The artifact paths inside `out_dir`, with empty documents.
ProbeAssessmentArtifacts artifact_paths(const std::filesystem::path& out_dir);

// The lock file in a report folder, held by the run that writes the folder.
inline constexpr std::string_view REPORT_FOLDER_LOCK_NAME = ".oskel-scan.lock";
// How long a run waits for another one to finish writing the same report folder.
inline constexpr std::chrono::seconds REPORT_FOLDER_LOCK_WAIT{5};

// A run's report folder, ready for its writes and held against every other scan while the object
// lives: created with its parents, locked (REPORT_FOLDER_LOCK_NAME, taken over from a scan that
// died, waited for at most REPORT_FOLDER_LOCK_WAIT while another scan writes), and cleared of the
// temporary files that interrupted runs left beside the reports. Holding the lock proves that the
// folder can be written, before any scanning starts. Throws core::ReportFolderError with a
// sentence naming the folder, what failed and what to do.
class ReportFolder {
 public:
  explicit ReportFolder(const std::filesystem::path& out_dir);

  const std::filesystem::path& path() const { return path_; }  // as given
  // Absolute with links resolved: the folder the walks leave out when it lies inside the root.
  const std::filesystem::path& resolved() const { return resolved_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path resolved_;
  std::unique_ptr<core::FileLock> lock_;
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

// The data sources ordered as the findings list them: ranked sources in rank order, then the
// unranked ones (their profiling failed) from oldest to newest. Points into `data_sources`.
std::vector<const core::DiscoveredFile*> ordered_data_sources(
    const std::vector<core::DiscoveredFile>& data_sources, const std::vector<core::ProbeRankedSource>& ranked_sources);

// The findings for every opportunity that is not ready, or the single "PROBE-READY" finding.
core::Json findings_from_opportunities(const std::vector<core::ProbeOpportunity>& opportunities);

// The profiles of the data sources that could be profiled, in discovery order, and one warning
// per source that could not: "source_profile_failed: source=<redacted path> file_type=<.ext>
// error=<short failure name>" (never the failure's message).
struct ProfilingOutcome {
  std::vector<core::ProbeSourceProfile> profiles;
  std::vector<std::string> warnings;
};
ProfilingOutcome profile_sources(const std::vector<core::DiscoveredFile>& data_sources);

// The column object of the top invoice source's best sheet: one member per column keyed by its
// header (or "col_<index>"), a later column replacing an earlier one of the same key in place.
core::Json columns_payload(const std::vector<core::ProbeSourceProfile>& profiles,
                           const std::vector<core::ProbeRankedSource>& ranked_sources);

// The placeholders of the newest template (the first of discovery's list), with the warning when a
// bound stopped its read; any failure of the analysis gives none.
TemplateAnalysis template_placeholders(const std::vector<core::DiscoveredFile>& templates);

// One warning per limit the inventory hit (entries first, then depth).
std::vector<std::string> tree_guardrail_warnings(const core::ProbeDirectoryInventory& inventory);

// The value when it is a JSON object, else an empty object.
core::Json json_dict(const core::Json& value);
// An empty list unless the value is a list; else the text of every item.
std::vector<std::string> json_string_list(const core::Json& value);
// The items of a warning list (as text) that report a source that could not be profiled.
std::vector<std::string> profile_failure_warnings(const core::Json& warnings);

}  // namespace probe
