#include "probe/tabular.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "probe/csv.h"
#include "probe/regular_file.h"
#include "probe/sheet_profiler.h"
#include "probe/xlsx.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(SourceFailure failure, const fs::path& file, const std::string& why) {
  throw SourceProfileError(failure, "Cannot profile " + core::path_text(file) + ": " + why);
}

// An open file descriptor, closed on every way out.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A descriptor of the regular file `file`; anything else is refused before a byte is read.
int open_source(const fs::path& file) {
  const RegularFileOpen opened = open_regular_file(file);
  if (opened.not_regular) fail(SourceFailure::NOT_A_REGULAR_FILE, file, "not a regular file");
  if (opened.fd < 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(opened.error));
  return opened.fd;
}

void rewind(int fd, const fs::path& file) {
  if (::lseek(fd, 0, SEEK_SET) != 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(errno));
}

std::string read_prefix(int fd, std::size_t size, const fs::path& file) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, bytes.data() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

core::ProbeSourceProfile profile_csv(core::ProbeSourceProfile profile) {
  const OpenFile file(open_source(profile.path));
  profile.encoding = detect_encoding(read_prefix(file.fd(), ENCODING_PROBE_BYTES, profile.path));
  rewind(file.fd(), profile.path);
  const CsvDialect dialect = sniff_dialect(read_decoded_sample(file.fd(), profile.encoding)).value_or(CsvDialect{});
  profile.dialect = dialect_name(dialect);
  rewind(file.fd(), profile.path);

  SheetProfiler profiler;
  std::int64_t records = 0;
  std::vector<CellView> cells;
  read_csv_records(file.fd(), profile.encoding, dialect, [&](std::span<const std::string> fields) {
    ++records;
    cells.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) cells.push_back({i, fields[i]});
    profiler.add_row(fields.size(), cells);
  });
  const std::string stem(core::file_stem(core::path_text(profile.path.filename())));
  profile.sheets.push_back(profiler.finish(stem, false, false, false, records > 0 ? 1 : 0));
  return profile;
}

bool has_formula_text(const XlsxWorksheet& sheet) {
  return std::any_of(sheet.rows.begin(), sheet.rows.end(), [](const std::vector<XlsxCell>& row) {
    return std::any_of(row.begin(), row.end(),
                       [](const XlsxCell& cell) { return trim_cell_text(cell.text).starts_with('='); });
  });
}

core::ProbeSheetProfile profile_worksheet(XlsxWorksheet&& sheet) {
  SheetProfiler profiler;
  std::vector<CellView> cells;
  if (sheet.rows.empty()) {
    profiler.add_row(1, {});  // an empty worksheet reads as one row of one empty cell
  }
  const auto length = static_cast<std::size_t>(std::max<std::int64_t>(sheet.last_column, 1));
  for (const auto& row : sheet.rows) {
    cells.clear();
    for (const auto& cell : row) cells.push_back({cell.column - 1, cell.text});
    profiler.add_row(length, cells);
  }
  return profiler.finish(std::move(sheet.name), sheet.hidden, has_formula_text(sheet), sheet.has_merged_cells,
                         sheet.table_count);
}

// The zip reader opens the file by name; make sure first that it names a regular file, so a FIFO
// or device never gets that far.
void require_regular_file(const fs::path& file) { const OpenFile checked(open_source(file)); }

core::ProbeSourceProfile profile_xlsx(core::ProbeSourceProfile profile) {
  require_regular_file(profile.path);
  read_xlsx_worksheets(profile.path, MAX_PROFILE_ROWS + MAX_HEADER_SCAN_ROWS,
                       [&](XlsxWorksheet&& sheet) { profile.sheets.push_back(profile_worksheet(std::move(sheet))); });
  return profile;
}

}  // namespace

std::string_view source_failure_name(SourceFailure failure) {
  switch (failure) {
    case SourceFailure::UNREADABLE_FILE:
      return "UnreadableFile";
    case SourceFailure::NOT_A_REGULAR_FILE:
      return "NotARegularFile";
    case SourceFailure::UNSUPPORTED_FORMAT:
      return "UnsupportedFormat";
    case SourceFailure::NOT_A_WORKBOOK:
      return "NotAWorkbook";
    case SourceFailure::ENCRYPTED_WORKBOOK:
      return "EncryptedWorkbook";
    case SourceFailure::DAMAGED_WORKBOOK:
      return "DamagedWorkbook";
    case SourceFailure::FIELD_TOO_LONG:
      return "FieldTooLong";
    case SourceFailure::LIMIT_EXCEEDED:
      return "LimitExceeded";
  }
  return "UnexpectedError";
}

core::ProbeSourceProfile profile_tabular_source(const fs::path& file_path) {
  core::ProbeSourceProfile profile;
  profile.path =
      core::path_from_text(core::expand_user(core::path_text(file_path), core::path_text(core::home_folder())));
  const std::string extension = core::lower(core::file_extension(core::path_text(file_path.filename())));
  profile.file_type = extension.empty() ? "" : extension.substr(1);
  if (extension == ".csv") return profile_csv(std::move(profile));
  if (extension == ".xls") {
    fail(SourceFailure::UNSUPPORTED_FORMAT, profile.path, "the legacy .xls format is not supported; save it as .xlsx");
  }
  if (extension == ".xlsx") return profile_xlsx(std::move(profile));
  return profile;
}

}  // namespace probe
