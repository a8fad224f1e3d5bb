/*
 * Builds a MIME message for each rendered document and submits them in order through one logged-in
 * SMTP session. Both dispatch_batch and send_text start with connect(), which runs the health
 * check when a state folder is set, resolves the password or token and signs in; the session's
 * destructor says QUIT on every way out. submit() turns the client's exceptions into
 * SMTPOutcomeError, which dispatch_batch records as a result and send_text lets through to its
 * caller. The settings in options_ are fixed at construction, and no connection outlives the call
 * that opened it.
 */
#include "dispatch/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "dispatch/mime.h"
#include "dispatch/smtp_auth.h"
#include "dispatch/smtp_client.h"
#include "dispatch/smtp_health.h"
#include "dispatch/smtp_oauth.h"
#include "dispatch/smtp_secrets.h"

namespace dispatch {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the PDF's bytes exactly as stored, with no newline translation. An empty file
// reads as an empty string; one that cannot be opened throws.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string number_or(const DispatchItem& item, const std::string& fallback) {
  return item.invoice_number.empty() ? fallback : item.invoice_number;
}

std::string padded_line_number(std::int64_t line) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "INV-%04lld", static_cast<long long>(line));
  return buffer;
}

// Takes the message by value so that it can be lowered in place. The words match anywhere in the
// text, so "throttl" covers both "Throttled" and "throttling". The unsigned char parameter matters
// because std::tolower is undefined for negative values.
bool looks_rate_limited(std::string message) {
  std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"rate", "throttl", "too many", "limit"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// One open, logged-in connection; says QUIT when dropped.
class SMTPDispatcher::Session {
 public:
  explicit Session(std::unique_ptr<SmtpClient> client) : client_(std::move(client)) {}
  // Destructors are noexcept by default, so an exception leaving quit() here would end the
  // process.
  ~Session() { client_->quit(); }
  SmtpClient& client() { return *client_; }

 private:
  std::unique_ptr<SmtpClient> client_;
};

// The braces fill DispatchItem by position, so the order must follow its fields. An empty pdf_path
// becomes nullopt, which dispatch_batch takes as a message without attachment.
DispatchItem dispatch_item(const core::GeneratedInvoice& invoice) {
  return {invoice.row.email,       invoice.row.invoice_number,
          invoice.row.line_number, invoice.email_subject,
          invoice.html_body,       invoice.pdf_path.empty() ? std::nullopt : std::optional<fs::path>(invoice.pdf_path)};
}

DispatchItem dispatch_item(const core::GeneratedQuote& quote) {
  return {quote.row.email,       quote.row.quote_number,
          quote.row.line_number, quote.email_subject,
          quote.html_body,       quote.pdf_path.empty() ? std::nullopt : std::optional<fs::path>(quote.pdf_path)};
}

// With no default case, a compiler that checks enum switches can point out an enumerator added
// later. QUEUED falls to the last return, which also gives a value outside the enumeration a text.
std::string_view status_value(DispatchStatus status) {
  switch (status) {
    case DispatchStatus::SENT:
      return "sent";
    case DispatchStatus::FAILED:
      return "failed";
    case DispatchStatus::SKIPPED:
      return "skipped";
    case DispatchStatus::QUEUED:
      break;
  }
  return "queued";
}

SMTPOutcomeError::SMTPOutcomeError(const std::string& message, std::optional<int> code, std::string response,
                                   std::string classification_)
    : core::SendError(message),
      smtp_code(code),
      smtp_response(std::move(response)),
      classification(std::move(classification_)) {}

// Normalised once here because resolved_password and resolved_access_token compare the method with
// the exact text "oauth2_device".
SMTPDispatcher::SMTPDispatcher(DispatcherOptions options) : options_(std::move(options)) {
  options_.auth_method = normalize_auth_method(options_.auth_method);
}

// Leaves oauth_token_provider and sleep unset, so an OAuth token comes from the settings or the
// device-code provider, and pauses really block the thread.
SMTPDispatcher SMTPDispatcher::from_settings(const core::SMTPSettings& smtp, const std::string& from_email,
                                             LogFunction log, const std::optional<fs::path>& state_dir,
                                             double email_delay) {
  DispatcherOptions options;
  options.host = smtp.host;
  options.port = static_cast<int>(smtp.port);
  options.username = smtp.username;
  options.password = smtp.password;
  options.from_email = !from_email.empty() ? from_email : !smtp.from_email.empty() ? smtp.from_email : smtp.username;
  options.use_tls = smtp.use_tls;
  options.log = std::move(log);
  // An empty folder setting has to become nullopt: connect() and resolved_access_token test only
  // whether a folder is present, not whether its path has text.
  options.state_dir = state_dir                ? state_dir
                      : smtp.state_dir.empty() ? std::nullopt
                                               : std::optional<fs::path>(smtp.state_dir);
  options.email_delay = email_delay;
  options.auth_method = smtp.auth_method;
  options.oauth_client_id = smtp.oauth_client_id;
  options.oauth_tenant_id = smtp.oauth_tenant_id;
  options.oauth_scopes = smtp.oauth_scopes;
  options.oauth_access_token = smtp.oauth_access_token;
  return SMTPDispatcher(std::move(options));
}

// Without a log function the fields are dropped and only the event text is printed.
void SMTPDispatcher::log(std::string_view event, const core::LogFields& fields) const {
  if (options_.log) {
    options_.log(event, fields);
  } else {
    std::cout << event << '\n';
  }
}

void SMTPDispatcher::warning(std::string_view message, const core::LogFields& fields) const { log(message, fields); }

void SMTPDispatcher::pause(double seconds) const {
  if (options_.sleep) {
    options_.sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// OAuth returns before the lookup, so no password is resolved for it. An absent state folder is
// passed on as an empty string.
std::string SMTPDispatcher::resolved_password() const {
  if (options_.auth_method == "oauth2_device") return "";
  return resolve_smtp_password(options_.username, options_.password,
                               options_.state_dir ? options_.state_dir->string() : "", options_.log)
      .value;
}

// Sources are tried in order: the configured token, the caller's provider, then the device-code
// provider. `required` separates the two callers: sign-in passes true and gets an exception when
// no token can be had, while the health check passes false and gets an empty string if the
// device-code provider fails or nothing is configured.
std::string SMTPDispatcher::resolved_access_token(bool required) const {
  if (options_.auth_method != "oauth2_device") return "";
  if (!options_.oauth_access_token.empty()) return options_.oauth_access_token;
  if (options_.oauth_token_provider) return options_.oauth_token_provider();
  if (options_.state_dir && !options_.oauth_client_id.empty()) {
    try {
      const std::string_view scopes =
          options_.oauth_scopes.empty() ? SMTPDeviceTokenProvider::DEFAULT_SCOPES : options_.oauth_scopes;
      return build_token_provider_from_settings(options_.username, options_.state_dir->string(),
                                                options_.oauth_client_id, options_.oauth_tenant_id, scopes)
          .get_access_token();
    } catch (const std::exception&) {
      // A bare rethrow keeps the provider's own exception type for connect() and its callers.
      if (required) throw;
      return "";
    }
  }
  if (required) throw core::SMTPConnectionError("OAuth2 token unavailable. Run 'oskel smtp login'.");
  return "";
}

// Advisory only: any standard exception is logged and connect() carries on. The caller must have
// checked that state_dir is set, since it is dereferenced here without a test.
void SMTPDispatcher::run_health_check() const {
  try {
    SMTPState state = load_smtp_state(*options_.state_dir);
    const std::string password = resolved_password();
    const auto warnings = check_smtp_health(state, options_.host, options_.port, options_.username, password,
                                            options_.use_tls, options_.auth_method, resolved_access_token(false));
    // Written back before the warnings are logged, so that whatever the check changed in the state
    // is there for the next run.
    save_smtp_state(state, *options_.state_dir);
    for (const auto& w : warnings) {
      // These severities are shown in capitals, so "error" prints as "[ERROR]"; any other value is
      // shown as info.
      if (w.severity == "error" || w.severity == "warning" || w.severity == "critical") {
        std::string upper = w.severity;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        log("  [" + upper + "] " + w.message);
      } else {
        log("  [info] " + w.message);
      }
    }
  } catch (const std::exception& e) {
    log(std::string("  [smtp_health] health check skipped: ") + e.what());
  }
}

std::unique_ptr<SMTPDispatcher::Session> SMTPDispatcher::connect() {
  if (options_.state_dir) run_health_check();
  try {
    auto client = std::make_unique<SmtpClient>(options_.host, options_.port,
                                               options_.use_tls ? SmtpSecurity::STARTTLS : SmtpSecurity::IMPLICIT_TLS);
    // The session takes the client before sign-in, so a refused login or a missing token still
    // ends with QUIT as the exception unwinds.
    auto session = std::make_unique<Session>(std::move(client));
    const std::string password = resolved_password();
    authenticate_smtp(session->client(), options_.username, password, options_.auth_method,
                      resolved_access_token(true));
    log("SMTP connected", {{"host", options_.host}});
    return session;
  } catch (const SmtpProtocolError& e) {
    // Both client errors become SMTPConnectionError, the one type dispatch_batch turns into failed
    // results. Exceptions of other types, among them the missing-token error, leave connect()
    // unchanged.
    throw core::SMTPConnectionError(std::string("SMTP connection failed: ") + e.what());
  } catch (const SmtpNetworkError& e) {
    throw core::SMTPConnectionError(std::string("Network error connecting to SMTP: ") + e.what());
  }
}

namespace {

// Returns normally only when send_mail did not throw; each of the client errors caught here leaves
// as SMTPOutcomeError.
void submit(SmtpClient& client, const std::string& from, const std::string& recipient, const std::string& message) {
  try {
    client.send_mail(from, {recipient}, message);
  } catch (const SmtpRecipientsRefused& e) {
    // One recipient is passed per call, so the first refusal is the one that counts. When the
    // server gave no text, "recipient refused" stands in for it.
    const SmtpReply& refusal = e.refused.begin()->second;
    const std::string text = refusal.text.empty() ? "recipient refused" : refusal.text;
    throw SMTPOutcomeError("Failed to send to " + recipient + ": " + text, refusal.code, text,
                           classify_smtp_code(refusal.code));
  } catch (const SmtpProtocolError& e) {
    throw SMTPOutcomeError("Failed to send to " + recipient + ": " + e.what(), e.code,
                           e.reply_text.empty() ? e.what() : e.reply_text, classify_smtp_code(e.code));
  } catch (const SmtpNetworkError& e) {
    // There is no reply to classify here, so the code stays empty and the class is set directly.
    throw SMTPOutcomeError("Network error sending to " + recipient + ": " + e.what(), std::nullopt, "", "connection");
  }
}

}  // namespace

std::vector<DispatchResult> SMTPDispatcher::dispatch_batch(
    const std::vector<DispatchItem>& items, const std::function<void(std::size_t, std::size_t)>& progress) {
  std::vector<DispatchResult> results;
  // Reads the size of `results`, so it must run after the item's result has been added.
  const auto done = [&] {
    if (progress) progress(results.size(), items.size());
  };
  std::unique_ptr<Session> session;
  try {
    session = connect();
  } catch (const core::SMTPConnectionError& e) {
    log("SMTP connection failed, aborting batch", {{"error", e.what()}});
    // Without a session each item still gets a FAILED result and a progress call, so the caller's
    // totals add up.
    for (const auto& item : items) {
      results.push_back({number_or(item, "?"), item.email, DispatchStatus::FAILED,
                         std::string("Connection failed: ") + e.what(), std::nullopt, std::nullopt, "", "connection"});
      done();
    }
    return results;
  }
  // Counts failures in a row; a successful send sets it back to zero.
  int failures = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const DispatchItem& item = items[i];
    if (failures >= MAX_CONSECUTIVE_FAILURES) {
      log("Too many consecutive failures, aborting batch");
      // Moves the outer index on to give the remaining items a result. If the first five of eight
      // items fail, the last three become SKIPPED and the batch ends with eight results.
      for (; i < items.size(); ++i) {
        results.push_back({number_or(items[i], "?"), items[i].email, DispatchStatus::SKIPPED,
                           "Batch aborted due to consecutive failures", std::nullopt, std::nullopt, "", "skipped"});
        done();
      }
      break;
    }
    MimeMessage message;
    message.from = options_.from_email;
    message.to = item.email;
    message.subject = item.email_subject;
    message.body = item.html_body;
    // Outside the try below, so a PDF that exists but cannot be read ends the whole batch with an
    // exception instead of one FAILED result.
    if (item.pdf_path && fs::is_regular_file(*item.pdf_path)) {
      message.attachments.push_back(
          {item.pdf_path->filename().string(), "application/pdf", read_bytes(*item.pdf_path)});
    }
    try {
      submit(session->client(), options_.from_email, item.email, build_mime_message(message));
    } catch (const SMTPOutcomeError& e) {
      results.push_back({number_or(item, "?"), item.email, DispatchStatus::FAILED, e.what(), std::nullopt, e.smtp_code,
                         e.smtp_response, e.classification.empty() ? "failed" : e.classification});
      ++failures;
      log("Send failed", {{"recipient", item.email}, {"error", e.what()}});
      done();
      if (looks_rate_limited(e.what())) {
        // With the default delay of 2.0 seconds this waits 8.0 seconds. The loop then goes on to
        // the next item; the failed one is not sent again.
        const double backoff = RATE_LIMIT_BACKOFF_MULTIPLIER * options_.email_delay;
        log("Rate limit detected \u2014 backing off", {{"seconds", backoff}, {"recipient", item.email}});
        pause(backoff);
      }
      continue;
    }
    const std::string number = number_or(item, padded_line_number(item.line_number));
    // submit() returns no reply, so 250 and "accepted" are filled in here to stand for success.
    results.push_back({number, item.email, DispatchStatus::SENT, "", std::nullopt, 250, "accepted", "accepted"});
    failures = 0;
    log("Sent invoice", {{"recipient", item.email}, {"invoice", number}});
    done();
    // Waits only between items: three successful sends at 2.0 seconds pause twice, 4.0 seconds in
    // all.
    if (i + 1 < items.size() && options_.email_delay > 0) pause(options_.email_delay);
  }
  return results;
}

// Skips the pacing and failure counting of dispatch_batch, and errors reach the caller as
// exceptions.
void SMTPDispatcher::send_text(const std::string& to_address, const std::string& subject, const std::string& body) {
  const auto session = connect();
  MimeMessage message;
  message.from = options_.from_email;
  message.to = to_address;
  message.subject = subject;
  message.body = body;
  message.body_type = "text/plain";
  message.multipart = "alternative";
  submit(session->client(), options_.from_email, to_address, build_mime_message(message));
}

}  // namespace dispatch
