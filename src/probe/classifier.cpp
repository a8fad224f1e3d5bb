/*
 * Gives each profiled source a business role, a score, a readiness and the reasons for them, then
 * sorts the sources by score. For each profile, best_sheet picks one sheet, fields_for_sheet
 * collects canonical fields from its headers and column types, and the role follows from the file
 * name and those fields. Score, readiness and reasons depend on the role, so it is settled first.
 * Nothing is kept between calls, and the same profiles give the same ranking.
 */
#include "probe/classifier.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "core/rounding.h"
#include "core/text.h"
#include "probe/sheet_profiler.h"
#include "processing/column_aliases.h"

namespace probe {
namespace {

// The field name must equal a field in the alias table, since the tokens are looked up from there.
struct FieldTokens {
  std::string_view field;
  std::vector<std::string_view> tokens;
};

// Substrings that reveal a field inside longer headers ("Amount Due", "Client Company").
const std::array<FieldTokens, 7> FIELD_TOKENS = {{
    {"customer_name", {"customer", "client", "company"}},
    {"email", {"email", "e-mail", "recipient"}},
    {"amount", {"amount", "total", "balance", "price", "charge", "fee"}},
    {"due_date", {"due", "date"}},
    {"invoice_number", {"invoice", "inv", "reference"}},
    {"description", {"description", "service", "item", "memo", "details"}},
    {"po_number", {"po", "purchase order"}},
}};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return contains(text, part); });
}

// A field without tokens gets an empty span, which leaves exact alias matches as its only way in
// by header.
std::span<const std::string_view> tokens_for_field(std::string_view field) {
  for (const auto& entry : FIELD_TOKENS) {
    if (entry.field == field) return entry.tokens;
  }
  return {};
}

// One column may add several fields: "Invoice Date" contains tokens of both invoice_number and
// due_date. The set absorbs repeats from other columns.
void add_fields_for_column(const core::ProbeColumnProfile& column, std::set<std::string>& fields) {
  // A missing header becomes empty text, in which no token can be found; the column can still
  // count through its detected type.
  const std::string header = column.header ? core::lower(trim_cell_text(*column.header)) : std::string();
  for (const auto& entry : processing::COLUMN_ALIASES) {
    const auto& aliases = entry.aliases;
    const auto tokens = tokens_for_field(entry.field);
    const bool is_alias = std::find(aliases.begin(), aliases.end(), header) != aliases.end();
    const bool has_token =
        std::any_of(tokens.begin(), tokens.end(), [&](auto token) { return contains(header, token); });
    if (is_alias || has_token) fields.emplace(entry.field);
  }
  // Type evidence works beside the header: a column of addresses headed "Contact" still counts as
  // email. Numbers and dates also need a telling word in the header, since the type alone says too
  // little.
  if (column.detected_type == "email") fields.emplace("email");
  if (column.detected_type == "number" && contains_any(header, {"amount", "total", "balance", "price", "charge"})) {
    fields.emplace("amount");
  }
  if (column.detected_type == "date" && contains(header, "date")) fields.emplace("due_date");
}

bool has_all(const std::set<std::string>& fields, std::initializer_list<const char*> wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const char* field) { return fields.count(field) > 0; });
}

// Expects a lower-cased name. Name words win over fields, so "bank_invoices.xlsx" is a
// bank_statement even with every invoice field. The invoice test must precede customer_list, whose
// two fields are a subset of invoice's three.
std::string role_from_fields_and_name(const std::set<std::string>& fields, std::string_view name) {
  if (contains_any(name, {"bank", "statement", "deposit"})) return "bank_statement";
  if (contains_any(name, {"aging", "outstanding", "receivable"})) return "ar_aging";
  if (contains_any(name, {"quote", "estimate"})) return "quote";
  if (has_all(fields, {"email", "amount", "customer_name"})) return "invoice";
  if (has_all(fields, {"customer_name", "email"})) return "customer_list";
  if (has_all(fields, {"description", "amount"})) return "bank_statement";
  return "unknown";
}

// An invoice with its three key fields gets 0.6 + 0.3 = 0.9, and 0.98 when the name also says
// invoice or billing. The other roles have fixed bases.
double role_base(const std::string& role, const std::set<std::string>& fields, std::string_view name) {
  if (role == "invoice") {
    double score = 0.6;
    for (const char* field : {"email", "amount", "customer_name"}) {
      if (fields.count(field) > 0) score += 0.1;
    }
    if (contains_any(name, {"invoice", "billing"})) score += 0.08;
    return score;
  }
  if (role == "quote") return 0.72;
  if (role == "bank_statement") return 0.65;
  if (role == "ar_aging") return 0.58;
  if (role == "customer_list") return 0.5;
  return 0.1;
}

double score(const std::string& role, const std::set<std::string>& fields, std::string_view name,
             std::int64_t row_count) {
  double total = role_base(role, fields, name);
  if (row_count > 0) total += 0.05;
  // The cap keeps a score below 1: 0.98 plus 0.05 for having rows would be 1.03 and becomes 0.99.
  // A quote with rows gets 0.77.
  return core::round_half_even(std::min(total, 0.99), 2);
}

// Only the invoice role can be ready; a quote or bank statement stays at needs_review whatever
// fields it has.
std::string readiness(const std::string& role, const std::set<std::string>& fields) {
  if (role == "invoice") return has_all(fields, {"email", "amount", "customer_name"}) ? "ready" : "blocked";
  if (role == "unknown") return "blocked";
  return "needs_review";
}

std::vector<std::string> reasons(const std::string& role, const std::set<std::string>& fields,
                                 const core::ProbeSheetProfile& sheet) {
  std::vector<std::string> out = {"classified as " + role, std::to_string(sheet.row_count) + " data row(s)"};
  if (fields.empty()) return out;
  std::string listed;
  // The set iterates in alphabetical order, so the text does not depend on the column order.
  for (const auto& field : fields) listed += (listed.empty() ? "" : ", ") + field;
  out.push_back("detected fields: " + listed);
  return out;
}

core::ProbeRankedSource rank_profile(const core::ProbeSourceProfile& profile) {
  // The result for a profile without sheets. Its score of 0.0 is below the 0.1 of an unknown role,
  // so it sorts last.
  core::ProbeRankedSource ranked{profile.path, profile.file_type, "unknown", 0.0, "blocked", {"no readable sheets"}};
  const core::ProbeSheetProfile* sheet = best_sheet(profile);
  if (sheet == nullptr) return ranked;
  const auto fields = fields_for_sheet(*sheet);
  // Only the file name is searched for role words; a folder called "bank" has no influence.
  const std::string name = core::lower(core::path_text(profile.path.filename()));
  ranked.role = role_from_fields_and_name(fields, name);
  ranked.score = score(ranked.role, fields, name, sheet->row_count);
  ranked.readiness = readiness(ranked.role, fields);
  ranked.reasons = reasons(ranked.role, fields, *sheet);
  return ranked;
}

}  // namespace

std::set<std::string> fields_for_sheet(const core::ProbeSheetProfile& sheet) {
  std::set<std::string> fields;
  for (const auto& column : sheet.columns) add_fields_for_column(column, fields);
  return fields;
}

const core::ProbeSheetProfile* best_sheet(const core::ProbeSourceProfile& profile) {
  // Hidden sheets are skipped only if a visible one exists; otherwise a fully hidden workbook
  // would yield no sheet.
  const bool any_visible = std::any_of(profile.sheets.begin(), profile.sheets.end(),
                                       [](const core::ProbeSheetProfile& sheet) { return !sheet.hidden; });
  const core::ProbeSheetProfile* best = nullptr;
  std::size_t best_fields = 0;
  for (const auto& sheet : profile.sheets) {
    if (any_visible && sheet.hidden) continue;
    const std::size_t field_count = fields_for_sheet(sheet).size();
    // Strict comparisons keep the earlier sheet on a full tie. With 3 fields each, a sheet of 40
    // rows beats one of 10, but 4 fields beat both.
    const bool better = best == nullptr || field_count > best_fields ||
                        (field_count == best_fields && sheet.row_count > best->row_count);
    if (better) {
      best = &sheet;
      best_fields = field_count;
    }
  }
  return best;
}

std::vector<core::ProbeRankedSource> rank_sources(const std::vector<core::ProbeSourceProfile>& profiles) {
  // Holds the lower-cased path beside the record so that it is made once per source, not at every
  // comparison.
  struct Keyed {
    core::ProbeRankedSource source;
    std::string sort_text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(profiles.size());
  for (const auto& profile : profiles) {
    keyed.push_back({rank_profile(profile), core::lower(core::path_text(profile.path))});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Exact comparison of doubles works because the scores were already rounded to two decimals.
    if (a.source.score != b.source.score) return a.source.score > b.source.score;
    return a.sort_text < b.sort_text;
  });
  std::vector<core::ProbeRankedSource> out;
  out.reserve(keyed.size());
  for (auto& item : keyed) out.push_back(std::move(item.source));
  return out;
}

}  // namespace probe
