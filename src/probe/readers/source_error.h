// Why a file reader gave up on a source: the failure kinds every reader reports, each with a short,
// stable name for the profiling warning.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace probe {

// Why a source could not be profiled. Each kind has a short, stable name for the profiling
// warning ("error=<name>"); the failure's message never reaches a document.
enum class SourceFailure {
  UNREADABLE_FILE,           // missing, no permission, an I/O error
  NOT_A_REGULAR_FILE,        // a FIFO, socket or device named like a spreadsheet
  UNSUPPORTED_FORMAT,        // the legacy binary ".xls" format
  NOT_A_WORKBOOK,            // not a zip archive at all
  ENCRYPTED_WORKBOOK,        // a password-protected workbook (an OLE container)
  DAMAGED_WORKBOOK,          // a zip or XML structure that is broken or lacks required parts
  FIELD_TOO_LONG,            // a CSV field over the field limit
  LIMIT_EXCEEDED,            // one part, sheet, record or string table beyond the reader's bounds
  WORKBOOK_BUDGET_EXCEEDED,  // the workbook as a whole costs more reading or work than one source may
};

// "UnreadableFile", "NotARegularFile", "UnsupportedFormat", "NotAWorkbook", "EncryptedWorkbook",
// "DamagedWorkbook", "FieldTooLong", "LimitExceeded", "WorkbookBudgetExceeded".
std::string_view source_failure_name(SourceFailure failure);

class SourceProfileError : public std::runtime_error {
 public:
  SourceProfileError(SourceFailure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  SourceFailure failure() const { return failure_; }

 private:
  SourceFailure failure_;
};

}  // namespace probe
