/*
 * Renders the customer pages from small assessment documents and checks the resulting strings,
 * without a browser and without running the embedded script. Small helpers cut a card's tag, a
 * card's body or the dashboard payload out of a page, and the tests then look for exact markup in
 * those pieces. Most tests share one assessment of seven workflows that mixes ready, stale,
 * needs-review and blocked entries. Figures that depend on the script are therefore expected in
 * their initial state, such as 0.0 hours and $0. Small rendering helpers, such as those for
 * numbers and guidance sentences, are also called directly.
 */
#include "probe/customer_pages.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/json.h"
#include "core/settings.h"
#include "probe/html_safety.h"
#include "probe/value_model.h"
#include "probe/workflow_cards.h"

namespace {

using core::Json;

// Counts matches that do not overlap, as the search resumes after the end of each hit. The needle
// must not be empty, because the position would then stop advancing.
size_t count_of(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The opening tag of the first card for `workflow`.
std::string card_tag(const std::string& page, const std::string& workflow) {
  // The closing quote is part of the search text, so an id that merely begins with the wanted one
  // does not match. An absent card gives an empty string.
  const auto at = page.find("<article class=\"automation-card\" data-workflow-id=\"" + workflow + "\"");
  if (at == std::string::npos) return {};
  // The first '>' ends the tag only because attribute values have theirs escaped as &gt;.
  return page.substr(at, page.find('>', at) - at + 1);
}

// The text between the card's opening tag and its end.
std::string card_body(const std::string& page, const std::string& workflow) {
  const auto at = page.find("data-workflow-id=\"" + workflow + "\"");
  if (at == std::string::npos) return {};
  // The slice starts at the data-workflow-id attribute, so it also holds the rest of the opening
  // tag. Searches in it can match those attributes too.
  return page.substr(at, page.find("</article>", at) - at);
}

// The raw text of the JSON payload, with its escapes still in place, or an empty string for a page
// without one, such as the entry page.
std::string payload_text(const std::string& page) {
  const std::string open = "<script id=\"dashboard-payload\" type=\"application/json\" data-dashboard-payload>";
  const auto start = page.find(open);
  if (start == std::string::npos) return {};
  // Stops at the first closing tag, as an HTML parser would. A payload that failed to escape its
  // own closer would come back cut short.
  const auto end = page.find("</script>", start);
  return page.substr(start + open.size(), end - start - open.size());
}

// Three workflows are ready, two need review and two are blocked, which gives the 3/7 and the 5
// candidates checked below. Quote generation is ready on a stale source, so it counts as ready but
// stays out of the estimate.
const Json kSevenWorkflows = Json::parse(R"({
  "generated_at": "2026-12-15T06:00:00+00:00",
  "deployment_decision": {"status": "ready_for_dry_run", "reason": "Invoice source is stable.",
                          "primary_workflow": "invoice_generation",
                          "next_actions": ["Confirm the reviewer."], "customer_questions": ["Who approves PDFs?"]},
  "opportunities": [
    {"workflow": "invoice_generation", "readiness": "ready", "score": 0.9},
    {"workflow": "file_monitoring", "readiness": "ready", "score": 0.7},
    {"workflow": "payment_reconciliation", "readiness": "needs_review", "score": 0.6},
    {"workflow": "quote_generation", "readiness": "ready", "score": 0.8, "source_activity": "stale"},
    {"workflow": "expense_categorization", "readiness": "blocked", "score": 0.2},
    {"workflow": "dunning", "readiness": "blocked", "score": 0.1},
    {"workflow": "reporting", "readiness": "needs_review", "score": 0.3}
  ]})");

// The order is relied on by index: 0 is the entry page, 1 the dashboard and 2 the customer report.
std::vector<std::string> all_pages(const Json& assessment) {
  return {probe::render_view_discovery_html(assessment), probe::render_discovery_presentation_html(assessment),
          probe::render_automation_surface_report_html(assessment)};
}

TEST(CustomerPages, EveryPagePassesTheSafetyCheckWhateverTheAssessmentHolds) {
  // An empty object, a document whose fields have the wrong types and a full one: the renderers
  // must produce a complete page for all three instead of throwing.
  const Json documents[] = {
      Json::object(),
      Json::parse(R"({"opportunities": "not a list", "deployment_decision": [1, 2], "generated_at": 17})"),
      kSevenWorkflows,
  };
  for (const auto& assessment : documents) {
    for (const auto& page : all_pages(assessment)) {
      SCOPED_TRACE(page.substr(page.find("<title>"), 60));
      EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
      // Comparing with an empty list, rather than testing for emptiness, makes a failure report
      // the findings themselves.
      EXPECT_EQ(probe::scan_customer_html_text(page), std::vector<probe::CustomerHtmlSafetyFinding>{});
      EXPECT_EQ(page.find("http://"), std::string::npos);  // nothing is loaded from elsewhere
      EXPECT_EQ(page.find("src="), std::string::npos);
      // The loop variable is unsigned because a plain char may be signed. Bytes above 0x7F would
      // then be negative and pass the comparison.
      for (unsigned char c : page) ASSERT_LT(c, 0x80) << "fixed texts are plain ASCII";
    }
  }
}

TEST(CustomerPages, EmptyAssessmentShowsTheCollectStateAndZeroTotals) {
  const auto pages = all_pages(Json::object());
  const std::string& entry = pages[0];
  EXPECT_NE(entry.find("<h2>Collect source files</h2>"), std::string::npos);
  EXPECT_NE(entry.find("<p>Oskel needs one approved local export before quoting the first automation.</p>"),
            std::string::npos);
  EXPECT_NE(entry.find("<span class=\"label\">Ready now</span><strong>0/0</strong>"), std::string::npos);
  EXPECT_NE(entry.find("<span class=\"label\">Candidates</span><strong>0</strong>"), std::string::npos);
  // The two counts are added, so the test asks for two appearances of the status whichever of the
  // two elements holds them.
  EXPECT_EQ(count_of(entry, "<strong>blocked</strong>") + count_of(entry, "<div>blocked</div>"), 2u);
  // With no decision and no opportunities the page still names a primary workflow, falling back to
  // invoice generation.
  EXPECT_NE(entry.find("<span class=\"label\">Primary</span><strong>invoice generation</strong>"), std::string::npos);
  EXPECT_EQ(count_of(entry, "<li>No action required.</li>"), 2u);
  EXPECT_NE(entry.find("<div>Generated </div>"), std::string::npos);  // missing time: the phrase stays whole

  // The dashboard and the customer report share this empty state, so both go through the same
  // checks.
  for (const std::string* page : {&pages[1], &pages[2]}) {
    EXPECT_EQ(page->find("<article"), std::string::npos);
    EXPECT_NE(page->find("<span class=\"label\">Ready now</span><strong>0/0</strong>"), std::string::npos);
    EXPECT_NE(page->find(">0 candidate workflow(s) found."), std::string::npos);
    EXPECT_NE(page->find("<strong>Collect a representative source file</strong>"), std::string::npos);
    EXPECT_NE(page->find("<strong id=\"selected-count\">0</strong>"), std::string::npos);
    EXPECT_NE(page->find("<strong id=\"total-hours\">0.0</strong>"), std::string::npos);
    EXPECT_NE(page->find("<strong id=\"total-value\">$0</strong>"), std::string::npos);
  }
}

TEST(CustomerPages, EntryPageShowsDecisionCountsAndLinks) {
  // Changes a single link and leaves the others at their defaults, which shows that one target can
  // be replaced alone.
  probe::ReportLinks links;
  links.redacted_findings = "support/redacted.json";
  const std::string entry = probe::render_view_discovery_html(kSevenWorkflows, links);
  EXPECT_NE(entry.find("<h2>Invoice generation</h2>"), std::string::npos);  // highest-scoring ready workflow
  EXPECT_EQ(count_of(entry, "ready for dry run"), 2u);
  EXPECT_NE(entry.find("<strong>3/7</strong>"), std::string::npos);  // the stale but ready workflow counts
  // Candidates are the entries that are not blocked: three ready and two that need review.
  EXPECT_NE(entry.find("<span class=\"label\">Candidates</span><strong>5</strong>"), std::string::npos);
  EXPECT_NE(entry.find("<li>Confirm the reviewer.</li>"), std::string::npos);
  // The visible name stays redacted-findings.json although the target was changed, so only the
  // href follows the setting.
  EXPECT_NE(entry.find("<a href=\"support/redacted.json\">redacted-findings.json</a>"), std::string::npos);
  for (const char* target : {"AUTOMATION_SURFACE_REPORT.html", "DISCOVERY_SUMMARY.html", "DISCOVERY_PRESENTATION.html"})
    EXPECT_NE(entry.find(std::string("<a class=\"link-card\" href=\"") + target + "\""), std::string::npos);
  EXPECT_EQ(entry.find("<script"), std::string::npos);
}

TEST(CustomerPages, OnlyTheCustomerReportCarriesTheCallToAction) {
  const std::string dashboard = probe::render_discovery_presentation_html(kSevenWorkflows);
  const std::string report = probe::render_automation_surface_report_html(kSevenWorkflows);
  const std::string intake = "href=\"" + std::string(core::START_FUNNEL_URL) + "\"";
  const std::string mail = "href=\"mailto:" + std::string(core::SUPPORT_EMAIL) + "\"";
  EXPECT_EQ(count_of(dashboard, intake), 0u);
  EXPECT_EQ(count_of(dashboard, mail), 1u);
  EXPECT_EQ(count_of(dashboard, "<section class=\"report-cta\""), 0u);
  EXPECT_EQ(count_of(report, intake), 1u);
  // One mail link more than on the dashboard: the call to action brings its own next to the one
  // both pages have.
  EXPECT_EQ(count_of(report, mail), 2u);
  EXPECT_NE(report.find("<h2 id=\"book-build-title\">Ready to see the quote?</h2>"), std::string::npos);
  EXPECT_NE(report.find("<title>Oskel Automation Surface Report</title>"), std::string::npos);
  EXPECT_NE(dashboard.find("<title>Oskel Discovery Value Dashboard</title>"), std::string::npos);
  EXPECT_LT(report.size(), 900000u);
}

TEST(CustomerPages, CardCarriesItsDataAttributesInOrder) {
  const std::string report = probe::render_automation_surface_report_html(kSevenWorkflows);
  // Hours are (25 + 18) minutes x 4 runs / 60 = 2.87, rounded to 2.9. The value 130.5 is those
  // rounded hours times the bookkeeper's 45, whereas unrounded hours would give 129. Minutes print
  // as 25.0 and rework as 18 because one is a double and the other an integer.
  EXPECT_EQ(card_tag(report, "payment_reconciliation"),
            "<article class=\"automation-card\" data-workflow-id=\"payment_reconciliation\" "
            "data-readiness=\"needs_review\" data-category=\"reconciliation\" data-build-size=\"medium\" "
            "data-monitoring-size=\"managed\" data-minutes-per-run=\"25.0\" data-rework-error-minutes=\"18\" "
            "data-monthly-hours=\"2.9\" data-estimated-monthly-value=\"130.5\" data-selected=\"false\">");
  const std::string card = card_body(report, "payment_reconciliation");
  EXPECT_NE(card.find("<span class=\"status needs_review\">needs review</span>"), std::string::npos);
  EXPECT_NE(card.find("<option value=\"bookkeeper\" selected>"), std::string::npos);
  EXPECT_NE(
      card.find("value=\"4\" data-dashboard-control=\"runs\" aria-label=\"Payment reconciliation runs per month\""),
      std::string::npos);
  EXPECT_NE(card.find("<span>Minutes/run</span><strong>25.0</strong>"), std::string::npos);
  // The visible outputs start at zero although the attributes above hold estimates, since this
  // card is not selected.
  EXPECT_NE(card.find("<span data-output=\"monthly-hours\">0.0</span>"), std::string::npos);
  EXPECT_NE(card.find("<span data-output=\"monthly-value\">$0</span>"), std::string::npos);
}

TEST(CustomerPages, CheckboxStateFollowsReadinessAndStaleness) {
  const std::string report = probe::render_automation_surface_report_html(kSevenWorkflows);
  struct Case {
    const char* workflow;
    bool disabled;
    bool checked;
  };
  // One row per outcome: ready is ticked, needs review can be ticked, and stale or blocked is
  // disabled.
  const Case cases[] = {
      {"invoice_generation", false, true},
      {"payment_reconciliation", false, false},
      {"quote_generation", true, false},  // ready but on a stale source
      {"dunning", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workflow);
    const std::string card = card_body(report, c.workflow);
    const std::string toggle = card.substr(card.find("<input class=\"workflow-toggle\""));
    // Cut at the end of the input tag, so attributes of the card's other controls cannot satisfy
    // the checks.
    const std::string tag = toggle.substr(0, toggle.find('>'));
    // The leading blank makes the word match as an attribute of its own and not as the tail of a
    // longer name.
    EXPECT_EQ(tag.find(" disabled") != std::string::npos, c.disabled);
    EXPECT_EQ(tag.find(" checked") != std::string::npos, c.checked);
  }
  EXPECT_NE(
      card_body(report, "quote_generation").find("<p class=\"readiness-note\">Stale source excluded from savings. "),
      std::string::npos);
}

TEST(CustomerPages, GuidanceSentenceAddsTheFirstActionUnlessItRepeatsTheCopy) {
  const std::string copy = "Ready to include in the pilot estimate.";
  struct Case {
    Json actions;
    std::string expected;
  };
  // The second row repeats the copy in capitals, so the comparison ignores case and nothing is
  // added. The third adds its first action after a blank, escaped for HTML, and ignores "Second".
  const Case cases[] = {
      {Json::array(), copy},
      {Json::array({"READY TO INCLUDE IN THE PILOT ESTIMATE."}), copy},
      {Json::array({"Confirm <reviewer> & fallback", "Second"}), copy + " Confirm &lt;reviewer&gt; &amp; fallback"},
  };
  for (const auto& c : cases) {
    const Json payload = {{"readinessCopy", copy}, {"nextActions", c.actions}};
    EXPECT_EQ(probe::guidance_sentence(payload), c.expected);
  }
}

TEST(CustomerPages, InsertedTextsAreEscapedEverywhere) {
  const Json assessment = Json::parse(R"({
    "generated_at": "<b>\"now\" & 'then'</b>",
    "deployment_decision": {"status": "needs_<review>", "reason": "R&D <script>alert(1)</script>",
                            "next_actions": ["Ask \"owner\""]},
    "opportunities": [{"workflow": "odd<id>&'", "readiness": "needs_review",
                       "facts": ["Runs <weekly> & 'monthly'"], "next_actions": ["Use </script> here"],
                       "savings_assumption": "\"quoted\""}]})");
  // Pages are taken by value because the loop edits them.
  for (auto page : all_pages(assessment)) {
    // The payload is JSON inside a script element, where "<b>" legitimately stays as written. It
    // is removed so that the checks below concern the HTML part alone. The entry page has no
    // payload and is left as it is.
    if (const auto payload = payload_text(page); !payload.empty()) page.erase(page.find(payload), payload.size());
    EXPECT_NE(page.find("Generated &lt;b&gt;&quot;now&quot; &amp; &#x27;then&#x27;&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  }
  const auto pages = all_pages(assessment);
  EXPECT_NE(pages[0].find("needs &lt;review&gt;"), std::string::npos);  // blanks first, then escaping
  EXPECT_NE(pages[0].find("R&amp;D &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  const std::string& report = pages[2];
  EXPECT_NE(report.find("data-workflow-id=\"odd&lt;id&gt;&amp;&#x27;\""), std::string::npos);
  EXPECT_NE(report.find("Runs &lt;weekly&gt; &amp; &#x27;monthly&#x27;"), std::string::npos);
  EXPECT_NE(report.find("Use &lt;/script&gt; here"), std::string::npos);
  // The payload and the estimator are the two script elements expected, so a tag that slipped
  // through from the assessment would raise the count.
  EXPECT_EQ(count_of(report, "<script"), 2u);
  EXPECT_EQ(count_of(report, "</script>"), 2u);  // the payload cannot close its element early
}

TEST(CustomerPages, DashboardPayloadIsCompactAsciiJsonWithItsScriptCloserEscaped) {
  const Json assessment = Json::parse(R"({"generated_at": "2026-12-15T06:00:00+00:00",
    "opportunities": [{"workflow": "invoice_generation", "readiness": "ready",
                       "facts": ["Caf\u00e9 </script><script>x()</script> \ud83d\ude00"]}]})");
  const std::string report = probe::render_automation_surface_report_html(assessment);
  const std::string text = payload_text(report);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("</"), std::string::npos);
  // The payload writes "</" as "<\/", which JSON reads back as the same two characters but an HTML
  // parser does not take for a closing tag. The emoji becomes a pair of surrogate escapes, which
  // keeps the text ASCII.
  EXPECT_NE(text.find("<\\/script><script>x()<\\/script> \\ud83d\\ude00"), std::string::npos);
  EXPECT_NE(text.find("Caf\\u00e9"), std::string::npos);
  // Comparing the literal start and end also fixes the order of the keys and the absence of
  // blanks, which parsing would hide.
  EXPECT_TRUE(
      text.starts_with(R"({"schema":"OskelAutomationSurfaceReportV1","generatedAt":"2026-12-15T06:00:00+00:00",)"
                       R"("laborProfiles":[{"id":"admin","label":"Admin/coordinator","wage":35},)"));
  EXPECT_TRUE(text.ends_with(R"("scopeCopy":{"discovery":"Discovery before any paid build",)"
                             R"("build":"Scope-based automation build","support":"Monitoring/support as needed"}})"));
  const Json parsed = Json::parse(text);
  // Parsing undoes the escapes, so the embedded workflows must equal what the helper returns for
  // the same assessment.
  EXPECT_EQ(parsed.at("workflows"), probe::workflow_payloads(assessment));
  // Minutes keep their ".0" and runs do not, the same split between doubles and integers that
  // number_text makes.
  EXPECT_NE(text.find(R"("minutesPerRun":12.0,"runsPerMonth":8,)"), std::string::npos);
}

TEST(CustomerPages, NumberTextKeepsIntegersAndDoublesApart) {
  EXPECT_EQ(probe::number_text(Json(4)), "4");
  EXPECT_EQ(probe::number_text(Json(12.0)), "12.0");
  EXPECT_EQ(probe::number_text(Json(130.5)), "130.5");
  // A string is not a number here even when it holds digits, so it prints as 0.
  EXPECT_EQ(probe::number_text(Json("7")), "0");
}

TEST(CustomerPages, LaborProfileCardsCarryTheirWageInputs) {
  const std::string cards = probe::labor_profile_cards();
  EXPECT_EQ(count_of(cards, "class=\"labor-profile\""), 5u);
  // The label's "for" must equal the input's id, and data-wage-profile must equal the value of a
  // card's role option, as that is the name the browser tests use to find a wage.
  EXPECT_NE(cards.find("<label for=\"wage-bookkeeper\">Bookkeeper/AP</label><input id=\"wage-bookkeeper\" "
                       "class=\"money-input\" type=\"number\" min=\"0\" step=\"1\" value=\"45\" "
                       "data-wage-profile=\"bookkeeper\" aria-label=\"Bookkeeper/AP hourly wage\">"),
            std::string::npos);
}

}  // namespace
