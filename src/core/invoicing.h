// The records the invoicing side exchanges: invoices read from a spreadsheet and the batches made
// of them, and the records of the other workflows (quotes, expenses, 1099-NEC forms, dunning,
// reconciliation, folder watching, monthly summaries). Every amount is exact money in cents; the
// make_* functions apply what a record settles when it is created (its totals), replacing any
// value given for them.
#pragma once
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/json.h"
#include "core/money.h"

namespace core {

// A calendar date without a time.
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  auto operator<=>(const Date&) const = default;
};
Date date_of(const DateTime& time);
Date local_today();
std::string to_iso(const Date& date);  // YYYY-MM-DD

// Cells of a source row by column name, kept only by the workflows that show them back.
using RawData = std::vector<std::pair<std::string, Json>>;

// ---- invoices ----

enum class InvoiceTemplate { STANDARD, CONSTRUCTION, PROFESSIONAL, RETAIL };
std::string_view template_value(InvoiceTemplate layout);  // "standard", "construction", ...

struct InvoiceLineItem {
  std::string description;
  double quantity = 1.0;
  Money unit_price;
  Money amount;
};
// A line item whose amount, when zero while the unit price is positive, becomes quantity times
// unit price, computed exactly from the quantity's shortest decimal form and rounded to cents half
// away from zero.
InvoiceLineItem make_line_item(std::string description, double quantity, Money unit_price, Money amount = ZERO);

struct InvoiceRow {
  std::string customer_name;
  std::string email;
  Money amount;
  std::optional<Date> due_date;
  std::string invoice_number;
  std::string description;
  std::string po_number;
  std::int64_t line_number = 0;                                  // the source row number
  InvoiceTemplate invoice_template = InvoiceTemplate::STANDARD;  // "template" is a keyword
  std::vector<InvoiceLineItem> line_items;
  double retainage_percent = 0.0;
  double hours = 0.0;
  double hourly_rate = 0.0;
  double tax_rate = 0.0;
  RawData raw_data;
};

struct InvoiceBatch {
  std::filesystem::path source_file;
  std::vector<InvoiceRow> rows;
  Money total_amount;
  std::int64_t invoice_count = 0;
  std::int64_t raw_row_count = 0;
  std::int64_t ignored_row_count = 0;
  std::vector<std::string> ignored_row_notes;
  std::vector<std::string> validation_errors;
  DateTime generated_at = local_now();
};
// Totals the rows and the count; an ignored count of 0 or less takes the number of notes (when
// there are any), and a raw row count of 0 or less becomes accepted + rejected + ignored.
InvoiceBatch make_invoice_batch(InvoiceBatch batch);
// The rows rejected by validation.
inline std::int64_t skipped_row_count(const InvoiceBatch& batch) {
  return static_cast<std::int64_t>(batch.validation_errors.size());
}

struct GeneratedInvoice {
  InvoiceRow row;
  std::filesystem::path pdf_path;
  std::string html_body;
  std::string email_subject;
  DateTime generated_at = local_now();
};

// ---- quotes ----

enum class QuoteStatus { DRAFT, SENT, ACCEPTED, REJECTED, EXPIRED };
std::string_view status_value(QuoteStatus status);  // "draft", ...

struct QuoteRow {
  std::string customer_name;
  std::string email;
  Money amount;
  std::string description;
  std::string quote_number;
  std::optional<Date> valid_until;
  std::int64_t line_number = 0;
  QuoteStatus status = QuoteStatus::DRAFT;
  RawData raw_data;
};
// A quote row stands where an invoice row is expected: its number is the quote number.
inline const std::string& invoice_number(const QuoteRow& row) { return row.quote_number; }

struct QuoteBatch {
  std::filesystem::path source_file;
  std::vector<QuoteRow> rows;
  Money total_value;
  std::int64_t quote_count = 0;
};
QuoteBatch make_quote_batch(QuoteBatch batch);

struct GeneratedQuote {
  QuoteRow row;
  std::filesystem::path pdf_path;
  std::string html_body;
  std::string email_subject;
  DateTime generated_at = local_now();
};
inline const std::string& invoice_number(const GeneratedQuote& quote) { return quote.row.quote_number; }
inline std::int64_t line_number(const GeneratedQuote& quote) { return quote.row.line_number; }
// (quote number, recipient); a row without a number reads "QTE-" and its line number in at least
// four digits (QTE-0007).
std::pair<std::string, std::string> email_line_info(const GeneratedQuote& quote);

// ---- expenses ----

enum class ExpenseCategory {
  MATERIALS,
  LABOR,
  SUBCONTRACTOR,
  EQUIPMENT,
  VEHICLE,
  INSURANCE,
  PERMITS,
  SOFTWARE,
  OFFICE,
  UTILITIES,
  RENT,
  MARKETING,
  TRAVEL,
  FOOD,
  TAXES,
  PROFESSIONAL_FEES,
  FUEL,
  SUPPLIES,
  MAINTENANCE,
  OTHER
};
std::string_view category_value(ExpenseCategory category);  // "Materials", ..., "Professional Fees", ...

struct ExpenseRow {
  std::optional<Date> date;
  std::string description;
  Money amount;
  std::optional<ExpenseCategory> category = ExpenseCategory::OTHER;  // none: not yet categorised
  std::string vendor;
  std::string reference;
  bool is_debit = true;
  RawData raw_data;
};

struct ExpenseBatch {
  std::filesystem::path source_file;
  std::vector<ExpenseRow> rows;
  Money total_outflow;  // debits
  Money total_inflow;   // credits
};
ExpenseBatch make_expense_batch(ExpenseBatch batch);
// The amounts per category value ("Uncategorized" for none), in the order categories first occur,
// from the rows as they are now.
std::vector<std::pair<std::string, Money>> by_category(const ExpenseBatch& batch);

// ---- 1099-NEC ----

enum class Tax1099Status { GENERATED, EXCLUDED, NEEDS_REVIEW };
std::string_view status_value(Tax1099Status status);  // "generated", "excluded", "needs_review"

struct Tax1099Vendor {
  std::string vendor_name;
  std::string tin;  // taxpayer identification number
  Money total_paid;
  std::string address;
  std::string city;
  std::string state;
  std::string zip_code;
  std::vector<std::int64_t> source_rows;  // the payment rows aggregated into the vendor
  RawData raw_data;
};

struct GeneratedTax1099 {
  Tax1099Vendor vendor;
  std::filesystem::path pdf_path;
  std::int64_t tax_year = 0;
  DateTime generated_at = local_now();
};

struct Tax1099SummaryRow {
  Tax1099Vendor vendor;
  Tax1099Status status = Tax1099Status::GENERATED;
  std::string reason;
  std::optional<std::filesystem::path> pdf_path;
};

struct Tax1099BatchResult {
  std::filesystem::path source_file;
  std::int64_t tax_year = 0;
  std::filesystem::path summary_path;
  std::vector<GeneratedTax1099> generated;
  std::vector<Tax1099SummaryRow> summary_rows;
};
std::int64_t generated_count(const Tax1099BatchResult& result);
std::int64_t excluded_count(const Tax1099BatchResult& result);
std::int64_t review_count(const Tax1099BatchResult& result);

// ---- dunning ----

// Declared in escalation order; RESOLVED comes last.
enum class DunningStage { REMINDER, FOLLOWUP, LATE_NOTICE, FINAL, RESOLVED };
std::string_view stage_value(DunningStage stage);  // "reminder", "follow_up", ...

// Days after the due date at which each reminder stage falls due, in escalation order.
inline constexpr std::pair<DunningStage, int> DEFAULT_DUNNING_SCHEDULE[] = {{DunningStage::REMINDER, 1},
                                                                            {DunningStage::FOLLOWUP, 7},
                                                                            {DunningStage::LATE_NOTICE, 14},
                                                                            {DunningStage::FINAL, 21}};

struct DunningAction {
  std::string invoice_number;
  std::string customer_name;
  std::string customer_email;
  Money amount_due;
  std::optional<Date> due_date;
  DunningStage stage = DunningStage::REMINDER;
  std::int64_t days_overdue = 0;
  std::optional<DateTime> sent_at;
  std::string email_subject;
  std::string email_body;
  std::string error_message;
};

struct DunningInvoice {
  std::string invoice_number;
  std::string customer_name;
  std::string customer_email;
  Money amount;
  Date due_date;
  std::int64_t days_overdue = 0;
  std::optional<DunningStage> current_stage;
  std::optional<DateTime> last_action_at;
};

struct DunningState {
  std::string business_name;
  std::vector<DunningAction> actions;
  DateTime updated_at = local_now();
};
// Invoices with at least one action and none resolved, each once, in order of first action.
std::vector<std::string> invoices_under_dunning(const DunningState& state);
// The invoice's action with the latest sent_at (none sent counting earliest; the first among
// equals); nothing when the invoice has no action.
std::optional<DunningAction> last_action_for(const DunningState& state, std::string_view invoice_number);
// The furthest stage the invoice's actions reached; nothing when it has no action.
std::optional<DunningStage> highest_stage_for(const DunningState& state, std::string_view invoice_number);
// Records that the invoice is settled: a resolved action sent now, and updated_at set to now.
void mark_resolved(DunningState& state, std::string_view invoice_number);

// ---- reconciliation ----

enum class ReconcileStatus { MATCHED, UNMATCHED, AMBIGUOUS, PARTIAL, DISCREPANCY, LOW_CONFIDENCE };
std::string_view status_value(ReconcileStatus status);  // "matched", ..., "low_confidence"

struct ReconcilePair {
  std::string invoice_number;
  std::string customer_name;
  Money invoice_amount;
  Money deposit_amount;
  std::optional<Date> deposit_date;
  ReconcileStatus status = ReconcileStatus::UNMATCHED;
  double confidence = 1.0;
  std::string notes;
  std::int64_t deposit_count = 0;
  std::vector<std::string> deposit_ids;
  std::vector<std::string> deposit_details;
  std::vector<std::string> candidate_deposit_ids;
  std::vector<std::string> candidate_deposits;
};

struct ReconcileReport {
  std::string period;
  std::optional<std::filesystem::path> source_invoices;
  std::optional<std::filesystem::path> source_bank_csv;
  std::vector<ReconcilePair> pairs;
  Money total_invoiced;
  Money total_matched;
  Money total_unmatched;    // unmatched, ambiguous and low-confidence pairs
  Money total_discrepancy;  // the gaps between invoice and deposit of discrepancy pairs
};
ReconcileReport make_reconcile_report(ReconcileReport report);

// ---- folder watching and summaries ----

struct WatchdogEvent {
  std::string event_type;
  std::filesystem::path file_path;
  DateTime timestamp = local_now();
};

struct MonthlySummary {
  std::string customer_name;
  std::string month;
  std::int64_t invoices_sent = 0;
  std::int64_t invoices_paid = 0;
  std::int64_t invoices_overdue = 0;
  Money total_billed;
  Money total_collected;
  DateTime generated_at = local_now();
};

}  // namespace core
