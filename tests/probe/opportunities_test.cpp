/*
 * Feeds source profiles built in memory to probe::score_opportunities and checks the list that
 * comes back: its order, and the readiness, score, source path, finding codes and next actions of
 * its entries. A profile here varies in path, headers and row count, so the cases turn on file
 * names and columns. The later tests add cadence patterns and activity records, run
 * estimate_source_savings first, and hand its result to the scorer with the rest. What ties these
 * inputs to an opportunity is the source path, compared by exact spelling.
 */
#include "probe/opportunities.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

// Builds a sheet with headers and a row count but no cell data. INVOICE, for example, gives
// columns 0, 1 and 2 and a column_count of 3.
core::ProbeSheetProfile sheet(const std::vector<std::string>& headers, std::int64_t rows) {
  core::ProbeSheetProfile out;
  out.name = "Sheet1";
  out.row_count = rows;
  for (const auto& header : headers) {
    core::ProbeColumnProfile column;
    // Taken before the push_back, so the size so far is this column's zero-based position.
    column.index = static_cast<std::int64_t>(out.columns.size());
    column.header = header;
    out.columns.push_back(column);
  }
  out.column_count = static_cast<std::int64_t>(out.columns.size());
  return out;
}

// The default of 10 rows gives a source that is not empty; a test passes its own number where the
// score or the savings estimate depends on it.
core::ProbeSourceProfile profile(const std::string& path, const std::vector<std::string>& headers,
                                 std::int64_t rows = 10) {
  return core::ProbeSourceProfile{path, "csv", "utf-8", "excel", {sheet(headers, rows)}};
}

const std::vector<std::string> INVOICE = {"Customer", "Email", "Amount"};
// The added due date is what lets dunning become ready once the invoice source is ready; with
// INVOICE alone it stays at needs_review.
const std::vector<std::string> INVOICE_DUE = {"Customer", "Email", "Amount", "Due Date"};
const std::vector<std::string> LEDGER = {"Description", "Amount"};  // a bank statement by its fields

// The result refers into the given vector, so callers keep that vector in a named variable. A
// missing workflow throws, which fails the test at once instead of handing back an empty entry to
// compare.
const core::ProbeOpportunity& find(const std::vector<core::ProbeOpportunity>& all, const std::string& workflow) {
  for (const auto& o : all) {
    if (o.workflow == workflow) return o;
  }
  throw std::runtime_error("no opportunity " + workflow);
}

// The marker lets a missing path and a real one be checked by the same string comparison.
std::string path_or_none(const core::ProbeOpportunity& o) {
  return o.source_path ? o.source_path->string() : std::string("<none>");
}

std::string workflows(const std::vector<core::ProbeOpportunity>& all) {
  std::string out;
  for (const auto& o : all) out += (out.empty() ? "" : " ") + o.workflow;
  return out;
}

// Pins the full JSON text, including key order and how missing values look: null for numbers and
// the path, an empty string for text, an empty list for facts. After invoicing come reconciliation
// at 0.35 and dunning at 0.3, then the four workflows at 0.0 in alphabetical order.
TEST(Opportunities, EmptyScanGivesSevenBareOpportunities) {
  // The tail shared by the seven entries. It closes the object, so the pieces below supply what
  // comes before it and the comma between entries.
  const char* bare =
      "\"facts\":[],\"source_activity\":\"\",\"source_activity_score\":null,\"estimated_monthly_hours\":null,"
      "\"estimated_runs_per_month\":null,\"estimated_minutes_per_run\":null,\"savings_assumption\":\"\"}";
  const std::string expected =
      std::string(
          "[{\"workflow\":\"invoice_generation\",\"readiness\":\"blocked\",\"score\":0.0,\"source_path\":null,"
          "\"finding_codes\":[\"missing_amount\",\"missing_customer_name\",\"missing_email\"],"
          "\"next_actions\":[\"Map or add invoice column: amount.\",\"Map or add invoice column: customer_name.\","
          "\"Map or add invoice column: email.\"],") +
      bare +
      ",{\"workflow\":\"payment_reconciliation\",\"readiness\":\"needs_review\",\"score\":0.35,\"source_path\":null,"
      "\"finding_codes\":[\"needs_bank_statement\"],"
      "\"next_actions\":[\"Collect one bank/deposit CSV for reconciliation mapping.\"]," +
      bare +
      ",{\"workflow\":\"dunning\",\"readiness\":\"needs_review\",\"score\":0.3,\"source_path\":null,"
      "\"finding_codes\":[\"needs_due_date_email_amount\"],"
      "\"next_actions\":[\"Confirm overdue invoice source includes due date and email.\"]," +
      bare +
      ",{\"workflow\":\"expense_categorization\",\"readiness\":\"blocked\",\"score\":0.0,\"source_path\":null,"
      "\"finding_codes\":[\"missing_bank_statement\"],"
      "\"next_actions\":[\"Ask for a downloaded bank or card statement CSV.\"]," +
      bare +
      ",{\"workflow\":\"file_monitoring\",\"readiness\":\"blocked\",\"score\":0.0,\"source_path\":null,"
      "\"finding_codes\":[\"missing_watch_source\"],"
      "\"next_actions\":[\"Identify the folder where new automation input files land.\"]," +
      bare +
      ",{\"workflow\":\"quote_generation\",\"readiness\":\"blocked\",\"score\":0.0,\"source_path\":null,"
      "\"finding_codes\":[\"missing_quote_source\"],"
      "\"next_actions\":[\"Ask for one current quote or estimate spreadsheet.\"]," +
      bare +
      ",{\"workflow\":\"reporting\",\"readiness\":\"blocked\",\"score\":0.0,\"source_path\":null,"
      "\"finding_codes\":[\"missing_source_data\"],"
      "\"next_actions\":[\"Collect one representative business spreadsheet export.\"]," +
      bare + "]";
  EXPECT_EQ(core::encode_json(core::to_jsonable(probe::score_opportunities({})), core::JSON_COMPACT), expected);
}

// One file feeds invoicing, dunning and file monitoring, and the three share its path. Reporting
// and reconciliation get a score but no path.
TEST(Opportunities, OneReadyInvoiceSourceWithDueDates) {
  const auto all = probe::score_opportunities({profile("/d/invoices.csv", INVOICE_DUE)});
  // Invoicing first whatever its score; then by score, ties by workflow key.
  EXPECT_EQ(workflows(all),
            "invoice_generation dunning file_monitoring reporting payment_reconciliation expense_categorization "
            "quote_generation");
  struct Expected {
    const char* workflow;
    const char* readiness;
    double score;
    const char* path;
    std::vector<std::string> codes;
  };
  const Expected expected[] = {
      {"invoice_generation", "ready", 0.99, "/d/invoices.csv", {}},
      {"dunning", "ready", 0.7, "/d/invoices.csv", {}},
      {"file_monitoring", "ready", 0.65, "/d/invoices.csv", {}},
      {"reporting", "needs_review", 0.45, "<none>", {}},  // needs_review is its better outcome: nothing to fix
      {"payment_reconciliation", "needs_review", 0.35, "<none>", {"needs_bank_statement"}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.workflow);
    const auto& o = find(all, e.workflow);
    EXPECT_EQ(o.readiness, e.readiness);
    // The doubles are compared exactly, so the scorer has to return the very value of the
    // two-decimal literal; a sum that is off in its last bit would fail.
    EXPECT_EQ(o.score, e.score);
    EXPECT_EQ(path_or_none(o), e.path);
    EXPECT_EQ(o.finding_codes, e.codes);
    EXPECT_EQ(o.next_actions.size(), e.codes.size());
  }
}

// Readiness and score move separately. Two ready invoice sources keep the 0.99 of the better one
// but drop to needs_review until one is chosen. A candidate that is not an invoice source gives
// blocked and 0.0, and the list of codes may then be empty, as with the billing statement that has
// all the fields. The clients.csv headers score 0.9 with no rows and 0.95 with ten.
TEST(Opportunities, InvoiceEvidenceCases) {
  struct Case {
    const char* what;
    std::vector<core::ProbeSourceProfile> profiles;
    const char* readiness;
    double score;
    const char* path;
    std::vector<std::string> codes;
    std::vector<std::string> actions;
    const char* dunning;
    const char* reconciliation_path;
  };
  const Case cases[] = {
      {"two ready invoice sources",
       {profile("/d/export.csv", INVOICE), profile("/d/invoices.csv", INVOICE)},
       "needs_review",
       0.99,
       "/d/invoices.csv",  // the higher-ranked one
       {"duplicate_invoice_sources"},
       {"Choose the canonical invoice source before generating config."},
       "needs_review",
       "<none>"},
      {"a billing-named file lacking email",
       {profile("/d/billing.csv", {"Customer", "Amount", "Due Date"})},
       "blocked",
       0.0,
       "<none>",  // a name-only candidate never lends its path
       {"missing_email"},
       {"Map or add invoice column: email."},
       "needs_review",
       "<none>"},
      {"a billing statement with every field",
       {profile("/d/billing statement.csv", INVOICE_DUE)},  // a bank statement by its name
       "blocked",
       0.0,
       "<none>",
       {},
       {},
       "needs_review",
       "/d/billing statement.csv"},  // reconciliation keeps the bank source without ready invoicing
      {"an invoice source lacking due dates",
       {profile("/d/clients.csv", INVOICE, 0)},
       "ready",
       0.9,
       "/d/clients.csv",
       {},
       {},
       "needs_review",
       "<none>"},
      {"the invoice source, not a better-named file, gives the fields",
       {profile("/d/billing.csv", {"Notes"}), profile("/d/clients.csv", INVOICE)},
       "ready",
       0.95,
       "/d/clients.csv",
       {},
       {},
       "needs_review",
       "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto all = probe::score_opportunities(c.profiles);
    // Invoicing keeps the first place even when blocked, so it can be taken by index.
    const auto& invoice = all.at(0);
    EXPECT_EQ(invoice.workflow, "invoice_generation");
    EXPECT_EQ(invoice.readiness, c.readiness);
    EXPECT_EQ(invoice.score, c.score);
    EXPECT_EQ(path_or_none(invoice), c.path);
    EXPECT_EQ(invoice.finding_codes, c.codes);
    EXPECT_EQ(invoice.next_actions, c.actions);
    EXPECT_EQ(find(all, "dunning").readiness, c.dunning);
    // Dunning works from the invoice source, so the same expected path serves for both.
    EXPECT_EQ(path_or_none(find(all, "dunning")), c.path);
    EXPECT_EQ(path_or_none(find(all, "payment_reconciliation")), c.reconciliation_path);
  }
}

// Both sources together lift reconciliation to ready at 0.75. With the bank file alone it falls
// back to 0.35 and needs_review but keeps the bank file's path.
TEST(Opportunities, ReconciliationNeedsReadyInvoicingAndABankSource) {
  const auto ready =
      probe::score_opportunities({profile("/d/invoices.csv", INVOICE_DUE), profile("/d/deposits.csv", LEDGER)});
  const auto& reconciliation = find(ready, "payment_reconciliation");
  EXPECT_EQ(reconciliation.readiness, "ready");
  EXPECT_EQ(reconciliation.score, 0.75);
  EXPECT_TRUE(reconciliation.finding_codes.empty());
  EXPECT_TRUE(reconciliation.next_actions.empty());

  const auto without_invoicing = probe::score_opportunities({profile("/d/deposits.csv", LEDGER)});
  const auto& review = find(without_invoicing, "payment_reconciliation");
  EXPECT_EQ(review.readiness, "needs_review");
  EXPECT_EQ(review.score, 0.35);
  EXPECT_EQ(path_or_none(review), "/d/deposits.csv");
  EXPECT_EQ(review.finding_codes, std::vector<std::string>{"needs_bank_statement"});
  EXPECT_EQ(review.next_actions, std::vector<std::string>{"Collect one bank/deposit CSV for reconciliation mapping."});
}

// The profiles have the same headers, so file names alone decide. Reconciliation prefers a deposit
// or payment name in upper or lower case, and expenses prefer a card or expense name. With
// bank.csv and Deposits.csv, reconciliation takes Deposits.csv and bank.csv is left for expenses.
// A single file serves both.
TEST(Opportunities, BankSourceChoice) {
  struct Case {
    std::vector<const char*> files;
    const char* reconciliation;
    const char* expense;
  };
  const Case cases[] = {
      {{"/d/deposits.csv", "/d/card.csv"}, "/d/deposits.csv", "/d/card.csv"},
      {{"/d/deposits.csv"}, "/d/deposits.csv", "/d/deposits.csv"},
      {{"/d/bank.csv", "/d/Deposits.csv"}, "/d/Deposits.csv", "/d/bank.csv"},
      {{"/d/bank.csv", "/d/payments.csv"}, "/d/payments.csv", "/d/bank.csv"},
      {{"/d/bank.csv", "/d/expenses.csv"}, "/d/bank.csv", "/d/expenses.csv"},
      {{"/d/ledger/deposit slips.csv", "/d/payment log.csv"}, "/d/ledger/deposit slips.csv", "/d/payment log.csv"},
      {{"/d/payments/ledger.csv", "/d/bank.csv"}, "/d/bank.csv", "/d/bank.csv"},  // only the file name counts
  };
  for (const auto& c : cases) {
    // Several cases start with the same file, so the paths in the failure message are needed to
    // tell them apart.
    SCOPED_TRACE(c.files.front());
    std::vector<core::ProbeSourceProfile> profiles;
    for (const char* file : c.files) profiles.push_back(profile(file, LEDGER));
    const auto all = probe::score_opportunities(profiles);
    EXPECT_EQ(path_or_none(find(all, "payment_reconciliation")), c.reconciliation);
    const auto& expense = find(all, "expense_categorization");
    EXPECT_EQ(path_or_none(expense), c.expense);
    EXPECT_EQ(expense.readiness, "needs_review");
    EXPECT_EQ(expense.score, 0.7);
  }
}

// Any frequency other than weekly is built as a monthly pattern with 3 occurrences and no weekday.
// The occurrences come back in the fact text, as in "4 observed weeks".
probe::CadencePattern cadence(const std::string& frequency, int hour, std::vector<std::filesystem::path> paths) {
  probe::CadencePattern out;
  out.directory = "/d";
  out.family = "f";
  out.file_type = "csv";
  out.frequency = frequency;
  // Weekday 0 is Monday, as the expected facts below show.
  if (frequency == "weekly") out.weekday = 0;
  out.hour = hour;
  out.occurrences = frequency == "weekly" ? 4 : 3;
  out.confidence = 1.0;
  out.source_paths = std::move(paths);
  return out;
}

// Facts, activity and estimate are looked up by each opportunity's source path. The invoice file
// is in a weekly and a monthly pattern, so it yields two facts in the order of the patterns, while
// its estimate uses the 4 weekly runs.
TEST(Opportunities, EnrichmentFromTheSourcesCadenceActivityAndEstimate) {
  const std::vector<core::ProbeSourceProfile> profiles = {
      profile("/d/invoices.csv", INVOICE_DUE, 15),  // 4 fields x 15 rows
      profile("/d/quote.csv", {"Item"}, 3),
      profile("/d/deposits.csv", LEDGER, 20),
      profile("/d/card.csv", LEDGER, 20),
  };
  const std::vector<probe::CadencePattern> cadences = {
      cadence("weekly", 9, {"/d/invoices.csv", "/d/quote.csv", "/d/deposits.csv", "/d/card.csv"}),
      cadence("monthly", 14, {"/d/x.csv", "/d/invoices.csv"}),
      cadence("monthly", 20, {"/d/Invoices.csv"}),  // another spelling is another file
  };
  // The quote and deposit files have no record here. Their activity must stay empty, yet they
  // still get an estimate.
  std::vector<probe::SourceActivity> activities = {
      {"/d/invoices.csv", "active", 0.9, 2, 3},
      {"/d/card.csv", "active", 0.85, 1, 1},
  };
  // Runs before the two stale records are added, so the estimates rest on the active ones and the
  // extra records test the scorer's lookup alone.
  const auto estimates = probe::estimate_source_savings(profiles, activities, cadences);
  activities.push_back({"/d/invoices.csv", "stale", 0.0, 400, 0});  // the first record for a path is the one shown
  activities.push_back({"/d/Card.csv", "stale", 0.0, 400, 0});      // another spelling is another file
  const auto all = probe::score_opportunities(profiles, cadences, activities, estimates);

  struct Expected {
    const char* workflow;
    std::vector<std::string> facts;
    const char* activity;
    std::optional<double> activity_score;
    // Hours are rounded to one decimal. The invoice file takes 24 minutes a month, which gives
    // 0.4. A ledger of 2 fields x 20 rows takes 4 minutes a run, 16 a month or 0.27 hours, which
    // gives 0.3. The quote file takes 18 seconds a run, 1.2 minutes a month, which gives 0.0.
    std::optional<double> hours;
    std::optional<std::int64_t> runs;
    std::optional<double> minutes;
    const char* assumption;
  };
  // clang-format off
  const Expected expected[] = {
      {"invoice_generation",
       {"Invoice files batch on Monday mornings (4 observed weeks).",
        "Invoice files batch monthly in the afternoons (3 observed months)."},
       "active", 0.9, 0.4, 4, 6.0,  // 6 s x 4 fields x 15 rows = 6 minutes a run, 24 a month
       "Estimate assumes 6 seconds per field x 4 fields x 15 active rows x 4 weekly runs/month."},
      {"dunning",
       {"Invoice files batch on Monday mornings (4 observed weeks).",
        "Invoice files batch monthly in the afternoons (3 observed months)."},
       "active", 0.9, 0.4, 4, 6.0,
       "Estimate assumes 6 seconds per field x 4 fields x 15 active rows x 4 weekly runs/month."},
      {"file_monitoring",
       {"Input files batch on Monday mornings (4 observed weeks).",
        "Input files batch monthly in the afternoons (3 observed months)."},
       "active", 0.9, 0.4, 4, 6.0,
       "Estimate assumes 6 seconds per field x 4 fields x 15 active rows x 4 weekly runs/month."},
      {"quote_generation", {"Quote files batch on Monday mornings (4 observed weeks)."}, "", std::nullopt, 0.0, 4, 0.3,
       "Estimate assumes 6 seconds per field x 1 fields x 3 active rows x 4 weekly runs/month."},
      {"payment_reconciliation", {"Payment files batch on Monday mornings (4 observed weeks)."}, "", std::nullopt,
       0.3, 4, 4.0, "Estimate assumes 6 seconds per field x 2 fields x 20 active rows x 4 weekly runs/month."},
      {"expense_categorization", {"Bank and card files batch on Monday mornings (4 observed weeks)."}, "active",
       0.85, 0.3, 4, 4.0, "Estimate assumes 6 seconds per field x 2 fields x 20 active rows x 4 weekly runs/month."},
      {"reporting", {}, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},  // never tied to a source
  };
  // clang-format on
  for (const auto& e : expected) {
    SCOPED_TRACE(e.workflow);
    const auto& o = find(all, e.workflow);
    EXPECT_EQ(o.facts, e.facts);
    EXPECT_EQ(o.source_activity, e.activity);
    // An empty optional equals only another empty one, so a 0.0 where no value is expected fails
    // here and in the next three checks.
    EXPECT_EQ(o.source_activity_score, e.activity_score);
    EXPECT_EQ(o.estimated_monthly_hours, e.hours);
    EXPECT_EQ(o.estimated_runs_per_month, e.runs);
    EXPECT_EQ(o.estimated_minutes_per_run, e.minutes);
    EXPECT_EQ(o.savings_assumption, e.assumption);
  }
}

// A stale source still leaves invoicing ready at 0.99; only the savings change. Hours and runs are
// 0 because an estimate was made and came to nothing, while the minutes are null. Without any
// estimate all three would be null, as in the empty scan.
TEST(Opportunities, StaleSourceHasNoMinutesPerRun) {
  const std::vector<core::ProbeSourceProfile> profiles = {profile("/d/invoices.csv", INVOICE, 40)};
  const std::vector<probe::SourceActivity> activities = {{"/d/invoices.csv", "stale", 0.05, 500, 1}};
  const auto estimates = probe::estimate_source_savings(profiles, activities, {});
  const auto all = probe::score_opportunities(profiles, {}, activities, estimates);
  EXPECT_EQ(core::encode_json(core::to_jsonable(all.at(0)), core::JSON_COMPACT),
            "{\"workflow\":\"invoice_generation\",\"readiness\":\"ready\",\"score\":0.99,"
            "\"source_path\":\"/d/invoices.csv\",\"finding_codes\":[],\"next_actions\":[],\"facts\":[],"
            "\"source_activity\":\"stale\",\"source_activity_score\":0.05,\"estimated_monthly_hours\":0.0,"
            "\"estimated_runs_per_month\":0,\"estimated_minutes_per_run\":null,"
            "\"savings_assumption\":\"Stale source excluded from savings math.\"}");
}

}  // namespace
