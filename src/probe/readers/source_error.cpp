/*
 * Turns each failure kind into its fixed warning name; the switch has no default, so compilers
 * that warn about unhandled enumerators can flag a newly added kind.
 */
#include "probe/readers/source_error.h"

namespace probe {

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
    case SourceFailure::WORKBOOK_BUDGET_EXCEEDED:
      return "WorkbookBudgetExceeded";
  }
  // Reached only by a value that matches no enumerator, such as a cast integer.
  return "UnexpectedError";
}

}  // namespace probe
