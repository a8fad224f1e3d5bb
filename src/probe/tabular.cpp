/*
 * Turns the path of a CSV file or workbook into a BoundedProfile, with the file's extension
 * choosing the route. Both routes turn rows into CellViews with columns counted from 0, feed them
 * to a SheetProfiler and append what its finish() returns to the profile's sheets. The CSV route
 * makes three passes over one descriptor, for encoding, dialect and records, and a later pass
 * needs the results of the earlier ones. The workbook route takes worksheets from a callback, and
 * these share one column budget and one set of caps. Failures found here leave through fail() as
 * SourceProfileError.
 */
#include "probe/tabular.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "probe/readers/csv.h"
#include "probe/readers/regular_file.h"
#include "probe/readers/xlsx.h"
#include "probe/sheet_profiler.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(SourceFailure failure, const fs::path& file, const std::string& why) {
  throw SourceProfileError(failure, "Cannot profile " + core::path_text(file) + ": " + why);
}

// A descriptor of the regular file `file`; anything else is refused before a byte is read.
int open_source(const fs::path& file) {
  const RegularFileOpen opened = open_regular_file(file);
  // Tested before the descriptor so that this case keeps its own failure kind instead of being
  // reported with an errno text.
  if (opened.not_regular) fail(SourceFailure::NOT_A_REGULAR_FILE, file, "not a regular file");
  if (opened.fd < 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(opened.error));
  // The caller owns the descriptor; both callers hand it straight to a FileDescriptor.
  return opened.fd;
}

void rewind(int fd, const fs::path& file) {
  if (::lseek(fd, 0, SEEK_SET) != 0) fail(SourceFailure::UNREADABLE_FILE, file, std::strerror(errno));
}

// Returns the next `size` bytes, or fewer if the file ends first; an empty file gives an empty
// string. It loops because one read() may deliver less than was asked for.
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

BoundedProfile profile_csv(core::ProbeSourceProfile profile) {
  const FileDescriptor file(open_source(profile.path));
  profile.encoding = detect_encoding(read_prefix(file.fd(), ENCODING_PROBE_BYTES, profile.path));
  // The probe moved the file offset, and the dialect sample has to start at the first byte again.
  rewind(file.fd(), profile.path);
  const CsvDialect dialect = sniff_dialect(read_decoded_sample(file.fd(), profile.encoding)).value_or(CsvDialect{});
  profile.dialect = dialect_name(dialect);
  // Without this second rewind the records already consumed by the sample would be missing from
  // the profile.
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
  // The three false values stand for hidden, formula text and merged cells, which are not
  // determined for CSV. The table count is 1 once a record was read, and 0 for a file without
  // records.
  profile.sheets.push_back(profiler.finish(stem, false, false, false, records > 0 ? 1 : 0));
  return {std::move(profile), profiler.caps()};
}

bool has_formula_text(const XlsxWorksheet& sheet) {
  return std::any_of(sheet.rows.begin(), sheet.rows.end(), [](const std::vector<XlsxCell>& row) {
    return std::any_of(row.begin(), row.end(),
                       [](const XlsxCell& cell) { return trim_cell_text(cell.text).starts_with('='); });
  });
}

// Profiles one worksheet with at most `column_limit` column profiles, noting the bounds that bit.
core::ProbeSheetProfile profile_worksheet(XlsxWorksheet&& sheet, std::size_t column_limit, ProfileCaps& caps) {
  SheetProfiler profiler(column_limit);
  std::vector<CellView> cells;
  if (sheet.rows.empty()) {
    profiler.add_row(1, {});  // an empty worksheet reads as one row of one empty cell
  }
  // The sheet's last column serves as the width of all its rows. It is raised to at least 1 before
  // the cast, since a negative number would become a huge unsigned one.
  const auto length = static_cast<std::size_t>(std::max<std::int64_t>(sheet.last_column, 1));
  for (const auto& row : sheet.rows) {
    cells.clear();
    // Worksheet columns count from 1, so column 3 becomes index 2.
    for (const auto& cell : row) cells.push_back({cell.column - 1, cell.text});
    profiler.add_row(length, cells);
  }
  std::string name(first_characters(sheet.name, MAX_SHEET_NAME_LENGTH));
  // The kept name is a prefix, so fewer bytes means it was cut. This must run before `name` is
  // moved into finish(); the `||` keeps a flag set by an earlier sheet.
  caps.sheet_name = caps.sheet_name || name.size() < sheet.name.size();
  caps.cell_text = caps.cell_text || sheet.text_cut;
  auto profile = profiler.finish(std::move(name), sheet.hidden, has_formula_text(sheet), sheet.has_merged_cells,
                                 sheet.table_count);
  caps |= profiler.caps();
  return profile;
}

// The zip reader opens the file by name; make sure first that it names a regular file, so a FIFO
// or device never gets that far.
void require_regular_file(const fs::path& file) { const FileDescriptor checked(open_source(file)); }

BoundedProfile profile_xlsx(core::ProbeSourceProfile profile) {
  require_regular_file(profile.path);
  ProfileCaps caps;
  std::size_t columns_left = MAX_SOURCE_COLUMN_PROFILES;
  read_xlsx_worksheets(profile.path, MAX_PROFILE_ROWS + MAX_HEADER_SCAN_ROWS, [&](XlsxWorksheet&& sheet) {
    profile.sheets.push_back(profile_worksheet(std::move(sheet), columns_left, caps));
    // A sheet with 256 column profiles takes the budget from 16384 to 16128. The subtraction
    // cannot wrap as long as the profiler respects the limit it was given.
    columns_left -= profile.sheets.back().columns.size();
  });
  return {std::move(profile), caps};
}

}  // namespace

BoundedProfile profile_tabular_source_within_bounds(const fs::path& file_path) {
  core::ProbeSourceProfile profile;
  profile.path =
      core::path_from_text(core::expand_user(core::path_text(file_path), core::path_text(core::home_folder())));
  const std::string extension = core::lower(core::file_extension(core::path_text(file_path.filename())));
  // Drops the dot, so "Report.CSV" gives "csv". The empty case is separate because substr(1)
  // throws on an empty string.
  profile.file_type = extension.empty() ? "" : extension.substr(1);
  if (extension == ".csv") return profile_csv(std::move(profile));
  if (extension == ".xls") {
    fail(SourceFailure::UNSUPPORTED_FORMAT, profile.path, "the legacy .xls format is not supported; save it as .xlsx");
  }
  if (extension == ".xlsx") return profile_xlsx(std::move(profile));
  // The file is not opened on this path, so a missing file of another type raises no error here.
  return {std::move(profile), {}};
}

core::ProbeSourceProfile profile_tabular_source(const fs::path& file_path) {
  return profile_tabular_source_within_bounds(file_path).profile;
}

std::string profile_caps_text(const ProfileCaps& caps) {
  std::string text;
  const auto add = [&](bool bit, std::string_view name, std::size_t limit) {
    if (!bit) return;
    if (!text.empty()) text += ' ';
    text += "cap=" + std::string(name) + " limit=" + std::to_string(limit);
  };
  add(caps.columns, "columns", MAX_PROFILE_COLUMNS);
  add(caps.source_columns, "source_columns", MAX_SOURCE_COLUMN_PROFILES);
  add(caps.header_text, "header_text", MAX_HEADER_TEXT_LENGTH);
  add(caps.sheet_name, "sheet_name", MAX_SHEET_NAME_LENGTH);
  // This limit is in bytes, while the one for sheet names counts characters.
  add(caps.cell_text, "cell_text", XLSX_MAX_CELL_TEXT_BYTES);
  add(caps.distinct_values, "distinct_values", MAX_EXACT_DISTINCT_VALUES);
  return text;
}

}  // namespace probe
