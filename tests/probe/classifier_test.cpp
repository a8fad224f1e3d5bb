/*
 * Builds source profiles in memory and checks how they become a ranked list. Column headers and
 * detected types give a set of fields, one sheet is chosen to speak for the file, and its fields
 * and rows together with the file name give role, score and readiness. The tests take these steps
 * one at a time; where only the classification matters, rank_sources gets a single source, so
 * sorting plays no part.
 */
#include "probe/classifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// An empty optional stands for a column without a header. With the default type "string" the
// fields can come from the header alone.
core::ProbeColumnProfile column(std::optional<std::string> header, std::string detected_type = "string") {
  core::ProbeColumnProfile out;
  out.header = std::move(header);
  out.detected_type = std::move(detected_type);
  return out;
}

// Only headers and a stated row count are needed; no cell data stands behind the rows. The column
// count is derived from the headers, so the two cannot disagree.
core::ProbeSheetProfile sheet(const std::vector<std::string>& headers, std::int64_t rows, bool hidden = false,
                              std::string name = "Sheet1") {
  core::ProbeSheetProfile out;
  out.name = std::move(name);
  out.hidden = hidden;
  out.row_count = rows;
  for (const auto& header : headers) out.columns.push_back(column(header));
  out.column_count = static_cast<std::int64_t>(out.columns.size());
  return out;
}

// The type keeps its case, so "STATEMENT.CSV" has the type "CSV". The encoding and the format
// label are the same for each file, CSV included.
core::ProbeSourceProfile source(const std::string& path, std::vector<core::ProbeSheetProfile> sheets) {
  const std::string type = path.substr(path.rfind('.') + 1);
  return core::ProbeSourceProfile{path, type, "utf-8", "excel", std::move(sheets)};
}

// A std::set iterates in sorted order, so the text does not depend on which field was found first;
// an empty set gives "".
std::string joined(const std::set<std::string>& fields) {
  std::string out;
  for (const auto& field : fields) out += (out.empty() ? "" : " ") + field;
  return out;
}

TEST(Classifier, FieldsOfAColumnComeFromAliasesTokensAndTypes) {
  struct Case {
    std::optional<std::string> header;
    const char* detected_type;
    const char* fields;  // sorted, space-separated
  };
  // One header can yield several fields: "Amount Due" holds a word for amount and one for
  // due_date. A token matches anywhere in the header, so "Deposit" and "Report" match through the
  // letters "po". An alias must be the whole header once trimmed and lower-cased, so "Cost" gives
  // amount and "Unit Cost" nothing.
  const Case cases[] = {
      {"customer email", "string", "customer_name email"},
      {"Amount Due", "string", "amount due_date"},
      {"Balance Due", "string", "amount due_date"},
      {"Invoice Total", "string", "amount invoice_number"},
      {"Invoice Date", "date", "due_date invoice_number"},
      {"Deposit", "string", "po_number"},  // short tokens match inside longer words
      {"Report", "string", "po_number"},
      {"Inventory", "string", "invoice_number"},
      {"  Contact ", "email", "email"},  // the detected type alone
      {std::nullopt, "email", "email"},
      {std::nullopt, "number", ""},
      {"Subtotal", "number", "amount"},
      {"Unit Cost", "number", ""},  // "cost" is an alias, not a token
      {"Cost", "string", "amount"},
      {"Payable When", "date", ""},                       // a date column counts as due date only when headed "date"
      {"\xC2\xA0State\xE2\x80\x83", "string", "status"},  // Unicode spaces trimmed before the alias test
      {"TYPE", "string", "transaction_type"},
      {"Ref", "string", "invoice_number"},
      {"Bill To", "string", "customer_name"},
      {"Notes", "string", "description"},
      {"Qty", "number", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    core::ProbeSheetProfile one;
    // A single column in the sheet, so each field found must come from it.
    one.columns.push_back(column(c.header, c.detected_type));
    EXPECT_EQ(joined(probe::fields_for_sheet(one)), c.fields);
  }
}

// File names are tried first, in the order bank statement, ageing, quote; fields decide only when
// none of these match. So "deposit quote.csv" is a bank statement, and "bank_invoices.xlsx" is one
// too despite complete invoice columns.
TEST(Classifier, RoleScoreAndReadinessByNameAndFields) {
  // Customer, email and amount together make a source an invoice that is ready, even under the
  // name "export.xlsx".
  const std::vector<std::string> invoice_headers = {"Customer", "Email", "Amount"};
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    std::int64_t rows;
    const char* role;
    // Having rows adds 0.05, whether there is one or nine: 0.9 becomes 0.95 for "export.xlsx". For
    // "invoices.xlsx" 0.98 would become 1.03 and is held at 0.99.
    double score;
    const char* readiness;
  };
  const Case cases[] = {
      {"/d/invoices.xlsx", invoice_headers, 3, "invoice", 0.99, "ready"},  // capped
      {"/d/invoices.xlsx", invoice_headers, 0, "invoice", 0.98, "ready"},
      {"/d/Billing.csv", invoice_headers, 3, "invoice", 0.99, "ready"},
      {"/d/export.xlsx", invoice_headers, 3, "invoice", 0.95, "ready"},
      {"/d/export.xlsx", invoice_headers, 0, "invoice", 0.9, "ready"},
      {"/invoices/export.xlsx", invoice_headers, 3, "invoice", 0.95, "ready"},  // only the file name counts
      {"/d/bank_invoices.xlsx", invoice_headers, 3, "bank_statement", 0.7, "needs_review"},  // names first
      {"/d/STATEMENT.CSV", {}, 0, "bank_statement", 0.65, "needs_review"},
      {"/d/deposit quote.csv", {}, 1, "bank_statement", 0.7, "needs_review"},
      {"/d/AR Aging.xlsx", invoice_headers, 9, "ar_aging", 0.63, "needs_review"},
      {"/d/outstanding estimate.csv", {}, 0, "ar_aging", 0.58, "needs_review"},
      {"/d/Receivables.csv", {}, 0, "ar_aging", 0.58, "needs_review"},
      {"/d/estimate.csv", invoice_headers, 2, "quote", 0.77, "needs_review"},
      {"/d/Quotes 2024.xlsx", {}, 0, "quote", 0.72, "needs_review"},
      {"/d/contacts.csv", {"Client", "E-mail"}, 4, "customer_list", 0.55, "needs_review"},
      {"/d/contacts.csv", {"Client", "E-mail"}, 0, "customer_list", 0.5, "needs_review"},
      {"/d/ledger.csv", {"Memo", "Charge"}, 4, "bank_statement", 0.7, "needs_review"},
      {"/d/notes.csv", {"Notes"}, 4, "unknown", 0.15, "blocked"},
      {"/d/notes.csv", {}, 0, "unknown", 0.1, "blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(c.headers.size()) + " headers");
    const auto ranked = probe::rank_sources({source(c.path, {sheet(c.headers, c.rows)})});
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].path, c.path);
    EXPECT_EQ(ranked[0].role, c.role);
    // Compared exactly, without a tolerance, so the score has to be the very double written in the
    // table.
    EXPECT_EQ(ranked[0].score, c.score);
    EXPECT_EQ(ranked[0].readiness, c.readiness);
  }
}

// The sources are given in the order of their scores, 0.95, 0.15 and 0.0, so the indices below
// match the input.
TEST(Classifier, ReasonsNameRoleRowsAndSortedFields) {
  const auto ranked = probe::rank_sources({
      source("/d/a.xlsx", {sheet({"Email", "Customer", "Amount"}, 12)}),
      source("/d/b.csv", {sheet({"Qty"}, 1)}),
      source("/d/c.xlsx", {}),
  });
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].reasons, (std::vector<std::string>{"classified as invoice", "12 data row(s)",
                                                         "detected fields: amount, customer_name, email"}));
  // "Qty" yields no field, so the line about detected fields is left out instead of ending in an
  // empty list.
  EXPECT_EQ(ranked[1].reasons, (std::vector<std::string>{"classified as unknown", "1 data row(s)"}));
  // Without a sheet there is nothing to classify, so the score is 0.0, below the 0.1 of an unknown
  // source with an empty sheet, and a single reason replaces the usual ones.
  const core::ProbeRankedSource no_sheets{"/d/c.xlsx", "xlsx", "unknown", 0.0, "blocked", {"no readable sheets"}};
  EXPECT_EQ(ranked[2], no_sheets);
}

// Each criterion is consulted only when the ones before it tie, and each row ties on all but the
// one it tests.
TEST(Classifier, BestSheetPrefersVisibleThenFieldsThenRowsThenOrder) {
  const auto full = std::vector<std::string>{"Customer", "Email", "Amount"};
  struct Case {
    const char* what;
    std::vector<core::ProbeSheetProfile> sheets;
    const char* expected;  // sheet name, or "" for none
  };
  // The hidden sheet in the first row has three fields and nine rows and still loses to a visible
  // one with neither. "Email" and "Amount" are one field each, so in the later rows the counts are
  // equal and the rows or the order decide.
  const Case cases[] = {
      {"visible without fields beats hidden with all",
       {sheet(full, 9, true, "Hidden"), sheet({"Qty"}, 0, false, "Shown")},
       "Shown"},
      {"all hidden: every sheet competes", {sheet({"Qty"}, 9, true, "A"), sheet(full, 1, true, "B")}, "B"},
      {"more fields", {sheet({"Email"}, 50, false, "A"), sheet(full, 1, false, "B")}, "B"},
      {"equal fields: more rows", {sheet({"Email"}, 5, false, "A"), sheet({"Amount"}, 6, false, "B")}, "B"},
      {"full tie: the first", {sheet({"Email"}, 5, false, "A"), sheet({"Amount"}, 5, false, "B")}, "A"},
      {"no sheets", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto profile = source("/d/book.xlsx", c.sheets);
    // The result is a pointer and is null when there are no sheets, so the profile is a named
    // object that lives until the name has been read.
    const core::ProbeSheetProfile* best = probe::best_sheet(profile);
    EXPECT_EQ(best ? best->name : std::string(), c.expected);
  }
  // The classification follows the best sheet: the visible sheet without fields makes it unknown.
  const auto ranked = probe::rank_sources({source("/d/invoices.xlsx", {sheet(full, 9, true), sheet({"Qty"}, 2)})});
  // The name "invoices.xlsx" is not enough by itself: without the fields of the hidden sheet the
  // file does not become an invoice.
  EXPECT_EQ(ranked[0].role, "unknown");
}

TEST(Classifier, RanksByScoreThenLowerCasedPath) {
  // The five files without headers all score 0.15, so the path alone orders them; the invoice
  // source scores 0.99 and comes first.
  const auto ranked = probe::rank_sources({
      source("/d/b.csv", {sheet({}, 1)}),
      source("/d/X.csv", {sheet({}, 1)}),
      source("/d/invoices.csv", {sheet({"Customer", "Email", "Amount"}, 1)}),
      source("/d/B.csv", {sheet({}, 1)}),
      source("/d/a.csv", {sheet({}, 1)}),
      source("/d/x.csv", {sheet({}, 1)}),
  });
  std::vector<std::string> order;
  for (const auto& item : ranked) order.push_back(item.path.string());
  // "B" before "a" in byte order, but the lower-cased text decides; equal texts keep input order.
  EXPECT_EQ(order,
            (std::vector<std::string>{"/d/invoices.csv", "/d/a.csv", "/d/b.csv", "/d/B.csv", "/d/X.csv", "/d/x.csv"}));
}

}  // namespace
