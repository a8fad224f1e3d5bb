/*
 * Checks the Markdown and HTML renderings of one assessment document, and the reader that turns
 * its schema comparisons back into typed records. The usual start is the complete assessment of a
 * scan that found nothing. A test overwrites or erases a few of its members, renders it with one
 * shared set of artifact paths and looks for exact fragments of the text. Because the renderers
 * read loosely typed JSON, other tests hand them members that are missing or of the wrong kind and
 * expect defaults or omitted entries. Markdown keeps text as given while HTML escapes it, so the
 * two are checked apart.
 */
#include "probe/summaries.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/html.h"
#include "core/settings.h"

namespace {

using core::Json;
using testing::HasSubstr;
using testing::Not;

// The paths are built on the first call and shared by reference from then on. The expected
// artifact lists hold bare file names, so the folder given here is not part of them.
const probe::ProbeAssessmentArtifacts& artifacts() {
  static const auto paths = probe::artifact_paths("/tmp/report folder");
  return paths;
}

// The assessment of a scan that found nothing: no opportunity, so invoice generation is blocked.
Json empty_scan_assessment() {
  // Braces decide the JSON kind: a list of two-element lists that each start with a string becomes
  // an object, another list becomes an array. Empty lists are spelled Json::array() because bare
  // braces would give null.
  return Json{
      {"schema", "OskelProbeAssessmentV1"},
      {"generated_at", "2026-03-01T09:30:00"},
      {"root", "/home/owner"},
      {"opportunities", Json::array()},
      {"schema_comparisons", Json::array()},
      {"business_artifacts", Json::array()},
      {"findings", Json::array()},
      {"warnings", Json::array()},
      {"deployment_decision",
       {{"status", "blocked"},
        {"primary_workflow", "invoice_generation"},
        {"readiness", "blocked"},
        {"score", 0.0},
        {"source_path", ""},
        {"reason", "No invoice-generation opportunity was detected."},
        {"finding_codes", Json::array()},
        {"next_actions", {"Collect one representative invoice spreadsheet or CSV."}},
        {"customer_questions",
         {"Which file currently starts the invoice process?",
          "Can the customer provide one approved invoice source and expected output?"}},
        {"recommended_commands",
         {{"config_build", "oskel config build <findings.json> --out customer_config.yaml"},
          {"dry_run", "oskel process file <invoice-source> --config customer_config.yaml --dry-run"},
          {"pilot_readiness",
           "oskel pilot readiness --root <customer-folder> --probe-artifact <redacted-findings.json> --json"},
          {"support_bundle",
           "oskel support bundle --probe-artifact <redacted-findings.json> --out support-bundle.zip"}}}}},
      {"summary", {{"data_source_count", 0}, {"template_count", 0}, {"ready_workflows", Json::array()}}},
  };
}

// The text is compared byte for byte, so the title follows the opening bracket at once and the
// last bullet ends with a single newline. An empty opportunity list still prints the table header
// and an empty warning list prints None, while the drift and business sections leave out even
// their headings.
const char* const EMPTY_SCAN_MARKDOWN = R"(# Oskel Discovery Summary

Decision: `blocked`
Primary workflow: `invoice_generation`
Reason: No invoice-generation opportunity was detected.

## Next Actions
- Collect one representative invoice spreadsheet or CSV.

## Customer Questions
- Which file currently starts the invoice process?
- Can the customer provide one approved invoice source and expected output?

## Recommended Commands
```powershell
oskel config build <findings.json> --out customer_config.yaml
oskel process file <invoice-source> --config customer_config.yaml --dry-run
oskel pilot readiness --root <customer-folder> --probe-artifact <redacted-findings.json> --json
oskel support bundle --probe-artifact <redacted-findings.json> --out support-bundle.zip
```

## Automation Opportunities
| Workflow | Readiness | Source activity | Score | Savings assumption | Observed facts |
|---|---:|---:|---:|---|---|

## Artifacts
Local-only artifacts:
- `findings.json`
- `assessment.json`
- `tree.json`
- `discovery-pack-manifest.json`
- `VIEW_DISCOVERY.html`
- `DISCOVERY_SUMMARY.md`
- `DISCOVERY_SUMMARY.html`
- `AUTOMATION_SURFACE_REPORT.html`

Shareable artifact:
- `redacted-findings.json`

## Warnings
- None.
)";

// The text between two markers, both included.
std::string span(const std::string& text, const std::string& from, const std::string& to) {
  // In "aXbYc" with the markers X and Y, begin is 1 and end is 3, so 3 + 1 - 1 = 3 characters come
  // back: "XbY". The search for the second marker starts at the first, which skips earlier
  // occurrences. If the first marker is absent, the second search starts at npos and fails too.
  const auto begin = text.find(from);
  const auto end = text.find(to, begin);
  // A readable placeholder makes the comparison in the caller fail with a clear message, where
  // substr would throw for a start past the end.
  if (begin == std::string::npos || end == std::string::npos) return "<markers not found>";
  return text.substr(begin, end + to.size() - begin);
}

// Comparing the whole output also catches reordered sections and stray blank lines, which the
// fragment checks elsewhere can pass over.
TEST(SummaryMarkdown, EmptyScanWholeFile) {
  EXPECT_EQ(probe::summary_markdown(empty_scan_assessment(), artifacts()), EMPTY_SCAN_MARKDOWN);
}

TEST(SummaryMarkdown, MissingOrWrongKindMembersTakeDefaults) {
  // The defaults are a blocked status, the invoice_generation workflow and an empty reason, which
  // leaves the space after its colon. Each list section keeps its heading with nothing below it,
  // and the powershell fence closes right after it opens.
  const std::string expected_head =
      "# Oskel Discovery Summary\n\nDecision: `blocked`\nPrimary workflow: `invoice_generation`\nReason: \n\n"
      "## Next Actions\n\n## Customer Questions\n\n## Recommended Commands\n```powershell\n```\n\n"
      "## Automation Opportunities\n";
  // The kinds go wrong at different depths: no members at all, a document that is an array,
  // members that are scalars, and members of which some are containers holding the wrong things.
  // In the last one recommended_commands is an array where an object is expected, and
  // opportunities is an array without a single object.
  const Json documents[] = {
      Json::object(),
      Json::array(),  // not even an object
      Json{{"deployment_decision", "blocked"}, {"opportunities", "none"}, {"warnings", 3}},
      Json{{"deployment_decision",
            {{"next_actions", "call them"}, {"customer_questions", {{"q", 1}}}, {"recommended_commands", {"a"}}}},
           {"opportunities", {1, "two", nullptr}},
           {"schema_comparisons", {{"not", "a list"}}},
           {"business_artifacts", {"label"}}},
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(core::encode_json(document, core::JSON_SPACED));
    // Declared outside the assertion because ASSERT_NO_THROW runs its statement in a block of its
    // own, and the text is needed afterwards.
    std::string markdown;
    ASSERT_NO_THROW(markdown = probe::summary_markdown(document, artifacts()));
    // The page is rendered only to show that the same documents raise no exception there; its text
    // is discarded.
    ASSERT_NO_THROW(probe::summary_html(document, artifacts()));
    EXPECT_EQ(markdown.substr(0, expected_head.size()), expected_head);
    // The blank line straight after the delimiter row shows that no table row was made from the
    // bad entries and that neither optional section appeared.
    EXPECT_THAT(markdown, HasSubstr("|---|---:|---:|---:|---|---|\n\n## Artifacts\n"));
    EXPECT_THAT(markdown, testing::EndsWith("## Warnings\n- None.\n"));
  }
}

TEST(SummaryMarkdown, OptionalBlocksAreFramedByBlankLines) {
  Json document = empty_scan_assessment();
  // The outer braces make the array, the middle ones an object and the inner ones its single pair.
  // Dropping a level would change the JSON kind and the entry would no longer be read as an
  // opportunity.
  document["opportunities"] = {{{"workflow", "invoice_generation"}}};
  document["schema_comparisons"] = {{{"comparison_id", "source_family_1"},
                                     {"source_count", 2},
                                     {"shared_columns", {"Amount"}},
                                     {"variants", Json::array()}}};
  document["business_artifacts"] = {{{"label", "QuickBooks export"}, {"implication", "Books live in QuickBooks."}}};
  // Only the workflow is set, so the other cells show their defaults: unknown for a missing
  // activity, 0.00 for a missing score and nothing for the rest.
  const std::string row = "| invoice_generation |  | unknown | 0.00 |  |  |\n";
  // The exact span fixes the spacing: one blank line after the opportunity table, then two after
  // each optional section. A comparison without variants still gets a placeholder row, which keeps
  // its table from ending at the header.
  EXPECT_EQ(span(probe::summary_markdown(document, artifacts()), row, "## Artifacts"),
            row +
                "\n"
                "## Source Schema Drift\n\n"
                "### Related source family 1\n\n"
                "Shared columns: `Amount`\n\n"
                "| Column variant | Present in | Missing from |\n"
                "|---|---|---|\n"
                "| None | - | - |\n"
                "\n\n"
                "## Business System Artifacts\n\n"
                "| Artifact | What it implies |\n"
                "|---|---|\n"
                "| QuickBooks export | Books live in QuickBooks. |\n"
                "\n\n"
                "## Artifacts");

  // With the drift section gone, the business section must keep its two trailing blank lines, so
  // the spacing does not depend on both being present.
  document["schema_comparisons"] = Json::array();
  EXPECT_THAT(probe::summary_markdown(document, artifacts()),
              HasSubstr("| Books live in QuickBooks. |\n\n\n## Artifacts"));
  // A list without any usable entry counts as empty: the section disappears with its heading, and
  // the single blank line of the plain layout returns.
  document["business_artifacts"] = {"not an object"};
  EXPECT_THAT(probe::summary_markdown(document, artifacts()), HasSubstr(row + "\n## Artifacts"));
}

TEST(Summaries, OpportunityRowCells) {
  struct Case {
    const char* note;
    Json opportunity;
    const char* markdown_row;
  };
  // Scores are rounded from the value actually stored. 0.725 is stored slightly below its decimal
  // value and gives 0.72, while 0.675 is stored slightly above and gives 0.68. Multiplying by 100
  // first would turn 0.725 into exactly 72.5 and lose that difference. An activity that is present
  // but empty stays empty; only a missing one becomes unknown.
  const Case cases[] = {
      {"full row",
       Json{{"workflow", "invoice_generation"},
            {"readiness", "ready"},
            {"source_activity", "weekly"},
            {"score", 0.725},
            {"savings_assumption", "2 h/week"},
            {"facts", {"12 rows", "has email"}}},
       "| invoice_generation | ready | weekly | 0.72 | 2 h/week | 12 rows; has email |"},
      {"0.675 is stored just above", Json{{"workflow", "w"}, {"score", 0.675}}, "| w |  | unknown | 0.68 |  |  |"},
      {"no source: empty activity kept", Json{{"source_activity", ""}, {"score", 0}}, "|  |  |  | 0.00 |  |  |"},
      {"null score", Json{{"score", nullptr}, {"facts", "not a list"}}, "|  |  | unknown | 0.00 |  |  |"},
      {"integer score", Json{{"score", 1}}, "|  |  | unknown | 1.00 |  |  |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    Json document = empty_scan_assessment();
    document["opportunities"] = {c.opportunity};
    // The fragment runs from the delimiter row to the next heading, so it also proves that the row
    // is the only one.
    EXPECT_THAT(probe::summary_markdown(document, artifacts()),
                HasSubstr("|---|---:|---:|---:|---|---|\n" + std::string(c.markdown_row) + "\n\n## Artifacts"));
  }
  Json document = empty_scan_assessment();
  // The string between the two objects must vanish without leaving an empty row, and the objects
  // on either side keep their order.
  document["opportunities"] = {cases[0].opportunity, "skipped", cases[1].opportunity};
  EXPECT_THAT(probe::summary_html(document, artifacts()),
              HasSubstr("<tbody><tr><td>invoice_generation</td><td>ready</td><td>weekly</td><td>0.72</td>"
                        "<td>2 h/week</td><td>12 rows; has email</td></tr>"
                        "<tr><td>w</td><td></td><td>unknown</td><td>0.68</td><td></td><td></td></tr></tbody>"));
}

TEST(Summaries, MarkupIsEscapedInHtmlOnly) {
  // One string holds all five characters that need escaping. The ampersand is the delicate one:
  // escaped after the others, it would turn &lt; into &amp;lt;.
  const std::string header = "<b>\"Tom's\"&Co</b>";
  const std::string escaped = "&lt;b&gt;&quot;Tom&#x27;s&quot;&amp;Co&lt;/b&gt;";
  // The helper is checked first, since the page expectations below are built from the same escaped
  // text.
  EXPECT_EQ(core::html_escape(header), escaped);

  Json document = empty_scan_assessment();
  document["generated_at"] = header;
  document["deployment_decision"]["reason"] = header;
  document["deployment_decision"]["next_actions"] = {header};
  document["opportunities"] = {{{"workflow", "w"}, {"facts", {header}}}};
  document["schema_comparisons"] = {
      {{"shared_columns", {header}}, {"variants", {{{"column", header}, {"present_in", {"Source 1"}}}}}}};
  document["business_artifacts"] = {{{"label", header}, {"implication", "x"}}};
  document["warnings"] = {header};

  const std::string markdown = probe::summary_markdown(document, artifacts());
  // Markdown must carry the text through unchanged, in a plain line as well as in table cells.
  EXPECT_THAT(markdown, HasSubstr("Reason: " + header + "\n"));
  EXPECT_THAT(markdown, HasSubstr("| " + header + " | Source 1 |  |"));
  EXPECT_THAT(markdown, HasSubstr("| w |  | unknown | 0.00 |  | " + header + " |"));
  EXPECT_THAT(markdown, Not(HasSubstr("&amp;")));

  const std::string html = probe::summary_html(document, artifacts());
  // Absence is checked over the whole page, which also covers places without a fragment of their
  // own below, such as the business artifact label. The search for Tom's catches output where only
  // the apostrophe was left raw.
  EXPECT_THAT(html, Not(HasSubstr(header)));
  EXPECT_THAT(html, Not(HasSubstr("Tom's")));
  EXPECT_THAT(html, HasSubstr("<p>" + escaped + "</p>"));
  EXPECT_THAT(html, HasSubstr("<span>Generated " + escaped + "</span>"));
  EXPECT_THAT(html, HasSubstr("<strong>Shared columns:</strong> " + escaped + "</p>"));
  EXPECT_THAT(html, HasSubstr("<td>" + escaped + "</td><td>Source 1</td><td></td>"));
  EXPECT_THAT(html, HasSubstr("<li>" + escaped + "</li>"));
}

TEST(SummaryHtml, PageStructure) {
  const std::string html = probe::summary_html(empty_scan_assessment(), artifacts());
  // Each part is searched for on its own, so the order of the parts is not checked, only the order
  // inside one. The pre fragment shows the commands escaped and joined by newlines, with config
  // build ahead of the dry run.
  for (const std::string part : {
           "<!doctype html>\n<html lang=\"en\">",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>Oskel Discovery Summary</title>",
           "<header class=\"brand-bar\">",
           "aria-label=\"Oskel Automation\"",
           "rx=\"14\"",
           "<strong>OSKEL</strong><span>AUTOMATION</span>",
           "<h1>Oskel Discovery Summary</h1>",
           "<section class=\"decision\">\n<p><strong>Decision:</strong> <code>blocked</code></p>\n"
           "<p><strong>Primary workflow:</strong> <code>invoice_generation</code></p>",
           "<pre>oskel config build &lt;findings.json&gt; --out customer_config.yaml\noskel process file",
           "<h3>Local-only artifacts</h3>\n<ul><li>findings.json</li><li>assessment.json</li><li>tree.json</li>"
           "<li>discovery-pack-manifest.json</li><li>VIEW_DISCOVERY.html</li><li>DISCOVERY_SUMMARY.md</li>"
           "<li>DISCOVERY_SUMMARY.html</li><li>AUTOMATION_SURFACE_REPORT.html</li></ul>",
           "<h3>Shareable artifact</h3>\n<ul><li>redacted-findings.json</li></ul>",
           "<h2>Warnings</h2>\n<ul><li>None.</li></ul>",
           "<tbody></tbody>",
           "<footer class=\"footer\">",
           // the five phrases every customer page carries
           "Prepared by Oskel Automation",
           "Generated 2026-03-01T09:30:00",
           "Local-first privacy note.",
           "Local automation that stays on your machine",
       }) {
    EXPECT_THAT(html, HasSubstr(part));
  }
  EXPECT_THAT(html, HasSubstr(std::string(core::SUPPORT_EMAIL)));
  // The page must work without scripts, and empty comparison and artifact lists must leave no
  // section heading.
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("Source Schema Drift")));
  EXPECT_THAT(html, Not(HasSubstr("Business System Artifacts")));
}

TEST(SummaryHtml, EmptyDecisionAndSchemaDriftBlocks) {
  Json document = empty_scan_assessment();
  document.erase("deployment_decision");
  // Headings are numbered by the comparisons that are kept: the string is skipped without using up
  // a number, so the objects after it become families 1 and 2. Neither has a comparison_id, so the
  // number cannot come from there.
  document["schema_comparisons"] = {
      "skipped",
      {{"shared_columns", Json::array()}, {"variants", Json::array()}},
      {{"shared_columns", {"Amount", "Email"}},
       {"variants", {{{"column", "Due"}, {"present_in", {"Source 1", "Source 3"}}, {"missing_from", {"Source 2"}}}}}}};
  const std::string html = probe::summary_html(document, artifacts());
  // Without a decision the lists and the command block stay in the page but empty, unlike
  // warnings, which fall back to None.
  EXPECT_THAT(html, HasSubstr("<h2>Next Actions</h2>\n<ul></ul>\n<h2>Customer Questions</h2>\n<ul></ul>\n"));
  EXPECT_THAT(html, HasSubstr("<pre></pre>"));
  EXPECT_THAT(html, HasSubstr("<h2>Source Schema Drift</h2>\n<h3>Related source family 1</h3>\n"
                              "<p><strong>Shared columns:</strong> None</p>\n"));
  EXPECT_THAT(html, HasSubstr("<tbody><tr><td>None</td><td>-</td><td>-</td></tr></tbody>"));
  EXPECT_THAT(html,
              HasSubstr("<h3>Related source family 2</h3>\n<p><strong>Shared columns:</strong> Amount, Email</p>"));
  EXPECT_THAT(html, HasSubstr("<tr><td>Due</td><td>Source 1, Source 3</td><td>Source 2</td></tr>"));
}

TEST(Summaries, SchemaComparisonsReadBackFromPayload) {
  const probe::SchemaComparison comparison{
      "source_family_2", 3, {"Amount", "Email"}, {{"Due", {"Source 1"}, {"Source 2", "Source 3"}}}};
  // The braces wrap the record in a one-element array, because the reader expects a list of
  // comparisons.
  EXPECT_EQ(probe::schema_comparisons_from_payload(Json{probe::to_jsonable(comparison)}),
            std::vector<probe::SchemaComparison>{comparison});

  // Wrong kinds are not converted: the count "3" is a string and reads as 0. Strings in either
  // list are dropped, but an object with a bad member is kept, so the second variant survives with
  // all its fields at their defaults.
  const Json odd = {"skipped", {{"source_count", "3"}, {"variants", {"skipped", {{"present_in", "x"}}}}}};
  const probe::SchemaComparison defaults{"", 0, {}, {probe::SchemaColumnVariant{}}};
  EXPECT_EQ(probe::schema_comparisons_from_payload(odd), std::vector<probe::SchemaComparison>{defaults});
  // An object in place of the list gives no comparisons and does not throw.
  EXPECT_TRUE(probe::schema_comparisons_from_payload(Json{{"a", 1}}).empty());
}

}  // namespace
