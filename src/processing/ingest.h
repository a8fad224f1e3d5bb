// Invoice spreadsheet ingestion: reads a customer's CSV file or XLSX workbook, finds its header row
// and columns, and turns each data row into a validated invoice row, or notes why the row was
// ignored or rejected. Every data row ends up in exactly one of the three.
#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/invoicing.h"
#include "core/logger.h"
#include "core/money.h"

namespace processing {

inline constexpr std::size_t MAX_HEADER_SCAN_ROWS = 10;
// Tried in order on the whole file, strictly.
inline constexpr std::array<std::string_view, 3> CSV_ENCODINGS = {"utf-8-sig", "utf-8", "cp1252"};
inline constexpr std::string_view CSV_DELIMITERS = ",;\t|";

// The sets below are compared with a value already normalised as each rule says.
inline constexpr std::array<std::string_view, 6> SUMMARY_ROW_LABELS = {"grand total", "report total", "total",
                                                                       "subtotal",    "balance due",  "invoice total"};
inline constexpr std::array<std::string_view, 9> CLOSED_INVOICE_STATUSES = {
    "write off", "written off", "paid", "void", "closed", "voided", "deleted", "canceled", "cancelled"};
inline constexpr std::array<std::string_view, 13> NON_INVOICE_TRANSACTION_TYPES = {
    "credit memo", "vendor bill", "sales receipt", "refund receipt", "customer payment", "payment received", "bill",
    "quote",       "credit",      "refund",        "deposit",        "payment",          "estimate"};
inline constexpr std::array<std::string_view, 11> CUSTOMER_NAME_PLACEHOLDERS = {
    "no name", "unknown customer", "-", "na", "tbd", "none", "null", "unknown", "--", "n/a", "to be determined"};
inline constexpr std::array<std::string_view, 11> INVOICE_NUMBER_PLACEHOLDERS = {
    "-", "na", "tbd", "none", "null", "pending", "unknown", "unassigned", "--", "n/a", "to be determined"};
inline constexpr std::array<std::string_view, 1> AMOUNT_CURRENCY_CODES = {"USD"};

// Canonical field name to column reference, in the caller's order. A reference is a letter A to Z
// (either case) for positions 0 to 25, "col_N" for position N, or else a header name, matched
// with the trimmed headers ignoring case.
using ColumnMap = std::vector<std::pair<std::string, std::string>>;

struct IngestOptions {
  // none: detected from the headers. Besides the canonical fields a map may name "hours",
  // "hourly_rate", "retainage_percent" and "tax_rate": numbers ("$", ",", "%" and blanks dropped;
  // an empty cell is 0) that fill the row fields of the same names.
  std::optional<ColumnMap> column_map;
  core::InvoiceTemplate layout = core::InvoiceTemplate::STANDARD;  // given to every accepted row
  const core::Logger* logger = nullptr;                            // debug events on the mapping and each row left out
};

// Reads the file by its lower-cased extension: ".csv", or ".xlsx" and ".xls" (the workbook
// reader refuses ".xls"). Throws core::DataValidationError "Unsupported file type: <ext>",
// "CSV file is empty", "XLSX file is empty" or "Spreadsheet file is empty"; reader failures
// propagate (probe::SourceProfileError for unreadable files, overlong fields and damaged, encrypted
// or oversized workbooks; core::TextDecodeError for a CSV file no candidate encoding decodes).
// Row problems never throw: they become ignored-row notes or validation errors in the batch.
core::InvoiceBatch ingest_file(const std::filesystem::path& file_path, const IngestOptions& options = {});

// The amount of an amount cell's text, or the message that rejects the row. "$", "," and spaces
// are dropped, a leading or trailing "USD" removed, "CR" at the end and surrounding parentheses
// mark credits; the rest must be a finite decimal, rounded to cents half away from zero, and
// positive.
struct AmountParse {
  std::optional<core::Money> amount;
  std::string error;  // set when amount is not
};
AmountParse parse_invoice_amount(std::string_view amount_text);

// The columns named by `headers`: each canonical field in order takes the first position not yet
// taken whose trimmed, lower-cased header is one of its aliases. When none is named, the fields
// take columns A, B, ... in order, one per header.
ColumnMap detect_columns(std::span<const std::string> headers, const core::Logger* logger = nullptr);

// The position a reference names, or nothing when it is a header name no header carries.
std::optional<std::size_t> resolve_index(std::string_view reference, std::span<const std::string> headers);

}  // namespace processing
