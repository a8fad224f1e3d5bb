// Whether each discovered data source is still in use, from its modification time and from how
// many files of its family were edited recently. Never opens a file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/json.h"
#include "core/models.h"

namespace probe {

struct SourceActivity {
  std::filesystem::path path;  // as discovery produced it
  std::string status;          // "active" or "stale" (not modified for more than 365 days)
  double score = 0.0;          // 0 to 1, three decimals
  std::int64_t age_days = 0;   // whole days since the last modification; 0 for a time in the future
  std::int64_t related_edits_90d =
      0;  // files of the same folder, family and type (itself included) aged 90 days or less
  bool operator==(const SourceActivity&) const = default;
};

core::Json to_jsonable(const SourceActivity& activity);

// One record per file, ordered by lower-cased path text. `now` is a local wall-clock time like
// the files' modification times; without it the current local time is used.
std::vector<SourceActivity> score_source_activity(const std::vector<core::DiscoveredFile>& files,
                                                  std::optional<core::DateTime> now = std::nullopt);

}  // namespace probe
