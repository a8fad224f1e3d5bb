// The workflow value model of the customer pages: one payload per opportunity
// of the assessment document, with its customer-facing texts, effort figures,
// sizes and monthly value estimate, and the recommended first workflow. Pure
// functions of the document; nothing here throws on its shape.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace probe {

// A workflow's catalogue entry. Effort figures are whole minutes and runs;
// `role` is the id of a labour profile; the sizes are size labels shown to the
// customer unchanged.
struct WorkflowMeta {
  std::string label;
  std::string summary;
  std::string category;
  std::string expected_output;
  int minutes_per_run = 0;
  int runs_per_month = 0;
  int rework_error_minutes = 0;
  std::string role;
  std::string build_size;
  std::string monitoring_size;
};

struct LaborProfile {
  std::string_view id;
  std::string_view label;
  int wage = 0;  // whole US dollars per hour
};

inline constexpr std::array<LaborProfile, 5> LABOR_PROFILES{{
    {"admin", "Admin/coordinator", 35},
    {"bookkeeper", "Bookkeeper/AP", 45},
    {"owner", "Owner/manager", 85},
    {"sales", "Sales/estimator", 55},
    {"custom", "Custom role", 50},
}};

struct ValueEstimate {
  double monthly_hours = 0.0;            // one decimal
  double estimated_monthly_value = 0.0;  // two decimals
};

// The catalogue entry of `workflow_id`, or its fallback entry when the
// catalogue has none.
WorkflowMeta workflow_meta(std::string_view workflow_id);
// The entry made for a workflow id outside the catalogue; its label is the id
// title-cased.
WorkflowMeta fallback_meta(std::string_view workflow_id);

// The labour profiles as the dashboard embeds them: objects with `id`, `label`,
// `wage`, in order.
core::Json labor_profiles_payload();
// The wage of the profile with id `role`; 50 when there is none.
int hourly_value_for_role(std::string_view role);
// The customer sentence for a readiness; unknown values take the sentence of
// "blocked".
std::string_view readiness_copy(std::string_view readiness);

std::string build_size(const WorkflowMeta& meta, std::string_view readiness,
                       const std::vector<std::string>& finding_codes);
std::string monitoring_size(const WorkflowMeta& meta, std::string_view readiness,
                            const std::vector<std::string>& finding_codes);

// Monthly hours rounded to one decimal, and the value priced from those rounded
// hours to two decimals, both rounded as Python's round() does.
ValueEstimate value_estimate(double minutes_per_run, int runs_per_month, int rework_minutes, std::string_view role);

// One workflow payload per object in the document's `opportunities` list, in
// order (a JSON array).
core::Json workflow_payloads(const core::Json& assessment);
// The highest-scoring "ready" payload, else the highest-scoring "needs_review"
// one; the earliest wins a tie. Nothing when neither readiness occurs.
std::optional<core::Json> recommended_workflow(const core::Json& payloads);
// The <option> elements of a role selector, one per labour profile;
// `selected_role` is preselected.
std::string role_options(std::string_view selected_role);

// `value` as a list of text when it is an array (items written as Python's
// str() would), else empty.
std::vector<std::string> string_list(const core::Json& value);
// `value` when it is an object, else an empty object.
core::Json dict(const core::Json& value);

}  // namespace probe
