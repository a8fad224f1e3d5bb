// The three customer-facing pages of a scan: the discovery pack's entry page and the two value pages (the working
// dashboard and the customer report). Each is one self-contained HTML document rendered from the assessment
// document; every inserted value is escaped and no path, row value or secret is ever placed in a page.
#pragma once
#include <string>

#include "core/json.h"

namespace probe {

// Where the entry page links to; the pipeline passes the bare file names of the same run so links stay relative.
struct ReportLinks {
  std::string surface_report = "AUTOMATION_SURFACE_REPORT.html";
  std::string summary = "DISCOVERY_SUMMARY.html";
  std::string presentation = "DISCOVERY_PRESENTATION.html";
  std::string redacted_findings = "redacted-findings.json";
};

std::string render_view_discovery_html(const core::Json& assessment, const ReportLinks& report_links = {});
std::string render_discovery_presentation_html(const core::Json& assessment);
std::string render_automation_surface_report_html(const core::Json& assessment);

}  // namespace probe
