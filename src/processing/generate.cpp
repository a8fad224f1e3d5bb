/*
 * Turns a batch of invoice rows into saved PDFs, each paired with an e-mail body and subject.
 * generate_invoices settles the template and output folders, then takes the rows in order: it
 * fills a blank invoice number from the folder's counter file, has the row drawn, and renders the
 * mail text. The number is put into the row before anything is drawn, so the page, the file name
 * and the mail agree on it. Processes that share an output folder are kept apart by the counter's
 * lock file.
 */
#include "processing/generate.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "core/resources.h"
#include "core/storage.h"
#include "core/text.h"
#include "processing/html_template.h"

namespace processing {
namespace {

namespace fs = std::filesystem;
using core::InvoiceRow;

// Characters with a plain ASCII equivalent, which sanitize looks up before it resorts to "?".
// 0x00A0 is inside Latin-1 and would pass unchanged, so it is listed to become an ordinary space.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 15> UNICODE_REPLACEMENTS = {{
    {0x2014, "-"},
    {0x2013, "-"},
    {0x2018, "'"},
    {0x2019, "'"},
    {0x201C, "\""},
    {0x201D, "\""},
    {0x2026, "..."},
    {0x2022, "*"},
    {0x00A0, " "},
    {0x2010, "-"},
    {0x2011, "-"},
    {0x2012, "-"},
    {0x2015, "--"},
    {0x2032, "'"},
    {0x2033, "\""},
}};

// The placeholder names must match the variables render_email_body passes in. The dollar sign is
// part of this text, so none is added to the amount there.
constexpr std::string_view BUILT_IN_EMAIL_BODY = R"(<!DOCTYPE html>
<html>
<body>
<p>Dear {{ customer_name }},</p>
<p>Please find your invoice attached.</p>
<table border="1" cellpadding="6" style="border-collapse: collapse;">
<tr><th>Invoice #</th><th>Amount</th><th>Due Date</th></tr>
<tr><td>{{ invoice_no }}</td><td>${{ amount }}</td><td>{{ due_date }}</td></tr>
</table>
<p>Thank you for your business!</p>
</body>
</html>
)";

// One pause follows each failed attempt except the last, so three pauses mean at most four
// attempts and 160 ms of sleep.
constexpr std::array<std::chrono::milliseconds, 3> COUNTER_PAUSES = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

// save_pdf and both e-mail renderers take the number from here, so a row that is still blank gets
// the same one in each: line number 7 gives INV-0007.
std::string number_of(const InvoiceRow& row) {
  return row.invoice_number.empty() ? fallback_invoice_number(row) : row.invoice_number;
}

// Gives prefix-YYYYMMDD-HHMMSS-microseconds from the local clock, and neither reads nor writes the
// counter file.
std::string date_based_number(std::string_view prefix) {
  const core::DateTime now = core::local_now();
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d-%06d", now.year, now.month, now.day, now.hour, now.minute,
                now.second, now.microsecond);
  return std::string(prefix) + "-" + text;
}

// The result is a view into `text`, not a copy, so the caller's string has to outlive it.
std::string_view trim_python_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Only Latin-1 remains after sanitize, so each character is one or two bytes.
  const auto code_at = [&](std::size_t pos, std::size_t& next) {
    next = pos;
    return core::detail::next_code_point(text, next);
  };
  while (begin < end) {
    std::size_t next = 0;
    if (!core::is_python_space(code_at(begin, next))) break;
    begin = next;
  }
  while (end > begin) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character, so
    // that the bytes C2 85 are tested as the one character 0x85.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = 0;
    if (!core::is_python_space(code_at(start, next))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// One element per character lets safe_filename_component cut by length without splitting a
// multi-byte character.
std::vector<std::uint32_t> code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  core::for_each_code_point(text, [&](std::uint32_t cp) { out.push_back(cp); });
  return out;
}

std::string utf8(const std::vector<std::uint32_t>& points) {
  std::string out;
  for (std::uint32_t cp : points) core::append_utf8(out, cp);
  return out;
}

// A leading dot would hide the file on Unix, and Windows drops trailing dots and spaces, so these
// are taken off the ends of a name part.
bool is_edge_junk(std::uint32_t cp) { return cp == ' ' || cp == '.' || cp == '_' || cp == '-'; }

void strip_junk(std::vector<std::uint32_t>& points, bool front) {
  while (!points.empty() && is_edge_junk(points.back())) points.pop_back();
  // After a length cut only the back can have new junk, since the front was cleaned in the pass
  // before.
  if (!front) return;
  std::size_t first = 0;
  while (first < points.size() && is_edge_junk(points[first])) ++first;
  points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(first));
}

// Surrounding ASCII whitespace is allowed, then the whole rest must be a number that fits 64 bits:
// " 42\n" gives 42, while an empty text, "42x" or an overflowing number gives nullopt.
std::optional<std::int64_t> parse_counter(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  // from_chars accepts a minus sign but not a plus, so a plus is removed by hand.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end position has to be
  // compared as well; otherwise "12a" would pass as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file that cannot be opened throws filesystem_error: next_invoice_number catches it and
// retries, while generate_invoices lets it through for an e-mail template.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A counter whose text is not a number: the folder's numbering cannot go on from it.
struct UnreadableCounter {};

// One attempt: the next number taken and written back under the counter's lock.
std::int64_t take_counter_number(const fs::path& output_dir, std::int64_t start) {
  // The folder must exist first, because both the lock file and the counter are created inside it.
  fs::create_directories(output_dir);
  const fs::path counter = output_dir / INVOICE_COUNTER_FILE;
  // Stays in scope until the function returns, so reading, adding one and writing back happen as
  // one step; without it two processes could read the same number.
  const core::FileLock lock(fs::path(counter).concat(".lock"), std::chrono::duration<double>(10.0));
  std::int64_t number = start;
  std::error_code error;
  if (fs::exists(counter, error)) {
    const auto stored = parse_counter(read_whole(counter));
    if (!stored) throw UnreadableCounter{};
    // With 41 stored, a start of 1 gives 42 and a start of 100 gives 100. Raising the start skips
    // ahead, and lowering it never brings old numbers back.
    number = std::max(*stored + 1, start);
  }
  // Written whole and renamed into place, so a kill at any moment leaves the last number or the new one.
  core::atomic_write_text(counter, std::to_string(number));
  return number;
}

// An error while walking ends the search with false, so resolve_template_dir moves on to the
// packaged templates. Suffixes are compared in lower case, and a folder that merely has such a
// suffix does not count.
bool holds_template_files(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return false;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string suffix = core::ascii_lower(it->path().extension().string());
    if ((suffix == ".j2" || suffix == ".html") && it->is_regular_file(error)) return true;
  }
  return false;
}

void report(const GenerateOptions& options, std::int64_t done, std::int64_t total) {
  if (options.progress_callback) options.progress_callback(done, total);
}

void log_info(const GenerateOptions& options, std::string_view event, core::LogFields fields) {
  if (options.logger != nullptr) options.logger->info(event, std::move(fields));
}

fs::path prepare_output_dir(const std::optional<fs::path>& output_dir) {
  if (output_dir) {
    fs::create_directories(*output_dir);
    return *output_dir;
  }
  std::string pattern = (fs::temp_directory_path() / "oskel_invoices_XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so `pattern` holds the real folder name
  // afterwards and must be a writable string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot create a temporary folder", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  return fs::path(pattern);
}

}  // namespace

// The minus sign uses up one place of the width and stands before the zeros: at width 5, 7 gives
// INV-00007 and -7 gives INV--0007. A number longer than the width is kept whole.
std::string format_invoice_number(std::string_view prefix, std::int64_t number, int width) {
  std::string digits = std::to_string(number < 0 ? -number : number);
  const int pad = width - static_cast<int>(digits.size()) - (number < 0 ? 1 : 0);
  if (pad > 0) digits.insert(0, static_cast<std::size_t>(pad), '0');
  return std::string(prefix) + "-" + (number < 0 ? "-" : "") + digits;
}

std::string fallback_invoice_number(const InvoiceRow& row) { return format_invoice_number("INV", row.line_number, 4); }

std::string next_invoice_number(const fs::path& output_dir, std::string_view prefix, int width, std::int64_t start) {
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      return format_invoice_number(prefix, take_counter_number(output_dir, start), width);
    } catch (const UnreadableCounter&) {
      // Waiting would not turn the stored text into a number, so there is no retry.
      // UnreadableCounter does not derive from std::exception and would escape the function
      // without its own handler.
      return date_based_number(prefix);
    } catch (const std::exception&) {
      // A folder, lock or counter that failed this time: pause and try again, then give up on the counter.
      if (attempt == COUNTER_PAUSES.size()) return date_based_number(prefix);
      // The check above has already returned for attempt 3, so the index stays within 0 to 2.
      std::this_thread::sleep_for(COUNTER_PAUSES[attempt]);
    }
  }
}

std::string sanitize(std::string_view text) {
  std::string out;
  core::for_each_code_point(text, [&](std::uint32_t cp) {
    for (const auto& [from, to] : UNICODE_REPLACEMENTS) {
      if (cp == from) {
        out.append(to);
        // Leaves only the lambda: this character is done and the next one follows.
        return;
      }
    }
    // The output stays UTF-8: 0xE9 is kept as two bytes, while 0x141 becomes "?".
    if (cp > 0xFF) {
      out.push_back('?');
    } else {
      core::append_utf8(out, cp);
    }
  });
  return out;
}

// Works in the order sanitize, trim, replace character by character, strip the ends, cut. "North /
// South." turns into "North_-_South." and then loses its final dot.
std::string safe_filename_component(std::string_view text, std::string_view fallback,
                                    std::optional<std::size_t> max_length) {
  const std::string sanitized = sanitize(text);
  std::vector<std::uint32_t> points;
  for (std::uint32_t cp : code_points(trim_python_space(sanitized))) {
    const bool forbidden =
        cp < 32 || (cp < 128 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(cp)) != std::string_view::npos);
    const bool kept = core::is_python_word_char(cp) || cp == '.' || cp == '-';
    // Control characters count as forbidden first, so a tab inside the text becomes "-" although
    // it is whitespace, while a plain space becomes "_".
    if (!forbidden && core::is_python_space(cp)) {
      points.push_back('_');
    } else {
      points.push_back(!forbidden && kept ? cp : '-');
    }
  }
  strip_junk(points, true);
  // The limit counts characters, not bytes. A cut can expose junk at the new end: "AB_CD" cut to 3
  // is "AB_", which is stripped to "AB".
  if (max_length && points.size() > *max_length) {
    points.resize(*max_length);
    strip_junk(points, false);
  }
  // A text such as "..." is stripped to nothing. The fallback is returned as given, without
  // cleaning, so callers must pass one that already suits a file name.
  if (points.empty()) return std::string(fallback);
  return utf8(points);
}

fs::path save_pdf(PdfDocument& document, const InvoiceRow& row, const fs::path& output_dir) {
  const std::string customer = safe_filename_component(row.customer_name, "Customer", 40);
  // Only the customer part is limited in length. Customer "North / South." with number INV-00042
  // is saved as invoice_North_-_South_INV-00042.pdf.
  const std::string number = safe_filename_component(number_of(row), fallback_invoice_number(row));
  fs::path file = output_dir / core::path_from_text("invoice_" + customer + "_" + number + ".pdf");
  document.save(file);
  return file;
}

std::string render_email_body(const InvoiceRow& row, const std::optional<fs::path>& template_path) {
  std::string source(BUILT_IN_EMAIL_BODY);
  std::error_code error;
  // A path that names no regular file quietly leaves the built-in body in place, but a file that
  // exists and cannot be opened throws.
  if (template_path && fs::is_regular_file(*template_path, error)) source = read_whole(*template_path);
  const TemplateVariables variables = {
      {"customer_name", row.customer_name},
      {"invoice_no", number_of(row)},
      {"amount", row.amount.grouped_text()},
      {"due_date", row.due_date ? core::to_iso(*row.due_date) : "Upon receipt"},
  };
  try {
    return render_html_template(source, variables);
  } catch (const core::TemplateRenderError& e) {
    // Thrown again as the same type, so callers need one handler and still see which step failed.
    throw core::TemplateRenderError(std::string("Failed to render email body: ") + e.what());
  }
}

std::string render_email_subject(const InvoiceRow& row) {
  return "Invoice " + number_of(row) + " from Oskel Automation";
}

fs::path resolve_template_dir(const std::optional<fs::path>& template_dir) {
  std::error_code error;
  // A given folder that does not exist is passed over without an error.
  if (template_dir && fs::is_directory(*template_dir, error)) return *template_dir;
  fs::path user = core::user_templates_dir();
  if (holds_template_files(user)) return user;
  return core::default_templates_dir("invoices");
}

std::vector<core::GeneratedInvoice> generate_invoices(core::InvoiceBatch& batch, const GenerateOptions& options) {
  const fs::path template_dir = resolve_template_dir(options.template_dir);
  const fs::path output_dir = prepare_output_dir(options.output_dir);
  // The filter matches the names save_pdf produces, so leftovers of other files in the folder, the
  // counter's included, are not selected.
  core::remove_stale_temporaries_in(
      output_dir, [](std::string_view target) { return target.starts_with("invoice_") && target.ends_with(".pdf"); });
  const auto total = static_cast<std::int64_t>(batch.rows.size());
  std::vector<core::GeneratedInvoice> generated;
  for (std::int64_t idx = 0; idx < total; ++idx) {
    // A reference, so the number assigned below stays in the caller's batch and a second run over
    // that batch reuses it.
    InvoiceRow& row = batch.rows[static_cast<std::size_t>(idx)];
    log_info(options, "Generating invoice",
             {{"idx", idx}, {"customer", row.customer_name}, {"template", core::template_value(row.invoice_template)}});
    if (row.invoice_number.empty()) {
      row.invoice_number = next_invoice_number(output_dir, options.invoice_number_prefix, options.invoice_number_width,
                                               options.invoice_number_start);
    }
    fs::path pdf_path;
    try {
      pdf_path = render_pdf(row, output_dir, options.business_name, options.logo_path);
    } catch (const std::exception& e) {
      log_info(options, "PDF generation failed", {{"idx", idx}, {"error", e.what()}});
      // A failed row still counts as handled, so the progress reaches `total`. Its number stays
      // taken, which can leave a gap in the series.
      report(options, idx + 1, total);
      continue;
    }
    // This stands outside the try block, so a body that fails to render ends the whole run, while
    // PDFs saved before it remain on disk.
    core::GeneratedInvoice invoice{row, pdf_path, render_email_body(row, template_dir / EMAIL_BODY_TEMPLATE),
                                   render_email_subject(row)};
    generated.push_back(std::move(invoice));
    report(options, idx + 1, total);
  }
  log_info(options, "Invoices generated",
           {{"count", static_cast<std::int64_t>(generated.size())}, {"dir", core::path_text(output_dir)}});
  return generated;
}

}  // namespace processing
