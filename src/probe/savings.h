// Hours of hand work per month that automation would take over for each profiled source, and
// the anonymous benchmark document that condenses them: counts and hours, never a path or name.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/models.h"
#include "probe/activity.h"
#include "probe/cadence.h"

namespace probe {

// Seconds of manual work assumed per field, per row, per run.
inline constexpr int EFFORT_SECONDS_PER_FIELD = 6;

struct SourceSavingsEstimate {
  std::filesystem::path source_path;  // the profile's path, exactly
  double monthly_hours = 0.0;         // one decimal
  std::int64_t active_rows = 0;       // the best sheet's data rows; 0 for a stale source
  std::int64_t field_count = 0;       // every column of the best sheet, named or not
  std::int64_t effort_seconds_per_field = EFFORT_SECONDS_PER_FIELD;
  std::int64_t runs_per_month = 0;  // 4 weekly, 1 monthly or by default, 0 stale
  std::string cadence_basis;        // "weekly", "monthly", "conservative_default" or "stale"
  std::string assumption;           // the formula as a sentence a reader can check
  bool operator==(const SourceSavingsEstimate&) const = default;
};

core::Json to_jsonable(const SourceSavingsEstimate& estimate);

// One estimate per profile, ordered by lower-cased path text. A source whose activity is "stale"
// counts for nothing; otherwise the first cadence pattern listing the path sets the runs per month
// (4 weekly, else 1), and no pattern means one conservative run.
std::vector<SourceSavingsEstimate> estimate_source_savings(const std::vector<core::ProbeSourceProfile>& profiles,
                                                           const std::vector<SourceActivity>& activities,
                                                           const std::vector<CadencePattern>& cadences);

// The benchmark-aggregate document: schema and event names, the active rows, the minutes saved
// as exact decimal text ("18.00"), source counts, the number of ready workflows and the total
// monthly hours summed exactly from the estimates' one-decimal figures.
core::Json build_benchmark_aggregate(const std::vector<SourceSavingsEstimate>& estimates,
                                     const std::vector<core::ProbeOpportunity>& opportunities);

}  // namespace probe
