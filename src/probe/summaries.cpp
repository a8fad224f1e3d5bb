/*
 * Renders one assessment payload twice, as Markdown and as a self-contained HTML page. Both
 * renderers read the payload through the same small helpers, so decision defaults, score format,
 * opportunity cells and artifact labels agree between them. The Markdown side collects lines and
 * joins them at the end, while the HTML side concatenates fragments. Payload text stays raw until
 * an HTML helper puts it into markup, and that is where it is escaped, once; the generation time
 * is the exception, escaped up front because two fragments use it.
 */
#include "probe/summaries.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "core/html.h"
#include "core/json_read.h"
#include "core/settings.h"
#include "core/text.h"

namespace probe {
namespace {

using core::Json;
using core::json_dict;
using core::json_member;
using core::json_object_items;
using core::json_string_list;
using core::json_text;
using core::json_text_member;

// Used for both the page title and the main heading of the HTML. The Markdown heading spells the
// same words out itself, so a change here has to be made there too.
constexpr std::string_view TITLE = "Oskel Discovery Summary";

// Tells an absent key from one that is present with a null value, which a plain lookup of the
// member's text may not show.
bool has_member(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

// The separator goes only between parts: "a" and "b" with ", " give "a, b", a single part comes
// back unchanged and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The decision as both renderers need it, read in one place so that they cannot fall back to
// different defaults.
struct Decision {
  std::string status;
  std::string primary_workflow;
  std::string reason;
  std::vector<std::string> next_actions;
  std::vector<std::string> customer_questions;
  std::vector<std::string> commands;  // the values of recommended_commands, in key order
};

// A payload without a decision still gives a complete summary: the status is asked for with
// "blocked" as its default and the workflow with "invoice_generation", while the reason has no
// default text of its own.
Decision read_decision(const Json& assessment) {
  const Json decision = json_dict(json_member(assessment, "deployment_decision"));
  Decision out{json_text_member(decision, "status", "blocked"),
               json_text_member(decision, "primary_workflow", "invoice_generation"),
               json_text_member(decision, "reason"),
               json_string_list(json_member(decision, "next_actions")),
               json_string_list(json_member(decision, "customer_questions")),
               {}};
  const Json& commands = json_member(decision, "recommended_commands");
  // Iterating an array would also yield its elements, under their indexes as keys, so anything but
  // an object is ruled out first and leaves the command list empty.
  if (commands.is_object()) {
    for (const auto& [key, command] : commands.items()) out.commands.push_back(json_text(command));
  }
  return out;
}

// A missing, null or zero score reads as 0 (never -0.00); printf-style rounding works on the exact
// double, so 0.725 (stored just below) gives 0.72.
std::string score_text(const Json& score) {
  // Reading a double from a JSON string would throw, so the type is tested first; a score stored
  // as the text "0.9" therefore shows as 0.00.
  const double value = score.is_number() ? score.get<double>() : 0.0;
  return fmt::format("{:.2f}", value == 0.0 ? 0.0 : value);
}

// Workflow, readiness, source activity, score, savings assumption, observed facts.
std::array<std::string, 6> opportunity_cells(const Json& opportunity) {
  // The cells are matched to their headings by position alone. A change of order or number here
  // must be repeated in the headings of both the Markdown and the HTML opportunity table. The
  // texts are not escaped yet; the HTML side does that when it builds the row.
  return {
      json_text_member(opportunity, "workflow"),
      json_text_member(opportunity, "readiness"),
      has_member(opportunity, "source_activity") ? json_text(json_member(opportunity, "source_activity")) : "unknown",
      score_text(json_member(opportunity, "score")),
      json_text_member(opportunity, "savings_assumption"),
      joined(json_string_list(json_member(opportunity, "facts")), "; ")};
}

// Keeps only the last component, so the summaries do not show the directories the artifacts were
// written to: "/out/run1/tree.txt" becomes "tree.txt".
std::string artifact_label(const std::filesystem::path& path) { return core::path_text(path.filename()); }

// The order here is the order shown in both summaries. The redacted findings are left out on
// purpose of this list, since both renderers name them separately as the shareable artifact.
std::vector<std::string> local_only_labels(const ProbeAssessmentArtifacts& artifacts) {
  return {artifact_label(artifacts.findings_path),       artifact_label(artifacts.assessment_path),
          artifact_label(artifacts.tree_path),           artifact_label(artifacts.discovery_pack_manifest_path),
          artifact_label(artifacts.view_discovery_path), artifact_label(artifacts.summary_markdown_path),
          artifact_label(artifacts.summary_html_path),   artifact_label(artifacts.automation_surface_report_path)};
}

// Accepts integers and floats, and gives 0 for anything else, including null and numbers written
// as text. A fraction is cut toward zero: 3.9 gives 3 and -3.9 gives -3.
std::int64_t integer_value(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Converting a double outside the 64-bit range to an integer is undefined behaviour. The limit
  // sits a little below 2^63, about 9.223e18, so whatever passes fits; NaN and the infinities are
  // turned away before it.
  if (value.is_number_float() && std::isfinite(value.get<double>()) && std::fabs(value.get<double>()) < 9.2e18) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  return 0;
}

// ---- Markdown ----

void append_bullets(std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  // An empty list adds no line at all, so a section that must not look empty needs a placeholder
  // from its caller, as the warnings get.
  for (const auto& text : texts) lines.push_back("- " + text);
}

std::string rstripped(std::string text) {
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  // The erase starts one past the last character that is not white space: for "ab \n" that is
  // position 2, which leaves "ab". Text made of white space alone has no such character and is
  // emptied from position 0.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

// The heading and the column titles are written even when there are no opportunities, so the
// section is always present. The colons in the separator row align the three middle columns to the
// right.
void append_opportunity_table(std::vector<std::string>& lines, const Json& assessment) {
  lines.insert(lines.end(), {"", "## Automation Opportunities",
                             "| Workflow | Readiness | Source activity | Score | Savings assumption | Observed facts |",
                             "|---|---:|---:|---:|---|---|"});
  for (const Json* opportunity : json_object_items(json_member(assessment, "opportunities"))) {
    const auto cells = opportunity_cells(*opportunity);
    // The joined cells bring only the inner bars; the outer two are added here.
    lines.push_back("| " + joined({cells.begin(), cells.end()}, " | ") + " |");
  }
}

// Adds nothing for an empty list, not even the heading. The items are pointers rather than copies,
// so the payload they come from has to stay alive during the call.
void append_business_artifacts_markdown(std::vector<std::string>& lines, const std::vector<const Json*>& items) {
  if (items.empty()) return;
  lines.insert(lines.end(), {"", "## Business System Artifacts", "", "| Artifact | What it implies |", "|---|---|"});
  for (const Json* item : items) {
    lines.push_back("| " + json_text_member(*item, "label") + " | " + json_text_member(*item, "implication") + " |");
  }
  lines.emplace_back();
}

// The last line added is the "Warnings" heading, so the caller must append the warning bullets
// straight after this call; anything put between them would appear under that heading.
void append_artifact_lists(std::vector<std::string>& lines, const ProbeAssessmentArtifacts& artifacts) {
  lines.insert(lines.end(), {"", "## Artifacts", "Local-only artifacts:"});
  for (const auto& label : local_only_labels(artifacts)) lines.push_back("- `" + label + "`");
  lines.insert(lines.end(), {"", "Shareable artifact:", "- `" + artifact_label(artifacts.redacted_findings_path) + "`",
                             "", "## Warnings"});
}

// ---- HTML ----

std::string html_list(const std::vector<std::string>& texts) {
  // Expects raw texts and escapes each one itself. Text that is already escaped would be escaped
  // twice and show its entities to the reader.
  std::string out = "<ul>";
  for (const auto& text : texts) out += "<li>" + core::html_escape(text) + "</li>";
  return out + "</ul>\n";
}

std::string table_row(const std::vector<std::string>& cells, std::string_view tag = "td") {
  std::string out = "<tr>";
  // The format string names argument 0 twice, so the opening and closing tags always agree. The
  // cell is escaped but the tag is not, so the tag must come from the code and not from the
  // payload.
  for (const auto& cell : cells) out += fmt::format("<{0}>{1}</{0}>", tag, core::html_escape(cell));
  return out + "</tr>";
}

// Each table sits in a box that scrolls sideways when the table is wider than the screen; a
// `wide` table (the six opportunity columns) keeps a readable width on a phone and scrolls there.
std::string table(const std::vector<std::string>& header, const std::string& body_rows, bool wide = false) {
  // The header cells are raw texts, but `body_rows` is inserted as it is and must already be
  // markup built by table_row, which has done the escaping.
  return std::string("<div class=\"table-scroll\"><table") + (wide ? " class=\"wide\"" : "") + "><thead>" +
         table_row(header, "th") + "</thead><tbody>" + body_rows + "</tbody></table></div>\n";
}

std::string opportunity_row(const Json& opportunity) {
  const auto cells = opportunity_cells(opportunity);
  return table_row({cells.begin(), cells.end()});
}

// `number` is only the running number shown in the block's heading; the payload's own comparison
// id is not displayed.
std::string comparison_block_html(const Json& comparison, std::size_t number) {
  const auto shared = json_string_list(json_member(comparison, "shared_columns"));
  std::string rows;
  for (const Json* variant : json_object_items(json_member(comparison, "variants"))) {
    rows += table_row({json_text_member(*variant, "column"),
                       joined(json_string_list(json_member(*variant, "present_in")), ", "),
                       joined(json_string_list(json_member(*variant, "missing_from")), ", ")});
  }
  // Without this row a family that has no variants would show column titles above an empty body.
  if (rows.empty()) rows = table_row({"None", "-", "-"});
  // The shared columns do not pass through table_row, so they are escaped here, after joining.
  return fmt::format("<h3>Related source family {}</h3>\n<p><strong>Shared columns:</strong> {}</p>\n", number,
                     shared.empty() ? "None" : core::html_escape(joined(shared, ", "))) +
         table({"Column variant", "Present in", "Missing from"}, rows);
}

std::string schema_comparison_html(const Json& comparisons) {
  const auto items = json_object_items(comparisons);
  // With no comparisons the whole section disappears, heading included, because the caller simply
  // concatenates the empty string.
  if (items.empty()) return "";
  std::string out = "<h2>Source Schema Drift</h2>\n";
  // The index starts at 0 and the displayed number at 1, so two comparisons are headed 1 and 2.
  for (std::size_t i = 0; i < items.size(); ++i) out += comparison_block_html(*items[i], i + 1);
  return out;
}

std::string business_artifact_html(const Json& artifacts) {
  const auto items = json_object_items(artifacts);
  // Returning before the heading is built keeps an empty section off the page, as the schema
  // section does.
  if (items.empty()) return "";
  std::string rows;
  for (const Json* item : items)
    rows += table_row({json_text_member(*item, "label"), json_text_member(*item, "implication")});
  return "<h2>Business System Artifacts</h2>\n" + table({"Artifact", "What it implies"}, rows);
}

// The brand mark with the summary's rounder corners (radius 14 where the value pages use 8).
constexpr std::string_view BRAND_MARK_SVG =
    R"(<svg class="brand-mark" viewBox="0 0 64 64" width="42" height="42" aria-hidden="true" focusable="false">)"
    R"(<rect width="64" height="64" rx="14" fill="#1a1a2e"/>)"
    R"(<path d="M18 22 L32 47 L46 22" fill="none" stroke="#d4a843" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/>)"
    R"(<circle cx="32" cy="27" r="8.5" fill="none" stroke="#d4a843" stroke-width="3"/>)"
    R"(<circle cx="32" cy="27" r="2.6" fill="#d4a843"/>)"
    R"(<circle cx="32" cy="13.5" r="3" fill="#d4a843"/></svg>)";

// The braces need no doubling because this text reaches fmt as an argument and not as the format
// string. The `wide` rules belong to the opportunity table: its first four columns wrap only
// between words, while the last two, with longer texts, may break anywhere, and on screens up to
// 680px its minimum width makes the surrounding box scroll.
constexpr std::string_view SUMMARY_CSS = R"(:root {
  --page: #f5f5f0; --panel: #fffdf8; --text: #1a1a2e; --muted: #6b6b8a; --gold: #d4a843; --dark-gold: #b8860b;
  --line: rgba(26, 26, 46, 0.14);
  --sans: Inter, ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
  --mono: "JetBrains Mono", Consolas, monospace;
}
* { box-sizing: border-box; }
body { margin: 0; color: var(--text); font-family: var(--sans); line-height: 1.55;
  background: linear-gradient(135deg, rgba(212, 168, 67, 0.12), transparent 28rem), var(--page); }
main { width: min(1060px, calc(100vw - 32px)); margin: 28px auto 54px; }
.brand-bar { display: flex; justify-content: space-between; align-items: center; gap: 16px;
  padding-bottom: 16px; margin-bottom: 24px; border-bottom: 1px solid var(--line); }
.brand-lockup { display: flex; align-items: center; gap: 12px; }
.brand-wordmark { display: flex; flex-direction: column; line-height: 1.2; }
.brand-wordmark strong { letter-spacing: 0.16em; }
.brand-wordmark span { font-family: var(--mono); font-size: 0.58rem; letter-spacing: 0.34em; color: var(--muted); }
.brand-meta { display: flex; flex-direction: column; text-align: right; font-family: var(--mono); font-size: 0.76rem;
  color: var(--muted); }
h1 { font-size: clamp(2.2rem, 5vw, 4.2rem); line-height: 1; margin: 0 0 20px; }
p, li, th, td { overflow-wrap: anywhere; }
table.wide td:nth-child(-n+4) { overflow-wrap: normal; }
h2 { font-size: 1.45rem; margin: 30px 0 12px; }
h3 { font-family: var(--mono); font-size: 0.78rem; text-transform: uppercase; letter-spacing: 0.08em; color: var(--muted); }
code, pre { background: #f3ead4; border: 1px solid rgba(184, 134, 11, 0.24); border-radius: 6px; font-family: var(--mono); }
code { padding: 0 0.3em; }
pre { overflow-x: auto; padding: 1rem; }
.table-scroll { overflow-x: auto; }
table { width: 100%; border-collapse: collapse; background: var(--panel); border: 1px solid var(--line); border-radius: 8px; }
th, td { text-align: left; padding: 0.65rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-family: var(--mono); font-size: 0.74rem; text-transform: uppercase; color: var(--muted); }
.decision { background: var(--panel); border: 1px solid var(--line); border-left: 5px solid var(--gold);
  border-radius: 8px; padding: 4px 20px; box-shadow: 0 8px 24px rgba(26, 26, 46, 0.06); }
.footer { display: grid; grid-template-columns: 1fr auto; gap: 24px; margin-top: 40px; padding-top: 16px;
  border-top: 1px solid var(--line); font-size: 0.86rem; color: var(--muted); }
.footer strong { color: var(--text); }
.footer-contact span { display: block; }
a { color: var(--dark-gold); font-weight: 700; text-decoration: none; }
@media (max-width: 680px) {
  main { width: min(1060px, calc(100vw - 20px)); }
  .brand-bar { flex-direction: column; align-items: flex-start; }
  .brand-meta { text-align: left; }
  .footer { grid-template-columns: 1fr; }
  table.wide { min-width: 60rem; }
}
)";

// The style sheet is written into the page itself, so the HTML file can be moved or opened offline
// without losing its layout. The body is opened by the caller.
std::string html_head() {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>{}</title>\n"
      "<style>\n{}</style>\n</head>\n",
      TITLE, SUMMARY_CSS);
}

// The time must arrive escaped, as the parameter's name says, since it is inserted unchanged. The
// drawing is constant markup and must not be escaped.
std::string brand_bar(const std::string& escaped_generated_at) {
  return fmt::format(
      "<header class=\"brand-bar\">\n<div class=\"brand-lockup\" aria-label=\"Oskel Automation\">{}"
      "<div class=\"brand-wordmark\"><strong>OSKEL</strong><span>AUTOMATION</span></div></div>\n"
      "<div class=\"brand-meta\"><span>Prepared by Oskel Automation</span><span>Generated {}</span>"
      "<span>Local automation that stays on your machine</span></div>\n</header>\n",
      BRAND_MARK_SVG, escaped_generated_at);
}

std::string decision_html(const Decision& decision) {
  // The arguments fill the placeholders by position. The payload's single texts are escaped here,
  // whereas the two lists arrive as finished markup from html_list. The commands are joined with
  // line breaks before escaping, and the preformatted block keeps each on its own line.
  return fmt::format(
      "<h1>{}</h1>\n<section class=\"decision\">\n<p><strong>Decision:</strong> <code>{}</code></p>\n"
      "<p><strong>Primary workflow:</strong> <code>{}</code></p>\n<p>{}</p>\n</section>\n"
      "<h2>Next Actions</h2>\n{}<h2>Customer Questions</h2>\n{}"
      "<h2>Recommended Commands</h2>\n<pre>{}</pre>\n",
      TITLE, core::html_escape(decision.status), core::html_escape(decision.primary_workflow),
      core::html_escape(decision.reason), html_list(decision.next_actions), html_list(decision.customer_questions),
      core::html_escape(joined(decision.commands, "\n")));
}

std::string opportunities_html(const Json& opportunities) {
  std::string rows;
  for (const Json* opportunity : json_object_items(opportunities)) rows += opportunity_row(*opportunity);
  return "<h2>Automation Opportunities</h2>\n" +
         table({"Workflow", "Readiness", "Source activity", "Score", "Savings assumption", "Observed facts"}, rows,
               true);
}

std::string artifacts_and_warnings_html(const Json& assessment, const ProbeAssessmentArtifacts& artifacts) {
  auto warnings = json_string_list(json_member(assessment, "warnings"));
  // The list is a local copy, so the placeholder does not alter the payload.
  if (warnings.empty()) warnings.push_back("None.");
  return "<h2>Artifacts</h2>\n<h3>Local-only artifacts</h3>\n" + html_list(local_only_labels(artifacts)) +
         "<h3>Shareable artifact</h3>\n" + html_list({artifact_label(artifacts.redacted_findings_path)}) +
         "<h2>Warnings</h2>\n" + html_list(warnings);
}

// Takes the same escaped time as the brand bar and inserts it unchanged.
std::string footer(const std::string& escaped_generated_at) {
  return fmt::format(
      "<footer class=\"footer\">\n<div><strong>Local-first privacy note.</strong> Customer-facing discovery pages "
      "exclude raw rows, SMTP secrets, OAuth tokens, generated PDFs, and support bundle payloads.</div>\n"
      "<div class=\"footer-contact\"><span><strong>Oskel Automation</strong></span><span>{}</span>"
      "<span>Generated {}</span></div>\n</footer>\n",
      core::SUPPORT_EMAIL, escaped_generated_at);
}

}  // namespace

// Turns the stored JSON back into typed comparisons, which the Markdown renderer for schema
// variants takes; the HTML side reads the JSON directly instead. A comparison whose variants are
// missing is still kept, with an empty variant list, so the result has one entry for each object
// found.
std::vector<SchemaComparison> schema_comparisons_from_payload(const Json& value) {
  std::vector<SchemaComparison> comparisons;
  for (const Json* item : json_object_items(value)) {
    SchemaComparison comparison{json_text_member(*item, "comparison_id"),
                                integer_value(json_member(*item, "source_count")),
                                json_string_list(json_member(*item, "shared_columns")),
                                {}};
    for (const Json* variant : json_object_items(json_member(*item, "variants"))) {
      comparison.variants.push_back({json_text_member(*variant, "column"),
                                     json_string_list(json_member(*variant, "present_in")),
                                     json_string_list(json_member(*variant, "missing_from"))});
    }
    comparisons.push_back(std::move(comparison));
  }
  return comparisons;
}

// Each entry becomes a line when the list is joined at the end, and an empty entry becomes a blank
// line. The append helpers therefore have to run in the order the sections should appear.
std::string summary_markdown(const Json& assessment, const ProbeAssessmentArtifacts& artifacts) {
  const Decision decision = read_decision(assessment);
  std::vector<std::string> lines = {"# Oskel Discovery Summary",
                                    "",
                                    "Decision: `" + decision.status + "`",
                                    "Primary workflow: `" + decision.primary_workflow + "`",
                                    "Reason: " + decision.reason,
                                    "",
                                    "## Next Actions"};
  append_bullets(lines, decision.next_actions);
  lines.insert(lines.end(), {"", "## Customer Questions"});
  append_bullets(lines, decision.customer_questions);
  lines.insert(lines.end(), {"", "## Recommended Commands", "```powershell"});
  lines.insert(lines.end(), decision.commands.begin(), decision.commands.end());
  // Closes the fence opened before the commands; without it everything that follows would be shown
  // as code.
  lines.emplace_back("```");
  append_opportunity_table(lines, assessment);
  const std::string drift =
      render_schema_variant_markdown(schema_comparisons_from_payload(json_member(assessment, "schema_comparisons")));
  // The drift text is added as one entry though it may hold several lines. Its trailing line
  // breaks are removed first, so that the spacing after it comes only from the empty entry.
  if (!drift.empty()) lines.insert(lines.end(), {"", rstripped(drift), ""});
  append_business_artifacts_markdown(lines, json_object_items(json_member(assessment, "business_artifacts")));
  append_artifact_lists(lines, artifacts);
  const auto warnings = json_string_list(json_member(assessment, "warnings"));
  // Both branches of the conditional need the same type, hence the vector spelled out around the
  // placeholder.
  append_bullets(lines, warnings.empty() ? std::vector<std::string>{"None."} : warnings);
  return joined(lines, "\n") + "\n";
}

std::string summary_html(const Json& assessment, const ProbeAssessmentArtifacts& artifacts) {
  // Escaped once here because both the brand bar and the footer insert it as it stands.
  const std::string generated_at = core::html_escape(json_text_member(assessment, "generated_at"));
  return html_head() + "<body>\n<main>\n" + brand_bar(generated_at) + decision_html(read_decision(assessment)) +
         opportunities_html(json_member(assessment, "opportunities")) +
         schema_comparison_html(json_member(assessment, "schema_comparisons")) +
         business_artifact_html(json_member(assessment, "business_artifacts")) +
         artifacts_and_warnings_html(assessment, artifacts) + footer(generated_at) + "</main>\n</body>\n</html>\n";
}

}  // namespace probe
