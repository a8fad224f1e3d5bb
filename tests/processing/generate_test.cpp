/*
 * Renders invoices to real PDF files and reads them back with the poppler command line tools, so
 * the checks see the text, pages, pictures and fonts a reader would get. Further tests cover file
 * names, e-mail bodies, template folders and font choice. The numbering tests share one piece of
 * state, the counter file in the output folder, and drive it from several processes and through
 * kills. The batch tests then run numbering, rendering and e-mail text together through
 * generate_invoices. The poppler tools must be installed for the PDF tests to pass.
 */
#include "processing/generate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/resources.h"
#include "processing/fonts.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::InvoiceRow;
using core::InvoiceTemplate;
using core::money;
using testing::HasSubstr;
using testing::Not;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

// Set by the build. Unlike the TempDir folders of the tests, it holds files meant to stay after
// the run.
const fs::path OUTPUT_DIR = OSKEL_TEST_OUTPUT_DIR;

// Fills the fields a render needs. An empty description makes the layout print its own text, such
// as "Services rendered". The line number matters once a test clears the invoice number: the
// fallback is then built from it with four digits, INV-0007, which can be told from the five
// digits given here.
InvoiceRow row_of(InvoiceTemplate layout, const char* amount, std::string description = "") {
  InvoiceRow row;
  row.customer_name = "Acme Builders";
  row.email = "billing@acme.example";
  row.amount = money(amount);
  row.invoice_number = "INV-00007";
  row.description = std::move(description);
  row.line_number = 7;
  row.invoice_template = layout;
  return row;
}

// Any text on the error stream fails the test even when the exit code is 0, because poppler
// reports a damaged PDF there and may still carry on. The checks do not stop the caller, which
// gets whatever output there was.
std::string poppler(const std::vector<std::string>& argv) {
  const auto result = run_command(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "") << "poppler complained about " << argv.back();
  return result.out;
}

// The -layout option keeps table columns side by side on one line, and the last "-" sends the text
// to standard output.
std::string pdf_text(const fs::path& pdf) { return poppler({"pdftotext", "-layout", pdf.string(), "-"}); }

// Each page of the text, split at the form feeds pdftotext writes between pages.
std::vector<std::string> pages_of(const std::string& text) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t at = text.find('\f'); at != std::string::npos; at = text.find('\f', start)) {
    pages.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // Text after the last form feed is dropped. pdftotext also ends the last page with one, so
  // "A\fB\f" gives the two pages A and B.
  return pages;
}

// A picture of the first page in the test output folder, for a person to look at.
void keep_picture(const fs::path& pdf, const std::string& name) {
  fs::create_directories(OUTPUT_DIR);
  // pdftoppm adds ".png" to the name itself, and -singlefile keeps it from adding a page number.
  poppler({"pdftoppm", "-r", "60", "-png", "-singlefile", pdf.string(), (OUTPUT_DIR / name).string()});
}

TEST(InvoiceLayouts, DrawTheirTextsAndExactAmounts) {
  struct Case {
    const char* name;
    InvoiceRow row;
    std::vector<std::string> shown;
    // Texts that must not show up, such as the row's own amount when the total has to come from
    // other fields.
    std::vector<std::string> absent;
  };
  InvoiceRow construction_12_5 = row_of(InvoiceTemplate::CONSTRUCTION, "1000.00", "Framing");
  construction_12_5.retainage_percent = 12.5;  // labelled 12 (ties to even), computed with 12.5
  // Hours at a rate replace the amount: 2.5 x 80 gives $200.00, and the 999.00 must not be
  // printed.
  InvoiceRow hours = row_of(InvoiceTemplate::PROFESSIONAL, "999.00", "Audit");
  hours.hours = 2.5;
  hours.hourly_rate = 80;
  // 7.5 % of 10.01 is 0.75075, shown as $0.75, so the total is $10.76.
  InvoiceRow taxed = row_of(InvoiceTemplate::RETAIL, "10.01", "Widget");
  taxed.tax_rate = 7.5;
  InvoiceRow eight_quarter = row_of(InvoiceTemplate::RETAIL, "100.00");
  eight_quarter.tax_rate = 8.25;  // shown as 8.2: the exact double 8.25 is a tie, which goes to even
  // Line items replace the amount as well: 3 x 0.35 = 1.05 and 1.5 x 2.00 = 3.00 add up to $4.05,
  // and $1.00 must not appear.
  InvoiceRow items = row_of(InvoiceTemplate::RETAIL, "1.00");
  items.line_items = {core::make_line_item("Bolts", 3, money("0.35")),
                      core::make_line_item("Nuts", 1.5, money("2.00"))};
  InvoiceRow dated = row_of(InvoiceTemplate::STANDARD, "1234.5");
  dated.due_date = core::Date{2024, 5, 31};
  dated.po_number = "PO-881";
  const std::string today = "Date: " + core::to_iso(core::local_today());

  // The amount due is the contract amount less the rounded retainage: 1,234.55 - 123.46 =
  // 1,111.09. Taking off the unrounded 123.455 would leave 1,111.095, which rounds up to a cent
  // more. With 12.5 % of 1,000.00 the retainage is 125.00, whatever the label says.
  const Case cases[] = {
      {"standard",
       dated,
       {"INVOICE", "Invoice #: INV-00007", today, "Due Date: 2024-05-31", "PO#: PO-881", "Bill To:", "Acme Builders",
        "Description", "Services rendered", "$1,234.50", "Total Due:", "Page 1/1"},
       {}},
      {"standard without due date or PO",
       row_of(InvoiceTemplate::STANDARD, "5.00", "Repair"),
       {"Repair"},
       {"Due Date", "PO#"}},
      {"construction, default retainage",  // half a cent rounds up: 123.455 -> 123.46
       row_of(InvoiceTemplate::CONSTRUCTION, "1234.55"),
       {"Construction services", "Less: Retainage (10%)", "-$123.46", "Contract Amount:", "$1,234.55",
        "Retainage (10%):", "Amount Due This Period:", "$1,111.09",
        "Payment is conditional upon receipt of a properly executed Lien Waiver.",
        "Retainage will be released upon satisfactory completion of the project."},
       {}},
      {"construction, 12.5 %", construction_12_5, {"Less: Retainage (12%)", "-$125.00", "$875.00"}, {"12.5"}},
      {"professional, hours at a rate", hours, {"Hours", "Rate", "2.5", "$80.00", "$200.00"}, {"$999.00"}},
      {"professional, neither",
       row_of(InvoiceTemplate::PROFESSIONAL, "150.00"),
       {"Professional services", "1.0", "$150.00"},
       {}},
      {"retail, taxed",
       taxed,
       {"Item", "Unit Price", "Widget", "Subtotal:", "$10.01", "Tax (7.5%):", "$0.75", "$10.76"},
       {}},
      {"retail, untaxed", row_of(InvoiceTemplate::RETAIL, "10.01"), {"Subtotal:", "$10.01"}, {"Tax", "$0.00"}},
      {"retail, 8.25 %", eight_quarter, {"Tax (8.2%):", "$8.25", "$108.25"}, {}},
      {"retail, line items", items, {"Bolts", "3.0", "$0.35", "$1.05", "Nuts", "1.5", "$3.00", "$4.05"}, {"$1.00"}},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pdf = processing::render_pdf(c.row, dir.path(), "Northwind Trades");
    const std::string text = pdf_text(pdf);
    EXPECT_THAT(text, HasSubstr("Northwind Trades"));
    for (const auto& shown : c.shown) EXPECT_THAT(text, HasSubstr(shown));
    for (const auto& absent : c.absent) EXPECT_THAT(text, Not(HasSubstr(absent)));
    // All rows have the same customer and invoice number, hence the same file name. Removing the
    // file keeps a render that writes nothing from passing on the PDF of the case before.
    fs::remove(pdf);
  }
}

TEST(InvoiceLayouts, CutLongDescriptionsAtTheirLayoutsWidth) {
  const struct {
    InvoiceTemplate layout;
    std::size_t cut;
  } cases[] = {{InvoiceTemplate::STANDARD, 60}, {InvoiceTemplate::PROFESSIONAL, 45}, {InvoiceTemplate::RETAIL, 40}};
  const TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    // Accented letters count as one character each; the cut falls right before "ZZZZ".
    std::string kept;
    // Each "é" takes two bytes in UTF-8, so 60 characters are 90 bytes here, and a cut counted in
    // bytes would lose part of the text. There are no blanks, so the whole run must come out on
    // one line.
    for (std::size_t i = 0; i < c.cut; ++i) kept += (i % 2 == 0) ? "é" : "x";
    const std::string text =
        pdf_text(processing::render_pdf(row_of(c.layout, "10.00", kept + "ZZZZ"), dir.path(), "B"));
    EXPECT_THAT(text, HasSubstr(kept));
    // No other text on these invoices has a capital Z, so a single one shows that the cut came too
    // late or that the rest moved to a second line.
    EXPECT_THAT(text, Not(HasSubstr("Z"))) << "cut, never wrapped";
  }
}

TEST(InvoiceLayouts, RetailBreaksThePageAndRepeatsTheTableHeader) {
  InvoiceRow row = row_of(InvoiceTemplate::RETAIL, "1.00");
  // Thirty items at $1.00 make the $30.00 expected on the last page, while the row's own 1.00 is
  // not used.
  for (int i = 1; i <= 30; ++i)
    row.line_items.push_back(core::make_line_item("Part " + std::to_string(i), 1, money(1)));
  const TempDir dir;
  const fs::path pdf = processing::render_pdf(row, dir.path(), "Northwind Trades");
  const auto pages = pages_of(pdf_text(pdf));
  // Stops the test here on a wrong count, since the checks below index both pages.
  ASSERT_EQ(pages.size(), 2u);
  // The table header ends at 82 mm; rows of 7 mm pass 250 mm with the 25th row.
  EXPECT_THAT(pages[0], HasSubstr("Part 25"));
  // The row that passes the limit still stays on its page: 82 + 24 x 7 = 250 is not past 250 mm,
  // 82 + 25 x 7 = 257 is, and the break comes before row 26.
  EXPECT_THAT(pages[0], Not(HasSubstr("Part 26")));
  EXPECT_THAT(pages[0], HasSubstr("Page 1/2"));
  // A column title on the second page shows that the table header is drawn again after the break.
  EXPECT_THAT(pages[1], HasSubstr("Unit Price"));
  EXPECT_THAT(pages[1], HasSubstr("Part 26"));
  EXPECT_THAT(pages[1], HasSubstr("$30.00"));
  EXPECT_THAT(pages[1], HasSubstr("Page 2/2"));
  EXPECT_THAT(pages[1], HasSubstr("Northwind Trades")) << "every page has the header";
  keep_picture(pdf, "invoice_retail_page1");
}

TEST(InvoiceLayouts, ShowEveryScriptDejaVuHasAndSkipBrokenLogos) {
  const TempDir dir;
  const fs::path logo = dir / "logo";
  {
    // The logo is made from an invoice rendered without one, which spares the tests a picture file
    // of their own. pdftoppm adds the extension, so the table below has to append ".png" to the
    // path.
    const fs::path plain = processing::render_pdf(row_of(InvoiceTemplate::STANDARD, "1.00"), dir.path(), "Logo");
    poppler({"pdftoppm", "-r", "10", "-png", "-singlefile", plain.string(), logo.string()});
  }
  write_file(dir / "broken.png", "not a picture");
  const struct {
    const char* customer;
    std::optional<fs::path> logo;
    // Pictures expected in the PDF. A missing or unreadable logo gives 0 and the invoice is still
    // written.
    int images;
  } cases[] = {
      {"Иван Петров", fs::path(logo).concat(".png"), 1},
      {"Zoë Müller-Brontë & Søn", dir / "missing.png", 0},
      {"Ελληνική Εταιρεία", dir / "broken.png", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.customer);
    InvoiceRow row = row_of(InvoiceTemplate::STANDARD, "42.00");
    row.customer_name = c.customer;
    // The Cyrillic and the Greek name both fall back to "Customer" in the file name, so the third
    // render has to replace the file of the first.
    const fs::path pdf = processing::render_pdf(row, dir.path(), "Brand", c.logo);
    EXPECT_THAT(pdf_text(pdf), HasSubstr(c.customer));
    const std::string images = poppler({"pdfimages", "-list", pdf.string()});
    // pdfimages -list prints two heading lines and then one line for each picture, so an invoice
    // with a logo gives 3 line ends and one without gives 2.
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2 + c.images) << images;
    EXPECT_THAT(poppler({"pdffonts", pdf.string()}), HasSubstr("DejaVuSans"));
  }
}

TEST(InvoiceLayouts, PicturesOfEveryLayout) {
  const TempDir dir;
  // The amount of 0 does not matter, because the hours at a rate set the total, 200.00.
  InvoiceRow hours = row_of(InvoiceTemplate::PROFESSIONAL, "0", "Quarterly bookkeeping review");
  hours.hours = 2.5;
  hours.hourly_rate = 80;
  InvoiceRow retail = row_of(InvoiceTemplate::RETAIL, "1.00");
  retail.tax_rate = 7.5;
  // 12 x 3.40 = 40.80 and 4 x 11.95 = 47.80 make 88.60 before tax.
  retail.line_items = {core::make_line_item("Copper fittings", 12, money("3.40")),
                       core::make_line_item("PVC pipe, 3 m", 4, money("11.95"))};
  const std::pair<const char*, InvoiceRow> layouts[] = {
      {"invoice_standard", row_of(InvoiceTemplate::STANDARD, "1234.50", "Website maintenance, May")},
      {"invoice_construction", row_of(InvoiceTemplate::CONSTRUCTION, "1234.55", "Kitchen remodel, phase 2")},
      {"invoice_professional", hours},
      {"invoice_retail", retail},
  };
  for (const auto& [name, row] : layouts) {
    keep_picture(processing::render_pdf(row, dir.path(), "Northwind Trades"), name);
    EXPECT_TRUE(fs::exists(OUTPUT_DIR / (std::string(name) + ".png")));
  }
}

TEST(InvoiceFiles, NamesAreSafeOnEveryDesktop) {
  const struct {
    const char* text;
    // Used when nothing of the text is left after replacing and trimming, as for "***".
    const char* fallback;
    // Counted in characters and applied before the final trim. The row with 30 is cut after "blank
    // .", and the trim then takes off the blank and the dot, leaving 28. Without a value nothing
    // is cut.
    std::optional<std::size_t> max_length;
    const char* expected;
  } cases[] = {
      {"Acme: North/South", "Customer", 40, "Acme-_North-South"},
      {"Иван Петров", "Customer", 40, "Customer"},  // nothing outside Latin-1 survives
      {"Café “Best” — Ltd.", "Customer", 40, "Café_-Best-_-_Ltd"},
      {"  ..Trimmed__  ", "Customer", 40, "Trimmed"},
      {"A very long customer name that goes past forty chars", "Customer", 40,
       "A_very_long_customer_name_that_goes_past"},
      {"Name cut right after a blank . here", "Customer", 30, "Name_cut_right_after_a_blank"},
      {"tab\there", "X", std::nullopt, "tab-here"},  // a control character is a hyphen, not a blank
      {"INV-0042", "INV-0007", std::nullopt, "INV-0042"},
      {"***", "INV-0007", std::nullopt, "INV-0007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(processing::safe_filename_component(c.text, c.fallback, c.max_length), c.expected);
  }
  // Typographic marks become plain ones, "½" stays because Latin-1 has it, and "Ж" becomes a
  // question mark.
  EXPECT_EQ(processing::sanitize("“Quote” – it’s… ½ • Ж"), "\"Quote\" - it's... ½ * ?");

  const TempDir dir;
  InvoiceRow row = row_of(InvoiceTemplate::STANDARD, "1.00");
  row.customer_name = "Acme: North/South";
  EXPECT_EQ(processing::render_pdf(row, dir.path(), "B"), dir / "invoice_Acme-_North-South_INV-00007.pdf");
  row.customer_name = "Иван";
  row.invoice_number.clear();
  // Both parts fall back here: the name has no usable character, and the empty number is replaced
  // by one made from line_number 7.
  EXPECT_EQ(processing::render_pdf(row, dir.path(), "B"), dir / "invoice_Customer_INV-0007.pdf");
}

TEST(InvoiceNumbers, ContinueFromTheCounterFile) {
  const TempDir dir;
  const fs::path counter = dir / ".invoice_counter_seq";
  EXPECT_EQ(processing::next_invoice_number(dir.path()), "INV-00001");
  // The file holds the last number handed out, not the next one.
  EXPECT_EQ(read_file(counter), "1");
  EXPECT_EQ(processing::next_invoice_number(dir.path()), "INV-00002");
  write_file(counter, "41\n");
  // The last argument is the lowest number allowed. After 41 the next would be 42, which is below
  // 100, so 100 is given out.
  EXPECT_EQ(processing::next_invoice_number(dir.path(), "INV", 5, 100), "INV-00100");
  // The call before moved the counter on, so it is set back. With a minimum of 1 the file decides,
  // and 42 follows.
  write_file(counter, "41");
  EXPECT_EQ(processing::next_invoice_number(dir.path(), "INV", 5, 1), "INV-00042");
  // The width only pads with zeros. A number with more digits is printed in full.
  EXPECT_EQ(processing::format_invoice_number("INV", 123456, 5), "INV-123456");
  EXPECT_EQ(processing::format_invoice_number("Q", 7, 3), "Q-007");

  write_file(counter, "forty-one");
  // With no usable counter the number takes another shape, groups of 8, 6 and 6 digits, so that
  // invoicing can go on.
  EXPECT_THAT(processing::next_invoice_number(dir.path()), testing::MatchesRegex("INV-[0-9]{8}-[0-9]{6}-[0-9]{6}"));
  EXPECT_EQ(read_file(counter), "forty-one") << "an unreadable counter is left alone";
}

// Takes `count` numbers into `folder` in a child process and writes them, one a line, to `out`.
pid_t number_in_child(const fs::path& folder, int count, const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream file(out);
    for (int i = 0; i < count; ++i) file << processing::next_invoice_number(folder) << '\n';
    // The explicit close is needed because _exit runs no destructors and would lose the buffered
    // lines. _exit itself keeps the child from running the clean-up of the parent's objects, above
    // all the removal of the TempDir.
    file.close();
    ::_exit(0);
  }
  // Reached by the parent alone, which has to wait for the child.
  return pid;
}

TEST(InvoiceNumbers, NeverRepeatAcrossProcesses) {
  const TempDir dir;
  // Both children start before either is waited for, so that their calls overlap. The folder "out"
  // does not exist yet, so they also compete to create it.
  const pid_t first = number_in_child(dir / "out", 200, dir / "a.txt");
  const pid_t second = number_in_child(dir / "out", 200, dir / "b.txt");
  for (pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A set drops repeats: 2 x 200 calls must leave 400 different entries.
  std::set<std::string> numbers;
  for (const char* name : {"a.txt", "b.txt"}) {
    std::ifstream in(dir / name);
    for (std::string line; std::getline(in, line);) numbers.insert(line);
  }
  EXPECT_EQ(numbers.size(), 400u);
  EXPECT_EQ(*numbers.begin(), "INV-00001");
  // Numbers of equal width sort as text in numeric order, so the last entry is the highest. A gap
  // or a number of the other shape would move it away from INV-00400.
  EXPECT_EQ(*numbers.rbegin(), "INV-00400") << "no number fell back to the date";
}

TEST(InvoiceNumbers, SurviveAKillAtAnyMoment) {
  const TempDir dir;
  // A fixed seed gives the same series of delays in each run.
  std::mt19937 random(20240501);
  long long last = 0;
  for (int round = 0; round < 40; ++round) {
    // The child takes numbers in an endless loop and ends only through the kill.
    const pid_t pid = ::fork();
    if (pid == 0) {
      while (true) processing::next_invoice_number(dir.path());
    }
    // Waits from 2 ms to just under 10 ms, so that the kill lands at varying points of the read,
    // lock and write steps.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 8000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A child killed before its first number may leave no counter at all, which is fine.
    if (!fs::exists(dir / ".invoice_counter_seq")) continue;
    const std::string text = read_file(dir / ".invoice_counter_seq");
    // An empty or half-written file would fail here, so the counter has to change in one step.
    ASSERT_THAT(text, testing::MatchesRegex("[0-9]+")) << "round " << round;
    // Equal is allowed, as a child may die before it stores a new number. A lower value would mean
    // that numbers are given out twice.
    EXPECT_GE(std::stoll(text), last);
    // Kept after the loop as well, where the next number must be last + 1. Width 1 turns off the
    // padding there, so it compares with to_string.
    last = std::stoll(text);
  }
  // A lock left by a killed holder is taken over: the next number follows on at once.
  EXPECT_EQ(processing::next_invoice_number(dir.path(), "INV", 1), "INV-" + std::to_string(last + 1));
}

TEST(InvoiceEmails, BodyAndSubject) {
  InvoiceRow row = row_of(InvoiceTemplate::STANDARD, "1234.5");
  // These characters have a meaning in HTML and must reach the body escaped.
  row.customer_name = "Tom & Jerry <Ltd>";
  const std::string body = processing::render_email_body(row);
  EXPECT_THAT(body, HasSubstr("Dear Tom &amp; Jerry &lt;Ltd&gt;,"));
  EXPECT_THAT(body, HasSubstr("<td>INV-00007</td><td>$1,234.50</td><td>Upon receipt</td>"));
  EXPECT_THAT(body, HasSubstr("Thank you for your business!"));
  EXPECT_EQ(processing::render_email_subject(row), "Invoice INV-00007 from Oskel Automation");
  // From here on the row has no number and a due date: the fallback number shows up in body and
  // subject, and the date replaces "Upon receipt".
  row.invoice_number.clear();
  row.due_date = core::Date{2024, 5, 31};
  EXPECT_THAT(processing::render_email_body(row), HasSubstr("<td>INV-0007</td><td>$1,234.50</td><td>2024-05-31</td>"));
  EXPECT_EQ(processing::render_email_subject(row), "Invoice INV-0007 from Oskel Automation");

  const TempDir dir;
  // A template knows named values in double braces, with any number of blanks inside, and nothing
  // more. Single braces stay as they are, while unknown names, block tags, filters and unclosed
  // braces fail the whole render. The amount comes without a dollar sign.
  const struct {
    const char* source;
    const char* expected;  // null: the render fails
  } templates[] = {
      {"Hi {{customer_name}}, {{ invoice_no }} is {{  amount }} by {{ due_date }}. {x}",
       "Hi Tom &amp; Jerry &lt;Ltd&gt;, INV-0007 is 1,234.50 by 2024-05-31. {x}"},
      {"{{ unknown }}", nullptr},
      {"{% if amount %}x{% endif %}", nullptr},
      {"{{ amount | upper }}", nullptr},
      {"{{ amount ", nullptr},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.source);
    write_file(dir / "email_body.html", t.source);
    if (t.expected != nullptr) {
      EXPECT_EQ(processing::render_email_body(row, dir / "email_body.html"), t.expected);
      continue;
    }
    // Caught by hand instead of with EXPECT_THROW because the start of the message is checked too.
    try {
      processing::render_email_body(row, dir / "email_body.html");
      ADD_FAILURE() << "rendered";
    } catch (const core::TemplateRenderError& e) {
      EXPECT_THAT(e.what(), testing::StartsWith("Failed to render email body: "));
    }
  }
}

TEST(InvoiceBatches, GenerateNumberAndReportEveryRow) {
  const TempDir dir;
  core::InvoiceBatch batch;
  batch.rows = {row_of(InvoiceTemplate::STANDARD, "10.00"), row_of(InvoiceTemplate::RETAIL, "20.00"),
                row_of(InvoiceTemplate::PROFESSIONAL, "30.00")};
  // Rows 0 and 1 have no number and draw from the counter. Row 2 brings its own and must leave the
  // counter alone.
  batch.rows[0].invoice_number.clear();
  batch.rows[1].customer_name = "漢字商店";  // no font here shows it: this row fails
  batch.rows[1].invoice_number.clear();
  batch.rows[2].invoice_number = "KEEP-1";
  batch.rows[2].customer_name = "Third";
  write_file(dir / "templates" / "email_body.html", "<p>{{ invoice_no }}</p>");

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  processing::GenerateOptions options;
  options.output_dir = dir / "out";
  options.template_dir = dir / "templates";
  // Holds progress by reference, so the vector has to outlive every call that gets these options,
  // including the second batch below.
  options.progress_callback = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  const auto invoices = processing::generate_invoices(batch, options);

  // The failed row is left out of the result, so invoices[1] belongs to batch.rows[2]. Code that
  // pairs the two lists by index would go wrong.
  ASSERT_EQ(invoices.size(), 2u);
  EXPECT_EQ(invoices[0].row.invoice_number, "INV-00001");
  EXPECT_EQ(batch.rows[0].invoice_number, "INV-00001") << "the caller's row keeps its number";
  EXPECT_EQ(batch.rows[1].invoice_number, "INV-00002") << "a failed row uses its number up";
  EXPECT_EQ(invoices[1].row.invoice_number, "KEEP-1");
  EXPECT_EQ(read_file(dir / "out" / ".invoice_counter_seq"), "2");
  EXPECT_EQ(invoices[0].pdf_path, dir / "out" / "invoice_Acme_Builders_INV-00001.pdf");
  EXPECT_TRUE(fs::exists(invoices[1].pdf_path));
  EXPECT_EQ(invoices[1].html_body, "<p>KEEP-1</p>");
  EXPECT_EQ(invoices[1].email_subject, "Invoice KEEP-1 from Oskel Automation");
  // The failed row counts as done too, so the progress reaches 3 of 3.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));

  core::InvoiceBatch second;
  second.rows = {row_of(InvoiceTemplate::STANDARD, "5.00")};
  second.rows[0].invoice_number.clear();
  // A new batch in the same folder goes on after the 2 in the counter file. at(0) throws when the
  // row failed, where [0] would read past the end.
  EXPECT_EQ(processing::generate_invoices(second, options).at(0).row.invoice_number, "INV-00003");
}

TEST(InvoiceBatches, WithoutAnOutputFolderWriteIntoAFreshTemporaryOne) {
  core::InvoiceBatch batch;
  batch.rows = {row_of(InvoiceTemplate::STANDARD, "5.00")};
  const auto invoices = processing::generate_invoices(batch);
  ASSERT_EQ(invoices.size(), 1u);
  const fs::path folder = invoices[0].pdf_path.parent_path();
  EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
  EXPECT_THAT(folder.filename().string(), testing::StartsWith("oskel_invoices_"));
  EXPECT_THAT(invoices[0].html_body, HasSubstr("Please find your invoice attached."));
  // generate_invoices leaves the folder behind for its caller, who has to delete it.
  fs::remove_all(folder);
}

TEST(InvoiceTemplates, FolderFromTheCallerTheOperatorOrThePackage) {
  const TempDir dir;
  // The current folder belongs to the whole process and decides where the override folder
  // templates/user is looked for, so it is put back at the end for the tests that follow.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const fs::path packaged = core::default_templates_dir("invoices");
  EXPECT_EQ(processing::resolve_template_dir(dir / "missing"), packaged);
  // An existing folder from the caller is taken even though it is still empty. Only the override
  // folder has to hold a template.
  EXPECT_EQ(processing::resolve_template_dir(dir.path()), dir.path());
  write_file(dir / "templates" / "user" / "notes.txt");
  EXPECT_EQ(processing::resolve_template_dir(), packaged) << "no template file in the override folder";
  // The search goes into subfolders and ignores the case of the extension.
  write_file(dir / "templates" / "user" / "deep" / "Body.HTML");
  EXPECT_EQ(processing::resolve_template_dir(), dir / "templates" / "user");
  // Has to come before dir goes out of scope, or the process would stand in a folder that is being
  // removed.
  fs::current_path(before);
}

TEST(InvoiceFonts, ChooseArialThenThePackagedDejaVuThenTheBuiltInFamily) {
  const TempDir dir;
  // Empty files will do, because the choice goes by the file name and does not load the font.
  write_file(dir / "windows" / "arial.ttf");
  write_file(dir / "packaged" / "DejaVuSans.ttf");
  EXPECT_EQ(processing::choose_font_family(dir / "windows", dir / "packaged").name, "Arial");
  EXPECT_EQ(processing::choose_font_family(dir / "none", dir / "packaged").name, "DejaVu");
  EXPECT_EQ(processing::choose_font_family(dir / "none", dir / "none").name, "Helvetica");
  // Called without folders it looks in the real places, so this expects a machine where Arial is
  // not found.
  EXPECT_EQ(processing::resolve_unicode_font_name(), "DejaVu") << "the build ships the fonts";
  EXPECT_TRUE(fs::exists(core::packaged_fonts_dir() / "DejaVuSans-BoldOblique.ttf"));
}

}  // namespace
