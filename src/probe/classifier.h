// Business role, score, readiness and reasons of every profiled source, and the sheet and
// canonical fields that every later stage uses for a source.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "core/models.h"

namespace probe {

// One ranked record per profile, highest score first; equal scores by lower-cased path text.
std::vector<core::ProbeRankedSource> rank_sources(const std::vector<core::ProbeSourceProfile>& profiles);

// The sheet to read a source from: among the visible sheets (all sheets when every one is
// hidden), the one with the most detected fields, then the most data rows, then the first.
// nullptr when the profile has no sheets; the pointer is into `profile`.
const core::ProbeSheetProfile* best_sheet(const core::ProbeSourceProfile& profile);

// The canonical field names detected in a sheet's headers and column types.
std::set<std::string> fields_for_sheet(const core::ProbeSheetProfile& sheet);

}  // namespace probe
