/*
 * Estimates the monthly hours of manual work behind each profiled source and sums them into one
 * benchmark record. estimate_source_savings joins profiles, activity and cadences by path: a stale
 * source gets an estimate without hours, any other is costed as fields x rows x runs.
 * build_benchmark_aggregate then adds up those estimates and counts the ready opportunities. The
 * two halves share the cadence basis "stale", which the first sets and the second uses to tell the
 * sources apart.
 */
#include "probe/savings.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "core/rounding.h"
#include "core/text.h"
#include "probe/classifier.h"

namespace probe {
namespace {

constexpr double SECONDS_PER_HOUR = 3600.0;

// Both figures default to zero, so a profile without a usable sheet ends up with zero hours
// instead of needing a special case.
struct SheetSize {
  std::int64_t fields = 0;
  std::int64_t rows = 0;
};

SheetSize best_sheet_size(const core::ProbeSourceProfile& profile) {
  const core::ProbeSheetProfile* sheet = best_sheet(profile);
  if (sheet == nullptr) return {};
  // Fields are the sheet's columns, and both figures come from the same sheet; the other sheets of
  // a workbook add nothing to the estimate.
  return {static_cast<std::int64_t>(sheet->columns.size()), sheet->row_count};
}

// Orders the estimates by lower-cased path, so they do not depend on the order of profiling. Paths
// that differ only in case keep their input order through the stable sort. The pointers refer to
// the caller's vector and must not outlive it.
std::vector<const core::ProbeSourceProfile*> profiles_by_path(const std::vector<core::ProbeSourceProfile>& profiles) {
  std::vector<std::pair<std::string, const core::ProbeSourceProfile*>> keyed;
  keyed.reserve(profiles.size());
  for (const auto& profile : profiles) keyed.emplace_back(core::lower(core::path_text(profile.path)), &profile);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const core::ProbeSourceProfile*> out;
  out.reserve(keyed.size());
  for (const auto& item : keyed) out.push_back(item.second);
  return out;
}

// Paths are matched on their exact native text: discovery, activity and cadences all carry the
// same path values, and two spellings of one file are two sources.
const CadencePattern* cadence_for(const std::filesystem::path& path, const std::vector<CadencePattern>& cadences) {
  for (const auto& pattern : cadences) {
    for (const auto& member : pattern.source_paths) {
      // The first pattern that lists the path wins, so a source in several patterns takes the
      // earliest. The result points into cadences; null means no pattern was found, and
      // active_estimate then uses its default.
      if (member.native() == path.native()) return &pattern;
    }
  }
  return nullptr;
}

SourceSavingsEstimate stale_estimate(const core::ProbeSourceProfile& profile, const SheetSize& size) {
  // No rows and no runs: a file untouched for over a year is not work anybody is doing.
  return {.source_path = profile.path,
          .field_count = size.fields,
          .cadence_basis = "stale",
          .assumption = "Stale source excluded from savings math."};
}

SourceSavingsEstimate active_estimate(const core::ProbeSourceProfile& profile, const SheetSize& size,
                                      const CadencePattern* pattern) {
  const std::string basis = pattern != nullptr ? pattern->frequency : "conservative_default";
  // Only "weekly" counts as four runs a month. Any other frequency, and a source without a
  // pattern, counts as one, which keeps the estimate low.
  const std::int64_t runs = basis == "weekly" ? 4 : 1;
  // Multiplied in whole seconds and divided only once, so rounding happens a single time. For 10
  // fields, 36 rows and a weekly pattern this is 10 x 36 x 4 = 1440 field entries, each costing
  // EFFORT_SECONDS_PER_FIELD.
  const std::int64_t seconds = EFFORT_SECONDS_PER_FIELD * size.fields * size.rows * runs;
  const double hours = core::round_half_even(static_cast<double>(seconds) / SECONDS_PER_HOUR, 1);
  const std::string run_label =
      pattern != nullptr ? std::to_string(runs) + " " + basis + " runs/month" : "1 conservative run/month";
  // Spells out the same factors as the calculation above, so a reader can recompute the hours. A
  // change to the formula has to be made here too.
  std::string assumption = "Estimate assumes " + std::to_string(EFFORT_SECONDS_PER_FIELD) + " seconds per field x " +
                           std::to_string(size.fields) + " fields x " + std::to_string(size.rows) + " active rows x " +
                           run_label + ".";
  // Filled by position: rows come before fields, and as both are integers a swap would compile
  // unnoticed.
  return {profile.path, hours, size.rows, size.fields, EFFORT_SECONDS_PER_FIELD, runs, basis, std::move(assumption)};
}

// Goes through decimal text so that the result is the double nearest to the printed figure: 0.3 at
// scale 1 becomes "0.3" and then 0.3. A negative scale is raised to zero, since digits after the
// point cannot be negative. from_chars ignores the locale.
double decimal_to_double(const core::Decimal& value) {
  const std::string text = core::quantize_half_up(value, std::max(value.scale, 0));
  double out = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace

core::Json to_jsonable(const SourceSavingsEstimate& e) {
  return core::Json{{"source_path", core::to_jsonable(e.source_path)},
                    {"monthly_hours", e.monthly_hours},
                    {"active_rows", e.active_rows},
                    {"field_count", e.field_count},
                    {"effort_seconds_per_field", e.effort_seconds_per_field},
                    {"runs_per_month", e.runs_per_month},
                    {"cadence_basis", e.cadence_basis},
                    {"assumption", e.assumption}};
}

std::vector<SourceSavingsEstimate> estimate_source_savings(const std::vector<core::ProbeSourceProfile>& profiles,
                                                           const std::vector<SourceActivity>& activities,
                                                           const std::vector<CadencePattern>& cadences) {
  std::map<std::filesystem::path::string_type, std::string> status_by_path;
  // Keyed by native path text, as in cadence_for. A path that occurs twice keeps the last status.
  for (const auto& activity : activities) status_by_path[activity.path.native()] = activity.status;

  std::vector<SourceSavingsEstimate> out;
  out.reserve(profiles.size());
  for (const core::ProbeSourceProfile* profile : profiles_by_path(profiles)) {
    const SheetSize size = best_sheet_size(*profile);
    const auto status = status_by_path.find(profile->path.native());
    // A source without an activity record counts as active, so missing activity data does not
    // remove it from the savings.
    if (status != status_by_path.end() && status->second == "stale") {
      out.push_back(stale_estimate(*profile, size));
    } else {
      out.push_back(active_estimate(*profile, size, cadence_for(profile->path, cadences)));
    }
  }
  return out;
}

core::Json build_benchmark_aggregate(const std::vector<SourceSavingsEstimate>& estimates,
                                     const std::vector<core::ProbeOpportunity>& opportunities) {
  // Summed as decimals of the one-decimal figures, so 0.1 + 0.2 is 0.3 and the minutes come out
  // exact rather than carrying binary noise into the document.
  core::Decimal total_hours;
  std::int64_t active_rows = 0;
  std::int64_t active_sources = 0;
  std::int64_t stale_sources = 0;
  for (const auto& estimate : estimates) {
    // Converted before adding, because sums of doubles such as 0.1 + 0.2 would already carry the
    // error.
    total_hours = total_hours + core::decimal_from_double(estimate.monthly_hours);
    if (estimate.cadence_basis == "stale") {
      ++stale_sources;
    } else {
      ++active_sources;
      // Only rows of active sources are added; the total becomes the record's "count".
      active_rows += estimate.active_rows;
    }
  }
  const auto ready_workflows = std::count_if(opportunities.begin(), opportunities.end(),
                                             [](const core::ProbeOpportunity& o) { return o.readiness == "ready"; });
  // The minutes are written as text with two decimals, while the monthly hours are a JSON number.
  // Total hours of 0.3 give "18.00" and 0.3. With no estimates the sums and source counts are
  // zero, and the record keeps all its keys.
  return core::Json{{"schema", "OskelProbeBenchmarkAggregateV1"},
                    {"workflow", "probe_assessment"},
                    {"event_type", "estimated_opportunity"},
                    {"count", active_rows},
                    {"estimated_minutes_saved", core::quantize_half_up(total_hours * 60, 2)},
                    {"manual_baseline_minutes", "0"},
                    {"error_count", 0},
                    {"active_source_count", active_sources},
                    {"stale_source_count", stale_sources},
                    {"ready_workflow_count", static_cast<std::int64_t>(ready_workflows)},
                    {"estimated_monthly_hours", decimal_to_double(total_hours)}};
}

}  // namespace probe
