// The assessment document with its deployment decision for invoice generation, and the delivery
// manifest that separates customer-facing pages from operator artifacts. Both are derived from the
// in-memory findings document; the same findings always give the same decision.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "probe/artifacts.h"

namespace probe {

inline constexpr std::string_view ASSESSMENT_SCHEMA = "OskelProbeAssessmentV1";
inline constexpr std::string_view DISCOVERY_PACK_MANIFEST_SCHEMA = "OskelDiscoveryPackManifestV1";

// The assessment document: the findings' opportunities, comparisons, artifacts, findings and
// warnings restated, the deployment decision and a short summary. Members that are missing or of
// the wrong type read as empty; never throws on the document's shape.
core::Json assessment_payload(const core::Json& findings, const std::filesystem::path& findings_path,
                              const std::filesystem::path& redacted_findings_path);

// The decision object for the first invoice-generation opportunity: "ready_for_dry_run",
// "needs_review" or "blocked", with its reason, next actions, customer questions and the operator's
// four command lines. The paths are passed along but do not change the result.
core::Json deployment_decision(const core::Json& findings, const std::filesystem::path& findings_path,
                               const std::filesystem::path& redacted_findings_path);

// The questions to put to the customer for a decision status and the opportunity's finding codes;
// never empty.
std::vector<std::string> customer_questions(std::string_view status, const std::vector<std::string>& finding_codes);

// The delivery manifest: which of this run's artifacts (by bare file name) go to the customer and
// which stay with the operator, plus the safety phrases every customer page must and must not hold.
core::Json discovery_pack_manifest(const core::Json& assessment, const ProbeAssessmentArtifacts& artifacts);

}  // namespace probe
