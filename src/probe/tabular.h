// Structural profiles of tabular data sources (CSV files and XLSX workbooks): header rows, counts
// and detected column types. Cell values are looked at in memory and never kept.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/models.h"

namespace probe {

inline constexpr std::size_t MAX_HEADER_SCAN_ROWS = 10;
inline constexpr std::size_t MAX_PROFILE_ROWS = 200;

// Why a source could not be profiled. Each kind has a short, stable name for the profiling
// warning ("error=<name>"); the failure's message never reaches a document.
enum class SourceFailure {
  UNREADABLE_FILE,     // missing, no permission, an I/O error
  NOT_A_REGULAR_FILE,  // a FIFO, socket or device named like a spreadsheet
  UNSUPPORTED_FORMAT,  // the legacy binary ".xls" format
  NOT_A_WORKBOOK,      // not a zip archive at all
  ENCRYPTED_WORKBOOK,  // a password-protected workbook (an OLE container)
  DAMAGED_WORKBOOK,    // a zip or XML structure that is broken or lacks required parts
  FIELD_TOO_LONG,      // a CSV field over the field limit
  LIMIT_EXCEEDED,      // inflated size, cell count or string table beyond the reader's bounds
};

// "UnreadableFile", "NotARegularFile", "UnsupportedFormat", "NotAWorkbook", "EncryptedWorkbook",
// "DamagedWorkbook", "FieldTooLong", "LimitExceeded".
std::string_view source_failure_name(SourceFailure failure);

class SourceProfileError : public std::runtime_error {
 public:
  SourceProfileError(SourceFailure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  SourceFailure failure() const { return failure_; }

 private:
  SourceFailure failure_;
};

// Profiles a data source by its lower-cased extension: ".csv" as CSV, ".xlsx" as a workbook,
// ".xls" is refused before the file is opened, anything else gives a profile without sheets.
// Only regular files are read. Throws SourceProfileError (or std::bad_alloc) on failure.
core::ProbeSourceProfile profile_tabular_source(const std::filesystem::path& file_path);

}  // namespace probe
