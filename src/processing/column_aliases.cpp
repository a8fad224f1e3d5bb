/*
 * Maps the header texts found in tables to fixed field names, using one constant table that is
 * searched from top to bottom for an exact match.
 */
#include "processing/column_aliases.h"

namespace processing {

// Aliases must be written in lower case, because the lookup compares them unchanged with a lowered
// header. Each should stand under one field only, since the first entry wins.
const std::array<FieldAliases, 9> COLUMN_ALIASES = {{
    {"customer_name",
     {"account name", "bill to", "billing name", "customer", "customer name", "name", "client", "client name",
      "company", "company name"}},
    {"email",
     {"billing email", "contact email", "customer email", "e-mail", "email", "email address", "recipient email"}},
    {"amount",
     {"amount", "amount due", "amount $", "balance", "balance due", "charge", "cost", "fee", "invoice total", "price",
      "total", "total amount", "$"}},
    {"due_date", {"date due", "deadline", "due", "due by", "due date", "due on", "pay by", "payment due"}},
    {"invoice_number",
     {"document number", "invoice #", "invoice", "invoice id", "invoice no", "invoice number", "inv #", "inv no",
      "inv_no", "reference", "ref"}},
    {"description",
     {"description", "item", "service", "details", "line description", "notes", "memo", "line item", "product"}},
    {"po_number", {"po #", "po number", "purchase order", "po no", "reference #"}},
    {"status", {"status", "invoice status", "payment status", "state"}},
    {"transaction_type", {"transaction type", "txn type", "document type", "doc type", "type"}},
}};

std::string_view field_for_alias(std::string_view lowered_header) {
  for (const auto& entry : COLUMN_ALIASES) {
    for (const auto alias : entry.aliases) {
      // Whole texts are compared: "reference" gives invoice_number, but "reference #" gives
      // po_number.
      if (alias == lowered_header) return entry.field;
    }
  }
  // An empty view means that no field matches.
  return {};
}

}  // namespace processing
