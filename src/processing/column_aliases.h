// The canonical invoice fields and the header aliases that name them, shared by profiling,
// classification and invoice ingestion.
#pragma once
#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace processing {

inline constexpr std::array<std::string_view, 9> CANONICAL_FIELDS = {
    "customer_name", "email",     "amount", "due_date",        "invoice_number",
    "description",   "po_number", "status", "transaction_type"};

struct FieldAliases {
  std::string_view field;
  std::vector<std::string_view> aliases;  // lower case; compared with a trimmed, lower-cased header
};

// Each canonical field, in order, with its aliases in order; no alias names two fields.
extern const std::array<FieldAliases, 9> COLUMN_ALIASES;

// The canonical field whose alias is `lowered_header` (already trimmed and lower-cased), or "".
std::string_view field_for_alias(std::string_view lowered_header);

}  // namespace processing
