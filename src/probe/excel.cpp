/*
 * Reduces a CSV file or a workbook to the same list of SheetRow values, so that one routine,
 * analyze_rows, can name, sample and type the columns of both. The extension picks the reading
 * path, and both paths keep at most ROWS_READ rows per table. The CSV path passes over one
 * descriptor several times (encoding, dialect, records) and has to rewind it between passes. The
 * workbook path analyses each sheet inside the reader's callback and leaves by an internal
 * exception once a sheet names the invoice fields. Nothing is kept between calls.
 */
#include "probe/excel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/text.h"
#include "probe/readers/csv.h"
#include "probe/readers/dates.h"
#include "probe/readers/regular_file.h"
#include "probe/readers/value_tests.h"
#include "probe/readers/xlsx.h"
#include "probe/sheet_profiler.h"
#include "probe/tabular.h"
#include "processing/column_aliases.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

// Enough rows for the worst case: with 10 candidate header rows and 20 sample rows, 30 are kept,
// so a header found in row 10 still has rows 11 to 30 to sample.
constexpr std::size_t ROWS_READ = MAX_HEADER_SCAN_ROWS + SAMPLE_SIZE;
constexpr std::array<std::string_view, 3> INVOICE_FIELDS = {"email", "amount", "customer_name"};

[[noreturn]] void fail(SourceFailure failure, const fs::path& file, const std::string& why) {
  throw SourceProfileError(failure, "Cannot analyze " + core::path_text(file) + ": " + why);
}

// ---- header detection ----

std::string_view trimmed(std::string_view text) { return trim_cell_text(text); }

// Whether the header texts name all three invoice fields, each matched exactly against the aliases.
template <typename Headers>
bool names_invoice_fields(const Headers& headers) {
  // One flag per field, in the order of INVOICE_FIELDS. A flag never goes back to false, so two
  // e-mail columns count once and cannot make up for a missing amount column.
  bool found[INVOICE_FIELDS.size()] = {};
  for (const std::string_view header : headers) {
    const std::string_view field = processing::field_for_alias(core::lower(trimmed(header)));
    for (std::size_t i = 0; i < INVOICE_FIELDS.size(); ++i) found[i] = found[i] || field == INVOICE_FIELDS[i];
  }
  return std::all_of(std::begin(found), std::end(found), [](bool f) { return f; });
}

bool has_invoice_required_headers(const SheetRow& row) {
  std::vector<std::string_view> headers;
  for (const auto& cell : row.cells) {
    // CSV rows carry their empty fields as cells, so blanks are dropped here before the alias
    // lookup.
    if (!trimmed(cell.text).empty()) headers.push_back(cell.text);
  }
  return names_invoice_fields(headers);
}

// Repeats the header test on finished columns. It is needed because invoice_header_index gives 0
// both for a match in the first row and for no match at all.
bool has_invoice_required_columns(const std::vector<core::ColumnInfo>& columns) {
  std::vector<std::string_view> headers;
  for (const auto& column : columns) {
    if (column.header) headers.push_back(*column.header);
  }
  return names_invoice_fields(headers);
}

std::size_t invoice_header_index(std::span<const SheetRow> rows) {
  const std::size_t candidates = std::min(rows.size(), MAX_HEADER_SCAN_ROWS);
  for (std::size_t i = 0; i < candidates; ++i) {
    if (has_invoice_required_headers(rows[i])) return i;
  }
  return 0;
}

// ---- type guess ----

// Python's float() of the text with "$" and "," removed: white space may surround the number but
// not stand inside it.
bool reads_as_float(std::string_view value) {
  // "$" and "," are dropped wherever they stand, so "$1,200.50" becomes "1200.50", and "1,2,3" is
  // tested as "123".
  std::string bare;
  for (const char c : value) {
    if (c != '$' && c != ',') bare += c;
  }
  // Trimming follows the removal, so the space left at the front of "$ 40" does no harm. A value
  // of only "$" ends up empty and is no number.
  const std::string_view core_text = trimmed(bare);
  if (core_text.empty()) return false;
  bool inner_space = false;
  core::for_each_code_point(core_text,
                            [&](std::uint32_t cp) { inner_space = inner_space || core::is_python_space(cp); });
  return !inner_space && is_number_like(core_text);
}

// ---- workbooks ----

// A worksheet's kept rows as the streaming reader gives them to openpyxl's read-only mode: each
// row as wide as the sheet; a sheet without any cell has no rows.
std::vector<SheetRow> worksheet_rows(const XlsxWorksheet& sheet) {
  const bool has_cells =
      std::any_of(sheet.rows.begin(), sheet.rows.end(), [](const auto& row) { return !row.empty(); });
  // Only a sheet whose extent stays within one cell counts as empty. One without values but with a
  // larger extent still yields its rows, and so columns without headers.
  if (!has_cells && sheet.last_row <= 1 && sheet.last_column <= 1) return {};
  std::vector<SheetRow> rows(sheet.rows.size());
  for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
    rows[i].length = static_cast<std::size_t>(std::max<std::int64_t>(sheet.last_column, 1));
    // The reader numbers columns from 1 and RowCell from 0, so column 1 is stored at index 0.
    for (const auto& cell : sheet.rows[i]) rows[i].cells.push_back({cell.column - 1, cell.text});
  }
  return rows;
}

// Thrown by the worksheet visitor to stop reading once a sheet names the invoice fields.
struct InvoiceSheetFound {
  std::vector<core::ColumnInfo> columns;
};

std::vector<core::ColumnInfo> analyze_xlsx(const fs::path& file, const core::Logger* logger) {
  {
    // The zip reader opens the file by name: make sure it names a regular file of the tree.
    const RegularFileOpen opened = open_regular_file(file);
    // Tested before the descriptor so that this case gets its own failure code instead of an errno
    // text.
    if (opened.not_regular) fail(SourceFailure::NOT_A_REGULAR_FILE, file, "not a regular file");
    if (opened.fd < 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(opened.error));
    ::close(opened.fd);
  }
  std::optional<std::vector<core::ColumnInfo>> active, first;
  std::vector<core::ColumnInfo> chosen;
  try {
    read_xlsx_worksheets(
        file, ROWS_READ,
        [&](XlsxWorksheet&& sheet) {
          const auto rows = worksheet_rows(sheet);
          auto columns = analyze_rows(rows);
          // A sheet without columns can be neither active nor first, so an empty active sheet
          // gives way to the first sheet that has columns.
          if (columns.empty()) return;
          if (has_invoice_required_columns(columns)) throw InvoiceSheetFound{std::move(columns)};
          // Copied, not moved: the active sheet may also be the first one, and the next line still
          // needs the columns.
          if (sheet.active) active = columns;
          if (!first) first = std::move(columns);
        },
        FormulaCells::CACHED_VALUE);
    if (active) {
      chosen = std::move(*active);
    } else if (first) {
      chosen = std::move(*first);
    }
  } catch (InvoiceSheetFound& found) {
    // This way out skips the debug event below, which is logged only for a sheet chosen by the
    // fallback.
    return std::move(found.columns);
  }
  if (logger) {
    logger->debug("Analyzed " + core::path_text(file.filename()),
                  {{"columns", static_cast<std::int64_t>(chosen.size())}});
  }
  return chosen;
}

// ---- CSV ----

int open_csv(const fs::path& file) {
  const RegularFileOpen opened = open_regular_file(file);
  if (opened.not_regular) fail(SourceFailure::NOT_A_REGULAR_FILE, file, "not a regular file");
  if (opened.fd < 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(opened.error));
  // The caller takes over the open descriptor.
  return opened.fd;
}

void rewind(int fd, const fs::path& file) {
  if (::lseek(fd, 0, SEEK_SET) != 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(errno));
}

// The first of CSV_ENCODINGS that decodes the whole file. "utf-8-sig" decodes whatever "utf-8"
// does (it only drops a leading byte-order mark), so the answer is "utf-8-sig" or "cp1252".
std::string detect_csv_encoding(int fd, const fs::path& file) {
  StrictCsvDecoding decoding;
  std::string buffer(CSV_READ_CHUNK_BYTES, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; this test has to precede the general error test,
    // or the interruption would fail the analysis.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(errno));
    if (n == 0) break;
    decoding.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (const auto encoding = decoding.encoding()) return std::string(*encoding);
  throw std::runtime_error("Cannot decode " + core::path_text(file) + " as utf-8-sig, utf-8 or cp1252");
}

std::vector<core::ColumnInfo> analyze_csv(const fs::path& file) {
  const FileDescriptor opened(open_csv(file));
  const std::string encoding = detect_csv_encoding(opened.fd(), file);
  rewind(opened.fd(), file);
  // When the sniffer settles on no dialect, the default CsvDialect is used. The sample is decoded
  // with the encoding found above, so detection has to come first.
  const CsvDialect dialect =
      sniff_dialect(read_decoded_sample(opened.fd(), encoding), CSV_DELIMITERS).value_or(CsvDialect{});
  // Reading the sample moved the file offset; without this the records would start after the
  // sample and the header row would be lost.
  rewind(opened.fd(), file);
  // Every record is read, so a fault anywhere in the file fails the analysis; only the first rows
  // are kept.
  std::vector<SheetRow> rows;
  read_csv_records(opened.fd(), encoding, dialect, [&](std::span<const std::string> fields) {
    if (rows.size() >= ROWS_READ) return;
    SheetRow row;
    row.length = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) row.cells.push_back({i, fields[i]});
    rows.push_back(std::move(row));
  });
  return analyze_rows(rows);
}

}  // namespace

std::string guess_column_type(std::span<const std::string> values) {
  std::size_t n = 0, emails = 0, numbers = 0, dates = 0;
  for (const auto& value : values) {
    // Blanks are left out of the total as well as the counts, so a sparsely filled column is
    // judged by its filled cells alone.
    if (trimmed(value).empty()) continue;
    ++n;
    if (value.find('@') != std::string::npos && value.find('.') != std::string::npos) ++emails;
    if (reads_as_float(value)) ++numbers;
  }
  // Also keeps the shares below from dividing by zero.
  if (n == 0) return "string";
  const auto share = [n](std::size_t count) { return static_cast<double>(count) / static_cast<double>(n); };
  // The limits are strict: 3 e-mails in 5 values give 0.6 and pass, while 4 numbers in 5 give
  // exactly 0.8 and do not.
  if (share(emails) > 0.5) return "email";
  if (share(numbers) > 0.8) return "number";
  // Only now, since the date parser is the costly test.
  for (const auto& value : values) {
    if (!trimmed(value).empty() && accepts_lenient_date(value)) ++dates;
  }
  if (share(dates) > 0.8) return "date";
  return "string";
}

std::vector<core::ColumnInfo> analyze_rows(std::span<const SheetRow> rows) {
  if (rows.empty()) return {};
  const std::size_t header_index = invoice_header_index(rows);
  const SheetRow& header = rows[header_index];
  // The header row's length fixes the number of columns; a position without header text still gets
  // a column, with no header set.
  std::vector<core::ColumnInfo> columns(header.length);
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].index = static_cast<std::int64_t>(i);
  for (const auto& cell : header.cells) {
    const std::string_view text = trimmed(cell.text);
    if (cell.index < columns.size() && !text.empty()) columns[cell.index].header = std::string(text);
  }
  std::vector<std::vector<std::string>> samples(columns.size());
  // One past the last sample row: a header at index 2 gives 23, so rows 3 to 22 are sampled, or
  // fewer when the table ends sooner.
  const std::size_t end = std::min(rows.size(), header_index + 1 + SAMPLE_SIZE);
  for (std::size_t r = header_index + 1; r < end; ++r) {
    for (const auto& cell : rows[r].cells) {
      // Cells beyond the header's width are dropped. Values are appended without their row, so a
      // gap in a worksheet column closes up, while an empty CSV field is stored as an empty
      // sample.
      if (cell.index < samples.size()) samples[cell.index].push_back(cell.text);
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t kept = std::min(samples[i].size(), MAX_COLUMN_SAMPLES);
    columns[i].sample_values.assign(samples[i].begin(), samples[i].begin() + static_cast<std::ptrdiff_t>(kept));
    // The type is guessed from all the sampled values, not just the few kept for display.
    columns[i].detected_type = guess_column_type(samples[i]);
  }
  return columns;
}

std::vector<core::ColumnInfo> analyze_excel_source(const fs::path& file_path, const core::Logger* logger) {
  const std::string extension = core::lower(core::file_extension(core::path_text(file_path.filename())));
  if (extension == ".csv") return analyze_csv(file_path);
  if (extension == ".xls") {
    fail(SourceFailure::UNSUPPORTED_FORMAT, file_path, "the legacy .xls format is not supported; save it as .xlsx");
  }
  if (extension == ".xlsx") return analyze_xlsx(file_path, logger);
  if (logger) logger->debug("Unsupported file type", {{"ext", extension}});
  // An unsupported extension gives the same empty result as a table without rows; only the debug
  // event tells them apart.
  return {};
}

}  // namespace probe
