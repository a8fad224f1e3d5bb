// A small SMTP client of our own over OpenSSL: STARTTLS or TLS from the first byte, always with
// certificate and host-name verification against the system trust store (OpenSSL's default paths,
// so SSL_CERT_FILE and SSL_CERT_DIR apply), multi-line replies, and per-recipient outcomes.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dispatch {

// Every wait on the server (connect, handshake, each reply, each write) gives up after this long.
// A variable so that tests can shorten it.
inline double SMTP_TIMEOUT_SECONDS = 30.0;

// One complete server reply: its code and its lines' texts joined by line feeds.
struct SmtpReply {
  int code = 0;
  std::string text;
  bool operator==(const SmtpReply&) const = default;
};

// The server answered with a code the command does not accept, or broke the protocol. The message
// carries the code and the server's text, never what the client sent.
class SmtpProtocolError : public std::runtime_error {
 public:
  SmtpProtocolError(std::optional<int> code, const std::string& text);
  SmtpProtocolError(std::optional<int> code, const std::string& text, const std::string& message);
  std::optional<int> code;
  std::string reply_text;
};
// The server refused the login.
class SmtpAuthenticationError : public SmtpProtocolError {
 public:
  using SmtpProtocolError::SmtpProtocolError;
};
// No recipient of a message was accepted; the refusals are listed by address.
class SmtpRecipientsRefused : public SmtpProtocolError {
 public:
  explicit SmtpRecipientsRefused(std::map<std::string, SmtpReply> refused);
  std::map<std::string, SmtpReply> refused;
};
// The connection could not be made, the TLS handshake or verification failed, a wait timed out or
// the server closed the connection.
class SmtpNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Assembles replies from the lines a server sends: "250-..." continues a reply, "250 ..." or a bare
// "250" ends it. Throws SmtpProtocolError on a line that is not a reply line.
class SmtpReplyParser {
 public:
  // Takes one line without its line ending; returns the reply once its last line has arrived.
  std::optional<SmtpReply> feed(std::string_view line);

 private:
  int code_ = 0;
  std::vector<std::string> lines_;
};

enum class SmtpSecurity { STARTTLS, IMPLICIT_TLS };

class SmtpClient {
 public:
  // Connects to `host`:`port`, secures the connection as asked, reads the greeting and greets with
  // EHLO (again after STARTTLS). Every wait gives up after `timeout_seconds`. Throws
  // SmtpNetworkError or SmtpProtocolError.
  SmtpClient(const std::string& host, int port, SmtpSecurity security, double timeout_seconds = SMTP_TIMEOUT_SECONDS);
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;
  ~SmtpClient();

  // Sends one command line (without CRLF) and reads the reply. The line is never logged or quoted
  // in an error, since it may hold a secret.
  SmtpReply command(std::string_view line);
  void ehlo();
  bool has_extension(std::string_view name) const;
  // The argument text of an EHLO extension, such as the mechanism list of AUTH.
  std::string extension_argument(std::string_view name) const;
  bool greeted_since_tls() const { return greeted_; }

  // Submits `message` (CRLF or LF lines; dot-stuffed here) from `sender` to `recipients` (bare
  // addresses, or "Name <address>" of which the envelope takes the address). Returns the
  // refused recipients with their replies; throws SmtpRecipientsRefused when none was accepted,
  // and SmtpProtocolError when the sender or the data was refused (after RSET in both cases).
  std::map<std::string, SmtpReply> send_mail(const std::string& sender, const std::vector<std::string>& recipients,
                                             std::string_view message);
  void rset();
  // Says QUIT and closes; errors while closing are ignored.
  void quit() noexcept;

 private:
  class Connection;
  SmtpReply read_reply();
  void starttls();
  std::unique_ptr<Connection> connection_;
  std::string host_;
  std::map<std::string, std::string> extensions_;
  bool greeted_ = false;
};

// "accepted" for 200-399, "transient" for 400-499, "permanent" for 500-599, else "failed".
std::string classify_smtp_code(std::optional<int> code);

// Lines starting with "." get a second one, and every line ends in CRLF.
std::string dot_stuff(std::string_view message);

}  // namespace dispatch
