// Writes the seeded benchmark workbook for xlsx_throughput: sheet "Data" with a header row and
// ROWS (default 200,000) rows of 20 invoice-like columns (shared strings, numbers, dates, a date
// and time, a percentage, a formula), an auto-filter, and one stray cell in column AZ on the last
// row; sheet "Summary" with a merged title and a table; and a hidden sheet.
// Usage: make_workbook OUT.xlsx [ROWS] [SEED]
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Draws every row from one random generator passed by reference, picking customers, emails and
// notes from small pools made beforehand, so that some strings repeat while invoice numbers do
// not. Adding, removing or reordering a draw in write_row changes all the data after it for the
// same seed. The order of these headings must match the column numbers written there.
constexpr const char* HEADERS[] = {"Invoice #", "Customer",  "Email",      "Amount", "Issued",  "Due Date", "Paid On",
                                   "Status",    "Quantity",  "Unit Price", "Tax",    "Total",   "Currency", "Region",
                                   "Terms",     "PO Number", "Discount",   "Notes",  "Account", "Reference"};
// Must equal the number of headings: the header loop indexes HEADERS up to it, and the filter ends
// at column 19.
constexpr int COLUMNS = 20;
// Excel stores a date as a count of days, so adding 31 gives 2023-02-01.
constexpr double FIRST_ISSUE_SERIAL = 44927.0;  // 2023-01-01

std::vector<std::string> numbered(const char* pattern, int count) {
  std::vector<std::string> out;
  char buffer[96];
  for (int i = 0; i < count; ++i) {
    std::snprintf(buffer, sizeof buffer, pattern, i, i);
    out.emplace_back(buffer);
  }
  return out;
}

// The workbook owns these formats, so the pointers hold only until workbook_close.
struct Formats {
  lxw_format* date;
  lxw_format* datetime;
  lxw_format* money;
  lxw_format* percent;
};

// Rows and columns count from 0 here, and row 0 holds the headings, so the first call is for row
// 1. One customer index picks both name and email, which keeps the pair together.
void write_row(lxw_worksheet* ws, lxw_row_t row, std::mt19937& random, const Formats& f,
               const std::vector<std::string>& customers, const std::vector<std::string>& emails,
               const std::vector<std::string>& notes) {
  static const char* statuses[] = {"Open", "Paid", "Overdue", "Void"};
  static const char* currencies[] = {"USD", "EUR", "GBP"};
  static const char* regions[] = {"North", "South", "East", "West", "Central"};
  static const char* terms[] = {"Net 15", "Net 30", "Net 60", "Due on receipt"};
  char text[64];
  const int customer = static_cast<int>(random() % customers.size());
  const double quantity = 1 + random() % 40;
  // Whole cents divided by 100: a draw of 12345 gives 123.45, and the highest price is 999.99.
  const double price = static_cast<double>(random() % 100000) / 100.0;
  const double amount = quantity * price;
  const double issued = FIRST_ISSUE_SERIAL + static_cast<double>(random() % 700);

  std::snprintf(text, sizeof text, "INV-%07u", static_cast<unsigned>(row));
  worksheet_write_string(ws, row, 0, text, nullptr);
  worksheet_write_string(ws, row, 1, customers[customer].c_str(), nullptr);
  worksheet_write_string(ws, row, 2, emails[customer].c_str(), nullptr);
  worksheet_write_number(ws, row, 3, amount, f.money);
  worksheet_write_number(ws, row, 4, issued, f.date);
  worksheet_write_number(ws, row, 5, issued + 30, f.date);
  // The fraction is the time of day in whole seconds: 43200 / 86400 = 0.5 is noon, here on the
  // 20th day after issue.
  worksheet_write_number(ws, row, 6, issued + 20 + static_cast<double>(random() % 86400) / 86400.0, f.datetime);
  worksheet_write_string(ws, row, 7, statuses[random() % 4], nullptr);
  worksheet_write_number(ws, row, 8, quantity, nullptr);
  worksheet_write_number(ws, row, 9, price, f.money);
  worksheet_write_number(ws, row, 10, amount * 0.08, f.money);
  // Formulas count rows from 1, so row 1 refers to its own amount as D2.
  std::snprintf(text, sizeof text, "=D%u*1.08", static_cast<unsigned>(row + 1));
  // The library does not calculate formulas; the result is stored beside the formula for readers
  // that do not either.
  worksheet_write_formula_num(ws, row, 11, text, f.money, amount * 1.08);
  worksheet_write_string(ws, row, 12, currencies[random() % 3], nullptr);
  worksheet_write_string(ws, row, 13, regions[random() % 5], nullptr);
  worksheet_write_string(ws, row, 14, terms[random() % 4], nullptr);
  std::snprintf(text, sizeof text, "PO-%05u", static_cast<unsigned>(random() % 20000));
  worksheet_write_string(ws, row, 15, text, nullptr);
  worksheet_write_number(ws, row, 16, static_cast<double>(random() % 20) / 100.0, f.percent);
  worksheet_write_string(ws, row, 17, notes[random() % notes.size()].c_str(), nullptr);
  worksheet_write_number(ws, row, 18, 1000 + random() % 9000, nullptr);
  std::snprintf(text, sizeof text, "REF-%u", static_cast<unsigned>(random() % 1000000));
  worksheet_write_string(ws, row, 19, text, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.xlsx [ROWS] [SEED]\n", argv[0]);
    return 2;
  }
  const lxw_row_t rows = argc > 2 ? static_cast<lxw_row_t>(std::strtoul(argv[2], nullptr, 10)) : 200000;
  // The standard fixes mt19937's sequence for a seed, and write_row takes remainders rather than a
  // distribution, whose results may differ between standard libraries.
  std::mt19937 random(argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 20240229u);
  const auto customers = numbered("Customer %04d Ltd", 500);
  const auto emails = numbered("billing%04d@customer%04d.example", 500);
  const auto notes = numbered("Follow-up note number %d", 50);

  lxw_workbook* wb = workbook_new(argv[1]);
  lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
  const Formats formats{workbook_add_format(wb), workbook_add_format(wb), workbook_add_format(wb),
                        workbook_add_format(wb)};
  format_set_num_format(formats.date, "yyyy-mm-dd");
  format_set_num_format(formats.datetime, "yyyy-mm-dd hh:mm");
  format_set_num_format(formats.money, "#,##0.00");
  format_set_num_format(formats.percent, "0.00%");
  for (int column = 0; column < COLUMNS; ++column) worksheet_write_string(data, 0, column, HEADERS[column], nullptr);
  for (lxw_row_t row = 1; row <= rows; ++row) write_row(data, row, random, formats, customers, emails, notes);
  // Columns A to Z are 0 to 25 and AA to AZ 26 to 51, so this one cell widens the used range from
  // 20 columns to 52.
  worksheet_write_string(data, rows, 51, "stray", nullptr);  // AZ on the last row only
  worksheet_autofilter(data, 0, 0, rows, COLUMNS - 1);

  lxw_worksheet* summary = workbook_add_worksheet(wb, "Summary");
  worksheet_merge_range(summary, 0, 0, 0, 3, "Summary", nullptr);
  worksheet_write_string(summary, 2, 0, "Status", nullptr);
  worksheet_write_string(summary, 2, 1, "Count", nullptr);
  // Both corners are inclusive: rows 2 to 6 of columns 0 and 1 are A3:B7.
  worksheet_add_table(summary, 2, 0, 6, 1, nullptr);
  lxw_worksheet* hidden = workbook_add_worksheet(wb, "Lookup");
  worksheet_write_string(hidden, 0, 0, "internal", nullptr);
  worksheet_hide(hidden);

  // The file is completed here and the workbook freed with its sheets and formats, so none of
  // those pointers may be used afterwards.
  const lxw_error error = workbook_close(wb);
  if (error != LXW_NO_ERROR) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], lxw_strerror(error));
    return 1;
  }
  return 0;
}
