/*
 * Scores each discovered file from 0 to 1 by combining its own age with how busy its group is. A
 * first pass over the files counts recent edits per group, and a second pass scores each file from
 * the finished counts, so the order of the input does not affect a score. One reference time
 * serves both passes, which keeps ages and counts consistent.
 */
#include "probe/activity.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/rounding.h"
#include "core/text.h"
#include "probe/cadence.h"

namespace probe {
namespace {

constexpr std::int64_t STALE_AFTER_DAYS = 365;
constexpr std::int64_t FREQUENCY_WINDOW_DAYS = 90;

std::int64_t age_days(const core::DateTime& modified_at, const core::DateTime& now) {
  return std::max<std::int64_t>(0, core::whole_days_between(modified_at, now));
}

// The upper bounds are inclusive: day 30 still scores 1.0 and day 31 scores 0.75.
double recency_score(std::int64_t age) {
  if (age <= 30) return 1.0;
  if (age <= 90) return 0.75;
  if (age <= 180) return 0.5;
  if (age <= STALE_AFTER_DAYS) return 0.25;
  return 0.0;
}

using GroupKey = std::tuple<std::filesystem::path, std::string, std::string>;

// The same grouping as cadence detection: folder, family and lower-cased file type.
GroupKey group_key(const core::DiscoveredFile& file) {
  return {file.path.parent_path(), template_family(file.path), core::lower(file.file_type)};
}

}  // namespace

core::Json to_jsonable(const SourceActivity& a) {
  return core::Json{{"path", core::to_jsonable(a.path)},
                    {"status", a.status},
                    {"score", a.score},
                    {"age_days", a.age_days},
                    {"related_edits_90d", a.related_edits_90d}};
}

std::vector<SourceActivity> score_source_activity(const std::vector<core::DiscoveredFile>& files,
                                                  std::optional<core::DateTime> now) {
  const core::DateTime reference = now ? *now : core::local_now();
  std::map<GroupKey, std::int64_t> recent_edits;
  for (const auto& file : files) {
    auto& count = recent_edits[group_key(file)];
    if (age_days(file.modified_at, reference) <= FREQUENCY_WINDOW_DAYS) ++count;
  }

  struct Keyed {
    std::string sort_text;
    SourceActivity activity;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(files.size());
  for (const auto& file : files) {
    const std::int64_t age = age_days(file.modified_at, reference);
    const std::int64_t related = recent_edits[group_key(file)];
    const double frequency = std::min(static_cast<double>(related) / 4, 1.0);
    // Own age weighs 80 percent and the group 20, with the group's share full at four recent
    // edits. A file aged 45 days with 2 recent edits in its group gets 0.75 * 0.8 + 0.5 * 0.2 =
    // 0.7. A stale file can still reach 0.2 through its neighbours.
    const double score = core::round_half_even(recency_score(age) * 0.8 + frequency * 0.2, 3);
    keyed.push_back({core::lower(core::path_text(file.path)),
                     {file.path, age > STALE_AFTER_DAYS ? "stale" : "active", score, age, related}});
  }
  // Stable, so files whose lower-cased paths are equal keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.sort_text < b.sort_text; });
  std::vector<SourceActivity> out;
  out.reserve(keyed.size());
  for (auto& item : keyed) out.push_back(std::move(item.activity));
  return out;
}

}  // namespace probe
