/*
 * Checks how an assessment's opportunities turn into workflow payloads, and how hours, money,
 * sizes, selection and the recommendation are derived from them. Helpers wrap a piece of JSON text
 * into an assessment and run it through workflow_payloads, so that a table row needs to hold just
 * the fields that matter to it. Rounding and title casing have to agree with Python, so those
 * tests feed the same input to a Python interpreter and compare the two outputs. Other tests
 * compare with literal values.
 */
#include "probe/value_model.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/test_support.h"

namespace {

using core::Json;

// The text is spliced in as the value of "opportunities", so it must be valid JSON by itself,
// normally an array.
Json payloads_for(const std::string& opportunities_json) {
  return probe::workflow_payloads(Json::parse(R"({"opportunities": )" + opportunities_json + "}"));
}

// EXPECT is used because ASSERT cannot return from a function that has a result. On an empty array
// the test still does not read a missing element, because at(0) throws.
Json only_payload(const std::string& opportunity_json) {
  const Json payloads = payloads_for("[" + opportunity_json + "]");
  EXPECT_EQ(payloads.size(), 1u);
  return payloads.at(0);
}

std::string recommended_id(const std::string& opportunities_json) {
  const auto recommended = probe::recommended_workflow(payloads_for(opportunities_json));
  return recommended ? recommended->at("id").get<std::string>() : "<none>";
}

// The value is the rounded hours times the role's hourly wage. Invoice generation gives 2.4 * 35 =
// 84, and payment reconciliation gives 2.9 * 45 = 130.5, where the unrounded 2.8666 hours would
// give 129. An id outside the catalogue still gets figures, from the fallback entry.
TEST(ValueModel, CatalogueFiguresGiveTheirMonthlyValue) {
  struct Case {
    const char* workflow;
    const char* label;
    const char* role;
    double hours;
    double value;
  };
  const Case cases[] = {
      {"invoice_generation", "Invoice generation", "admin", 2.4, 84.0},
      {"quote_generation", "Quote generation", "sales", 2.0, 110.0},
      {"payment_reconciliation", "Payment reconciliation", "bookkeeper", 2.9, 130.5},  // 2.8666 hours, priced rounded
      {"expense_categorization", "Expense categorization", "bookkeeper", 3.6, 162.0},
      {"dunning", "Past-due follow-up", "admin", 2.7, 94.5},
      {"reporting", "Monthly reporting", "owner", 1.1, 93.5},
      {"file_monitoring", "File monitoring", "admin", 4.0, 140.0},
      {"vendor_payments", "Vendor Payments", "admin", 1.3, 45.5},  // the fallback entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workflow);
    const Json payload = only_payload(std::string(R"({"workflow": ")") + c.workflow + R"(", "readiness": "ready"})");
    EXPECT_EQ(payload.at("label"), c.label);
    EXPECT_EQ(payload.at("role"), c.role);
    // Compared exactly and without a tolerance, since the rounding is part of what is tested. The
    // hours appear twice in a payload and both copies must agree.
    EXPECT_EQ(payload.at("monthlyHours").get<double>(), c.hours);
    EXPECT_EQ(payload.at("valueEstimate").at("monthlyHours").get<double>(), c.hours);
    EXPECT_EQ(payload.at("valueEstimate").at("estimatedMonthlyValue").get<double>(), c.value);
  }
}

TEST(ValueModel, PayloadKeepsKeyOrderAndNumberKinds) {
  const Json payload = only_payload(
      R"({"workflow": "invoice_generation", "readiness": "ready", "score": 7,
      "source_activity": "active", "finding_codes": ["a"], "next_actions": ["Review rows", 3], "facts": "nope",
      "estimated_runs_per_month": 4, "estimated_minutes_per_run": 50.0, "savings_assumption": "Weekly runs."})");
  EXPECT_EQ(core::encode_json(payload, core::JSON_COMPACT),
            R"({"id":"invoice_generation","label":"Invoice generation",)"
            R"("summary":"Turn invoice spreadsheets into reviewed PDF invoices.","category":"invoices",)"
            R"("expectedOutput":"Reviewed invoice PDFs from a stable local spreadsheet.","readiness":"ready",)"
            R"("score":7.0,"minutesPerRun":50.0,"runsPerMonth":4,"reworkErrorMinutes":0,"role":"admin",)"
            R"("buildSize":"small","monitoringSize":"basic","monthlyHours":3.3,)"
            R"("valueEstimate":{"monthlyHours":3.3,"estimatedMonthlyValue":115.5},"selected":true,"selectable":true,)"
            R"("readinessCopy":"Ready to include in the pilot estimate.","findingCodes":["a"],)"
            R"("nextActions":["Review rows","3"],"facts":[],"sourceActivity":"active","excludedFromSavings":false,)"
            R"("savingsAssumption":"Weekly runs."})");
}

// Hours are (minutes + rework) * runs / 60, rounded to one decimal. The catalogue figures give (12
// + 6) * 8 / 60 = 2.4, and 2.9 runs count as 2, giving 18 * 2 / 60 = 0.6. A null estimate reads as
// absent, but a zero is a real estimate and replaces the catalogue figure.
TEST(ValueModel, EffortComesFromEstimateKeysOrCatalogue) {
  struct Case {
    const char* extra;  // members added to a ready invoice_generation opportunity
    double minutes;
    int runs;
    int rework;
    double hours;
  };
  const Case cases[] = {
      {"", 12.0, 8, 6, 2.4},
      {R"("estimated_minutes_per_run": 0.0, "estimated_runs_per_month": 4)", 0.0, 4, 0, 0.0},
      {R"("estimated_minutes_per_run": null, "estimated_runs_per_month": null)", 12.0, 8, 6, 2.4},
      {R"("estimated_runs_per_month": 2.9)", 12.0, 2, 6, 0.6},  // integer part of the runs
      {R"("estimated_minutes_per_run": 30)", 30.0, 8, 0, 4.0},  // an estimate drops the rework
      {R"("source_activity": "stale", "estimated_runs_per_month": 0)", 12.0, 0, 6, 0.0},
      {R"("source_activity": "stale")", 12.0, 0, 6, 0.0},  // stale without estimate keys runs 0 times
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    std::string opportunity = R"({"workflow": "invoice_generation", "readiness": "ready")";
    // The comma is added just when something follows it, because a trailing comma would make the
    // JSON invalid.
    if (*c.extra != '\0') opportunity += std::string(", ") + c.extra;
    const Json payload = only_payload(opportunity + "}");
    // The kind is checked beside the value because 12 and 12.0 compare equal as numbers but are
    // encoded differently.
    EXPECT_TRUE(payload.at("minutesPerRun").is_number_float());
    EXPECT_EQ(payload.at("minutesPerRun").get<double>(), c.minutes);
    EXPECT_TRUE(payload.at("runsPerMonth").is_number_integer());
    EXPECT_EQ(payload.at("runsPerMonth"), c.runs);
    EXPECT_EQ(payload.at("reworkErrorMinutes"), c.rework);
    EXPECT_EQ(payload.at("monthlyHours").get<double>(), c.hours);
  }
}

// Rounding happens twice: the hours to one decimal, then the value, computed from those rounded
// hours, to two. For 15 minutes the hours are 0.25, which becomes 0.2 and a value of 7.0 at the
// admin wage. Rounding halves up would give 0.3 and 10.5.
TEST(ValueModel, ValueEstimateRoundsLikePython) {
  struct Case {
    double minutes;
    int runs;
    int rework;
    const char* role;
  };
  const Case cases[] = {
      {15.0, 1, 0, "admin"},  // exactly 0.25 hours: ties to even, 0.2
      {9.0, 1, 0, "admin"},   // exactly 0.15 hours in decimal, stored above or
                              // below
      {25.0, 4, 18, "bookkeeper"},
      {0.7, 13, 3, "owner"},
      {33.3, 3, 0, "sales"},
      {12.5, 7, 2, "nobody"},  // an unknown role is priced at 50
      {1.45, 5, 0, "custom"},
  };
  std::ostringstream input;
  std::string expected;
  for (const auto& c : cases) {
    // The repr form lets Python read back exactly the same double. The wage has to print as a
    // whole number, because the script passes it to int(), which rejects text such as "35.0".
    input << core::python_float_repr(c.minutes) << ' ' << c.runs << ' ' << c.rework << ' '
          << probe::hourly_value_for_role(c.role) << '\n';
    const auto estimate = probe::value_estimate(c.minutes, c.runs, c.rework, c.role);
    expected += core::python_float_repr(estimate.monthly_hours) + ' ' +
                core::python_float_repr(estimate.estimated_monthly_value) + '\n';
  }
  EXPECT_EQ(testing_support::python(R"(
import sys
for line in sys.stdin:
    m, r, w, wage = line.split()
    hours = round((float(m) + int(w)) * int(r) / 60, 1)
    print(repr(hours), repr(round(hours * int(wage), 2)))
)",
                                    input.str()),
            expected);
  // Python receives the wage as input, so the comparison above cannot notice a wrong one. The wage
  // for an unknown role is therefore checked here.
  EXPECT_EQ(probe::hourly_value_for_role("nobody"), 50);
}

// Python's title() starts a new word after any character that is not a letter, so a2b becomes
// "A2B" and "x_y's 3rd" becomes "X Y'S 3Rd". It also lowers the remaining letters, which turns
// mcDonald into "Mcdonald". The accented first letter must be raised too, so handling ASCII alone
// is not enough.
TEST(ValueModel, FallbackLabelIsTheTitleCasedId) {
  const std::vector<std::string> ids = {"vendor_payments", "a2b",        "_payroll_RUN_",
                                        "x_y's 3rd",       "élan_vital", "mcDonald"};
  std::string expected;
  // Here expected collects the labels made by the C++ code, and the Python output is what they are
  // held against.
  for (const auto& id : ids) expected += probe::fallback_meta(id).label + '\n';
  std::string input;
  for (const auto& id : ids) input += id + '\n';
  EXPECT_EQ(testing_support::python("import sys\nfor line in sys.stdin.read().splitlines():\n    "
                                    "print(line.replace('_', ' ').strip().title())",
                                    input),
            expected);
  // An id that is empty, or that is empty once underscores are turned into spaces and trimmed, has
  // nothing to show and gets the general label.
  EXPECT_EQ(probe::fallback_meta("").label, "Automation workflow");
  EXPECT_EQ(probe::fallback_meta("__").label, "Automation workflow");
  EXPECT_EQ(only_payload(R"({"readiness": "ready"})").at("label"),
            "Automation workflow");  // no workflow key
}

// A blocked workflow gets a custom build with no findings as well as with three. Monitoring does
// not follow that rule: blocked with no findings stays at managed, while three findings give
// critical for a ready workflow too. An unknown readiness such as "maybe" raises nothing.
TEST(ValueModel, SizesFollowReadinessAndFindingCount) {
  struct Case {
    const char* workflow;
    const char* readiness;
    int finding_count;
    const char* build;
    const char* monitoring;
  };
  const Case cases[] = {
      {"invoice_generation", "ready", 0, "small", "basic"},
      {"invoice_generation", "needs_review", 1, "medium", "managed"},  // both raised one step
      {"invoice_generation", "blocked", 3, "custom", "critical"},      // blocked wins over the count
      {"quote_generation", "ready", 3, "large", "critical"},
      {"quote_generation", "needs_review", 2, "medium", "managed"},
      {"payment_reconciliation", "blocked", 0, "custom", "managed"},
      {"file_monitoring", "maybe", 0, "small", "basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.workflow) + " " + c.readiness);
    // Just the number of codes varies. The same code repeated three times counts as three
    // findings.
    const std::vector<std::string> codes(c.finding_count, "code");
    const auto meta = probe::workflow_meta(c.workflow);
    EXPECT_EQ(probe::build_size(meta, c.readiness, codes), c.build);
    EXPECT_EQ(probe::monitoring_size(meta, c.readiness, codes), c.monitoring);
  }
  // A meta whose sizes were never set comes out as medium and managed, not as empty text.
  const probe::WorkflowMeta unsized;
  EXPECT_EQ(probe::build_size(unsized, "ready", {}), "medium");
  EXPECT_EQ(probe::monitoring_size(unsized, "ready", {}), "managed");
}

// Selected needs readiness "ready" and a source that is not stale. Selectable is refused for
// blocked and for stale. An unknown readiness such as "later" falls between: it can be selected
// although it shows the blocked text. The text depends on readiness alone, so a stale workflow
// still reads as ready.
TEST(ValueModel, ReadinessDecidesSelectionAndCopy) {
  struct Case {
    const char* opportunity;
    bool selected;
    bool selectable;
    const char* copy;
  };
  const Case cases[] = {
      {R"({"workflow": "dunning", "readiness": "ready"})", true, true, "Ready to include in the pilot estimate."},
      {R"({"workflow": "dunning", "readiness": "needs_review"})", false, true,
       "Useful candidate, but an operator decision is needed first."},
      {R"({"workflow": "dunning", "readiness": "blocked"})", false, false,
       "Blocked workflows are shown for planning but cannot be selected yet."},
      {R"({"workflow": "dunning"})", false,
       false,  // a missing readiness reads as blocked
       "Blocked workflows are shown for planning but cannot be selected yet."},
      {R"({"workflow": "dunning", "readiness": "later"})", false, true,
       "Blocked workflows are shown for planning but cannot be selected yet."},
      {R"({"workflow": "dunning", "readiness": "ready", "source_activity": "stale"})", false, false,
       "Ready to include in the pilot estimate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opportunity);
    const Json payload = only_payload(c.opportunity);
    EXPECT_EQ(payload.at("selected"), c.selected);
    EXPECT_EQ(payload.at("selectable"), c.selectable);
    EXPECT_EQ(payload.at("readinessCopy"), c.copy);
  }
}

// Readiness outranks the score: a ready workflow with a null score beats one that needs review
// with a score of 9. Among equals in readiness the higher score wins, and 5 and 5.0 count as a
// tie. Blocked and unknown readiness are passed over whatever their score. A stale workflow can be
// recommended even though it cannot be selected.
TEST(ValueModel, RecommendsBestReadyThenBestNeedsReview) {
  struct Case {
    const char* opportunities;
    const char* recommended;
  };
  const Case cases[] = {
      {"[]", "<none>"},
      {R"([{"workflow": "dunning", "readiness": "ready", "score": 5}, {"workflow": "reporting", "readiness": "ready",
          "score": 5.0}])",
       "dunning"},  // a tie goes to the earlier one
      {R"([{"workflow": "dunning", "readiness": "needs_review", "score": 9}, {"workflow": "reporting",
          "readiness": "ready", "score": null}])",
       "reporting"},
      {R"([{"workflow": "dunning", "readiness": "needs_review", "score": 2}, {"workflow": "reporting",
          "readiness": "needs_review", "score": 3.5}, {"workflow": "quote_generation", "readiness": "blocked",
          "score": 9}])",
       "reporting"},
      {R"([{"workflow": "dunning", "readiness": "later", "score": 9}, {"workflow": "reporting"}])", "<none>"},
      {R"([{"workflow": "dunning", "readiness": "ready", "source_activity": "stale"}])", "dunning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opportunities);
    EXPECT_EQ(recommended_id(c.opportunities), c.recommended);
  }
}

// Input of the wrong shape gives defaults, not an exception. If opportunities is missing or is an
// object instead of an array, the result is an empty array, for which there is no recommendation.
TEST(ValueModel, ToleratesMalformedAssessment) {
  EXPECT_EQ(probe::workflow_payloads(Json::parse("{}")), Json::array());
  EXPECT_EQ(probe::workflow_payloads(Json::parse(R"({"opportunities": {"workflow": "dunning"}})")), Json::array());
  EXPECT_FALSE(probe::recommended_workflow(probe::workflow_payloads(Json::parse("{}"))));

  // Elements that are not objects are dropped, so just the last of the four gives a payload. Its
  // fields have wrong types on purpose: a text score reads as 0.0, a string of codes as no codes,
  // and an empty source_activity as "unknown".
  const Json payloads = payloads_for(R"([3, "x", null, {"workflow": "dunning", "score": "high",
      "finding_codes": "a,b,c", "next_actions": null, "source_activity": ""}])");
  // An ASSERT, because the reference below needs the first element to exist.
  ASSERT_EQ(payloads.size(), 1u);
  const Json& payload = payloads.at(0);
  EXPECT_EQ(payload.at("readiness"), "blocked");
  EXPECT_TRUE(payload.at("score").is_number_float());
  EXPECT_EQ(payload.at("score").get<double>(), 0.0);
  EXPECT_EQ(payload.at("findingCodes"), Json::array());
  EXPECT_EQ(payload.at("buildSize"), "custom");
  EXPECT_EQ(payload.at("monitoringSize"), "managed");
  EXPECT_EQ(payload.at("sourceActivity"), "unknown");
  EXPECT_EQ(payload.at("savingsAssumption"), "");
}

// The options keep one fixed order and the given role is marked in place, not moved to the front.
// An unknown role marks none, so the word "selected" must be absent from the whole text.
TEST(ValueModel, RoleOptionsPreselectTheGivenRole) {
  EXPECT_EQ(probe::role_options("owner"),
            R"(<option value="admin">Admin/coordinator</option><option value="bookkeeper">Bookkeeper/AP</option>)"
            R"(<option value="owner" selected>Owner/manager</option><option value="sales">Sales/estimator</option>)"
            R"(<option value="custom">Custom role</option>)");
  EXPECT_EQ(probe::role_options("nobody").find("selected"), std::string::npos);
}

// Wages must be encoded as integers, 35 and not 35.0. The order is the same as in the role
// options, and these are the wages behind the monthly values above, such as 2.4 * 35 = 84 for an
// admin.
TEST(ValueModel, LaborProfilesPayloadKeepsOrderAndWholeWages) {
  EXPECT_EQ(core::encode_json(probe::labor_profiles_payload(), core::JSON_COMPACT),
            R"([{"id":"admin","label":"Admin/coordinator","wage":35},)"
            R"({"id":"bookkeeper","label":"Bookkeeper/AP","wage":45},)"
            R"({"id":"owner","label":"Owner/manager","wage":85},)"
            R"({"id":"sales","label":"Sales/estimator","wage":55},)"
            R"({"id":"custom","label":"Custom role","wage":50}])");
}

}  // namespace
