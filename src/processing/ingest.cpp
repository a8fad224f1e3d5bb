// Reading the invoice table of a CSV file or workbook and streaming its data rows into the batch.
#include "processing/ingest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "probe/readers/csv.h"
#include "probe/readers/regular_file.h"
#include "probe/readers/source_error.h"
#include "probe/readers/xlsx.h"
#include "processing/ingest_internal.h"

namespace processing {
namespace {

namespace fs = std::filesystem;
using ingest_internal::InvoiceRowCollector;
using ingest_internal::RowCells;

[[noreturn]] void fail(probe::SourceFailure failure, const fs::path& file, const std::string& why) {
  throw probe::SourceProfileError(failure, "Cannot read " + core::path_text(file) + ": " + why);
}

// Opens a regular file only, with the same refusals as profiling.
int open_source(const fs::path& file) {
  const probe::RegularFileOpen opened = probe::open_regular_file(file);
  if (opened.not_regular) fail(probe::SourceFailure::NOT_A_REGULAR_FILE, file, "not a regular file");
  if (opened.fd < 0) fail(probe::SourceFailure::UNREADABLE_FILE, file, std::strerror(opened.error));
  return opened.fd;
}

void rewind(int fd, const fs::path& file) {
  if (::lseek(fd, 0, SEEK_SET) != 0) fail(probe::SourceFailure::UNREADABLE_FILE, file, std::strerror(errno));
}

// The header row among the first MAX_HEADER_SCAN_ROWS: the first naming the required fields, else
// the first row.
template <typename Rows, typename CellsOf>
std::size_t invoice_header_index(const Rows& rows, CellsOf cells_of) {
  const std::size_t candidates = std::min<std::size_t>(rows.size(), MAX_HEADER_SCAN_ROWS);
  for (std::size_t i = 0; i < candidates; ++i) {
    if (ingest_internal::has_invoice_required_headers(cells_of(rows[i]))) return i;
  }
  return 0;
}

// ---- CSV ----

// The first of CSV_ENCODINGS that decodes all of the file strictly.
std::string detect_csv_encoding(int fd, const fs::path& file) {
  probe::StrictCsvDecoding decoding;
  std::string buffer(probe::CSV_READ_CHUNK_BYTES, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(probe::SourceFailure::UNREADABLE_FILE, file, std::strerror(errno));
    if (n == 0) break;
    decoding.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (const auto encoding = decoding.encoding()) return std::string(*encoding);
  throw core::TextDecodeError("Cannot decode " + core::path_text(file) + " as utf-8-sig, utf-8 or cp1252");
}

// Holds the first records until the header row is known, then hands every data row on as it is read.
class CsvTable {
 public:
  CsvTable(const IngestOptions& options, std::uintmax_t file_bytes) : options_(options), file_bytes_(file_bytes) {}

  void add(std::span<const std::string> fields) {
    if (collector_) return collector_->add(RowCells(fields));
    first_rows_.emplace_back(fields.begin(), fields.end());
    for (const auto& field : fields) first_rows_bytes_ += field.size() + 1;
    if (first_rows_.size() == MAX_HEADER_SCAN_ROWS) start();
  }

  core::InvoiceBatch finish(const fs::path& file) {
    if (first_rows_.empty()) throw core::DataValidationError("CSV file is empty");
    if (!collector_) start();
    return collector_->finish(file);
  }

 private:
  void start() {
    const std::size_t header = invoice_header_index(first_rows_, [](const auto& row) { return RowCells(row); });
    collector_.emplace(first_rows_[header], static_cast<std::int64_t>(header) + 1, options_);
    collector_->expect_rows(expected_rows());
    for (std::size_t i = header + 1; i < first_rows_.size(); ++i) collector_->add(RowCells(first_rows_[i]));
  }

  // The file's record count judged from its first records' length, with a quarter to spare (room
  // reserved but never filled costs address space, not memory).
  std::size_t expected_rows() const {
    const double per_record =
        static_cast<double>(std::max<std::uintmax_t>(first_rows_bytes_, 1)) / static_cast<double>(first_rows_.size());
    const double estimate = 1.25 * static_cast<double>(file_bytes_) / std::max(per_record, 2.0);
    return static_cast<std::size_t>(std::min(estimate, 1e9));
  }

  const IngestOptions& options_;
  std::uintmax_t file_bytes_;
  std::uintmax_t first_rows_bytes_ = 0;
  std::vector<std::vector<std::string>> first_rows_;
  std::optional<InvoiceRowCollector> collector_;
};

core::InvoiceBatch read_csv(const fs::path& file, const IngestOptions& options) {
  const probe::FileDescriptor opened(open_source(file));
  const std::string encoding = detect_csv_encoding(opened.fd(), file);
  rewind(opened.fd(), file);
  const probe::CsvDialect dialect =
      probe::sniff_dialect(probe::read_decoded_sample(opened.fd(), encoding), CSV_DELIMITERS)
          .value_or(probe::CsvDialect{});
  rewind(opened.fd(), file);
  struct stat status {};
  const std::uintmax_t file_bytes =
      ::fstat(opened.fd(), &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0;
  CsvTable table(options, file_bytes);
  probe::read_csv_records(opened.fd(), encoding, dialect,
                          [&](std::span<const std::string> fields) { table.add(fields); });
  return table.finish(file);
}

// ---- workbooks ----

// A worksheet's rows as openpyxl's read-only mode yields them: none for a sheet without any cell.
bool has_rows(const probe::XlsxWorksheet& sheet) {
  const bool has_cells =
      std::any_of(sheet.rows.begin(), sheet.rows.end(), [](const auto& row) { return !row.empty(); });
  return has_cells || sheet.last_row > 1 || sheet.last_column > 1;
}

struct SheetTable {
  probe::XlsxWorksheet sheet;
  std::size_t header = 0;
  bool has_required_headers = false;
};

SheetTable select_table(probe::XlsxWorksheet&& sheet) {
  SheetTable table{std::move(sheet)};
  table.header = invoice_header_index(table.sheet.rows, [](const auto& row) { return RowCells(row); });
  table.has_required_headers = ingest_internal::has_invoice_required_headers(RowCells(table.sheet.rows[table.header]));
  return table;
}

core::InvoiceBatch ingest_sheet(const SheetTable& table, const fs::path& file, const IngestOptions& options) {
  const auto& rows = table.sheet.rows;
  // Every row spans the sheet's columns, as in the streaming reader.
  std::vector<std::string> headers(static_cast<std::size_t>(std::max<std::int64_t>(table.sheet.last_column, 1)));
  for (const auto& cell : rows[table.header]) {
    if (cell.column - 1 < headers.size()) headers[cell.column - 1] = cell.text;
  }
  InvoiceRowCollector collector(headers, static_cast<std::int64_t>(table.header) + 1, options);
  collector.expect_rows(rows.size() - table.header - 1);
  for (std::size_t i = table.header + 1; i < rows.size(); ++i) collector.add(RowCells(rows[i]));
  return collector.finish(file);
}

// Stops reading the workbook at the first sheet whose table names the required fields.
struct InvoiceSheetFound {
  SheetTable table;
};

core::InvoiceBatch read_xlsx(const fs::path& file, const IngestOptions& options) {
  // The zip reader opens the file by name: make sure it names a regular file first.
  ::close(open_source(file));
  std::optional<SheetTable> active, first;
  try {
    probe::read_xlsx_worksheets(
        file, std::numeric_limits<std::size_t>::max(),
        [&](probe::XlsxWorksheet&& sheet) {
          if (!has_rows(sheet)) return;
          const bool is_active = sheet.active;
          SheetTable table = select_table(std::move(sheet));
          if (table.has_required_headers) throw InvoiceSheetFound{std::move(table)};
          if (is_active) {
            active = std::move(table);
          } else if (!first) {
            first = std::move(table);
          }
        },
        probe::FormulaCells::CACHED_VALUE);
  } catch (const InvoiceSheetFound& found) {
    return ingest_sheet(found.table, file, options);
  }
  if (active) return ingest_sheet(*active, file, options);
  if (first) return ingest_sheet(*first, file, options);
  throw core::DataValidationError("XLSX file is empty");
}

}  // namespace

core::InvoiceBatch ingest_file(const fs::path& file_path, const IngestOptions& options) {
  const std::string extension = core::lower(core::file_extension(core::path_text(file_path.filename())));
  if (extension == ".csv") return read_csv(file_path, options);
  if (extension == ".xls") {
    fail(probe::SourceFailure::UNSUPPORTED_FORMAT, file_path,
         "the legacy .xls format is not supported; save it as .xlsx");
  }
  if (extension == ".xlsx") return read_xlsx(file_path, options);
  throw core::DataValidationError("Unsupported file type: " + extension);
}

}  // namespace processing
