#include "core/invoicing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/errors.h"

namespace core {
namespace {

Money add(Money a, Money b) {
  std::int64_t cents = 0;
  if (__builtin_add_overflow(a.cents(), b.cents(), &cents)) {
    throw DecimalInvalidOperation("Total beyond the range of whole cents: " + a.text() + " + " + b.text());
  }
  return Money::from_cents(cents);
}

__extension__ typedef unsigned __int128 Wide;  // holds 38 digits: a 17-digit quantity times 19-digit cents

std::string wide_text(Wide value) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// quantity × price, exact: the quantity's shortest decimal form (at most 17 digits) times the cents, rounded to cents
// half away from zero by the money rule.
Money times(double quantity, Money price) {
  if (!std::isfinite(quantity)) throw DecimalInvalidOperation("Non-finite quantity");
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, quantity, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = price < ZERO;
  Wide coefficient = 0;
  std::int64_t exponent = -2;  // cents
  std::size_t i = 0;
  if (text[i] == '-') {
    negative = !negative;
    ++i;
  }
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    coefficient = coefficient * 10 + static_cast<unsigned>(text[i] - '0');
    if (fraction) --exponent;
  }
  if (i < text.size()) {
    int power = 0;
    const char* first = text.data() + i + 1;
    if (*first == '+') ++first;
    std::from_chars(first, text.data() + text.size(), power);
    exponent += power;
  }
  const std::int64_t cents = price.cents();
  coefficient *= cents < 0 ? 0 - static_cast<Wide>(cents) : static_cast<Wide>(cents);
  std::string product = negative ? "-" : "";
  product += wide_text(coefficient);
  product += 'e';
  product += std::to_string(exponent);
  return money(product);
}

template <typename Rows, typename Amount, typename Keep>
Money sum(const Rows& rows, Amount amount, Keep keep) {
  Money total;
  for (const auto& row : rows) {
    if (keep(row)) total = add(total, amount(row));
  }
  return total;
}

constexpr std::string_view CATEGORY_VALUES[] = {
    "Materials", "Labor",     "Subcontractor", "Equipment", "Vehicle", "Insurance", "Permits", "Software",
    "Office",    "Utilities", "Rent",          "Marketing", "Travel",  "Food",      "Taxes",   "Professional Fees",
    "Fuel",      "Supplies",  "Maintenance",   "Other"};

}  // namespace

Date date_of(const DateTime& time) { return {time.year, time.month, time.day}; }
Date local_today() { return date_of(local_now()); }
std::string to_iso(const Date& date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

std::string_view template_value(InvoiceTemplate layout) {
  constexpr std::string_view values[] = {"standard", "construction", "professional", "retail"};
  return values[static_cast<int>(layout)];
}

InvoiceLineItem make_line_item(std::string description, double quantity, Money unit_price, Money amount) {
  if (amount == ZERO && unit_price > ZERO) amount = times(quantity, unit_price);
  return {std::move(description), quantity, unit_price, amount};
}

InvoiceBatch make_invoice_batch(InvoiceBatch batch) {
  batch.total_amount = sum(
      batch.rows, [](const InvoiceRow& row) { return row.amount; }, [](const auto&) { return true; });
  batch.invoice_count = static_cast<std::int64_t>(batch.rows.size());
  if (batch.ignored_row_count <= 0 && !batch.ignored_row_notes.empty()) {
    batch.ignored_row_count = static_cast<std::int64_t>(batch.ignored_row_notes.size());
  }
  if (batch.raw_row_count <= 0) {
    batch.raw_row_count = batch.invoice_count + skipped_row_count(batch) + batch.ignored_row_count;
  }
  return batch;
}

std::string_view status_value(QuoteStatus status) {
  constexpr std::string_view values[] = {"draft", "sent", "accepted", "rejected", "expired"};
  return values[static_cast<int>(status)];
}

QuoteBatch make_quote_batch(QuoteBatch batch) {
  batch.total_value = sum(
      batch.rows, [](const QuoteRow& row) { return row.amount; }, [](const auto&) { return true; });
  batch.quote_count = static_cast<std::int64_t>(batch.rows.size());
  return batch;
}

std::pair<std::string, std::string> email_line_info(const GeneratedQuote& quote) {
  std::string number = quote.row.quote_number;
  if (number.empty()) number = fmt::format("QTE-{:04}", quote.row.line_number);
  return {number, quote.row.email};
}

std::string_view category_value(ExpenseCategory category) { return CATEGORY_VALUES[static_cast<int>(category)]; }

ExpenseBatch make_expense_batch(ExpenseBatch batch) {
  const auto amount = [](const ExpenseRow& row) { return row.amount; };
  batch.total_outflow = sum(batch.rows, amount, [](const ExpenseRow& row) { return row.is_debit; });
  batch.total_inflow = sum(batch.rows, amount, [](const ExpenseRow& row) { return !row.is_debit; });
  return batch;
}

std::vector<std::pair<std::string, Money>> by_category(const ExpenseBatch& batch) {
  std::vector<std::pair<std::string, Money>> totals;
  for (const auto& row : batch.rows) {
    const std::string_view name = row.category ? category_value(*row.category) : "Uncategorized";
    auto entry = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == name; });
    if (entry == totals.end()) entry = totals.insert(totals.end(), {std::string(name), ZERO});
    entry->second = add(entry->second, row.amount);
  }
  return totals;
}

std::string_view status_value(Tax1099Status status) {
  constexpr std::string_view values[] = {"generated", "excluded", "needs_review"};
  return values[static_cast<int>(status)];
}

std::int64_t generated_count(const Tax1099BatchResult& result) {
  return static_cast<std::int64_t>(result.generated.size());
}
std::int64_t excluded_count(const Tax1099BatchResult& result) {
  return std::count_if(result.summary_rows.begin(), result.summary_rows.end(),
                       [](const auto& row) { return row.status == Tax1099Status::EXCLUDED; });
}
std::int64_t review_count(const Tax1099BatchResult& result) {
  return std::count_if(result.summary_rows.begin(), result.summary_rows.end(),
                       [](const auto& row) { return row.status == Tax1099Status::NEEDS_REVIEW; });
}

std::string_view stage_value(DunningStage stage) {
  constexpr std::string_view values[] = {"reminder", "follow_up", "late_notice", "final", "resolved"};
  return values[static_cast<int>(stage)];
}

std::vector<std::string> invoices_under_dunning(const DunningState& state) {
  std::vector<std::string> numbers;
  for (const auto& action : state.actions) {
    if (std::find(numbers.begin(), numbers.end(), action.invoice_number) != numbers.end()) continue;
    if (highest_stage_for(state, action.invoice_number) != DunningStage::RESOLVED) {
      numbers.push_back(action.invoice_number);
    }
  }
  return numbers;
}

std::optional<DunningAction> last_action_for(const DunningState& state, std::string_view invoice_number) {
  const DunningAction* last = nullptr;
  for (const auto& action : state.actions) {
    if (action.invoice_number != invoice_number) continue;
    // An absent time is the earliest, and only a strictly later time replaces the first found.
    if (!last || (action.sent_at && (!last->sent_at || *action.sent_at > *last->sent_at))) last = &action;
  }
  if (!last) return std::nullopt;
  return *last;
}

std::optional<DunningStage> highest_stage_for(const DunningState& state, std::string_view invoice_number) {
  std::optional<DunningStage> highest;
  for (const auto& action : state.actions) {
    if (action.invoice_number == invoice_number && (!highest || action.stage > *highest)) highest = action.stage;
  }
  return highest;
}

void mark_resolved(DunningState& state, std::string_view invoice_number) {
  DunningAction action;
  action.invoice_number = std::string(invoice_number);
  action.stage = DunningStage::RESOLVED;
  action.sent_at = local_now();
  action.email_subject = "Invoice " + action.invoice_number + " \u2014 Resolved";
  action.email_body = "Payment received or arrangement made.";
  state.actions.push_back(std::move(action));
  state.updated_at = local_now();
}

std::string_view status_value(ReconcileStatus status) {
  constexpr std::string_view values[] = {"matched", "unmatched",   "ambiguous",
                                         "partial", "discrepancy", "low_confidence"};
  return values[static_cast<int>(status)];
}

ReconcileReport make_reconcile_report(ReconcileReport report) {
  const auto invoiced = [](const ReconcilePair& pair) { return pair.invoice_amount; };
  const auto with = [](std::vector<ReconcileStatus> statuses) {
    return [statuses = std::move(statuses)](const ReconcilePair& pair) {
      return std::find(statuses.begin(), statuses.end(), pair.status) != statuses.end();
    };
  };
  report.total_invoiced = sum(report.pairs, invoiced, [](const auto&) { return true; });
  report.total_matched = sum(report.pairs, invoiced, with({ReconcileStatus::MATCHED}));
  report.total_unmatched =
      sum(report.pairs, invoiced,
          with({ReconcileStatus::UNMATCHED, ReconcileStatus::AMBIGUOUS, ReconcileStatus::LOW_CONFIDENCE}));
  report.total_discrepancy = sum(
      report.pairs,
      [](const ReconcilePair& pair) {
        std::int64_t gap = 0;
        if (__builtin_sub_overflow(pair.invoice_amount.cents(), pair.deposit_amount.cents(), &gap) ||
            gap == std::numeric_limits<std::int64_t>::min()) {
          throw DecimalInvalidOperation("Discrepancy beyond the range of whole cents");
        }
        return Money::from_cents(gap < 0 ? -gap : gap);
      },
      with({ReconcileStatus::DISCREPANCY}));
  return report;
}

}  // namespace core
