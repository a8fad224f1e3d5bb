// Sends rendered invoices and quotes over one authenticated SMTP connection per batch, one message
// per document with its PDF attached, pacing the sends, backing off when the server throttles, and
// stopping a batch that keeps failing. Every outcome is classified for the operator.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/errors.h"
#include "core/invoicing.h"
#include "core/logger.h"
#include "dispatch/log_function.h"

namespace dispatch {

inline constexpr int MAX_CONSECUTIVE_FAILURES = 5;
inline constexpr double DEFAULT_EMAIL_DELAY_SECS = 2.0;
inline constexpr double RATE_LIMIT_BACKOFF_MULTIPLIER = 4.0;

// What the dispatcher reads from a rendered invoice or quote.
struct DispatchItem {
  std::string email;
  std::string invoice_number;  // the quote number for a quote
  std::int64_t line_number = 0;
  std::string email_subject;
  std::string html_body;
  std::optional<std::filesystem::path> pdf_path;
};
DispatchItem dispatch_item(const core::GeneratedInvoice& invoice);
DispatchItem dispatch_item(const core::GeneratedQuote& quote);

enum class DispatchStatus { SENT, FAILED, SKIPPED, QUEUED };
std::string_view status_value(DispatchStatus status);  // "sent", ...

struct DispatchResult {
  std::string invoice_number;
  std::string recipient_email;
  DispatchStatus status = DispatchStatus::QUEUED;
  std::string error_message;
  std::optional<core::DateTime> sent_at;
  std::optional<int> smtp_code;
  std::string smtp_response;
  std::string classification;  // "accepted", "transient", "permanent", "failed", "connection" or "skipped"
};

// A send error with the server's reply, when there was one.
class SMTPOutcomeError : public core::SendError {
 public:
  SMTPOutcomeError(const std::string& message, std::optional<int> smtp_code, std::string smtp_response = "",
                   std::string classification = "");
  std::optional<int> smtp_code;
  std::string smtp_response;
  std::string classification;
};

struct DispatcherOptions {
  std::string host;
  int port = 587;
  std::string username;
  std::string password;  // the configured password: the fallback when the keychain has none
  std::string from_email;
  bool use_tls = true;                             // STARTTLS; false means TLS from the first byte
  LogFunction log;                                 // none prints the event text to standard output
  std::optional<std::filesystem::path> state_dir;  // enables the health check before connecting
  double email_delay = DEFAULT_EMAIL_DELAY_SECS;
  std::string auth_method = "basic";  // normalised on construction
  // Without a token or a provider, a state folder and a client id make the device-code token
  // provider (smtp_oauth.h) the source of the token.
  std::string oauth_client_id;
  std::string oauth_tenant_id = "common";
  std::string oauth_scopes;  // empty: the SMTP.Send and offline_access pair
  std::string oauth_access_token;
  std::function<std::string()> oauth_token_provider;
  // How the dispatcher pauses; tests record the pauses instead of waiting.
  std::function<void(double seconds)> sleep;
};

class SMTPDispatcher {
 public:
  explicit SMTPDispatcher(DispatcherOptions options);
  // From the SMTP settings group: the from address is `from_email`, else the settings', else the
  // user name; the state folder is `state_dir`, else the settings', else none.
  static SMTPDispatcher from_settings(const core::SMTPSettings& smtp, const std::string& from_email = "",
                                      LogFunction log = {}, const std::optional<std::filesystem::path>& state_dir = {},
                                      double email_delay = DEFAULT_EMAIL_DELAY_SECS);

  // One result per item, in order; `progress` gets (done, total) after every item. Connection
  // failures and send errors become results; any other failure ends the batch after QUIT.
  std::vector<DispatchResult> dispatch_batch(const std::vector<DispatchItem>& items,
                                             const std::function<void(std::size_t, std::size_t)>& progress = {});
  // One plain-text message on its own connection; throws core::SMTPConnectionError or SMTPOutcomeError.
  void send_text(const std::string& to_address, const std::string& subject, const std::string& body);
  void warning(std::string_view message, const core::LogFields& fields = {}) const;

  const DispatcherOptions& options() const { return options_; }

 private:
  class Session;
  std::unique_ptr<Session> connect();
  // The keychain's entry, else the configured password (warning once); empty for OAuth.
  std::string resolved_password() const;
  std::string resolved_access_token(bool required) const;
  void run_health_check() const;
  void log(std::string_view event, const core::LogFields& fields = {}) const;
  void pause(double seconds) const;

  DispatcherOptions options_;
};

}  // namespace dispatch
