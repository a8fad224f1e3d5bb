// Totals, amount normalisation and the derived values of the invoicing-side records.
#include "core/invoicing.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_support.h"

namespace {

using core::money;

// A given amount of zero asks make_line_item to compute quantity times price; the 7.50 case shows
// that a non-zero one is kept even though 2 times 10 is 20.
TEST(Invoicing, LineItemAmountIsQuantityTimesPriceInExactCents) {
  struct Case {
    double quantity;
    const char* unit_price;
    // Zero here means that no amount was given.
    const char* given_amount;
    const char* amount;
  };
  const Case cases[] = {
      {3, "19.999", "0", "60.00"},   // the price is held as 20.00 first
      {1.5, "0.05", "0", "0.08"},    // 0.075 rounds half away from zero
      {0.1, "0.35", "0", "0.04"},    // 0.035 exactly, though 0.1 is not a binary fraction
      {2, "10", "7.5", "7.50"},      // a given amount stays
      {2, "0", "0", "0.00"},         // no price, nothing to compute
      {-1.5, "0.05", "0", "-0.08"},  // the sign follows the quantity
      {1e-5, "1000", "0", "0.01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantity);
    // Compared as text, so the two decimals and the sign are checked along with the value.
    EXPECT_EQ(core::make_line_item("x", c.quantity, money(c.unit_price), money(c.given_amount)).amount.text(),
              c.amount);
  }
  // Confirms the 0.04 expected above by a second route. Decimal(repr(0.1)) starts from the text
  // 0.1, so the product is exactly 0.035 and rounding half up gives 0.04; print adds the line
  // break in the expected text.
  const std::string oracle = testing_support::python(
      "from decimal import Decimal, ROUND_HALF_UP\n"
      "print(str((Decimal(repr(0.1)) * Decimal('0.35')).quantize(Decimal('0.01'), ROUND_HALF_UP)))");
  EXPECT_EQ(oracle, "0.04\n");
}

TEST(Invoicing, BatchTotalsReplaceGivenValues) {
  core::QuoteRow a, b;
  a.amount = money("19.999");
  b.amount = money("5.50");
  EXPECT_EQ(a.amount.text(), "20.00");
  // The total of 99 and the count of 7 are deliberately wrong, to show that make_quote_batch
  // computes both from the rows: 20.00 + 5.50 = 25.50 and 2 rows.
  core::QuoteBatch quotes{.source_file = "q.csv", .rows = {a, b}, .total_value = money(99), .quote_count = 7};
  quotes = core::make_quote_batch(quotes);
  EXPECT_EQ(quotes.total_value.text(), "25.50");
  EXPECT_EQ(quotes.quote_count, 2);

  core::InvoiceBatch invoices;
  invoices.rows.resize(2);
  invoices.rows[0].amount = money("10.00");
  invoices.rows[1].amount = money("2.25");
  // The notes and errors are counted, one row for each entry. With raw_row_count left unset, it
  // becomes 2 accepted + 2 rejected + 1 ignored = 5.
  invoices.ignored_row_notes = {"Row 4: Blank row ignored"};
  invoices.validation_errors = {"Row 5: Missing amount", "Row 6: Missing amount"};
  invoices = core::make_invoice_batch(invoices);
  EXPECT_EQ(invoices.total_amount.text(), "12.25");
  EXPECT_EQ(invoices.invoice_count, 2);
  EXPECT_EQ(invoices.ignored_row_count, 1);
  EXPECT_EQ(invoices.raw_row_count, 5);  // accepted + rejected + ignored when none was given

  core::InvoiceBatch huge;
  huge.rows.resize(2);
  // Each amount is 2^62 cents and fits by itself, but the two add up to 2^63, one more than a
  // signed 64-bit count of cents can hold. The sum must throw instead of wrapping to a negative
  // total.
  huge.rows[0].amount = huge.rows[1].amount = core::Money::from_cents(INT64_MAX / 2 + 1);
  EXPECT_THROW(core::make_invoice_batch(huge), core::DecimalInvalidOperation);
}

// Separates what is stored from what is worked out on request: the outflow and inflow totals are
// fixed by make_expense_batch, while by_category reads the rows as they are when it is called.
TEST(Invoicing, ExpensesByCategoryFollowLaterChanges) {
  core::ExpenseBatch batch;
  batch.rows.resize(3);
  batch.rows[0].amount = money("40.00");
  batch.rows[0].category = core::ExpenseCategory::FUEL;
  batch.rows[1].amount = money("15.00");
  batch.rows[1].is_debit = false;
  batch.rows[2].amount = money("1.00");
  batch.rows[2].category = std::nullopt;
  batch = core::make_expense_batch(batch);
  EXPECT_EQ(batch.total_outflow.text(), "41.00");
  EXPECT_EQ(batch.total_inflow.text(), "15.00");
  // Changed after the totals were made. Fuel becomes 40.00 + 15.00 = 55.00, which also shows that
  // by_category adds money coming in and money going out alike.
  batch.rows[1].category = core::ExpenseCategory::FUEL;
  const auto totals = core::by_category(batch);
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0], (std::pair<std::string, core::Money>{"Fuel", money("55.00")}));
  EXPECT_EQ(totals[1], (std::pair<std::string, core::Money>{"Uncategorized", money("1.00")}));
  EXPECT_EQ(batch.total_outflow.text(), "41.00");  // totals are settled at construction
}

// All six pairs count towards the invoiced total, 370.00. Only the MATCHED pair makes up the
// matched total, and AMBIGUOUS and LOW_CONFIDENCE make up the unmatched one, 7.00 + 3.00. The
// PARTIAL pair's gap of 30.00 enters neither the unmatched nor the discrepancy total.
TEST(Invoicing, ReconciliationTotals) {
  using core::ReconcileStatus;
  const auto pair = [](const char* invoiced, const char* deposited, ReconcileStatus status) {
    core::ReconcilePair p;
    p.invoice_amount = money(invoiced);
    p.deposit_amount = money(deposited);
    p.status = status;
    return p;
  };
  core::ReconcileReport report;
  report.pairs = {
      pair("100.00", "100.00", ReconcileStatus::MATCHED), pair("200.00", "180.00", ReconcileStatus::DISCREPANCY),
      pair("50.00", "20.00", ReconcileStatus::PARTIAL),   pair("10.00", "15.00", ReconcileStatus::DISCREPANCY),
      pair("7.00", "0", ReconcileStatus::AMBIGUOUS),      pair("3.00", "0", ReconcileStatus::LOW_CONFIDENCE)};
  report = core::make_reconcile_report(report);
  EXPECT_EQ(report.total_invoiced.text(), "370.00");
  EXPECT_EQ(report.total_matched.text(), "100.00");
  EXPECT_EQ(report.total_unmatched.text(), "10.00");
  EXPECT_EQ(report.total_discrepancy.text(), "25.00");  // |200 - 180| + |10 - 15|
}

// Without a quote number of its own, the quote is named after its line number, padded with zeros
// to at least four digits: 12 gives QTE-0012, while 12345 keeps all five. A number given in the
// row wins over both.
TEST(Invoicing, QuoteNumberForEmail) {
  core::GeneratedQuote quote;
  quote.row.email = "a@acme.test";
  quote.row.line_number = 12;
  EXPECT_EQ(core::email_line_info(quote), (std::pair<std::string, std::string>{"QTE-0012", "a@acme.test"}));
  quote.row.line_number = 12345;
  EXPECT_EQ(core::email_line_info(quote).first, "QTE-12345");
  quote.row.quote_number = "Q-9";
  EXPECT_EQ(core::email_line_info(quote).first, "Q-9");
  EXPECT_EQ(core::invoice_number(quote), "Q-9");
}

TEST(Invoicing, DunningStages) {
  using core::DunningStage;
  const auto action = [](const char* number, DunningStage stage, std::optional<int> sent_day, const char* subject) {
    core::DunningAction a;
    a.invoice_number = number;
    a.stage = stage;
    // With no day given, sent_at stays empty, which stands for an action not yet sent.
    if (sent_day) {
      core::DateTime sent;
      sent.year = 2024;
      sent.month = 5;
      sent.day = *sent_day;
      a.sent_at = sent;
    }
    a.email_subject = subject;
    return a;
  };
  core::DunningState state;
  // Within each invoice the higher stage comes first in the list, so the lookups below can tell
  // list order, sending time and stage apart by the email subject.
  state.actions = {action("1", DunningStage::FINAL, 9, "final"), action("1", DunningStage::REMINDER, 9, "reminder"),
                   action("2", DunningStage::FOLLOWUP, std::nullopt, "first"),
                   action("2", DunningStage::REMINDER, std::nullopt, "second")};
  EXPECT_EQ(core::last_action_for(state, "1")->email_subject, "final");  // equal times: the first
  EXPECT_EQ(core::last_action_for(state, "2")->email_subject, "first");  // none sent: the first
  // An invoice without actions gives an empty result, so callers must test it before reading
  // through it.
  EXPECT_FALSE(core::last_action_for(state, "3"));
  EXPECT_EQ(core::highest_stage_for(state, "2"), DunningStage::FOLLOWUP);
  EXPECT_EQ(core::invoices_under_dunning(state), (std::vector<std::string>{"1", "2"}));

  // Adds an action at the end of the list, which is why actions.back() below belongs to invoice 1.
  // RESOLVED then counts as its highest stage, above FINAL, and the invoice leaves the list of
  // those under dunning.
  core::mark_resolved(state, "1");
  EXPECT_EQ(core::highest_stage_for(state, "1"), DunningStage::RESOLVED);
  EXPECT_EQ(core::invoices_under_dunning(state), std::vector<std::string>{"2"});
  EXPECT_EQ(state.actions.back().email_subject, "Invoice 1 \u2014 Resolved");
  EXPECT_EQ(core::last_action_for(state, "1")->stage, DunningStage::RESOLVED);  // the only one sent later
}

}  // namespace
