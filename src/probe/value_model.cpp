/*
 * Turns the opportunities of an assessment document into JSON payloads and picks one to recommend.
 * Each opportunity is matched to a catalogue entry or a generated fallback, its own figures take
 * precedence over the entry's, and sizes, hours and value are derived from the result. The
 * recommendation reads the finished payloads back by their "readiness" and "score" keys, so these
 * names must stay the same on both sides. Missing members get defaults, and the catalogue and
 * labour profiles are constant, so the functions keep no state between calls.
 */
#include "probe/value_model.h"

#include <algorithm>
#include <utility>

#include <utf8proc.h>

#include "core/html.h"
#include "core/rounding.h"
#include "core/text.h"

namespace probe {
namespace {

using core::Json;

// Built on the first call and shared afterwards. Entries are filled by position: the three numbers
// are minutes per run, runs per month and rework minutes, followed by role, build size and
// monitoring size. Swapped neighbours of the same type would still compile. A role must be an id
// in LABOR_PROFILES, or it is priced at the default wage.
const std::vector<std::pair<std::string, WorkflowMeta>>& workflow_catalogue() {
  static const std::vector<std::pair<std::string, WorkflowMeta>> catalogue{
      {"invoice_generation",
       {"Invoice generation", "Turn invoice spreadsheets into reviewed PDF invoices.", "invoices",
        "Reviewed invoice PDFs from a stable local spreadsheet.", 12, 8, 6, "admin", "small", "basic"}},
      {"quote_generation",
       {"Quote generation", "Create customer-ready estimates from quote or job worksheets.", "quotes",
        "Customer-ready quote PDFs from approved quote rows.", 20, 4, 10, "sales", "medium", "basic"}},
      {"payment_reconciliation",
       {"Payment reconciliation", "Match deposits against invoices and surface exceptions.", "reconciliation",
        "Exception report showing matched, missing, and questionable payments.", 25, 4, 18, "bookkeeper", "medium",
        "managed"}},
      {"expense_categorization",
       {"Expense categorization", "Classify bank or card rows into repeatable expense categories.", "expenses",
        "Reviewed expense category export with exceptions separated.", 10, 12, 8, "bookkeeper", "medium", "managed"}},
      {"dunning",
       {"Past-due follow-up", "Generate controlled payment reminders from overdue invoices.", "dunning",
        "Review-ready payment reminder drafts from overdue invoice rows.", 8, 8, 12, "admin", "medium", "managed"}},
      {"reporting",
       {"Monthly reporting", "Compile recurring owner summaries from accepted local outputs.", "reporting",
        "Monthly owner summary using accepted local automation outputs.", 45, 1, 20, "owner", "medium", "managed"}},
      {"file_monitoring",
       {"File monitoring", "Watch a working folder and route new input files automatically.", "file monitoring",
        "Folder watch receipt with routed files, logs, and error queue.", 6, 20, 6, "admin", "small", "basic"}},
  };
  return catalogue;
}

// Digits, marks and punctuation fall outside these three categories, so a letter following one
// starts a new word in title_case.
bool is_cased(std::uint32_t cp) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT;
}

void append_code_point(std::string& out, utf8proc_int32_t cp) {
  // Four bytes hold the longest UTF-8 sequence. The encoder writes no terminator, so the returned
  // size decides how much is appended.
  utf8proc_uint8_t bytes[4];
  const auto size = utf8proc_encode_char(cp, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// Python's str.title() with simple case mappings: a cased letter after another
// cased letter is lowered, any other is title-cased, so "a2b" gives "A2B".
std::string title_case(std::string_view text) {
  std::string out;
  bool previous_cased = false;
  core::for_each_code_point(text, [&](std::uint32_t cp) {
    const auto c = static_cast<utf8proc_int32_t>(cp);
    append_code_point(out, previous_cased ? utf8proc_tolower(c) : utf8proc_totitle(c));
    // Updated after the mapping, because each letter's case depends on the code point before it.
    previous_cased = is_cased(cp);
  });
  return out;
}

// Trims ASCII white space only. The result is a view into `text` and must not outlive it.
std::string_view strip_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  // Text with nothing but blanks has to leave here, since substr throws when given npos as its
  // start.
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// `missing` stands in for an absent key only; a key present with null still goes through
// python_str.
std::string text_member(const Json& object, const char* key, std::string_view missing) {
  const auto found = object.find(key);
  return found == object.end() ? std::string(missing) : core::python_str(*found);
}

// A number written as text counts as absent, so callers fall back to their default. The pointer
// refers into `object` and is valid only while that lives unchanged.
const Json* number_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? &*found : nullptr;
}

double score_of(const Json& object) {
  const Json* score = number_member(object, "score");
  return score == nullptr ? 0.0 : score->get<double>();
}

// The null for an absent key becomes an empty list in string_list.
Json member_or_null(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? Json() : *found;
}

Json text_array(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return array;
}

bool has_size(std::string_view size, std::initializer_list<std::string_view> sizes) {
  return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

// Effort figures of one opportunity: the savings estimate when the opportunity
// carries one, else the catalogue's; a stale source saves nothing, so it runs 0
// times.
struct Effort {
  double minutes_per_run = 0.0;
  int runs_per_month = 0;
  int rework_minutes = 0;
};

Effort effort_of(const Json& opportunity, const WorkflowMeta& meta, bool excluded) {
  Effort effort;
  if (const Json* runs = number_member(opportunity, "estimated_runs_per_month")) {
    // A fractional count is cut towards zero, so 7.9 runs become 7.
    effort.runs_per_month = runs->is_number_float() ? static_cast<int>(runs->get<double>()) : runs->get<int>();
  } else {
    // The zero for a stale source applies only here, when the opportunity gives no run count of
    // its own.
    effort.runs_per_month = excluded ? 0 : meta.runs_per_month;
  }
  if (const Json* minutes = number_member(opportunity, "estimated_minutes_per_run")) {
    // Rework stays 0 beside the opportunity's own minutes; the catalogue's rework is added only to
    // the catalogue's minutes.
    effort.minutes_per_run = minutes->get<double>();
  } else {
    effort.minutes_per_run = meta.minutes_per_run;
    effort.rework_minutes = meta.rework_error_minutes;
  }
  return effort;
}

Json workflow_payload(const Json& opportunity) {
  const std::string id = text_member(opportunity, "workflow", "");
  const WorkflowMeta meta = workflow_meta(id);
  // An absent readiness counts as "blocked", which makes the workflow neither selected nor
  // selectable.
  const std::string readiness = text_member(opportunity, "readiness", "blocked");
  const std::string activity = text_member(opportunity, "source_activity", "");
  const bool excluded = activity == "stale";
  const auto finding_codes = string_list(member_or_null(opportunity, "finding_codes"));
  const Effort effort = effort_of(opportunity, meta, excluded);
  const ValueEstimate estimate =
      value_estimate(effort.minutes_per_run, effort.runs_per_month, effort.rework_minutes, meta.role);
  // The 24 equals the number of members added below, as the 2 and 3 of the smaller builders do;
  // keep them in step. A "needs_review" workflow comes out selectable but not selected, and a
  // stale source turns both flags off.
  return core::JsonObjectBuilder(24)
      .add("id", id)
      .add("label", meta.label)
      .add("summary", meta.summary)
      .add("category", meta.category)
      .add("expectedOutput", meta.expected_output)
      .add("readiness", readiness)
      .add("score", score_of(opportunity))
      .add("minutesPerRun", effort.minutes_per_run)
      .add("runsPerMonth", effort.runs_per_month)
      .add("reworkErrorMinutes", effort.rework_minutes)
      .add("role", meta.role)
      .add("buildSize", build_size(meta, readiness, finding_codes))
      .add("monitoringSize", monitoring_size(meta, readiness, finding_codes))
      .add("monthlyHours", estimate.monthly_hours)
      .add("valueEstimate", core::JsonObjectBuilder(2)
                                .add("monthlyHours", estimate.monthly_hours)
                                .add("estimatedMonthlyValue", estimate.estimated_monthly_value)
                                .take())
      .add("selected", readiness == "ready" && !excluded)
      .add("selectable", readiness != "blocked" && !excluded)
      .add("readinessCopy", std::string(readiness_copy(readiness)))
      .add("findingCodes", text_array(finding_codes))
      .add("nextActions", text_array(string_list(member_or_null(opportunity, "next_actions"))))
      .add("facts", text_array(string_list(member_or_null(opportunity, "facts"))))
      .add("sourceActivity", activity.empty() ? std::string("unknown") : activity)
      .add("excludedFromSavings", excluded)
      .add("savingsAssumption", text_member(opportunity, "savings_assumption", ""))
      .take();
}

const Json* best_with_readiness(const Json& payloads, std::string_view readiness) {
  const Json* best = nullptr;
  for (const auto& payload : payloads) {
    if (!payload.is_object() || text_member(payload, "readiness", "blocked") != readiness) continue;
    // The strict comparison keeps the earlier payload on equal scores: of 70, 85 and 85 the second
    // wins. The null test must come first, as it guards the dereference.
    if (best == nullptr || score_of(payload) > score_of(*best)) best = &payload;
  }
  return best;
}

}  // namespace

// Ids are compared exactly, so "Dunning" misses the entry "dunning" and gets the fallback.
WorkflowMeta workflow_meta(std::string_view workflow_id) {
  for (const auto& [id, meta] : workflow_catalogue()) {
    if (id == workflow_id) return meta;
  }
  return fallback_meta(workflow_id);
}

WorkflowMeta fallback_meta(std::string_view workflow_id) {
  std::string spaced(workflow_id);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  // Underscores are already spaces here, so leading and trailing ones are stripped too:
  // "_lead_intake_" gives "Lead Intake". An id of underscores alone ends up empty and takes the
  // general label below.
  std::string label = title_case(strip_blanks(spaced));
  if (label.empty()) label = "Automation workflow";
  return {std::move(label),
          "Reduce repeated manual handling in this workflow.",
          "general automation",
          "Review-ready output from a stable local source file.",
          15,
          4,
          5,
          "admin",
          "medium",
          "managed"};
}

Json labor_profiles_payload() {
  Json profiles = Json::array();
  for (const auto& profile : LABOR_PROFILES) {
    profiles.push_back(core::JsonObjectBuilder(3)
                           .add("id", std::string(profile.id))
                           .add("label", std::string(profile.label))
                           .add("wage", profile.wage)
                           .take());
  }
  return profiles;
}

int hourly_value_for_role(std::string_view role) {
  for (const auto& profile : LABOR_PROFILES) {
    if (profile.id == role) return profile.wage;
  }
  // Equal to the wage of the "custom" profile, so an unknown role is priced like that one.
  return 50;
}

std::string_view readiness_copy(std::string_view readiness) {
  if (readiness == "ready") return "Ready to include in the pilot estimate.";
  if (readiness == "needs_review") return "Useful candidate, but an operator decision is needed first.";
  return "Blocked workflows are shown for planning but cannot be selected yet.";
}

// The order of the tests sets their priority: "blocked" gives "custom" even with three findings,
// and three findings give "large" whatever the entry says. Review raises "small" to "medium" but
// leaves larger sizes alone.
std::string build_size(const WorkflowMeta& meta, std::string_view readiness,
                       const std::vector<std::string>& finding_codes) {
  if (readiness == "blocked") return "custom";
  if (finding_codes.size() >= 3) return "large";
  if (readiness == "needs_review" && meta.build_size == "small") return "medium";
  if (has_size(meta.build_size, {"small", "medium", "large", "custom"})) return meta.build_size;
  return "medium";
}

// Unlike build_size, this has no case for "blocked": with fewer than three findings, a blocked
// workflow keeps its entry's size.
std::string monitoring_size(const WorkflowMeta& meta, std::string_view readiness,
                            const std::vector<std::string>& finding_codes) {
  if (finding_codes.size() >= 3) return "critical";
  if (readiness == "needs_review" && meta.monitoring_size == "basic") return "managed";
  if (has_size(meta.monitoring_size, {"basic", "managed", "critical"})) return meta.monitoring_size;
  return "managed";
}

ValueEstimate value_estimate(double minutes_per_run, int runs_per_month, int rework_minutes, std::string_view role) {
  // Payment reconciliation by its catalogue figures: (25 + 18) * 4 / 60 = 2.87, rounded to 2.9
  // hours, times 45 gives 130.50. Pricing the unrounded hours would give 129.00, which would not
  // match the hours shown.
  const double hours = core::round_half_even((minutes_per_run + rework_minutes) * runs_per_month / 60.0, 1);
  return {hours, core::round_half_even(hours * hourly_value_for_role(role), 2)};
}

Json workflow_payloads(const Json& assessment) {
  Json payloads = Json::array();
  // A document that is not an object yields end() and so shares the exit for a missing list.
  const auto found = assessment.is_object() ? assessment.find("opportunities") : assessment.end();
  if (found == assessment.end() || !found->is_array()) return payloads;
  for (const auto& opportunity : *found) {
    if (opportunity.is_object()) payloads.push_back(workflow_payload(opportunity));
  }
  return payloads;
}

std::optional<Json> recommended_workflow(const Json& payloads) {
  if (!payloads.is_array()) return std::nullopt;
  const Json* best = best_with_readiness(payloads, "ready");
  // Readiness outranks score: a "ready" payload scoring 10 is preferred to a "needs_review" one
  // scoring 90.
  if (best == nullptr) best = best_with_readiness(payloads, "needs_review");
  if (best == nullptr) return std::nullopt;
  return *best;
}

// `selected_role` is only compared, never written into the HTML; an unknown role leaves every
// option unmarked.
std::string role_options(std::string_view selected_role) {
  std::string html;
  for (const auto& profile : LABOR_PROFILES) {
    html += "<option value=\"" + core::html_escape(profile.id) + "\"";
    if (profile.id == selected_role) html += " selected";
    html += ">" + core::html_escape(profile.label) + "</option>";
  }
  return html;
}

std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> items;
  if (!value.is_array()) return items;
  for (const auto& item : value) items.push_back(core::python_str(item));
  return items;
}

Json dict(const Json& value) { return value.is_object() ? value : Json::object(); }

}  // namespace probe
