/*
 * Builds three self-contained HTML pages from the assessment document by joining strings. The
 * entry page shows the decision, links, actions and questions; the two value pages share
 * render_value_report and differ in title, schema, lead and closing call to action. Workflow
 * payloads derived from the assessment feed the counts, the recommendation, the cards and the
 * embedded JSON. Escaping happens where document text enters the markup: parameters ending in
 * _html are inserted as they are, so the caller must have escaped them. The head helper opens main
 * and body, and each renderer closes them.
 */
#include "probe/customer_pages.h"

#include <optional>
#include <string_view>
#include <vector>

#include "core/html.h"
#include "core/settings.h"
#include "probe/page_assets.h"
#include "probe/page_text.h"
#include "probe/value_model.h"
#include "probe/workflow_cards.h"

namespace probe {
namespace {

using core::html_escape;
using core::Json;

// The title appears both in the head and as the page heading, while the schema name goes into the
// embedded JSON payload.
constexpr std::string_view PRESENTATION_TITLE = "Oskel Discovery Value Dashboard";
constexpr std::string_view PRESENTATION_SCHEMA = "OskelDiscoveryPresentationV1";
constexpr std::string_view PRESENTATION_LEAD =
    "Review the workflows the customer wants to pursue, compare readiness and estimated impact, and choose the first "
    "narrow build to scope.";
constexpr std::string_view SURFACE_TITLE = "Oskel Automation Surface Report";
constexpr std::string_view SURFACE_SCHEMA = "OskelAutomationSurfaceReportV1";
constexpr std::string_view SURFACE_LEAD =
    "This discovery report ranks low-risk automation surfaces, summarizes estimated impact, and recommends the first "
    "narrow workflow before any production build or monitoring plan is quoted.";

// Returns unescaped text. The pages escape it for markup, but the JSON payload takes it raw.
std::string generated_at(const Json& assessment) { return page_text(assessment, "generated_at"); }

// Readiness counts over the workflow payloads: stale sources count too, although their cards cannot be selected.
struct WorkflowCounts {
  // Ready workflows are also candidates, so ready never exceeds candidates, nor candidates the
  // total.
  size_t ready = 0;
  size_t candidates = 0;
  size_t total = 0;
};

WorkflowCounts count_workflows(const Json& payloads) {
  WorkflowCounts counts;
  for (const auto& payload : payloads) {
    const std::string readiness = page_text(payload, "readiness");
    counts.ready += readiness == "ready";
    // Anything other than "blocked" is a candidate, including an unfamiliar readiness. One ready,
    // one needs_review and one blocked payload give 1 ready, 2 candidates and 3 in total.
    counts.candidates += readiness != "blocked";
    ++counts.total;
  }
  return counts;
}

// Reads as ready out of total, for example "1/3", with blocked workflows in the second number.
// Without payloads it is "0/0".
std::string ready_now(const WorkflowCounts& counts) {
  return std::to_string(counts.ready) + "/" + std::to_string(counts.total);
}

// The title must already be escaped and the styles go in verbatim. The second style sheet follows
// the first, so it wins between rules of equal weight. The html, body and main elements stay open
// for the caller to close.
std::string document_head(std::string_view title_html, std::string_view first_css, std::string_view second_css) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  html += title_html;
  html += "</title>\n<style>\n";
  html += first_css;
  html += second_css;
  html += "</style>\n</head>\n<body>\n<main>\n";
  return html;
}

// Drawn inline so that the page needs no image file beside it. It is hidden from screen readers
// because the surrounding block carries the brand name as its label.
std::string brand_mark_svg() {
  return "<svg class=\"brand-mark\" viewBox=\"0 0 64 64\" width=\"42\" height=\"42\" aria-hidden=\"true\" "
         "focusable=\"false\">"
         "<rect width=\"64\" height=\"64\" rx=\"8\" fill=\"#1a1a2e\"/>"
         "<path d=\"M18 22 L32 47 L46 22\" fill=\"none\" stroke=\"#d4a843\" stroke-width=\"5\" "
         "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
         "<circle cx=\"32\" cy=\"27\" r=\"8.5\" fill=\"none\" stroke=\"#d4a843\" stroke-width=\"3\"/>"
         "<circle cx=\"32\" cy=\"27\" r=\"2.6\" fill=\"#d4a843\"/>"
         "<circle cx=\"32\" cy=\"13.5\" r=\"3\" fill=\"#d4a843\"/></svg>";
}

// Inserts the date without escaping it; the renderers pass the escaped form.
std::string brand_bar(std::string_view generated_html) {
  return "<header class=\"brand-bar\">\n<div class=\"brand-lockup\" aria-label=\"Oskel Automation\">" +
         brand_mark_svg() +
         "<div class=\"wordmark\"><strong>OSKEL</strong><span>AUTOMATION</span></div></div>\n"
         "<div class=\"doc-meta\"><div>Prepared by Oskel Automation</div><div>Generated " +
         std::string(generated_html) + "</div></div>\n</header>\n";
}

// Closes the content of all three pages. The privacy note is fixed wording, so a change to what
// the pages include has to be checked against it.
std::string document_footer(std::string_view generated_html) {
  return "<footer class=\"doc-footer\">\n<p><strong>Local-first privacy note.</strong> Customer-facing discovery pages "
         "are generated from structure metadata and do not include raw invoice rows, SMTP secrets, OAuth tokens, "
         "generated PDFs, or support bundle payloads.</p>\n"
         "<div class=\"contact\"><strong>Oskel Automation</strong><span>Local automation that stays on your "
         "machine</span><a href=\"mailto:" +
         std::string(core::SUPPORT_EMAIL) + "\">" + std::string(core::SUPPORT_EMAIL) + "</a><span>Generated " +
         std::string(generated_html) + "</span></div>\n</footer>\n";
}

std::string html_list(const std::vector<std::string>& items) {
  // An empty list still gives a valid list with one item, so a card on the entry page is not left
  // blank under its heading.
  if (items.empty()) return "<ul>\n<li>No action required.</li>\n</ul>\n";
  std::string html = "<ul>\n";
  // Items are plain text and are escaped here; a caller that escaped them first would show the
  // entities to the reader.
  for (const auto& item : items) html += "<li>" + html_escape(item) + "</li>\n";
  return html + "</ul>\n";
}

// Takes the recommended payload, if there is one, and writes its label, summary, expected output
// and build size into fixed sentences. The result is finished markup that value_hero inserts as it
// is.
std::string recommended_workflow_html(const std::optional<Json>& workflow) {
  std::string html = "<div class=\"recommendation\">\n<span class=\"label\">Recommended first workflow</span>\n";
  // Without a recommendation the panel asks for a sample file, so that the customer still has a
  // next step.
  if (!workflow) {
    return html +
           "<strong>Collect a representative source file</strong>\n<p>Scope: no production automation yet. Expected "
           "output: a rerun discovery with a ready or needs-review workflow. Customer responsibility: provide an "
           "approved sample export. Fallback: keep the current manual process.</p>\n</div>\n";
  }
  return html + "<strong>" + html_escape(page_text(*workflow, "label")) +
         "</strong>\n<p>Scope: " + html_escape(page_text(*workflow, "summary")) +
         " Expected output: " + html_escape(page_text(*workflow, "expectedOutput")) +
         " Customer responsibility: confirm the source file, reviewer, and fallback process. Estimated build size: " +
         html_escape(page_text(*workflow, "buildSize")) + ".</p>\n</div>\n";
}

// Used by the surface report alone. The addresses come from the core settings, so the page and the
// rest of the program change together.
std::string automation_surface_cta_html() {
  return "<section class=\"report-cta\" aria-labelledby=\"book-build-title\">\n<div>\n"
         "<h2 id=\"book-build-title\">Ready to see the quote?</h2>\n"
         "<p>Start or return to the hosted intake. With consent, the Oskel Scan can upload this customer-facing "
         "report and show estimated savings, deposit, and support options.</p>\n"
         "<p>Card entry is handled by Stripe Checkout. Oskel never collects card numbers in this local report or "
         "scan.</p>\n</div>\n<div class=\"report-cta-actions\">\n"
         "<a class=\"report-cta-button primary\" href=\"" +
         std::string(core::START_FUNNEL_URL) +
         "\">Open hosted intake</a>\n"
         "<a class=\"report-cta-button secondary\" href=\"mailto:" +
         std::string(core::SUPPORT_EMAIL) + "\">Email us</a>\n</div>\n</section>\n";
}

// Both label and value are inserted unescaped: labels are literals here, and document values are
// escaped by the caller.
std::string metric(std::string_view label, std::string_view value_html, std::string_view id = {}) {
  std::string html = "<div class=\"metric\"><span class=\"label\">" + std::string(label) + "</span><strong";
  // The attribute is left out when no id is given, since an empty id is invalid HTML. A given id
  // must be unique within the page.
  if (!id.empty()) html += " id=\"" + std::string(id) + "\"";
  return html + ">" + std::string(value_html) + "</strong></div>\n";
}

// The id must match the aria-labelledby of the section that encloses this title, otherwise the
// section loses its accessible name.
std::string section_title(std::string_view id, std::string_view heading, std::string_view note_html) {
  return "<div class=\"section-title\">\n<h2 id=\"" + std::string(id) + "\">" + std::string(heading) +
         "</h2>\n<p class=\"section-note\">" + std::string(note_html) + "</p>\n</div>\n";
}

// What differs between the two value pages. The views do not own their text, so it must outlive
// the rendering call; the callers pass constants. An empty cta_html leaves the closing block out.
struct ValuePage {
  std::string_view title;
  std::string_view schema;
  std::string_view lead;
  std::string cta_html;
};

// Escapes the title and lead itself, unlike the helpers that take ready markup.
std::string value_hero(const ValuePage& page, const WorkflowCounts& counts, const std::optional<Json>& recommended) {
  return "<section class=\"hero\" aria-labelledby=\"dashboard-title\">\n<div class=\"hero-copy\">\n"
         "<h1 id=\"dashboard-title\">" +
         html_escape(page.title) + "</h1>\n<p class=\"lead\">" + html_escape(page.lead) +
         "</p>\n</div>\n<aside class=\"summary-panel\" aria-label=\"Live discovery totals\">\n"
         "<span class=\"label\">Nonbinding estimate</span>\n<div class=\"summary-grid\">\n" +
         metric("Selected", "0", "selected-count") + metric("Hours / month", "0.0", "total-hours") +
         metric("Value / month", "$0", "total-value") + metric("Ready now", ready_now(counts)) +
         "</div>\n<p class=\"notice\">Discovery before the build. The dashboard shows where the business can reduce "
         "manual work before a build or monitoring plan is quoted.</p>\n" +
         recommended_workflow_html(recommended) + "</aside>\n</section>\n";
}

// Static text without amounts: nothing from the assessment reaches this panel, so it reads the
// same for each customer.
std::string pricing_panel() {
  return "<aside class=\"pricing-panel\" aria-label=\"Scope guidance\">\n<span class=\"label\">Scope guidance</span>\n"
         "<h3>Flexible pricing after discovery</h3>\n<div class=\"pricing-list\">\n"
         "<div class=\"price-row\"><span>Discovery</span><strong>Before build</strong></div>\n"
         "<div class=\"price-row\"><span>Automation build</span><strong>Scope-based</strong></div>\n"
         "<div class=\"price-row\"><span>Monitoring/support</span><strong>As needed</strong></div>\n</div>\n"
         "<div class=\"total-band\"><span class=\"label\">Next step</span><strong>Scope the first approved "
         "workflow</strong></div>\n"
         "<p class=\"footnote\">Pricing is flexible and scope-based. Use this report to choose the first approved "
         "workflow, expected output, reviewer, fallback process, and support boundary before a quote is written.</p>\n"
         "</aside>\n";
}

// Needs the payloads and the counts taken from them, so that the number in the note agrees with
// the cards below it.
std::string automation_menu(const Json& payloads, const WorkflowCounts& counts) {
  std::string cards;
  // Cards keep the payload order and include blocked workflows, so there can be more cards than
  // the candidate count in the section note.
  for (const auto& payload : payloads) cards += workflow_card(payload);
  return "<section aria-labelledby=\"automation-title\">\n" +
         section_title("automation-title", "Automation menu",
                       std::to_string(counts.candidates) +
                           " candidate workflow(s) found. Blocked workflows stay visible so the customer can see what "
                           "source data would unlock next.") +
         "<div class=\"dashboard-grid\">\n<div class=\"automation-grid\">\n" + cards + "</div>\n" + pricing_panel() +
         "</div>\n</section>\n";
}

// Assembles a value page from top to bottom. The order of the appended parts is the order on the
// page, and several parts rely on elements opened before them.
std::string render_value_report(const Json& assessment, const ValuePage& page) {
  // Made once and shared by the hero, the cards and the JSON payload, so the visible figures and
  // the embedded data describe the same workflows.
  const Json payloads = workflow_payloads(assessment);
  const WorkflowCounts counts = count_workflows(payloads);
  // Two forms of one date are needed: the raw text for the JSON payload and the escaped text for
  // the brand bar and footer.
  const std::string generated = generated_at(assessment);
  const std::string generated_html = html_escape(generated);

  // Here the brand styles come second and can override the page's own; the entry page uses the
  // opposite order.
  std::string html = document_head(html_escape(page.title), page_assets::VALUE_PAGE_CSS, page_assets::BRAND_CSS);
  html += brand_bar(generated_html);
  html += value_hero(page, counts, recommended_workflow(payloads));
  html += "<section aria-labelledby=\"labor-title\">\n" +
          section_title("labor-title", "Wage controls",
                        "Adjust hourly wage assumptions here; selected workflow savings update instantly.") +
          "<div class=\"labor-grid\">\n" + labor_profile_cards() + "</div>\n</section>\n";
  html += automation_menu(payloads, counts);
  // Finished markup, or nothing at all for the dashboard.
  html += page.cta_html;
  html += document_footer(generated_html);
  // The application/json type makes the browser keep this as data instead of running it. The
  // element stands before the estimator script, so it already exists in the document when that
  // script runs.
  html += "</main>\n<script id=\"dashboard-payload\" type=\"application/json\" data-dashboard-payload>";
  // Entities are not decoded inside a script element, so escaped text would reach a reader of the
  // JSON with its entities intact. For the same reason the payload must not contain a literal
  // closing script tag, which would end the element early.
  html += dashboard_payload_text(page.schema, generated, payloads);
  html += "</script>\n<script>\n";
  // Inserted verbatim as code, so HTML escaping would break it.
  html += page_assets::ESTIMATOR_SCRIPT;
  html += "</script>\n</body>\n</html>\n";
  return html;
}

// The decision as the entry page reads it: anything that is not an object reads as empty.
struct EntryDecision {
  // These members hold plain text, not markup; the functions that print them do the escaping.
  std::string status;
  std::string reason;
  std::string primary_workflow;
  std::vector<std::string> next_actions;
  std::vector<std::string> customer_questions;
};

// Resolves the defaults in one place, so that the hero and the summary cannot disagree about the
// decision.
EntryDecision entry_decision(const Json& assessment) {
  const Json decision = dict(page_member(assessment, "deployment_decision"));
  // The fallback for the status is "blocked", the cautious choice: an assessment without a
  // decision does not look ready. The reason has no such fallback and may be empty.
  return {with_blanks(page_text(decision, "status", "blocked")), page_text(decision, "reason"),
          with_blanks(page_text(decision, "primary_workflow", "invoice_generation")),
          string_list(page_member(decision, "next_actions")), string_list(page_member(decision, "customer_questions"))};
}

// Combines two sources: the status and primary workflow come from the decision, the counts and the
// heading from the payloads. It takes the payloads directly because the entry page embeds no JSON.
std::string entry_hero(const EntryDecision& decision, const Json& payloads) {
  const WorkflowCounts counts = count_workflows(payloads);
  const std::optional<Json> recommended = recommended_workflow(payloads);
  // Document text is escaped here, at the point of choice, because the markup below joins heading
  // and summary without further treatment. With no recommended workflow, fixed wording asks for a
  // source file.
  const std::string heading = recommended ? html_escape(page_text(*recommended, "label")) : "Collect source files";
  const std::string summary = recommended
                                  ? html_escape(page_text(*recommended, "summary"))
                                  : "Oskel needs one approved local export before quoting the first automation.";
  return "<section class=\"entry-hero\" aria-labelledby=\"discovery-title\">\n<div class=\"hero-copy\">\n"
         "<h1 id=\"discovery-title\">Oskel Discovery Pack</h1>\n"
         "<p class=\"lead\">A customer-safe review of local workflow files, automation fit, estimated value, and the "
         "first narrow workflow worth quoting. Local automation that stays on your machine.</p>\n</div>\n"
         "<aside class=\"entry-panel\" aria-label=\"Discovery recommendation\">\n"
         "<span class=\"label\">Recommended first workflow</span>\n<h2>" +
         heading + "</h2>\n<p>" + summary + "</p>\n<div class=\"summary-grid\">\n" +
         metric("Decision", html_escape(decision.status)) + metric("Ready now", ready_now(counts)) +
         metric("Candidates", std::to_string(counts.candidates)) +
         metric("Primary", html_escape(decision.primary_workflow)) + "</div>\n</aside>\n</section>\n";
}

// The label is a literal and the value must be finished markup, so text from the decision is
// escaped before it is passed.
std::string summary_row(std::string_view label, std::string_view value_html) {
  return "<div class=\"summary-row\"><span>" + std::string(label) + "</span><div>" + std::string(value_html) +
         "</div></div>\n";
}

// Decision and reason come from the assessment, while the privacy row is a fixed promise that has
// to stay true of the customer pages.
std::string executive_summary(const EntryDecision& decision) {
  return "<section class=\"summary-card\" aria-labelledby=\"executive-title\">\n"
         "<h2 id=\"executive-title\">Executive Summary</h2>\n<div class=\"summary-stack\">\n" +
         summary_row("Decision", html_escape(decision.status)) + summary_row("Reason", html_escape(decision.reason)) +
         summary_row("Privacy",
                     "Customer-facing pages exclude raw rows, secrets, generated PDFs, and unredacted local paths.") +
         "</div>\n</section>\n";
}

// Only the link target is escaped, as it comes from outside; the other three texts are inserted as
// markup and must be literals or already escaped.
std::string link_card(std::string_view target, std::string_view eyebrow, std::string_view title,
                      std::string_view sentence) {
  return "<a class=\"link-card\" href=\"" + html_escape(target) + "\"><span class=\"eyebrow\">" + std::string(eyebrow) +
         "</span><strong>" + std::string(title) + "</strong><span>" + std::string(sentence) + "</span></a>\n";
}

// The targets are taken from the caller's ReportLinks and written as given apart from escaping, so
// relative links resolve against the place where the entry page is stored.
std::string report_files(const ReportLinks& links) {
  return "<section aria-labelledby=\"links-title\">\n" +
         section_title("links-title", "Report Files",
                       "Start with the discovery dashboard, then use the summary for the go/no-go review.") +
         "<div class=\"link-grid\">\n" +
         link_card(links.surface_report, "Customer report", "Automation Surface Report",
                   "Opportunity ranking, selected pilot estimate, value model, and workflow readiness.") +
         link_card(links.summary, "Owner review", "Discovery Summary",
                   "Decision, next actions, customer questions, and support-safe artifact list.") +
         link_card(links.presentation, "Working model", "Discovery Value Dashboard",
                   "Interactive local estimate for role rates, run frequency, and selected workflows.") +
         "</div>\n</section>\n";
}

// Both lists go through html_list, so an empty list of questions also reads "No action required."
std::string actions_and_questions(const EntryDecision& decision) {
  return "<section class=\"two-col\" aria-label=\"Actions and questions\">\n"
         "<div class=\"action-card\">\n<h2>Next Actions</h2>\n" +
         html_list(decision.next_actions) + "</div>\n<div class=\"action-card\">\n<h2>Customer Questions</h2>\n" +
         html_list(decision.customer_questions) + "</div>\n</section>\n";
}

// The visible name is fixed while the target comes from the links, so renaming the artifact means
// changing this text as well.
std::string privacy_note(const ReportLinks& links) {
  return "<p class=\"privacy-note\">Support artifact: <a href=\"" + html_escape(links.redacted_findings) +
         "\">redacted-findings.json</a>. This file is for Oskel configuration/support work and keeps structure "
         "metadata separate from raw customer data.</p>\n";
}

}  // namespace

// The entry page contains no script: its figures are final when written, unlike the totals on the
// value pages. The decision is read once and passed to the parts that need it.
std::string render_view_discovery_html(const Json& assessment, const ReportLinks& report_links) {
  const EntryDecision decision = entry_decision(assessment);
  const std::string generated_html = html_escape(generated_at(assessment));
  std::string html = document_head("Oskel Discovery Pack", page_assets::BRAND_CSS, page_assets::ENTRY_PAGE_CSS);
  html += brand_bar(generated_html);
  html += entry_hero(decision, workflow_payloads(assessment));
  html += executive_summary(decision);
  html += report_files(report_links);
  html += actions_and_questions(decision);
  html += privacy_note(report_links);
  html += document_footer(generated_html);
  // Closes what document_head opened; a part appended after this would fall outside the document.
  html += "</main>\n</body>\n</html>\n";
  return html;
}

std::string render_discovery_presentation_html(const Json& assessment) {
  // The empty last member means no call to action, which is the visible structural difference from
  // the surface report.
  return render_value_report(assessment, {PRESENTATION_TITLE, PRESENTATION_SCHEMA, PRESENTATION_LEAD, {}});
}

std::string render_automation_surface_report_html(const Json& assessment) {
  // The temporary page description lives until the call returns, long enough for the reference
  // that render_value_report takes.
  return render_value_report(assessment, {SURFACE_TITLE, SURFACE_SCHEMA, SURFACE_LEAD, automation_surface_cta_html()});
}

}  // namespace probe
