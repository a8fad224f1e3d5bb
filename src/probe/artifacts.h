// The report artifacts of one assessment run: their file names in the report folder, the record of
// what a run wrote, and the schema its findings document declares.
#pragma once
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/json.h"
#include "core/models.h"

namespace probe {

inline constexpr std::string_view PROBE_SCHEMA = "OskelProbeFindingsV2";
inline constexpr int PROBE_SCHEMA_VERSION = 2;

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

}  // namespace probe
