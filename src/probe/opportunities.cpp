/*
 * Turns the ranked sources and their profiles into seven workflow opportunities, each with a
 * readiness, a score and, where something is lacking, finding codes and next actions. A first pass
 * picks out the bank sources and the invoice facts, which several workflows share: reconciliation
 * depends on invoicing being ready, and dunning reuses the invoice source and its fields. A second
 * pass attaches cadence sentences, activity and savings to opportunities that have a source path,
 * matching by exact path. Sorting comes last and leaves the first element alone, so invoicing has
 * to be built first.
 */
#include "probe/opportunities.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/rounding.h"
#include "core/text.h"
#include "probe/classifier.h"

namespace probe {
namespace {

using Ranked = std::vector<core::ProbeRankedSource>;
using SourceRefs = std::vector<const core::ProbeRankedSource*>;
using Fields = std::set<std::string>;

// Kept in alphabetical order, because the missing fields, and from them the finding codes and next
// actions, come out in this order.
const std::initializer_list<const char*> REQUIRED_INVOICE_FIELDS = {"amount", "customer_name", "email"};

// Exact native text: the profiles, cadences, activities and estimates of one run all carry the
// paths discovery produced, so any other spelling is another source.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

// Only the file name is lower-cased, so the parts must be given in lower case. They match anywhere
// in the name: "card" is found in "Card_2024.csv" and also in "discarded.csv". Folder names play
// no role.
bool name_contains_any(const core::ProbeRankedSource& source, std::initializer_list<std::string_view> parts) {
  const std::string name = core::lower(core::path_text(source.path.filename()));
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return name.find(part) != name.npos; });
}

// Copies the path, so the opportunity does not depend on the ranked list. No source gives no path,
// which later makes with_source_metadata leave the opportunity as it is.
std::optional<std::filesystem::path> path_of(const core::ProbeRankedSource* source) {
  if (source == nullptr) return std::nullopt;
  return source->path;
}

double score_of(const core::ProbeRankedSource* source) { return source != nullptr ? source->score : 0.0; }

// The result points into `ranked` and holds only while that list is alive and unchanged. When
// several sources share the role, the one ranked first wins.
const core::ProbeRankedSource* first_with_role(const Ranked& ranked, std::string_view role) {
  for (const auto& source : ranked) {
    if (source.role == role) return &source;
  }
  return nullptr;
}

// Keeps the ranked order, so front() is the best-placed bank source and the searches below prefer
// earlier ones. The pointers borrow from `ranked`.
SourceRefs bank_sources(const Ranked& ranked) {
  SourceRefs out;
  for (const auto& source : ranked) {
    if (source.role == "bank_statement") out.push_back(&source);
  }
  return out;
}

template <typename Predicate>
const core::ProbeRankedSource* first_matching(const SourceRefs& sources, Predicate matches) {
  const auto found = std::find_if(sources.begin(), sources.end(), matches);
  return found != sources.end() ? *found : nullptr;
}

// Deposits and payments are what reconciliation matches invoices against.
const core::ProbeRankedSource* reconciliation_source(const SourceRefs& banks) {
  const auto* named = first_matching(banks, [](const auto* s) {
    return name_contains_any(*s, {"deposit", "payment"});
  });
  // A telling name beats rank: with "checking.csv" ahead of "deposits.csv", the second is chosen.
  // Without such a name the first bank source serves.
  if (named != nullptr) return named;
  return banks.empty() ? nullptr : banks.front();
}

// Spending shows on expense and card statements; a deposits file is the last resort.
const core::ProbeRankedSource* expense_source(const SourceRefs& banks) {
  const auto* named = first_matching(banks, [](const auto* s) { return name_contains_any(*s, {"expense", "card"}); });
  if (named != nullptr) return named;
  // Reached only when no name mentions expenses or cards. With "deposits.csv" ranked before
  // "march.csv", this picks "march.csv"; with "deposits.csv" alone, the last line returns it.
  const auto* other = first_matching(banks, [](const auto* s) { return !name_contains_any(*s, {"deposit"}); });
  if (other != nullptr) return other;
  return banks.empty() ? nullptr : banks.front();
}

// The fallback for when no source was classified as an invoice: it goes by file name alone and
// accepts any role.
const core::ProbeRankedSource* invoice_named_source(const Ranked& ranked) {
  for (const auto& source : ranked) {
    if (name_contains_any(source, {"invoice", "billing"})) return &source;
  }
  return nullptr;
}

const core::ProbeSourceProfile* profile_for_path(const std::vector<core::ProbeSourceProfile>& profiles,
                                                 const std::filesystem::path& path) {
  for (const auto& profile : profiles) {
    if (same_path(profile.path, path)) return &profile;
  }
  return nullptr;
}

// A missing profile or a profile without a best sheet gives the empty set, so the callers see
// every required field as absent and need no null check of their own.
Fields profile_fields(const core::ProbeSourceProfile* profile) {
  if (profile == nullptr) return {};
  const core::ProbeSheetProfile* sheet = best_sheet(*profile);
  return sheet != nullptr ? fields_for_sheet(*sheet) : Fields{};
}

bool has_all(const Fields& fields, std::initializer_list<const char*> wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const char* field) { return fields.count(field) > 0; });
}

struct InvoiceFacts {
  const core::ProbeRankedSource* source = nullptr;  // the first source classified as an invoice
  Fields fields;                                    // of the invoice source, else of a name-only candidate
  std::vector<std::string> missing;                 // required fields absent from `fields`, alphabetical
  std::size_t ready_sources = 0;                    // invoice sources that are each ready on their own
  bool ready = false;
};

InvoiceFacts invoice_facts(const Ranked& ranked, const std::vector<core::ProbeSourceProfile>& profiles) {
  InvoiceFacts facts;
  facts.source = first_with_role(ranked, "invoice");
  // A candidate found by name only lends its fields, so that the missing columns can be listed.
  // `source` stays null, and therefore `ready` stays false even if all the fields are there.
  const auto* candidate = facts.source != nullptr ? facts.source : invoice_named_source(ranked);
  if (candidate != nullptr) facts.fields = profile_fields(profile_for_path(profiles, candidate->path));
  for (const char* field : REQUIRED_INVOICE_FIELDS) {
    if (facts.fields.count(field) == 0) facts.missing.emplace_back(field);
  }
  facts.ready = facts.missing.empty() && facts.source != nullptr;
  // Counts the readiness that ranking gave each source, independently of `missing`, which
  // describes the chosen candidate alone.
  facts.ready_sources = static_cast<std::size_t>(std::count_if(
      ranked.begin(), ranked.end(), [](const auto& s) { return s.role == "invoice" && s.readiness == "ready"; }));
  return facts;
}

std::vector<std::string> invoice_next_actions(const InvoiceFacts& facts) {
  std::vector<std::string> actions;
  for (const auto& field : facts.missing) actions.push_back("Map or add invoice column: " + field + ".");
  // The choice between duplicates is raised only once no column is missing, under the same
  // condition as the duplicate_invoice_sources code, so code and action appear together.
  if (facts.missing.empty() && facts.ready_sources > 1) {
    actions.emplace_back("Choose the canonical invoice source before generating config.");
  }
  return actions;
}

core::ProbeOpportunity invoice_opportunity(const InvoiceFacts& facts) {
  core::ProbeOpportunity out;
  out.workflow = "invoice_generation";
  // Missing fields outrank duplicates: with amount and email present but no customer_name, the
  // result is "blocked" with the code missing_customer_name, however many invoice sources are
  // ready. The last branch still blocks a complete candidate that was matched by name only.
  if (!facts.missing.empty()) {
    out.readiness = "blocked";
  } else if (facts.ready_sources > 1) {
    out.readiness = "needs_review";
  } else {
    out.readiness = facts.ready ? "ready" : "blocked";
  }
  out.score = score_of(facts.source);
  out.source_path = path_of(facts.source);
  for (const auto& field : facts.missing) out.finding_codes.push_back("missing_" + field);
  if (facts.missing.empty() && facts.ready_sources > 1) out.finding_codes.emplace_back("duplicate_invoice_sources");
  out.next_actions = invoice_next_actions(facts);
  return out;
}

// The shape every workflow after invoicing shares: when `first_applies` the first readiness and
// nothing to fix, otherwise the second readiness with one finding code and one next action.
struct Outcome {
  const char* first;
  const char* second;
  const char* code;
  const char* action;
};

// The code and action are used only when `first_applies` is false. Score and path are taken as
// given in both cases, so the caller has to choose values that fit the outcome.
core::ProbeOpportunity decided(std::string workflow, bool first_applies, const Outcome& outcome, double score,
                               std::optional<std::filesystem::path> source_path) {
  core::ProbeOpportunity out;
  out.workflow = std::move(workflow);
  out.readiness = first_applies ? outcome.first : outcome.second;
  out.score = score;
  out.source_path = std::move(source_path);
  if (!first_applies) {
    out.finding_codes = {outcome.code};
    out.next_actions = {outcome.action};
  }
  return out;
}

// Finding a quote source gives "needs_review" at most; this workflow is never reported as ready.
core::ProbeOpportunity quote_opportunity(const Ranked& ranked) {
  const auto* source = first_with_role(ranked, "quote");
  return decided(
      "quote_generation", source != nullptr,
      {"needs_review", "blocked", "missing_quote_source", "Ask for one current quote or estimate spreadsheet."},
      score_of(source), path_of(source));
}

core::ProbeOpportunity reconciliation_opportunity(const SourceRefs& banks, bool invoicing_ready) {
  const auto* source = reconciliation_source(banks);
  // Invoicing must be ready as well, since payments are matched against invoices. The path is kept
  // even when this is false, so the source's metadata is still attached. The score is one of two
  // fixed values, not the source's own.
  const bool ready = invoicing_ready && source != nullptr;
  return decided(
      "payment_reconciliation", ready,
      {"ready", "needs_review", "needs_bank_statement", "Collect one bank/deposit CSV for reconciliation mapping."},
      ready ? 0.75 : 0.35, path_of(source));
}

core::ProbeOpportunity expense_opportunity(const SourceRefs& banks) {
  const auto* source = expense_source(banks);
  return decided(
      "expense_categorization", source != nullptr,
      {"needs_review", "blocked", "missing_bank_statement", "Ask for a downloaded bank or card statement CSV."},
      score_of(source), path_of(source));
}

core::ProbeOpportunity dunning_opportunity(const core::ProbeRankedSource* invoice_source, const Fields& fields) {
  // Needs due_date on top of invoice fields, but not customer_name, so dunning can be ready while
  // invoicing is blocked. The null check matters because `fields` may come from a candidate
  // matched by name, which leaves the source null.
  const bool ready = invoice_source != nullptr && has_all(fields, {"email", "amount", "due_date"});
  return decided("dunning", ready,
                 {"ready", "needs_review", "needs_due_date_email_amount",
                  "Confirm overdue invoice source includes due date and email."},
                 ready ? 0.7 : 0.3, path_of(invoice_source));
}

// Rests on the profiles as a whole rather than one source, so it carries no path and gets no
// cadence, activity or savings.
core::ProbeOpportunity reporting_opportunity(const std::vector<core::ProbeSourceProfile>& profiles) {
  const bool any = !profiles.empty();
  return decided(
      "reporting", any,
      {"needs_review", "blocked", "missing_source_data", "Collect one representative business spreadsheet export."},
      any ? 0.45 : 0.0, std::nullopt);
}

core::ProbeOpportunity monitoring_opportunity(const Ranked& ranked) {
  // The first ranked source stands for the input, whatever its role; front() must not be called on
  // an empty list.
  const auto* source = ranked.empty() ? nullptr : &ranked.front();
  return decided(
      "file_monitoring", source != nullptr,
      {"ready", "blocked", "missing_watch_source", "Identify the folder where new automation input files land."},
      source != nullptr ? 0.65 : 0.0, path_of(source));
}

std::string_view cadence_subject(std::string_view workflow) {
  if (workflow == "invoice_generation" || workflow == "dunning") return "Invoice files";
  if (workflow == "quote_generation") return "Quote files";
  if (workflow == "payment_reconciliation") return "Payment files";
  if (workflow == "expense_categorization") return "Bank and card files";
  if (workflow == "file_monitoring") return "Input files";
  return "Source files";
}

// Holds references only, so the three lists must outlive it; it is built and used within one
// score_opportunities call.
struct RunContext {
  const std::vector<CadencePattern>& cadences;
  const std::vector<SourceActivity>& activities;
  const std::vector<SourceSavingsEstimate>& estimates;
};

// Requires source_path to be set, since it is dereferenced without a check; with_source_metadata
// returns early otherwise. Each pattern that lists the path adds one sentence, even if it lists
// the path twice.
std::vector<std::string> cadence_facts(const core::ProbeOpportunity& opportunity, const RunContext& run) {
  std::vector<std::string> facts;
  for (const auto& pattern : run.cadences) {
    const auto& members = pattern.source_paths;
    const bool listed = std::any_of(members.begin(), members.end(),
                                    [&](const auto& member) { return same_path(member, *opportunity.source_path); });
    if (listed) facts.push_back(describe_cadence(pattern, cadence_subject(opportunity.workflow)));
  }
  return facts;
}

void apply_estimate(core::ProbeOpportunity& out, const SourceSavingsEstimate& estimate) {
  out.estimated_monthly_hours = estimate.monthly_hours;
  out.estimated_runs_per_month = estimate.runs_per_month;
  out.savings_assumption = estimate.assumption;
  // A stale source has no runs, so there is no run to put minutes on.
  if (estimate.runs_per_month == 0) return;
  // Seconds per field times fields times active rows. For example, 5 seconds, 3 fields and 25 rows
  // make 375 seconds, or 6.25 minutes, which rounds half to even at one decimal to 6.2.
  const std::int64_t seconds = estimate.effort_seconds_per_field * estimate.field_count * estimate.active_rows;
  out.estimated_minutes_per_run = core::round_half_even(static_cast<double>(seconds) / 60.0, 1);
}

core::ProbeOpportunity with_source_metadata(core::ProbeOpportunity opportunity, const RunContext& run) {
  if (!opportunity.source_path) return opportunity;
  // Refers into `opportunity`, so source_path must not be reassigned or moved from until the
  // lookups below are done.
  const auto& path = *opportunity.source_path;
  opportunity.facts = cadence_facts(opportunity, run);
  // The first entry with this path counts; without one the activity members keep their defaults.
  const auto activity = std::find_if(run.activities.begin(), run.activities.end(),
                                     [&](const SourceActivity& a) { return same_path(a.path, path); });
  if (activity != run.activities.end()) {
    opportunity.source_activity = activity->status;
    opportunity.source_activity_score = activity->score;
  }
  const auto estimate = std::find_if(run.estimates.begin(), run.estimates.end(),
                                     [&](const SourceSavingsEstimate& e) { return same_path(e.source_path, path); });
  if (estimate != run.estimates.end()) apply_estimate(opportunity, *estimate);
  return opportunity;
}

// Invoicing leads whatever its score; it is the workflow everything else builds on.
void order_after_invoicing(std::vector<core::ProbeOpportunity>& opportunities) {
  // Skipping the first element requires a non-empty list, which the fixed set of seven guarantees.
  std::stable_sort(opportunities.begin() + 1, opportunities.end(), [](const auto& a, const auto& b) {
    // Equal scores fall back to the workflow key, which keeps the order fixed. With no profiles
    // and no ranked sources, payment_reconciliation (0.35) and dunning (0.3) come first, then
    // expense_categorization, file_monitoring, quote_generation and reporting, all at 0.0.
    if (a.score != b.score) return a.score > b.score;
    return a.workflow < b.workflow;
  });
}

}  // namespace

std::vector<core::ProbeOpportunity> score_opportunities(const std::vector<core::ProbeSourceProfile>& profiles,
                                                        const std::vector<CadencePattern>& cadence_patterns,
                                                        const std::vector<SourceActivity>& source_activities,
                                                        const std::vector<SourceSavingsEstimate>& savings_estimates) {
  return score_opportunities(profiles, rank_sources(profiles), cadence_patterns, source_activities, savings_estimates);
}

std::vector<core::ProbeOpportunity> score_opportunities(const std::vector<core::ProbeSourceProfile>& profiles,
                                                        const Ranked& ranked,
                                                        const std::vector<CadencePattern>& cadence_patterns,
                                                        const std::vector<SourceActivity>& source_activities,
                                                        const std::vector<SourceSavingsEstimate>& savings_estimates) {
  // Both hold pointers into `ranked`, which must stay unchanged until the opportunities are built.
  // The returned list copies its paths and does not depend on it.
  const SourceRefs banks = bank_sources(ranked);
  const InvoiceFacts invoice = invoice_facts(ranked, profiles);

  // Invoicing has to stay the first entry, because order_after_invoicing pins whatever stands
  // there.
  std::vector<core::ProbeOpportunity> built = {
      invoice_opportunity(invoice),
      quote_opportunity(ranked),
      reconciliation_opportunity(banks, invoice.ready),
      expense_opportunity(banks),
      dunning_opportunity(invoice.source, invoice.fields),
      reporting_opportunity(profiles),
      monitoring_opportunity(ranked),
  };
  const RunContext run{cadence_patterns, source_activities, savings_estimates};
  std::vector<core::ProbeOpportunity> out;
  out.reserve(built.size());
  for (auto& opportunity : built) out.push_back(with_source_metadata(std::move(opportunity), run));
  order_after_invoicing(out);
  return out;
}

}  // namespace probe
