// Readiness, score, missing evidence and next steps for the seven automation workflows
// ("invoice_generation", "quote_generation", "payment_reconciliation", "expense_categorization",
// "dunning", "reporting", "file_monitoring"), each tied to the source it rests on.
#pragma once
#include <vector>

#include "core/models.h"
#include "probe/activity.h"
#include "probe/cadence.h"
#include "probe/savings.h"

namespace probe {

// The seven opportunities: invoice generation first, the rest by score descending, then by
// workflow key. An opportunity with a source path also carries that source's cadence sentences,
// activity and savings estimate. The same inputs always give the same list.
std::vector<core::ProbeOpportunity> score_opportunities(
    const std::vector<core::ProbeSourceProfile>& profiles, const std::vector<CadencePattern>& cadence_patterns = {},
    const std::vector<SourceActivity>& source_activities = {},
    const std::vector<SourceSavingsEstimate>& savings_estimates = {});
// The same, with the sources already ranked (rank_sources of `profiles`).
std::vector<core::ProbeOpportunity> score_opportunities(const std::vector<core::ProbeSourceProfile>& profiles,
                                                        const std::vector<core::ProbeRankedSource>& ranked,
                                                        const std::vector<CadencePattern>& cadence_patterns,
                                                        const std::vector<SourceActivity>& source_activities,
                                                        const std::vector<SourceSavingsEstimate>& savings_estimates);

}  // namespace probe
