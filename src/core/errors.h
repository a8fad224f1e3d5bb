// The system's own failures, rooted at OskelError, and the few invalid-value failures outside it.
#pragma once
#include <stdexcept>

namespace core {

// Names a class and its base: neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define OSKEL_ERROR(Name, Base) \
  class Name : public Base {    \
   public:                      \
    using Base::Base;           \
  }
// NOLINTEND(bugprone-macro-parentheses)

class OskelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

OSKEL_ERROR(ProbeError, OskelError);
OSKEL_ERROR(ProbePermissionError, ProbeError);
OSKEL_ERROR(ProbeTimeoutError, ProbeError);
OSKEL_ERROR(ConfigurationError, OskelError);
OSKEL_ERROR(MissingConfigurationError, ConfigurationError);
OSKEL_ERROR(InvalidConfigurationError, ConfigurationError);
// A value refused by a settings field's type or rule; the one-line message names the variable or key.
OSKEL_ERROR(SettingsValidationError, InvalidConfigurationError);
OSKEL_ERROR(StateSchemaError, OskelError);
// A report folder that cannot be created or written, or that another scan is writing; the message
// is a whole sentence for the user, saying what to do.
OSKEL_ERROR(ReportFolderError, OskelError);
OSKEL_ERROR(ProcessingError, OskelError);
OSKEL_ERROR(DataValidationError, ProcessingError);
OSKEL_ERROR(TemplateError, OskelError);
OSKEL_ERROR(TemplateNotFoundError, TemplateError);
OSKEL_ERROR(TemplateRenderError, TemplateError);
OSKEL_ERROR(DispatchError, OskelError);
OSKEL_ERROR(SMTPConnectionError, DispatchError);
OSKEL_ERROR(SendError, DispatchError);
OSKEL_ERROR(SMTPStateError, DispatchError);
OSKEL_ERROR(WatchdogError, OskelError);
OSKEL_ERROR(BillingError, OskelError);
OSKEL_ERROR(PaymentDeclinedError, BillingError);
OSKEL_ERROR(CustomerNotFoundError, BillingError);
OSKEL_ERROR(DunningError, OskelError);
OSKEL_ERROR(DunningStateError, DunningError);
OSKEL_ERROR(InvalidDunningScheduleError, DunningError);
OSKEL_ERROR(SupportError, OskelError);
OSKEL_ERROR(IMAPConnectionError, SupportError);

// Invalid-value failures outside the tree: a refused command-line request (such as an upload
// without its intake id and token), the hosted upload, and the redacted-artifact loader.
using std::domain_error;
using std::invalid_argument;
using std::runtime_error;
OSKEL_ERROR(InvalidValueError, invalid_argument);
OSKEL_ERROR(HostedReportPayloadError, InvalidValueError);
OSKEL_ERROR(ProbeArtifactError, InvalidValueError);

// A file that should hold UTF-8 text and does not; the message names the file and the first bad byte.
OSKEL_ERROR(TextDecodeError, runtime_error);
// A lock file that stayed taken for the whole time-out.
OSKEL_ERROR(LockTimeoutError, runtime_error);
// Text that is not a decimal number, given where an amount was expected.
OSKEL_ERROR(DecimalInvalidOperation, domain_error);

#undef OSKEL_ERROR

}  // namespace core
