// Invoice ingestion over real CSV files and workbooks written by openpyxl.
#include "processing/ingest.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/errors.h"
#include "core/json.h"
#include "probe/readers/csv.h"
#include "probe/tabular.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using processing::ingest_file;
using testing_support::TempDir;
using testing_support::write_file;

// Writes workbooks with openpyxl: [{"path", "sheets": [{"title", "rows"}], "active"}].
void write_workbooks(const Json& jobs) {
  // The jobs go to the script as JSON on its standard input, and one Python process writes all of
  // them. Tests with several workbooks therefore collect their jobs first. A row without cells
  // still takes up a row number, and "active" is a zero-based sheet index.
  testing_support::python(R"(
import json, sys, openpyxl
for job in json.load(sys.stdin):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in job["sheets"]:
        ws = wb.create_sheet(sheet["title"])
        for row in sheet["rows"]:
            ws.append(row)
    wb.active = job.get("active", 0)
    wb.save(job["path"])
)",
                          jobs.dump());
}

// The two pairs become the keys and values of a JSON object, in the form the script above reads.
Json sheet(const std::string& title, const Json& rows) { return {{"title", title}, {"rows", rows}}; }

// Each call replaces the same invoices.csv, so a test can ingest several texts in one folder.
core::InvoiceBatch ingest_csv(const TempDir& dir, const std::string& text,
                              const processing::IngestOptions& options = {}) {
  write_file(dir / "invoices.csv", text);
  return ingest_file(dir / "invoices.csv", options);
}

// What became of each data row, by row number: "ok <amount>", the rejecting message, or
// "ignored: <reason>".
std::map<std::int64_t, std::string> outcomes(const core::InvoiceBatch& batch) {
  // A row reported twice would keep only its last entry here. The sum of the counts checked in
  // RowRulesInOrder would show it.
  std::map<std::int64_t, std::string> out;
  for (const auto& row : batch.rows) out[row.line_number] = "ok " + row.amount.text();
  const auto note = [&](const std::string& text, const std::string& prefix) {
    // Takes "Row 12: Invoice status is closed: Paid" apart at the first ": ", at index 6. The two
    // characters from index 4 are the number 12, and the rest, with its own colon, is the message.
    const std::size_t colon = text.find(": ");
    out[std::stoll(text.substr(4, colon - 4))] = prefix + text.substr(colon + 2);
  };
  for (const auto& error : batch.validation_errors) note(error, "");
  for (const auto& ignored : batch.ignored_row_notes) note(ignored, "ignored: ");
  return out;
}

TEST(Ingest, RowRulesInOrder) {
  struct Case {
    const char* row;  // Invoice #,Customer,Email,Amount,Status,Type
    const char* outcome;
  };
  // The order counts twice: the place in the table gives the row number, and the duplicate checks
  // near the end look back at INV-1 and INV-3 above. New cases can go anywhere after the row they
  // refer to. Several rows break more than one rule, and the message shows which one is tested
  // first.
  const Case cases[] = {
      {"INV-1,Acme,a@acme.test,\"$1,250.00\",,", "ok 1250.00"},
      {"INV-2,Acme,a@acme.test,USD 99.5,,", "ok 99.50"},
      {"INV-3,Acme,a@acme.test,(100.00),,", "Credit or negative amount is not invoiceable"},
      {"INV-4,Acme,a@acme.test,100.00CR,,", "Credit or negative amount is not invoiceable"},
      {"INV-5,Acme,a@acme.test,0,,", "Amount must be positive: 0.00"},
      {"INV-6,Acme,a@acme.test,12.345,,", "ok 12.35"},  // half away from zero
      {"INV-7,Acme,a@b.test;c@d.test,5,,", "Multiple email recipients are not supported"},
      {"INV-8,Acme,a@b@c.test,5,,", "Multiple email recipients are not supported"},
      {"INV-9,Acme,billing@acme,5,,", "Invalid email address"},
      {"INV-10,Acme,,5,,", "Missing email address"},
      {"INV-11,,a@acme.test,5,,", "Missing customer name"},
      {"INV-12,  To  Be   Determined ,a@acme.test,5,,", "Customer name is placeholder"},
      {",Acme,a@acme.test,5,,", "Missing invoice number"},
      {"Pending,Acme,a@acme.test,5,,", "Invoice number is placeholder"},
      {"INV-13,Acme,a@acme.test,5,Paid,", "Invoice status is closed: Paid"},
      {"INV-14,Acme,a@acme.test,5,,Credit Memo", "Transaction type is not invoiceable: Credit Memo"},
      {"INV-15,Acme,a@acme.test, 1.2.3 ,,", "Cannot parse amount: '1.2.3'"},
      {"INV-16,Acme,a@acme.test,$,,", "Missing amount"},
      {"INV-17,Acme,a@acme.test,NaN,,", "Cannot parse amount: 'NaN'"},
      {"INV-18,TBD,bad,0,Void,Refund", "Transaction type is not invoiceable: Refund"},  // type is checked first
      {",Grand Total:,,500,,", "ignored: Summary/footer row ignored"},
      {",Grand Total:,a@acme.test,500,,", "Missing invoice number"},  // with an address it is a row like any other
      {",,,,,", "ignored: Blank row ignored"},
      {"", "ignored: Blank row ignored"},
      {"inv-1,Acme,a@acme.test,5,,", "Duplicate invoice number in source"},  // INV-1 was accepted above
      {"inv-3,Acme,a@acme.test,5,,", "ok 5.00"},                             // INV-3 was rejected, not seen
      {"INV-19,Acme,a@acme.test,7 usd,,", "ok 7.00"},
  };
  std::string csv = "Invoice #,Customer,Email,Amount,Status,Type\n";
  for (const auto& c : cases) csv += std::string(c.row) + "\n";
  TempDir dir;
  const auto batch = ingest_csv(dir, csv);
  const auto got = outcomes(batch);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].row);
    // The header is row 1, so the case at index 0 is row 2.
    const auto number = static_cast<std::int64_t>(i) + 2;
    // Stops with a clear failure when a row was lost, as at() below would throw.
    ASSERT_TRUE(got.contains(number));
    EXPECT_EQ(got.at(number), cases[i].outcome);
  }
  EXPECT_EQ(batch.raw_row_count, static_cast<std::int64_t>(std::size(cases)));
  // Every row falls into exactly one group: here 5 accepted, 3 ignored and 19 rejected make the 27
  // rows read. Blank lines count too.
  EXPECT_EQ(batch.invoice_count + batch.ignored_row_count + core::skipped_row_count(batch), batch.raw_row_count);
}

TEST(Ingest, HeaderOnRowThreeNumbersTheFirstDataRowFour) {
  TempDir dir;
  // The title is row 1, the empty array row 2 and the header row 3. Amounts are numbers here and
  // text in the CSV file, and both must give the same money value.
  const Json rows = Json::array(
      {Json::array({"Invoices for May"}), Json::array(), Json::array({"Invoice #", "Customer", "Email", "Amount"}),
       Json::array({"INV-1", "Acme", "a@acme.test", 1250}), Json::array({"INV-2", "Bolt", "", 20.5})});
  write_workbooks(
      Json::array({Json{{"path", (dir / "may.xlsx").string()}, {"sheets", Json::array({sheet("May", rows)})}}}));
  write_file(dir / "may.csv",
             "Invoices for May\n\nInvoice #,Customer,Email,Amount\nINV-1,Acme,a@acme.test,1250\n"
             "INV-2,Bolt,,20.5\n");
  for (const char* name : {"may.xlsx", "may.csv"}) {
    SCOPED_TRACE(name);
    const auto batch = ingest_file(dir / name);
    ASSERT_EQ(batch.rows.size(), 1u);
    EXPECT_EQ(batch.rows[0].line_number, 4);
    EXPECT_EQ(batch.rows[0].amount, core::money("1250"));
    EXPECT_EQ(batch.rows[0].invoice_number, "INV-1");
    // Row numbers are those a person sees in the file, so the second data row is 5.
    EXPECT_EQ(batch.validation_errors, std::vector<std::string>{"Row 5: Missing email address"});
    // The title and the empty row above the header are not counted as data.
    EXPECT_EQ(batch.raw_row_count, 2);
  }
}

TEST(Ingest, DueDates) {
  TempDir dir;
  const auto today = core::local_today();
  // Nothing maps to an invoice number here, and the row is accepted without one.
  auto batch = ingest_csv(dir, "Customer,Email,Amount\nAcme,a@acme.test,5\n");
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.rows[0].due_date, today);  // no due-date column: due today

  // Once there is a due-date column, an empty cell rejects the row. Today's date is used only
  // where the column is missing.
  batch = ingest_csv(dir,
                     "Customer,Email,Amount,Due Date\nAcme,a@acme.test,5,\nAcme,a@acme.test,5,someday\n"
                     "Acme,a@acme.test,5,2024-03-05\nAcme,a@acme.test,5,March 7 2024\n");
  EXPECT_EQ(batch.validation_errors,
            (std::vector<std::string>{"Row 2: Missing due date", "Row 3: Cannot parse due date: 'someday'"}));
  ASSERT_EQ(batch.rows.size(), 2u);
  EXPECT_EQ(batch.rows[0].due_date, (core::Date{2024, 3, 5}));
  EXPECT_EQ(batch.rows[1].due_date, (core::Date{2024, 3, 7}));
}

TEST(Ingest, ColumnsAndReferences) {
  TempDir dir;
  // No header names a field: the first columns are taken in the canonical order.
  auto batch = ingest_csv(dir, "a,b,c\nAcme,a@acme.test,12\n");
  // The first line is still taken as the header, although it names nothing, so one data row is
  // left.
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.rows[0].customer_name, "Acme");
  EXPECT_EQ(batch.rows[0].amount, core::money(12));

  // A header past Z is referenced as col_N.
  std::string header, row;
  // Fills indexes 0 to 26 with columns that name no field, which puts E-Mail at 27, Client at 28
  // and Total at 29, all past Z at index 25.
  for (int i = 0; i < 27; ++i) {
    header += "x" + std::to_string(i) + ",";
    row += ",";
  }
  const std::vector<std::string> wide_headers = [&] {
    std::vector<std::string> h(27, "x");
    h.push_back(" E-Mail ");
    h.push_back("Client");
    h.push_back("Total");
    return h;
  }();
  const auto map = processing::detect_columns(wide_headers);
  ASSERT_EQ(map.size(), 3u);
  // N counts from zero: Client is the 29th column and is called col_28. The map follows the order
  // of the fields, so the customer comes before the e-mail although its column stands to the
  // right.
  EXPECT_EQ(map[0], (std::pair<std::string, std::string>{"customer_name", "col_28"}));
  EXPECT_EQ(map[1], (std::pair<std::string, std::string>{"email", "col_27"}));
  // The same column positions in a real file, to show that ingestion reads back the references
  // detect_columns makes.
  batch = ingest_csv(dir, header + "E-Mail,Client,Total\n" + row + "a@acme.test,Acme,3\n");
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.rows[0].customer_name, "Acme");
  EXPECT_EQ(batch.rows[0].email, "a@acme.test");

  // A given map: a letter in either case, col_N, and a header name matched ignoring case and blanks.
  processing::IngestOptions options;
  // The letter b is the second column, "who", and col_2 the third, "mail", since letters start at
  // A while col_N starts at 0.
  options.column_map = processing::ColumnMap{{"customer_name", "b"}, {"email", "col_2"}, {"amount", " PRICE "}};
  batch = ingest_csv(dir, "id,who,mail,Price\n1,Acme,a@acme.test,4\n", options);
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.rows[0].customer_name, "Acme");
  EXPECT_EQ(batch.rows[0].amount, core::money(4));
  // A header name no header carries leaves its field unmapped, so the invoice number is not required.
  options.column_map->push_back({"invoice_number", "Number"});
  EXPECT_EQ(ingest_csv(dir, "id,who,mail,Price\n1,Acme,a@acme.test,4\n", options).rows.size(), 1u);
}

TEST(Ingest, LayoutFiguresComeFromTheirMappedColumns) {
  TempDir dir;
  processing::IngestOptions options;
  options.column_map = processing::ColumnMap{{"customer_name", "A"},  {"email", "B"},       {"amount", "C"},
                                             {"hours", "D"},          {"hourly_rate", "E"}, {"retainage_percent", "F"},
                                             {"tax_rate", "Tax Rate"}};
  // No column holds the layout. It comes from the options and is set on each row.
  options.layout = core::InvoiceTemplate::PROFESSIONAL;
  const auto batch = ingest_csv(dir,
                                "Who,Mail,Total,Hrs,Rate,Ret,Tax Rate\n"
                                "Acme,a@acme.test,100,12.5,$95.50,10%,7.25\n"
                                "Beta,b@beta.test,50,,,,\n"
                                "Gamma,g@gamma.test,70,lots,,,\n",
                                options);
  // Gamma is rejected as a whole because of its hours. A figure that cannot be read does not
  // quietly become zero.
  ASSERT_EQ(batch.rows.size(), 2u);
  const auto& acme = batch.rows[0];
  EXPECT_DOUBLE_EQ(acme.hours, 12.5);
  // Dollar and percent signs are dropped from the figures: "$95.50" gives 95.5, and "10%" gives
  // 10.0, not 0.1.
  EXPECT_DOUBLE_EQ(acme.hourly_rate, 95.5);
  EXPECT_DOUBLE_EQ(acme.retainage_percent, 10.0);
  EXPECT_DOUBLE_EQ(acme.tax_rate, 7.25);
  EXPECT_EQ(acme.invoice_template, core::InvoiceTemplate::PROFESSIONAL);
  EXPECT_DOUBLE_EQ(batch.rows[1].hours, 0.0);  // an empty cell is no figure
  EXPECT_EQ(batch.validation_errors, std::vector<std::string>{"Row 4: Cannot parse hours: 'lots'"});
}

TEST(Ingest, ChoosesTheWorksheetNamingTheInvoiceFieldsElseTheActiveOne) {
  TempDir dir;
  // Names a single invoice field, which is not enough to be chosen over the active sheet.
  const Json notes = sheet("Notes", Json::array({Json::array({"Customer", "Note"}), Json::array({"Acme", "call"})}));
  // Names all three required fields under other words, so it wins although it is not active.
  const Json invoices = sheet(
      "Invoices", Json::array({Json::array({"Client", "E-mail", "Total"}), Json::array({"Bolt", "b@bolt.test", 3})}));
  // Names no field at all. When this sheet is chosen, its columns are taken by position.
  const Json other = sheet("Other", Json::array({Json::array({"a", "b", "c"}), Json::array({"Cog", "c@cog.test", 4})}));
  const Json empty = sheet("Empty", Json::array());
  struct Case {
    const char* name;
    Json sheets;
    int active;
    const char* customer;
  };
  // The customer tells which sheet was read: Bolt stands only in Invoices, Cog only in Other. In
  // the last file the active sheet is empty, and Other comes before Notes in the workbook.
  const Case cases[] = {
      {"second_names_fields.xlsx", Json::array({notes, invoices}), 0, "Bolt"},
      {"active_second.xlsx", Json::array({notes, other}), 1, "Cog"},        // positional mapping on the active sheet
      {"active_empty.xlsx", Json::array({empty, other, notes}), 0, "Cog"},  // the first sheet with rows
  };
  Json jobs = Json::array();
  for (const auto& c : cases) {
    jobs.push_back(Json{{"path", (dir / c.name).string()}, {"sheets", c.sheets}, {"active", c.active}});
  }
  write_workbooks(jobs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto batch = ingest_file(dir / c.name);
    ASSERT_EQ(batch.rows.size(), 1u);
    EXPECT_EQ(batch.rows[0].customer_name, c.customer);
  }
}

TEST(Ingest, FileLevelFailures) {
  TempDir dir;
  write_file(dir / "empty.csv");
  write_file(dir / "notes.txt", "Customer,Email,Amount\n");
  write_file(dir / "old.xls", "Customer,Email,Amount\n");
  write_file(dir / "mixed.csv", "Customer\n\x81\xC3\n");  // undefined in cp1252 and broken UTF-8
  // One character over the limit, so the field has to be refused.
  write_file(dir / "long.csv", "Customer,Email,Amount\n" + std::string(probe::CSV_FIELD_LIMIT + 1, 'x') + "\n");
  write_file(dir / "zip.xlsx", "not a workbook");
  write_workbooks(Json::array(
      {Json{{"path", (dir / "empty.xlsx").string()}, {"sheets", Json::array({sheet("A", Json::array())})}}}));

  // Other exceptions pass through and fail the test. When nothing is thrown, the returned text
  // matches none of the expected messages.
  const auto message = [&](const char* name) {
    try {
      ingest_file(dir / name);
    } catch (const core::DataValidationError& e) {
      return std::string(e.what());
    }
    return std::string("no DataValidationError");
  };
  EXPECT_EQ(message("empty.csv"), "CSV file is empty");
  EXPECT_EQ(message("empty.xlsx"), "XLSX file is empty");
  EXPECT_EQ(message("notes.txt"), "Unsupported file type: .txt");

  // The counterpart for errors raised by the readers, which carry a code instead of being told
  // apart by their text.
  const auto failure = [&](const char* name) {
    try {
      ingest_file(dir / name);
    } catch (const probe::SourceProfileError& e) {
      return e.failure();
    }
    // Needed because the value returned below is also the one expected for missing.csv. Without
    // this line that case would pass when nothing is thrown.
    ADD_FAILURE() << name << " did not fail with a reader error";
    return probe::SourceFailure::UNREADABLE_FILE;
  };
  // An .xls file fails with a reader error and a .txt file with a DataValidationError, though both
  // hold plain CSV text. Callers have to handle both types, and TextDecodeError as well.
  EXPECT_EQ(failure("old.xls"), probe::SourceFailure::UNSUPPORTED_FORMAT);
  EXPECT_EQ(failure("long.csv"), probe::SourceFailure::FIELD_TOO_LONG);
  EXPECT_EQ(failure("zip.xlsx"), probe::SourceFailure::NOT_A_WORKBOOK);
  EXPECT_EQ(failure("missing.csv"), probe::SourceFailure::UNREADABLE_FILE);
  EXPECT_THROW(ingest_file(dir / "mixed.csv"), core::TextDecodeError);
}

TEST(Ingest, Cp1252FileIsReadWhenNotUtf8) {
  TempDir dir;
  // In cp1252 the byte E9 is "é" and 80 is the euro sign. The literal is split before the 5
  // because a hex escape takes in all hex digits that follow, and \x805 would be one character too
  // large for a byte. The separator is a semicolon here and has to be recognised.
  const auto batch = ingest_csv(dir,
                                "Customer;Email;Amount\nCaf\xE9 Ren\xE9;r@cafe.test;5\nBolt;b@bolt.test;\x80"
                                "5\n");
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.rows[0].customer_name, "Caf\u00e9 Ren\u00e9");
  // A euro sign, unlike a dollar sign, makes the amount unreadable. The message quotes the cell in
  // UTF-8, not in the bytes of the file.
  EXPECT_EQ(batch.validation_errors, std::vector<std::string>{"Row 3: Cannot parse amount: '\u20ac5'"});
}

// Random sheets, some rows fine and most not: every data row is accepted, ignored or rejected,
// once, in CSV files and workbooks alike.
TEST(Ingest, EveryDataRowIsAccountedFor) {
  // Good, empty, placeholder and summary values side by side. "x,y" here and the address with a
  // quote below also need CSV quoting.
  const std::vector<std::string> customers = {"Acme", "", "  ", "N/A", "Grand Total:", "total", "Caf\u00e9", "x,y"};
  const std::vector<std::string> emails = {"a@acme.test", "", "a@b.test;c@d.test", "bad", "q\"uote@x.test"};
  const std::vector<std::string> amounts = {"12.5", "$1,000", "(5)", "5CR", "0", "", "abc", "USD 3", "1e400", "-0"};
  const std::vector<std::string> numbers = {"INV-1", "inv-1", "", "TBD", "A-2", "A-3"};
  const std::vector<std::string> dues = {"2024-01-02", "", "soon", "Jan 5"};
  const std::vector<std::string> statuses = {"", "Paid", "open"};
  // A fixed seed builds the same sheets in each run, so a failing sheet number can be looked at
  // again.
  std::mt19937 random(20240501);
  const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  const auto quoted = [](const std::string& cell) {
    if (cell.find_first_of(",\"\n") == std::string::npos) return cell;
    std::string out = "\"";
    // A quote inside a quoted cell is written twice, so q"uote becomes "q""uote".
    for (const char c : cell) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  TempDir dir;
  struct Sheet {
    fs::path path;
    // The count the reader is expected to report, which for a workbook can be lower than the
    // number of rows written.
    std::int64_t data_rows;
  };
  std::vector<Sheet> sheets;
  Json jobs = Json::array();
  for (int n = 0; n < 300; ++n) {
    // Puts 0 to 3 title rows above the header, which therefore has to be found and not assumed in
    // row 1.
    const int titles = static_cast<int>(random() % 4);
    const bool due_column = random() % 2 == 0;
    std::vector<std::vector<std::string>> rows(titles, std::vector<std::string>{"Report"});
    rows.push_back({"Invoice #", "Customer", "Email", "Amount", "Status"});
    if (due_column) rows.back().push_back("Due");
    // Can be 0, so sheets with a header and no data are covered.
    const int data = static_cast<int>(random() % 30);
    for (int r = 0; r < data; ++r) {
      // The elements of a braced list are evaluated from left to right, so the random values are
      // drawn in a fixed order.
      std::vector<std::string> row = {pick(numbers), pick(customers), pick(emails), pick(amounts), pick(statuses)};
      if (due_column) row.push_back(pick(dues));
      // About one row in eight becomes blank. In a CSV file it is still a line of commas and
      // counts as a row.
      if (random() % 8 == 0) row.assign(row.size(), "");
      rows.push_back(row);
    }
    const bool csv = n % 2 == 0;
    const fs::path path = dir / ("sheet" + std::to_string(n) + (csv ? ".csv" : ".xlsx"));
    // A workbook stores no row without a value, so trailing empty rows are not there to read.
    std::int64_t kept = data;
    // rows.size() - data is the index of the first data row. With 2 titles, the header and 5 data
    // rows it is 3, and kept = 5 looks at index 7, the last row. Testing kept > 0 first keeps the
    // walk from reaching the header. Blank rows between filled ones stay counted.
    while (!csv && kept > 0 &&
           std::all_of(rows[rows.size() - data + kept - 1].begin(), rows[rows.size() - data + kept - 1].end(),
                       [](const std::string& cell) { return cell.empty(); })) {
      --kept;
    }
    sheets.push_back({path, kept});
    if (csv) {
      std::string text;
      for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + quoted(row[i]);
        // Line ends vary from row to row within one file.
        text += random() % 2 ? "\r\n" : "\n";
      }
      write_file(path, text);
      continue;
    }
    Json cells = Json::array();
    for (const auto& row : rows) {
      Json line = Json::array();
      // An empty cell goes out as JSON null, which openpyxl stores as no cell. An empty string
      // would not be the same input.
      for (const auto& cell : row) line.push_back(cell.empty() ? Json() : Json(cell));
      cells.push_back(line);
    }
    jobs.push_back(Json{{"path", path.string()}, {"sheets", Json::array({sheet("S", cells)})}});
  }
  // All 150 workbooks are written in one Python run, before any sheet is read.
  write_workbooks(jobs);
  for (const auto& s : sheets) {
    SCOPED_TRACE(s.path.filename().string());
    const auto batch = ingest_file(s.path);
    EXPECT_EQ(batch.raw_row_count, s.data_rows);
    // Accepted, ignored and rejected rows must add up to the rows read. A row dropped silently or
    // counted twice breaks the sum.
    EXPECT_EQ(static_cast<std::int64_t>(batch.rows.size()) + batch.ignored_row_count + core::skipped_row_count(batch),
              batch.raw_row_count);
    // Each ignored row must leave a note, so that none disappears without a reason.
    EXPECT_EQ(batch.ignored_row_count, static_cast<std::int64_t>(batch.ignored_row_notes.size()));
  }
}

}  // namespace
