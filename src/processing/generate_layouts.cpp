// The four invoice layouts and the page frame they share.
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "core/rounding.h"
#include "core/text.h"
#include "processing/fonts.h"
#include "processing/generate.h"
#include "processing/pdf_brand.h"

namespace processing {
namespace {

namespace fs = std::filesystem;
using core::InvoiceRow;
using core::Money;

// An invoice page: the business name over a gold rule at the top, "Page n/nb" at the bottom.
class InvoiceDocument : public PdfDocument {
 public:
  // Registers the fonts here because header() and footer() select the family through use(), so it
  // has to be known before the first page is added.
  explicit InvoiceDocument(std::string_view business_name) : business_name_(business_name) {
    family_ = register_unicode_font(*this);
  }
  const std::string& family() const { return family_; }
  void use(const std::string& style, double size_pt) { set_font(family_, style, size_pt); }

 protected:
  void header() override {
    use("B", 10);
    set_text_color(pdf_brand::DEEP_NAVY);
    cell(0, 5, business_name_, NO_BORDER, Next::NEXT_LINE);
    set_draw_color(pdf_brand::OSKEL_GOLD);
    set_line_width(0.8);
    // The rule runs from x 10 to 200. Its 190 units equal the total width of each table below:
    // 120+30+40, 90+25+25+50 and 90+20+30+50.
    line(10, 15, 200, 15);
    ln(5);
  }
  void footer() override {
    set_y(-15);
    use("I", 8);
    set_text_color(pdf_brand::SLATE);
    // The page total is not known while a page is being drawn, so "{nb}" is written in its place;
    // begin_invoice switches on its replacement with alias_nb_pages.
    cell(0, 10, "Page " + std::to_string(page_no()) + "/{nb}", NO_BORDER, Next::RIGHT, Align::CENTER);
  }

 private:
  std::string business_name_;
  std::string family_;
};

__extension__ typedef __int128 Wide;  // holds cents times a rate's digits without overflow

// `value` x `factor` / 10^`shift`, in cents, rounded half away from zero; the factor is taken
// exactly from its shortest decimal text (7.25 is exactly 7.25).
Money scale(Money value, double factor, int shift) {
  const core::Decimal d = core::decimal_from_double(factor);
  // For 10.00 at 7.25 percent, 1000 cents times coefficient 725 is 725000, and the denominator is
  // 10^(2+2) = 10000. That gives 72 with remainder 5000, exactly half, so the result is 73 cents.
  Wide numerator = static_cast<Wide>(value.cents()) * d.coefficient;
  Wide denominator = 1;
  const int scale = d.scale + shift;
  for (int i = 0; i < scale; ++i) denominator *= 10;
  // A negative total scale moves the power of ten to the numerator. At most one of the two loops
  // runs.
  for (int i = 0; i > scale; --i) numerator *= 10;
  const bool negative = numerator < 0;
  // Integer division cuts toward zero, so the rounding is done on the magnitude and the sign put
  // back at the end: -72.5 becomes -73, mirroring 72.5.
  if (negative) numerator = -numerator;
  Wide cents = numerator / denominator;
  if ((numerator % denominator) * 2 >= denominator) ++cents;
  return Money::from_cents(static_cast<std::int64_t>(negative ? -cents : cents));
}

// The sign is written by hand between the dollar sign and the digits, so grouped_text is given the
// magnitude: -1250 cents is "$-" followed by the text for 1250 cents.
std::string dollars(Money amount) {
  std::string text = amount.cents() < 0 ? "$-" : "$";
  text += Money::from_cents(amount.cents() < 0 ? -amount.cents() : amount.cents()).grouped_text();
  return text;
}

// A double shown with `places` decimals, correctly rounded from its exact binary value (ties to even).
std::string fixed(double value, int places) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return text;
}

// The first `limit` characters (code points), never a broken one.
std::string cut(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size() && count < limit) {
    // Moves `pos` past one whole character, so the substring ends on a character boundary. A text
    // shorter than the limit comes back complete.
    core::detail::next_code_point(text, pos);
    ++count;
  }
  return std::string(text.substr(0, pos));
}

std::string or_default(const std::string& text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// Draws everything above the table, alike for the four layouts, and must run before any table call
// because it adds the first page. It leaves the regular 10 point font selected.
void begin_invoice(InvoiceDocument& pdf, const InvoiceRow& row, const std::optional<fs::path>& logo_path) {
  pdf.alias_nb_pages();
  pdf.add_page();
  std::error_code error;
  if (logo_path && fs::exists(*logo_path, error)) {
    try {
      // A logo path that does not exist is skipped as well. Only PdfError is absorbed here;
      // another exception leaves the renderer, and generate_invoices then drops the row.
      pdf.image(*logo_path, 170, 10, 30);
    } catch (const PdfError&) {
      // An unreadable logo leaves the invoice without one.
    }
  }
  pdf.use("B", 16);
  pdf.cell(0, 10, "INVOICE", NO_BORDER, Next::NEXT_LINE);
  pdf.ln(3);
  pdf.use("", 10);
  // The same choice save_pdf makes for the file name, so the printed number and the file agree.
  const std::string number = row.invoice_number.empty() ? fallback_invoice_number(row) : row.invoice_number;
  pdf.cell(0, 6, "Invoice #: " + number, NO_BORDER, Next::NEXT_LINE);
  // This is the day of drawing and not a field of the row, so drawing the same row on another day
  // prints another date.
  pdf.cell(0, 6, "Date: " + core::to_iso(core::local_today()), NO_BORDER, Next::NEXT_LINE);
  if (row.due_date) pdf.cell(0, 6, "Due Date: " + core::to_iso(*row.due_date), NO_BORDER, Next::NEXT_LINE);
  if (!row.po_number.empty()) pdf.cell(0, 6, "PO#: " + row.po_number, NO_BORDER, Next::NEXT_LINE);
  pdf.ln(5);
  pdf.use("B", 11);
  pdf.cell(0, 8, "Bill To:", NO_BORDER, Next::NEXT_LINE);
  pdf.use("", 10);
  pdf.cell(0, 8, row.customer_name, NO_BORDER, Next::NEXT_LINE);
  pdf.ln(8);
}

// `titles` and `widths` are read in parallel, so `widths` needs at least one entry per title.
// Afterwards the bold font is still selected, and callers choose their own font for the rows.
void brand_table_header(InvoiceDocument& pdf, const std::vector<std::string>& titles,
                        const std::vector<double>& widths) {
  pdf.set_fill_color(pdf_brand::DEEP_NAVY);
  pdf.set_draw_color(pdf_brand::DEEP_NAVY);
  pdf.set_text_color(pdf_brand::WARM_WHITE);
  pdf.use("B", 10);
  for (std::size_t i = 0; i < titles.size(); ++i)
    pdf.cell(widths[i], 8, titles[i], FRAME, Next::RIGHT, Align::LEFT, true);
  pdf.ln();
  // The light heading colour would otherwise carry over to the rows, which are drawn without a
  // fill.
  pdf.set_text_color(pdf_brand::DEEP_NAVY);
}

// A label right-aligned in `label_width` and its value right-aligned in `value_width`, then a new line.
void total_line(InvoiceDocument& pdf, double label_width, double value_width, double h, const std::string& label,
                const std::string& value) {
  pdf.cell(label_width, h, label, NO_BORDER, Next::RIGHT, Align::RIGHT);
  pdf.cell(value_width, h, value, NO_BORDER, Next::NEXT_LINE, Align::RIGHT);
}

// The single table row of the standard and construction layouts, with a fixed quantity of 1. Its
// widths must stay equal to the 120, 30 and 40 given to the heading, or the columns no longer line
// up.
void description_row(InvoiceDocument& pdf, const InvoiceRow& row, std::string_view fallback) {
  pdf.use("", 10);
  pdf.cell(120, 8, cut(or_default(row.description, fallback), 60), FRAME);
  pdf.cell(30, 8, "1", FRAME, Next::RIGHT, Align::CENTER);
  pdf.cell(40, 8, dollars(row.amount), FRAME, Next::RIGHT, Align::RIGHT);
  pdf.ln();
}

}  // namespace

fs::path render_standard_pdf(const InvoiceRow& row, const fs::path& output_dir, std::string_view business_name,
                             const std::optional<fs::path>& logo_path) {
  InvoiceDocument pdf(business_name);
  begin_invoice(pdf, row, logo_path);
  brand_table_header(pdf, {"Description", "Qty", "Amount"}, {120, 30, 40});
  description_row(pdf, row, "Services rendered");
  pdf.ln(4);
  pdf.use("B", 12);
  // The label width 150 is the first two columns together (120+30), which puts the total right
  // under the Amount column.
  total_line(pdf, 150, 40, 10, "Total Due:", dollars(row.amount));
  return save_pdf(pdf, row, output_dir);
}

fs::path render_construction_pdf(const InvoiceRow& row, const fs::path& output_dir, std::string_view business_name,
                                 const std::optional<fs::path>& logo_path) {
  // Zero or less counts as not given and is replaced by 10 percent.
  const double percent = row.retainage_percent > 0 ? row.retainage_percent : 10.0;
  // Shift 2 turns the percentage into a fraction. For 1,234.56 at 10 percent the exact value is
  // 12345.6 cents, which rounds to 12346 and leaves 111110 cents due.
  const Money retainage = scale(row.amount, percent, 2);
  // Taken by subtraction, so retainage and amount due add up to the contract amount to the cent;
  // rounding the two separately could miss by one.
  const Money due = Money::from_cents(row.amount.cents() - retainage.cents());
  // Rounds the label only; the retainage above is computed from the unrounded percentage.
  const std::string shown_percent = fixed(percent, 0);

  InvoiceDocument pdf(business_name);
  begin_invoice(pdf, row, logo_path);
  brand_table_header(pdf, {"Description", "Qty", "Amount"}, {120, 30, 40});
  description_row(pdf, row, "Construction services");
  pdf.use("I", 9);
  pdf.cell(120, 7, "Less: Retainage (" + shown_percent + "%)", FRAME);
  pdf.cell(30, 7, "", FRAME);
  pdf.cell(40, 7, "-$" + retainage.grouped_text(), FRAME, Next::RIGHT, Align::RIGHT);
  pdf.ln();
  pdf.ln(4);
  pdf.use("B", 12);
  total_line(pdf, 150, 40, 10, "Contract Amount:", dollars(row.amount));
  pdf.use("", 10);
  total_line(pdf, 150, 40, 7, "Retainage (" + shown_percent + "%):", "-$" + retainage.grouped_text());
  pdf.use("B", 12);
  total_line(pdf, 150, 40, 10, "Amount Due This Period:", dollars(due));
  pdf.ln(12);
  pdf.use("I", 8);
  pdf.cell(0, 5, "Payment is conditional upon receipt of a properly executed Lien Waiver.", NO_BORDER, Next::NEXT_LINE);
  pdf.cell(0, 5, "Retainage will be released upon satisfactory completion of the project.", NO_BORDER, Next::NEXT_LINE);
  return save_pdf(pdf, row, output_dir);
}

fs::path render_professional_pdf(const InvoiceRow& row, const fs::path& output_dir, std::string_view business_name,
                                 const std::optional<fs::path>& logo_path) {
  // Missing hours count as 1 and a missing rate as the row's amount, so with both missing the line
  // total equals the amount.
  const double hours = row.hours > 0 ? row.hours : 1.0;
  const Money rate = row.hourly_rate > 0 ? core::money(row.hourly_rate) : row.amount;
  // Hours are a plain factor, so the shift is 0: 2.5 hours at 80.50 is 8050 x 25 / 10 = 20125
  // cents. This product, not the row's amount, is printed as the total due.
  const Money line_total = scale(rate, hours, 0);

  InvoiceDocument pdf(business_name);
  begin_invoice(pdf, row, logo_path);
  brand_table_header(pdf, {"Description", "Hours", "Rate", "Amount"}, {90, 25, 25, 50});
  pdf.use("", 10);
  pdf.cell(90, 8, cut(or_default(row.description, "Professional services"), 45), FRAME);
  pdf.cell(25, 8, fixed(hours, 1), FRAME, Next::RIGHT, Align::CENTER);
  pdf.cell(25, 8, dollars(rate), FRAME, Next::RIGHT, Align::CENTER);
  pdf.cell(50, 8, dollars(line_total), FRAME, Next::RIGHT, Align::RIGHT);
  pdf.ln();
  pdf.ln(4);
  pdf.use("B", 12);
  total_line(pdf, 140, 50, 10, "Total Due:", dollars(line_total));
  return save_pdf(pdf, row, output_dir);
}

fs::path render_retail_pdf(const InvoiceRow& row, const fs::path& output_dir, std::string_view business_name,
                           const std::optional<fs::path>& logo_path) {
  // Kept in variables because the heading is drawn again on every page the item loop adds.
  const std::vector<std::string> titles = {"Item", "Qty", "Unit Price", "Amount"};
  const std::vector<double> widths = {90, 20, 30, 50};
  std::vector<core::InvoiceLineItem> items = row.line_items;
  // A row without line items is drawn as one item with quantity 1 at the row's amount, so the loop
  // and the totals need no special case.
  if (items.empty()) items.push_back({or_default(row.description, "Item"), 1.0, row.amount, row.amount});

  InvoiceDocument pdf(business_name);
  begin_invoice(pdf, row, logo_path);
  brand_table_header(pdf, titles, widths);
  pdf.use("", 9);
  Money subtotal;
  for (const auto& item : items) {
    pdf.cell(90, 7, cut(item.description, 40), FRAME);
    pdf.cell(20, 7, fixed(item.quantity, 1), FRAME, Next::RIGHT, Align::CENTER);
    pdf.cell(30, 7, dollars(item.unit_price), FRAME, Next::RIGHT, Align::CENTER);
    pdf.cell(50, 7, dollars(item.amount), FRAME, Next::NEXT_LINE, Align::RIGHT);
    // Adds up the item amounts as they are given; quantity times unit price is not recalculated.
    subtotal = Money::from_cents(subtotal.cents() + item.amount.cents());
    // Tested after each row, the last one included, so the totals also move to the new page once
    // the cursor has passed 250.
    if (pdf.get_y() > 250) {
      pdf.add_page();
      brand_table_header(pdf, titles, widths);
      // The heading leaves bold 10 point selected, so the row font has to be set again.
      pdf.use("", 9);
    }
  }
  pdf.ln(4);
  pdf.use("", 10);
  total_line(pdf, 140, 50, 7, "Subtotal:", dollars(subtotal));
  // Tax is taken once on the subtotal, not per item. Three items of 0.99 at 7.25 percent give
  // 21.5325 cents on 297, so 22, where rounding each item would give 3 x 7 = 21.
  const Money tax = row.tax_rate > 0 ? scale(subtotal, row.tax_rate, 2) : core::ZERO;
  // The line is left out when there is no rate, and also when the tax rounds to zero cents or is
  // negative.
  if (tax > core::ZERO) total_line(pdf, 140, 50, 7, "Tax (" + fixed(row.tax_rate, 1) + "%):", dollars(tax));
  pdf.use("B", 12);
  total_line(pdf, 140, 50, 10, "Total Due:", dollars(Money::from_cents(subtotal.cents() + tax.cents())));
  return save_pdf(pdf, row, output_dir);
}

fs::path render_pdf(const InvoiceRow& row, const fs::path& output_dir, std::string_view business_name,
                    const std::optional<fs::path>& logo_path) {
  switch (row.invoice_template) {
    case core::InvoiceTemplate::CONSTRUCTION:
      return render_construction_pdf(row, output_dir, business_name, logo_path);
    case core::InvoiceTemplate::PROFESSIONAL:
      return render_professional_pdf(row, output_dir, business_name, logo_path);
    case core::InvoiceTemplate::RETAIL:
      return render_retail_pdf(row, output_dir, business_name, logo_path);
    // A template value without a case of its own is drawn in the standard layout, so no row is
    // refused because of its template.
    default:
      return render_standard_pdf(row, output_dir, business_name, logo_path);
  }
}

}  // namespace processing
