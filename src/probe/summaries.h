// The two discovery summaries of an assessment run: DISCOVERY_SUMMARY.md for the operator and
// DISCOVERY_SUMMARY.html for the owner's go/no-go review. Both are rendered from the in-memory
// assessment document and show only the file names of the run's artifacts; neither reads a file.
#pragma once
#include <string>
#include <vector>

#include "core/json.h"
#include "probe/artifacts.h"
#include "probe/schema_comparison.h"

namespace probe {

// The Markdown summary, ending in one line feed. Values are written unchanged (no Markdown
// escaping). Missing members take their defaults and members of the wrong kind read as empty, so
// any JSON value is accepted.
std::string summary_markdown(const core::Json& assessment, const ProbeAssessmentArtifacts& artifacts);

// The same content as one self-contained HTML page with the brand bar and footer. Every value from
// the document is HTML-escaped; accepts any JSON value as summary_markdown does.
std::string summary_html(const core::Json& assessment, const ProbeAssessmentArtifacts& artifacts);

// The comparison records stored in an assessment's `schema_comparisons`: a non-list gives none,
// items and variants that are not objects are skipped, missing members are empty or 0.
std::vector<SchemaComparison> schema_comparisons_from_payload(const core::Json& value);

}  // namespace probe
