/*
 * Builds the artifact paths of a run from one folder and fixed file names, turns them into JSON
 * text, and loads stored documents on demand. A stored document starts with only a path; the first
 * read parses the file and keeps the result, while assigning a document skips the file altogether.
 */
#include "probe/artifacts.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/text.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using core::Json;

std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Without this check an unreadable file would pass as empty text and be reported as a parse
  // error instead.
  if (!in) throw fs::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Json ProbeAssessmentArtifacts::to_dict() const {
  return Json{{"findings", core::path_text(findings_path)},
              {"assessment", core::path_text(assessment_path)},
              {"tree", core::path_text(tree_path)},
              {"benchmark_aggregate", core::path_text(benchmark_aggregate_path)},
              {"redacted_findings", core::path_text(redacted_findings_path)},
              {"discovery_pack_manifest", core::path_text(discovery_pack_manifest_path)},
              {"summary_markdown", core::path_text(summary_markdown_path)},
              {"summary_html", core::path_text(summary_html_path)},
              {"view_discovery", core::path_text(view_discovery_path)},
              {"presentation_html", core::path_text(presentation_html_path)},
              {"automation_surface_report", core::path_text(automation_surface_report_path)}};
}

ProbeAssessmentArtifacts artifact_paths(const fs::path& out_dir) {
  // Only joins names: no folder or file is created or looked for here.
  ProbeAssessmentArtifacts artifacts;
  artifacts.findings_path = out_dir / "findings.json";
  artifacts.assessment_path = out_dir / "assessment.json";
  artifacts.tree_path = out_dir / "tree.json";
  artifacts.benchmark_aggregate_path = out_dir / "benchmark-aggregate.json";
  artifacts.redacted_findings_path = out_dir / "redacted-findings.json";
  artifacts.discovery_pack_manifest_path = out_dir / "discovery-pack-manifest.json";
  artifacts.summary_markdown_path = out_dir / "DISCOVERY_SUMMARY.md";
  artifacts.summary_html_path = out_dir / "DISCOVERY_SUMMARY.html";
  artifacts.view_discovery_path = out_dir / "VIEW_DISCOVERY.html";
  artifacts.presentation_html_path = out_dir / "DISCOVERY_PRESENTATION.html";
  artifacts.automation_surface_report_path = out_dir / "AUTOMATION_SURFACE_REPORT.html";
  return artifacts;
}

StoredDocument& StoredDocument::operator=(Json document) {
  // Replaces the pointer and not the shared document, so copies made earlier keep what they had.
  document_ = std::make_shared<const Json>(std::move(document));
  return *this;
}

const Json& StoredDocument::get() const {
  // Filled at most once by reading. If reading or parsing throws, the pointer stays empty and the
  // next call tries again. A copy made before the first read loads the file for itself.
  if (!document_) document_ = std::make_shared<const Json>(core::parse_json(read_file_text(path_)));
  return *document_;
}

}  // namespace probe
