// The value pages in a real browser: headless Chromium driven by tests/browser/drive_page.mjs (playwright-core).
// Each test writes its pages and a plan into a scratch folder, runs the driver once and checks what the page shows.
// Without Chromium, Node or playwright-core the tests skip, unless OSKEL_REQUIRE_BROWSER is set (test.sh sets it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "probe/customer_pages.h"
#include "probe/page_assets.h"
#include "probe/pipeline.h"
#include "probe/summaries.h"
#include "probe/value_model.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TempDir;

// Both folders come from preprocessor definitions, so the build has to supply them: the first
// holds drive_page.mjs and its node_modules, the second receives the screenshots.
const fs::path DRIVER_DIR = OSKEL_BROWSER_DRIVER_DIR;
const fs::path OUTPUT_DIR = OSKEL_TEST_OUTPUT_DIR;
// A fixed path rather than a search of PATH, so a Chromium installed elsewhere counts as missing.
constexpr const char* CHROMIUM = "/usr/bin/chromium";

// The ids whose cards read_figures looks up. They must match the ids in two_ready_workflows,
// because they become both the selector values and the prefixes of the reading names.
const char* const WORKFLOWS[] = {
    "invoice_generation",     "file_monitoring", "quote_generation", "payment_reconciliation",
    "expense_categorization", "dunning",         "reporting"};

// What the browser tests lack on this machine; empty when they can run.
std::string missing_browser_tools() {
  // The checks stop at the first missing tool and return its name, which SetUp puts into the skip
  // or failure message. The cheap file check comes before starting a node process.
  if (!fs::exists(CHROMIUM)) return CHROMIUM;
  if (testing_support::run_command({"node", "--version"}).exit_code != 0) return "node";
  if (!fs::exists(DRIVER_DIR / "node_modules" / "playwright-core")) {
    return "playwright-core (npm ci --prefix tests/browser)";
  }
  return {};
}

// One entry of an assessment document. Only readiness "ready" gives an empty finding_codes list;
// the other states carry one finding, so their cards have a reason to show.
Json opportunity(const std::string& workflow, const std::string& readiness, double score,
                 const std::string& source_activity = "active") {
  return {{"workflow", workflow},
          {"readiness", readiness},
          {"score", score},
          {"source_activity", source_activity},
          {"finding_codes", readiness == "ready" ? Json::array() : Json::array({"missing_required_columns"})},
          {"next_actions", Json::array({"Confirm who reviews the output before it is sent."})},
          {"facts", Json::array({"Updated about weekly (4 changes in the last 30 days)."})}};
}

// The timestamp is fixed so that the rendered pages do not depend on the clock.
Json assessment(Json opportunities) {
  return {{"generated_at", "2026-03-02T10:15:00"}, {"opportunities", std::move(opportunities)}};
}

// Two ready workflows on catalogue figures and five that are not ready.
Json two_ready_workflows() {
  // The order matters: with_stale_ready_workflow and realistic_assessment change entries by index,
  // for example 0 for invoice_generation and 6 for reporting.
  return assessment(
      Json::array({opportunity("invoice_generation", "ready", 0.92), opportunity("file_monitoring", "ready", 0.81),
                   opportunity("quote_generation", "needs_review", 0.64),
                   opportunity("payment_reconciliation", "needs_review", 0.58),
                   opportunity("expense_categorization", "blocked", 0.41), opportunity("dunning", "needs_review", 0.37),
                   opportunity("reporting", "blocked", 0.22)}));
}

// The same seven, except that reporting is ready on a stale source.
Json with_stale_ready_workflow() {
  Json document = two_ready_workflows();
  // Replaces the blocked reporting entry with a ready one whose source is stale. The score stays
  // 0.22, so readiness and activity are what differ from the base document.
  document["opportunities"][6] = opportunity("reporting", "ready", 0.22, "stale");
  return document;
}

// The id is quoted inside the attribute selector without escaping, which suits the plain
// lower-case ids used here.
std::string card(const std::string& workflow) { return ".automation-card[data-workflow-id=\"" + workflow + "\"]"; }
// Scopes a control to its card. The same data-dashboard-control names occur in all cards, so a
// selector without the card part would match several elements.
std::string card_control(const std::string& workflow, const std::string& control) {
  return card(workflow) + " [data-dashboard-control=\"" + control + "\"]";
}
// Wage inputs belong to a profile and not to a card: changing one reprices the cards whose role
// selector names that profile.
std::string wage_input(const std::string& profile) { return "input[data-wage-profile=\"" + profile + "\"]"; }

// One read step for the totals and, per card, its outputs, state and "Runs/month" metric (the second metric).
Json read_figures() {
  // A plain string reads an element's text. An object with a selector names an attribute or a
  // property to read instead.
  Json read = {{"count", "#selected-count"}, {"hours", "#total-hours"}, {"value", "#total-value"}};
  // Copying each entry into a std::string is what makes the + below a string concatenation instead
  // of arithmetic on a pointer.
  for (const std::string workflow : WORKFLOWS) {
    read[workflow + ".hours"] = card(workflow) + " [data-output=\"monthly-hours\"]";
    read[workflow + ".value"] = card(workflow) + " [data-output=\"monthly-value\"]";
    read[workflow + ".selected"] = {{"selector", card(workflow)}, {"attribute", "data-selected"}};
    // Reads the live DOM property, so the result is a JSON boolean, whereas the data-selected
    // attribute above arrives as the string "true" or "false". Expected values must use the
    // matching type, since Json compares the two as different.
    read[workflow + ".disabled"] = {{"selector", card_control(workflow, "workflow-toggle")}, {"property", "disabled"}};
    read[workflow + ".runsMetric"] = card(workflow) + " .card-metrics .small-metric:nth-child(2) > :last-child";
  }
  return {{"read", read}};
}

void expect_readings(const Json& reading, const std::map<std::string, Json>& expected) {
  // A name absent from the reading becomes null and so fails against a non-null expectation
  // instead of throwing. Readings that are not listed in expected go unchecked.
  for (const auto& [name, value] : expected) EXPECT_EQ(reading.value(name, Json()), value) << name;
}

// Every page must work from its own file: nothing fetched, nothing failing.
void expect_self_contained(const Json& scenario) {
  // Names the scenario in failure messages, as one test often checks several of them.
  SCOPED_TRACE(scenario.value("name", ""));
  // at() throws when the driver left out a list, so a result without these keys cannot pass as an
  // empty one.
  EXPECT_EQ(scenario.at("requests"), Json::array());
  EXPECT_EQ(scenario.at("consoleErrors"), Json::array());
  EXPECT_EQ(scenario.at("pageErrors"), Json::array());
}

class CustomerPagesBrowser : public ::testing::Test {
 protected:
  // Decides once per test whether its body runs. Both a skip and a fatal failure in SetUp keep
  // GoogleTest from entering the body, so the tests can assume that the tools are there.
  void SetUp() override {
    const std::string missing = missing_browser_tools();
    if (missing.empty()) return;
    // Only the presence of the variable counts, so an empty value or "0" also turns the skip into
    // a failure.
    if (std::getenv("OSKEL_REQUIRE_BROWSER") != nullptr) FAIL() << "the browser tests need " << missing;
    GTEST_SKIP() << "browser tests skipped: " << missing
                 << " is missing (OSKEL_REQUIRE_BROWSER=1 makes this a failure)";
  }

  // Returns the full path, which goes into a scenario's "page" entry. The folder belongs to the
  // fixture object, so tests do not see one another's pages.
  std::string write_page(const std::string& name, const std::string& html) {
    testing_support::write_file(dir_ / name, html);
    return (dir_ / name).string();
  }

  // Runs the plan in one browser launch; gives the scenarios' results in plan order.
  Json drive(const Json& plan) {
    testing_support::write_file(dir_ / "plan.json", plan.dump());
    // The driver takes the plan's path as its argument and prints one JSON document on standard
    // output. Its error output is kept apart and goes into the exception text.
    const auto result =
        testing_support::run_command({"node", (DRIVER_DIR / "drive_page.mjs").string(), (dir_ / "plan.json").string()});
    if (result.exit_code != 0) throw std::runtime_error("drive_page.mjs failed: " + result.err);
    Json scenarios = Json::parse(result.out).at("scenarios");
    // Callers index the result by plan position through a const Json, where operator[] does no
    // bounds check, so a short list has to stop the test here.
    if (scenarios.size() != plan.at("scenarios").size()) throw std::runtime_error("drive_page.mjs lost a scenario");
    return scenarios;
  }

  TempDir dir_;
};

// A plain TEST without the browser fixture, so it runs on machines that lack the tools. An HTML
// parser ends a script element at its closing tag, so a script free of "</" cannot be cut short
// when inlined.
TEST(EstimatorScript, CanBeInlinedInAScriptElement) {
  EXPECT_EQ(probe::page_assets::ESTIMATOR_SCRIPT.find("</"), std::string_view::npos);
}

// A bare page with the estimator inlined: one selected card per case, each priced by its own wage profile, so the
// texts show the script's rounding of exactly (minutes * runs) / 60 and hours * wage.
std::string formatting_page(const Json& cases, bool with_script) {
  std::string html = "<!DOCTYPE html>\n<html><body><main>\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    // A profile of its own per case (p0, p1 and so on) links the card's role option to the wage
    // input after it. With a shared profile all cards would be priced at one wage.
    const std::string profile = "p" + std::to_string(i);
    // The card starts as data-selected="false" with 0.0 and $0 while its box is checked, so
    // correct figures can only come from the script. Rework minutes are 0, which leaves minutes
    // times runs as the sole source of hours.
    html += "<article class=\"automation-card\" data-minutes-per-run=\"" + core::python_str(cases[i][0]) +
            "\" data-rework-error-minutes=\"0\" data-selected=\"false\">"
            "<input type=\"checkbox\" data-dashboard-control=\"workflow-toggle\" checked>"
            "<select data-dashboard-control=\"role\"><option value=\"" +
            profile +
            "\" selected>x</option></select>"
            "<input type=\"number\" data-dashboard-control=\"runs\" value=\"" +
            core::python_str(cases[i][1]) +
            "\">"
            "<span data-output=\"monthly-hours\">0.0</span><span data-output=\"monthly-value\">$0</span></article>\n"
            "<input type=\"number\" data-wage-profile=\"" +
            profile + "\" value=\"" + core::python_str(cases[i][2]) + "\">\n";
  }
  // An inline script runs when the parser reaches it, so the totals and the payload element have
  // to stand before it. The payload is an empty object: the figures come from the attributes and
  // controls above.
  html +=
      "<b id=\"selected-count\">0</b><b id=\"total-hours\">0.0</b><b id=\"total-value\">$0</b>\n</main>\n"
      "<script id=\"dashboard-payload\" type=\"application/json\" data-dashboard-payload>{}</script>\n";
  // The variant without the script is otherwise the same page and serves as the baseline for the
  // window's global names.
  if (with_script) html += "<script>" + std::string(probe::page_assets::ESTIMATOR_SCRIPT) + "</script>\n";
  return html + "</body></html>\n";
}

// The texts Python's Decimal gives on the exact doubles: one decimal and whole dollars, halves rounded up.
Json python_formatting(const Json& cases) {
  // Applies the same limits as the page, 100000 hours and 10000000 dollars per card, with the
  // value taken from the limited but unrounded hours. Decimal(x) holds the double's exact binary
  // value: 21 minutes give 0.35, stored slightly below, so the text is 0.3, while 15 minutes give
  // exactly 0.25 and become 0.3. Totals add the unrounded numbers in card order.
  const std::string code = R"(
import json, sys
from decimal import Decimal, ROUND_HALF_UP
def one_decimal(x): return str(Decimal(x).quantize(Decimal("0.1"), ROUND_HALF_UP))
def dollars(x): return "${:,}".format(int(Decimal(x).quantize(Decimal("1"), ROUND_HALF_UP)))
hours_texts, value_texts, total_hours, total_value = [], [], 0, 0
for minutes, runs, wage in json.load(sys.stdin):
    hours = min(max((minutes + 0) * runs / 60, 0), 100000)
    value = min(max(hours * wage, 0), 10000000)
    hours_texts.append(one_decimal(hours)); value_texts.append(dollars(value))
    total_hours += hours; total_value += value
print(json.dumps({"hours": hours_texts, "values": value_texts,
                  "totalHours": one_decimal(total_hours), "totalValue": dollars(total_value)}))
)";
  return Json::parse(testing_support::python(code, cases.dump()));
}

TEST_F(CustomerPagesBrowser, RoundsHoursAndDollarsOnTheExactDouble) {
  // Each row is minutes, runs and wage. The last row is worth exactly $2.50 and must show $3,
  // where rounding halves to even would show $2. The hours sum to about 1010.417, so the total
  // reads 1010.4, while adding up the rounded card texts would give at least 1010.5.
  const Json cases = Json::parse(R"([
    [15, 1, 1],          [21, 1, 1],          [3, 1, 1],            [27, 1, 1],
    [150, 1, 1],         [60, 1, 0.5],        [60, 1, 1234.5],      [60, 1, 9999999.5],
    [43, 4, 45],         [59997, 1, 1],       [60, 1, 2.5]
  ])");  // hours 0.25, 0.35, 0.05, 0.45, 2.5; dollars 0.5, 1234.5, 9999999.5; 2.8666... x 45; 999.95
  const std::string with_script = write_page("formatting.html", formatting_page(cases, true));
  const std::string without_script = write_page("bare.html", formatting_page(cases, false));
  // Sorted, so that two pages can be compared by which names exist and not by the order in which
  // they were defined.
  const Json globals = {{"eval", "Object.getOwnPropertyNames(window).sort()"}};
  // With "all" a selector yields the texts of all its matches as an array in page order, which
  // lines up with the per-case lists from python_formatting.
  const Json outputs = {{"read",
                         {{"hours", {{"selector", "[data-output=\"monthly-hours\"]"}, {"all", true}}},
                          {"values", {{"selector", "[data-output=\"monthly-value\"]"}, {"all", true}}},
                          {"totalHours", "#total-hours"},
                          {"totalValue", "#total-value"}}}};
  const Json scenarios = drive({{"scenarios",
                                 {{{"name", "formatting"}, {"page", with_script}, {"steps", {outputs, globals}}},
                                  {{"name", "no script"}, {"page", without_script}, {"steps", {globals}}}}}});

  const Json expected = python_formatting(cases);
  const Json& shown = scenarios[0]["readings"][0];
  EXPECT_EQ(shown["hours"], expected["hours"]);
  EXPECT_EQ(shown["values"], expected["values"]);
  EXPECT_EQ(shown["totalHours"], expected["totalHours"]);
  EXPECT_EQ(shown["totalValue"], expected["totalValue"]);
  // Reading 1 of the first page and reading 0 of the bare page are both the list of globals,
  // because the first page's plan reads the outputs before it.
  EXPECT_EQ(scenarios[0]["readings"][1], scenarios[1]["readings"][0]) << "the script left a global behind";
  expect_self_contained(scenarios[0]);
}

TEST_F(CustomerPagesBrowser, LoadCountsReadyWorkflowsThatAreNotStale) {
  // Invoice generation takes 18 minutes x 8 runs / 60 = 2.4 hours, and file monitoring 12 x 20 /
  // 60 = 4.0 hours. Both are priced at 35 an hour: $84 + $140 = $224.
  const std::map<std::string, Json> totals = {{"count", "2"}, {"hours", "6.4"}, {"value", "$224"}};
  const Json scenarios = drive(
      {{"scenarios",
        {{{"name", "report"},
          {"page", write_page("report.html", probe::render_automation_surface_report_html(two_ready_workflows()))},
          {"steps", {read_figures()}}},
         {{"name", "dashboard"},
          {"page", write_page("dashboard.html", probe::render_discovery_presentation_html(two_ready_workflows()))},
          {"steps", {read_figures()}}},
         {{"name", "stale"},
          {"page", write_page("stale.html", probe::render_automation_surface_report_html(with_stale_ready_workflow()))},
          {"steps", {read_figures()}}}}}});

  // One set of expectations serves all three pages. Reporting is blocked in the first two and
  // ready but stale in the third, and in both states its toggle must be disabled and its figures
  // zero. Quote generation needs review, so it can be ticked but starts unselected.
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario["name"].get<std::string>());
    const Json& shown = scenario["readings"][0];
    expect_readings(shown, totals);
    expect_readings(shown, {{"invoice_generation.hours", "2.4"},
                            {"invoice_generation.value", "$84"},
                            {"invoice_generation.selected", "true"},
                            {"file_monitoring.hours", "4.0"},
                            {"file_monitoring.value", "$140"},
                            {"file_monitoring.selected", "true"},
                            {"quote_generation.selected", "false"},
                            {"quote_generation.hours", "0.0"},
                            {"quote_generation.value", "$0"},
                            {"quote_generation.disabled", false},
                            {"expense_categorization.disabled", true},
                            {"reporting.disabled", true},
                            {"reporting.selected", "false"},
                            {"reporting.hours", "0.0"},
                            {"reporting.value", "$0"}});
    expect_self_contained(scenario);
  }
}

TEST_F(CustomerPagesBrowser, ControlsRepriceCardsAndTotalsAtOnce) {
  // A case starts from the loaded report with two selected cards, 6.4 hours and $224. Its steps
  // run in order, and the figures are read once after the last of them.
  struct Case {
    const char* name;
    Json steps;
    // Just the readings that the steps should change, or pointedly should not. The runsMetric
    // entries, for example, stay at the catalogue's 8 and 20 while the run inputs change.
    std::map<std::string, Json> expected;
  };
  const std::string invoice = "invoice_generation";
  const std::string files = "file_monitoring";
  // A number input reports an empty value for text that is not a number, which is how "abc" and a
  // half-typed "-" look to the script. In the limits case a billion runs stop at 100000 hours per
  // card. At a wage of 200 that would be $20,000,000, cut to $10,000,000, while quote generation
  // at 55 stays below the limit with $5,500,000. The totals then add three limited cards: 300000
  // hours and $25,500,000.
  const Case cases[] = {
      {"checking a needs-review card adds it",
       {{{"check", card_control("quote_generation", "workflow-toggle")}}},
       {{"quote_generation.hours", "2.0"},
        {"quote_generation.value", "$110"},
        {"quote_generation.selected", "true"},
        {"count", "3"},
        {"hours", "8.4"},
        {"value", "$334"}}},
      {"a cleared wage prices its role at $0 and keeps the hours",
       {{{"fill", wage_input("admin")}, {"value", ""}}},
       {{"invoice_generation.hours", "2.4"},
        {"invoice_generation.value", "$0"},
        {"file_monitoring.hours", "4.0"},
        {"file_monitoring.value", "$0"},
        {"count", "2"},
        {"hours", "6.4"},
        {"value", "$0"}}},
      {"negative and non-numeric runs count as none",
       {{{"fill", card_control(invoice, "runs")}, {"value", "-3"}},
        {{"fill", card_control(files, "runs")}, {"value", "abc"}}},
       {{"invoice_generation.hours", "0.0"},
        {"invoice_generation.value", "$0"},
        {"file_monitoring.hours", "0.0"},
        {"count", "2"},
        {"hours", "0.0"},
        {"value", "$0"},
        {"invoice_generation.runsMetric", "8"},
        {"file_monitoring.runsMetric", "20"}}},
      {"typed keys of a negative run count count as none",
       {{{"type", card_control(invoice, "runs")}, {"value", "-3"}}},
       {{"invoice_generation.hours", "0.0"}, {"hours", "4.0"}, {"value", "$140"}}},
      {"fractional runs are used as typed",  // 18 minutes x 2.5 = 0.75 h, worth 26.25
       {{{"fill", card_control(invoice, "runs")}, {"value", "2.5"}}},
       {{"invoice_generation.hours", "0.8"},
        {"invoice_generation.value", "$26"},
        {"invoice_generation.runsMetric", "8"},
        {"hours", "4.8"},
        {"value", "$166"}}},
      {"a card follows its role selector and that role's wage",
       {{{"select", card_control(invoice, "role")}, {"value", "owner"}},
        {{"fill", wage_input("owner")}, {"value", "100"}}},
       {{"invoice_generation.value", "$240"}, {"file_monitoring.value", "$140"}, {"value", "$380"}}},
      {"cards stop at their limits, totals do not",
       {{{"fill", card_control(invoice, "runs")}, {"value", "1000000000"}},
        {{"fill", card_control(files, "runs")}, {"value", "1000000000"}},
        {{"check", card_control("quote_generation", "workflow-toggle")}},
        {{"fill", card_control("quote_generation", "runs")}, {"value", "1000000000"}},
        {{"fill", wage_input("admin")}, {"value", "200"}}},
       {{"invoice_generation.hours", "100000.0"},
        {"invoice_generation.value", "$10,000,000"},
        {"file_monitoring.value", "$10,000,000"},
        {"quote_generation.value", "$5,500,000"},
        {"count", "3"},
        {"hours", "300000.0"},
        {"value", "$25,500,000"}}},
      {"blocked and stale cards stay out whatever their controls say",
       {{{"fill", card_control("expense_categorization", "runs")}, {"value", "500"}},
        {{"select", card_control("expense_categorization", "role")}, {"value", "owner"}},
        {{"fill", card_control("reporting", "runs")}, {"value", "500"}},
        // Only a script could tick a disabled box; the estimator must still ignore it.
        {{"eval",
          "for (const box of document.querySelectorAll('input[data-dashboard-control=\"workflow-toggle\"]"
          ":disabled')) { box.checked = true; box.dispatchEvent(new Event('change')); }"}}},
       {{"expense_categorization.hours", "0.0"},
        {"expense_categorization.value", "$0"},
        {"expense_categorization.selected", "false"},
        {"reporting.hours", "0.0"},
        {"reporting.value", "$0"},
        {"reporting.selected", "false"},
        {"count", "2"},
        {"hours", "6.4"},
        {"value", "$224"}}},
  };
  // The stale variant serves all cases because the last one needs a blocked card and a ready but
  // stale card on the same page.
  const std::string page =
      write_page("report.html", probe::render_automation_surface_report_html(with_stale_ready_workflow()));
  Json plan = {{"scenarios", Json::array()}};
  for (const auto& c : cases) {
    Json steps = c.steps;
    // The read step goes last, so it sees the combined effect of all the case's steps.
    steps.push_back(read_figures());
    plan["scenarios"].push_back({{"name", c.name}, {"page", page}, {"steps", steps}});
  }
  // All cases share one browser launch. Scenarios come back in plan order, which lets the loop
  // below pair case i with scenario i.
  const Json scenarios = drive(plan);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The last reading is the one appended above. The first would be wrong for the final case,
    // whose eval step adds a reading of its own before it.
    expect_readings(scenarios[i]["readings"].back(), cases[i].expected);
    expect_self_contained(scenarios[i]);
  }
}

TEST_F(CustomerPagesBrowser, PayloadTextCannotCloseItsElement) {
  Json document = assessment(Json::array({opportunity("invoice_generation", "ready", 0.9)}));
  // Placed where the payload carries it as generatedAt. If the closing tag ended the payload
  // element early, the rest would run as a script and set window.hijacked.
  document["generated_at"] = "2026-03-02</script><script>window.hijacked = 1;</script>";
  // Tag names are case-insensitive in HTML, so the upper-case closer must be neutralised as well.
  // The accented letter and the rocket check that text outside ASCII, including a character that
  // needs two UTF-16 units, survives the way through the page.
  document["opportunities"][0]["facts"] = Json::array({"Caf\u00e9 \U0001F680 </SCRIPT><img src=x id=injected>"});
  const std::string generated_at = document["generated_at"];
  // Built from the same payload helpers as the page, so the comparison covers how the data is
  // embedded and read back, not how the helpers compute it.
  const Json expected_payload = {{"schema", "OskelAutomationSurfaceReportV1"},
                                 {"generatedAt", generated_at},
                                 {"laborProfiles", probe::labor_profiles_payload()},
                                 {"workflows", probe::workflow_payloads(document)},
                                 {"scopeCopy",
                                  {{"discovery", "Discovery before any paid build"},
                                   {"build", "Scope-based automation build"},
                                   {"support", "Monitoring/support as needed"}}}};

  const Json scenarios =
      drive({{"scenarios",
              {{{"name", "payload"},
                {"page", write_page("report.html", probe::render_automation_surface_report_html(document))},
                {"steps",
                 {{{"read",
                    {{"payload", "#dashboard-payload"},
                     {"scripts", {{"selector", "script"}, {"all", true}, {"attribute", "id"}}},
                     {"injected", "#injected"},
                     {"count", "#selected-count"},
                     {"value", "#total-value"}}}},
                  {{"eval", "typeof window.hijacked"}}}}}}}});

  const Json& shown = scenarios[0]["readings"][0];
  // A missing or unread element would give null, and get<std::string>() would then throw, so the
  // type is asserted first.
  ASSERT_TRUE(shown["payload"].is_string());
  EXPECT_EQ(Json::parse(shown["payload"].get<std::string>()), expected_payload);
  // The payload element and the estimator, which has no id, are the only two scripts expected. One
  // created from the inserted text would appear as a third entry.
  EXPECT_EQ(shown["scripts"], Json::parse(R"(["dashboard-payload", null])"));
  // Null means that the selector matched nothing, so the img tag stayed text.
  EXPECT_EQ(shown["injected"], nullptr);
  EXPECT_EQ(scenarios[0]["readings"][1], "undefined");
  // The estimator after the payload still ran.
  EXPECT_EQ(shown["count"], "1");
  // Invoice generation alone: 2.4 hours at 35.
  EXPECT_EQ(shown["value"], "$84");
  expect_self_contained(scenarios[0]);
}

// Seven workflows in every state, with the texts a real scan gives them; the screenshots are for a person to look at.
Json realistic_assessment() {
  Json document = with_stale_ready_workflow();
  // The indices follow two_ready_workflows: 2 is quote_generation, 4 is expense_categorization and
  // 0 is invoice_generation. Several actions and findings make these cards longer than the
  // one-line texts of the other tests.
  document["opportunities"][2]["next_actions"] =
      Json::array({"Useful candidate, but an operator decision is needed first.", "Pick the quote template."});
  document["opportunities"][4]["finding_codes"] =
      Json::array({"missing_required_columns", "mixed_date_formats", "formula_heavy_source"});
  document["opportunities"][0]["savings_assumption"] = "Based on 8 invoice runs a month from the shared workbook.";
  return document;
}

// fit_plan makes one scenario per entry in this order, and expect_fits_desktop_and_phone matches
// them by index. DiscoverySummaryFitsAPhoneScreen also relies on the phone being entry 1 with a
// width of 390.
constexpr int DESKTOP_AND_PHONE[] = {1280, 390};

// The scenarios of fit_plan: the page fits a desktop and a 390-pixel phone without scrolling sideways, and left its
// full-page screenshots in the test output folder.
void expect_fits_desktop_and_phone(const Json& scenarios, const std::string& shot_name) {
  for (size_t i = 0; i < std::size(DESKTOP_AND_PHONE); ++i) {
    const int width = DESKTOP_AND_PHONE[i];
    // Must build the same file name as fit_plan, or the existence check below looks for a picture
    // that was not taken.
    const fs::path shot = OUTPUT_DIR / (shot_name + "-" + std::to_string(width) + ".png");
    SCOPED_TRACE(shot.string());
    // The first reading is the document's scroll width, which exceeds the viewport width as soon
    // as something makes the page scroll sideways.
    EXPECT_LE(scenarios[i]["readings"][0].get<int>(), width) << "the page scrolls sideways";
    // A fatal assertion, because the next check reads the file. It leaves this function, so a
    // missing desktop picture also ends the check of the phone width.
    ASSERT_TRUE(fs::exists(shot));
    // The eight-byte signature that starts a PNG file, which tells a real picture from an empty or
    // broken file.
    EXPECT_EQ(testing_support::read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
    expect_self_contained(scenarios[i]);
    std::cout << "screenshot: " << shot.string() << "\n";
  }
}

// One scenario per width: the page's scroll width, then a full-page screenshot.
Json fit_plan(const std::string& page, const std::string& shot_name, const std::vector<Json>& extra_reads = {}) {
  fs::create_directories(OUTPUT_DIR);
  Json plan = {{"scenarios", Json::array()}};
  for (const int width : DESKTOP_AND_PHONE) {
    const fs::path shot = OUTPUT_DIR / (shot_name + "-" + std::to_string(width) + ".png");
    // Removes the picture of an earlier run. Without this the existence check could pass although
    // the driver wrote nothing.
    fs::remove(shot);
    // The scroll width comes first because the checker reads it as reading 0. Extra reads follow
    // and so start at reading 1.
    Json steps = {{{"eval", "document.documentElement.scrollWidth"}}};
    for (const auto& read : extra_reads) steps.push_back(read);
    steps.push_back({{"screenshot", shot.string()}, {"fullPage", true}});
    plan["scenarios"].push_back({{"name", std::to_string(width) + " px"},
                                 {"page", page},
                                 {"viewport", {{"width", width}, {"height", 900}}},
                                 {"steps", steps}});
  }
  return plan;
}

TEST_F(CustomerPagesBrowser, SurfaceReportFitsDesktopAndPhoneWidths) {
  const std::string page = write_page("AUTOMATION_SURFACE_REPORT.html",
                                      probe::render_automation_surface_report_html(realistic_assessment()));
  // Both calls need the same shot name, since it is the one link between the pictures written and
  // the pictures checked.
  expect_fits_desktop_and_phone(drive(fit_plan(page, "surface-report")), "surface-report");
}

// The operator summary with what makes a page too wide: a warning that is one long path, a reason and facts of long
// words, the six-column opportunity table, a schema-drift table and long commands. On a phone the text wraps and the
// tables and the command block scroll inside themselves, so the page itself never scrolls sideways.
TEST_F(CustomerPagesBrowser, DiscoverySummaryFitsAPhoneScreen) {
  // A long run without a space, used below in the reason, an action, a command, the facts, the
  // table cells and the warnings, so each kind of block has to cope with it.
  const std::string long_path =
      "/home/owner/Documents/Business/Clients/2024/Quarterly-Reconciliations/"
      "accounts_receivable_aging_detail_by_customer_export_final_v3.xlsx";
  Json document = realistic_assessment();
  document["deployment_decision"] = {
      {"status", "ready_for_dry_run"},
      {"primary_workflow", "invoice_generation"},
      {"reason", "Source " + long_path + " is active and has every required column."},
      {"next_actions", {"Confirm the invoice template at " + long_path}},
      {"customer_questions", {"Who approves invoices before they are sent?"}},
      {"recommended_commands",
       {{"dry_run", "oskel run --workflow invoice_generation --source \"" + long_path + "\" --dry-run"}}}};
  document["opportunities"][0]["facts"] = {"Source: " + long_path, "Columns: InvoiceNumberWithPrefixAndYear"};
  document["schema_comparisons"] = {{{"comparison_id", "family-1"},
                                     {"source_count", 2},
                                     {"shared_columns", {"Customer", "Amount"}},
                                     {"variants",
                                      {{{"column", "CustomerBillingAddressLine2"},
                                        {"present_in", {long_path}},
                                        {"missing_from", {long_path + ".old"}}}}}}};
  // One warning mixes words with the path and the other is the bare path, where no space offers a
  // place to break the line.
  document["warnings"] = {"Could not profile " + long_path + ": the workbook is encrypted.", long_path};
  const std::string page =
      write_page("DISCOVERY_SUMMARY.html", probe::summary_html(document, probe::artifact_paths(dir_.path())));
  // The right edge, in viewport pixels, of the widest direct child of main. Deeper elements are
  // left out on purpose: a table may be wider than the screen as long as the block around it
  // scrolls. The scroll width alone would miss a block that is clipped.
  const Json widest = {{"eval",
                        "Math.max(...[...document.querySelectorAll('main > *')].map("
                        "(e) => e.getBoundingClientRect().right))"}};
  const Json scenarios = drive(fit_plan(page, "discovery-summary", {widest}));
  expect_fits_desktop_and_phone(scenarios, "discovery-summary");
  // No block of the page reaches past the screen, even where the page could hide it.
  EXPECT_LE(scenarios[1]["readings"][1].get<double>(), 390.0);
}

}  // namespace
