/*
 * Runs an SMTP session over a socket that can be switched to TLS. The SmtpClient constructor
 * connects, reads the greeting and sends EHLO, and for STARTTLS repeats EHLO after the handshake;
 * send_mail can then be called. command writes one line, and read_reply feeds lines from
 * Connection::read_line to an SmtpReplyParser until a reply is complete. Unexpected replies
 * surface as SmtpProtocolError, socket and TLS failures as SmtpNetworkError. command and
 * read_reply zero errno first, because Connection::io_failure reads it to tell a timeout from a
 * closed connection.
 */
#include "dispatch/smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace dispatch {
namespace {

// A reply line longer than this is not SMTP (RFC 5321 allows 512 octets).
constexpr std::size_t MAX_LINE = 8192;

std::string describe_reply(std::optional<int> code, const std::string& text) {
  if (!code) return text;
  std::string out = "(";
  out += std::to_string(*code);
  out += ", '";
  out += text;
  out += "')";
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Takes this thread's whole OpenSSL error queue, oldest first, so nothing is left to be blamed for
// a later failure.
std::string ssl_error_text(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string detail;
  while (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    detail = buffer;  // the last one names the cause most closely
    code = ERR_get_error();
  }
  return detail.empty() ? what : what + ": " + detail;
}

// 2.5 becomes 2 s and 500000 us. The value has to be above zero, because the socket options read a
// zero timeval as no limit.
timeval timeout_timeval(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  return tv;
}

// Tries the resolved addresses in turn and returns the first socket that connects, which the
// caller then owns. Each address gets the full timeout, so three silent ones at 30 s take 90 s.
// The final error gives only the last cause.
int connect_with_timeout(const std::string& host, int port, double timeout_seconds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw SmtpNetworkError("cannot resolve " + host + ": " + gai_strerror(rc));
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int result = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      result = poll(&p, 1, static_cast<int>(timeout_seconds * 1000));
      if (result == 0) {
        last_error = "timed out";
        close(fd);
        continue;
      }
      // A failed connect makes the socket writable too; SO_ERROR tells the outcomes apart, and
      // putting it in errno lets the check below describe it.
      int so_error = 0;
      socklen_t length = sizeof so_error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
      errno = so_error;
      result = so_error == 0 ? 0 : -1;
    }
    if (result != 0) {
      last_error = std::strerror(errno);
      close(fd);
      continue;
    }
    // Back to blocking: SO_RCVTIMEO and SO_SNDTIMEO only bound blocking calls, and a non-blocking
    // read would fail at once with EAGAIN, which io_failure reports as a timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval tv = timeout_timeval(timeout_seconds);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A message leaves as several TLS records in a row before the client waits for the reply. With
    // Nagle's algorithm the last, short record would wait for the acknowledgement of the ones before
    // it, which the server delays (up to 40 ms on Linux): once per message.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    freeaddrinfo(found);
    return fd;
  }
  freeaddrinfo(found);
  throw SmtpNetworkError("cannot connect to " + host + ":" + std::to_string(port) + ": " + last_error);
}

// The map is ordered by address, so this is the reply for the address that sorts first, not the
// one refused first. The map is empty when send_mail got no recipients.
std::optional<int> first_code(const std::map<std::string, SmtpReply>& refused) {
  return refused.empty() ? std::nullopt : std::optional<int>(refused.begin()->second.code);
}
std::string first_text(const std::map<std::string, SmtpReply>& refused) {
  return refused.empty() ? "" : refused.begin()->second.text;
}
std::string describe_refusals(const std::map<std::string, SmtpReply>& refused) {
  std::string message = "{";
  for (const auto& [address, reply] : refused) {
    message += (message.size() > 1 ? ", '" : "'") + address + "': " + describe_reply(reply.code, reply.text);
  }
  return message + "}";
}

// The bare address of "Name <addr>", as the envelope needs it.
std::string envelope_address(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos)
    throw SmtpProtocolError(std::nullopt, "line break in an address");
  // A missing > takes the rest of the text. Without <, surrounding spaces are cut, and blank text
  // yields the empty address, which makes MAIL FROM:<>.
  const auto open = text.rfind('<');
  if (open != std::string::npos) {
    const auto close = text.find('>', open);
    return text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// OpenSSL writes with write(2), so a peer that has gone away raises SIGPIPE, which would end the
// process. Blocks it for the calling thread during a write and swallows one that the write raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the write has another cause, and the destructor leaves it
    // in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      // Takes the signal off before the old mask returns; otherwise it could be delivered the
      // moment SIGPIPE is unblocked. The zero timeout keeps this from waiting.
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

bool is_ip_address(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

SmtpProtocolError::SmtpProtocolError(std::optional<int> code, const std::string& text)
    : SmtpProtocolError(code, text, describe_reply(code, text)) {}
SmtpProtocolError::SmtpProtocolError(std::optional<int> code, const std::string& text, const std::string& message)
    : std::runtime_error(message), code(code), reply_text(text) {}

// The base class is initialised before the member, so the helpers read the map before std::move
// empties it.
SmtpRecipientsRefused::SmtpRecipientsRefused(std::map<std::string, SmtpReply> refused_recipients)
    : SmtpProtocolError(first_code(refused_recipients), first_text(refused_recipients),
                        describe_refusals(refused_recipients)),
      refused(std::move(refused_recipients)) {}

// Lines gather in lines_ until one has no hyphen after its code: "250-A" returns nothing, then
// "250 B" returns 250 with "A\nB". An empty lines_ marks the start of a reply, and code_ counts
// only while it is not empty.
std::optional<SmtpReply> SmtpReplyParser::feed(std::string_view line) {
  if (line.size() < 3 || line.size() > MAX_LINE) throw SmtpProtocolError(std::nullopt, "malformed reply line");
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') throw SmtpProtocolError(std::nullopt, "malformed reply line");
    code = code * 10 + (line[i] - '0');
  }
  const bool more = line.size() > 3 && line[3] == '-';
  if (line.size() > 3 && line[3] != '-' && line[3] != ' ')
    throw SmtpProtocolError(std::nullopt, "malformed reply line");
  if (!lines_.empty() && code != code_) throw SmtpProtocolError(code, "inconsistent codes in a multi-line reply");
  code_ = code;
  std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view{};
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  lines_.emplace_back(text);
  if (more) return std::nullopt;
  SmtpReply reply{code_, ""};
  for (std::size_t i = 0; i < lines_.size(); ++i) reply.text += (i ? "\n" : "") + lines_[i];
  lines_.clear();
  return reply;
}

// The socket, and the TLS session over it once there is one.
class SmtpClient::Connection {
 public:
  Connection(const std::string& host, int port, double timeout_seconds)
      : host_(host), fd_(connect_with_timeout(host, port, timeout_seconds)) {}
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
    // here, after the session that used it.
    close(fd_);
  }

  void start_tls() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) throw SmtpNetworkError(ssl_error_text("cannot create a TLS context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) throw SmtpNetworkError(ssl_error_text("cannot load trust store"));
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) throw SmtpNetworkError(ssl_error_text("cannot create a TLS session"));
    // SSL_VERIFY_PEER checks the chain alone; these calls tie the certificate to the host and must
    // come before the handshake. A literal IP is matched against the certificate's IP entries and
    // is not sent as SNI, which carries only DNS names.
    if (is_ip_address(host_)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
      SSL_set1_host(ssl_, host_.c_str());
    }
    SSL_set_fd(ssl_, fd_);
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      // Looked at first, so that a bad certificate is reported with its reason and not as a
      // general handshake failure.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        throw SmtpNetworkError(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
      }
      throw SmtpNetworkError(io_failure("TLS handshake failed"));
    }
  }

  void write_all(std::string_view data) {
    const SigpipeGuard guard;
    while (!data.empty()) {
      // io_failure looks at the error queue, and an old entry would pass for the cause of this
      // failure.
      ERR_clear_error();
      const long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                     : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw SmtpNetworkError(io_failure("write failed"));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One line without its CRLF (a bare LF also ends a line).
  std::string read_line() {
    for (;;) {
      // One read may bring several lines; those after the first stay in buffer_ for the next
      // calls.
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked before each read, so a server that never ends its line fills at most 8192 + 4096
      // bytes.
      if (buffer_.size() > MAX_LINE) throw SmtpProtocolError(std::nullopt, "reply line too long");
      char chunk[4096];
      ERR_clear_error();
      const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw SmtpNetworkError(io_failure("read failed"));
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // STARTTLS must not find plaintext already queued behind the 220, or an attacker could inject it.
  bool has_buffered_data() const { return !buffer_.empty(); }

 private:
  // Picks the cause in order: errno for an expired socket timeout, the OpenSSL queue, any other
  // errno but EINTR, and else a closed connection. errno is saved first because later calls may
  // change it. A read of 0 bytes leaves errno as it was, so a stale value would hide the close.
  std::string io_failure(const std::string& what) {
    const int saved = errno;
    if (saved == EAGAIN || saved == EWOULDBLOCK) return "timed out";
    const unsigned long queued = ERR_peek_error();
    if (queued != 0) return ssl_error_text(what);
    if (saved != 0 && saved != EINTR) return what + ": " + std::strerror(saved);
    return "Connection unexpectedly closed";
  }

  std::string host_;
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

SmtpClient::SmtpClient(const std::string& host, int port, SmtpSecurity security, double timeout_seconds) : host_(host) {
  errno = 0;
  connection_ = std::make_unique<Connection>(host, port, timeout_seconds);
  // With implicit TLS even the greeting arrives encrypted, so the handshake precedes the first
  // read. STARTTLS waits until after EHLO, whose reply has to list it.
  if (security == SmtpSecurity::IMPLICIT_TLS) connection_->start_tls();
  const SmtpReply greeting = read_reply();
  if (greeting.code != 220) throw SmtpProtocolError(greeting.code, greeting.text);
  ehlo();
  if (security == SmtpSecurity::STARTTLS) starttls();
}

// Defined here because unique_ptr needs the complete Connection type. It closes the socket without
// a QUIT.
SmtpClient::~SmtpClient() = default;

SmtpReply SmtpClient::read_reply() {
  SmtpReplyParser parser;
  for (;;) {
    errno = 0;
    if (auto reply = parser.feed(connection_->read_line())) return *reply;
  }
}

SmtpReply SmtpClient::command(std::string_view line) {
  // A line break would let the rest of the text (an address, say) pass as a command of its own.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    throw SmtpProtocolError(std::nullopt, "line break in an SMTP command");
  }
  std::string wire(line);
  wire += "\r\n";
  errno = 0;
  connection_->write_all(wire);
  return read_reply();
}

void SmtpClient::ehlo() {
  char name[256] = "localhost";
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "localhost");
  const SmtpReply reply = command(std::string("EHLO ") + name);
  if (reply.code != 250) throw SmtpProtocolError(reply.code, reply.text);
  extensions_.clear();
  // The first reply line is the server's own greeting, so extensions begin after the first line
  // feed.
  std::size_t start = reply.text.find('\n');
  while (start != std::string::npos) {
    const std::size_t end = reply.text.find('\n', start + 1);
    const std::string line = reply.text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    start = end;
    // "AUTH=PLAIN LOGIN" is the pre-standard form some servers still send beside "AUTH PLAIN LOGIN".
    const std::size_t split = line.find_first_of(" =");
    const std::string keyword = upper(line.substr(0, split));
    const std::string argument = split == std::string::npos ? "" : line.substr(split + 1);
    auto& known = extensions_[keyword];
    // Both forms are merged: "AUTH PLAIN" and "AUTH=LOGIN" give AUTH the argument "PLAIN LOGIN".
    known = known.empty() ? argument : known + " " + argument;
  }
  greeted_ = true;
}

bool SmtpClient::has_extension(std::string_view name) const { return extensions_.contains(upper(name)); }

std::string SmtpClient::extension_argument(std::string_view name) const {
  const auto found = extensions_.find(upper(name));
  return found == extensions_.end() ? "" : found->second;
}

void SmtpClient::starttls() {
  if (!has_extension("STARTTLS")) throw SmtpProtocolError(std::nullopt, "STARTTLS extension not supported by server.");
  const SmtpReply reply = command("STARTTLS");
  if (reply.code != 220) throw SmtpProtocolError(reply.code, reply.text);
  // Has to come before start_tls: buffer_ survives the switch, and bytes in it would later be read
  // as if they had come over TLS.
  if (connection_->has_buffered_data()) throw SmtpProtocolError(std::nullopt, "data sent ahead of the TLS handshake");
  connection_->start_tls();
  // What the server announced in plain text is forgotten and asked for again under TLS.
  extensions_.clear();
  greeted_ = false;
  ehlo();
}

std::map<std::string, SmtpReply> SmtpClient::send_mail(const std::string& sender,
                                                       const std::vector<std::string>& recipients,
                                                       std::string_view message) {
  const SmtpReply from = command("MAIL FROM:<" + envelope_address(sender) + ">");
  if (from.code != 250) {
    rset();
    throw SmtpProtocolError(from.code, from.text, "sender refused: " + describe_reply(from.code, from.text));
  }
  std::map<std::string, SmtpReply> refused;
  for (const auto& recipient : recipients) {
    const SmtpReply reply = command("RCPT TO:<" + envelope_address(recipient) + ">");
    // 251 also accepts: the server will forward. Refusals are keyed by the recipient text as
    // passed in, not by the bare address.
    if (reply.code != 250 && reply.code != 251) refused[recipient] = reply;
  }
  // An empty recipient list ends here as well, 0 being equal to 0, and the error then has no code.
  if (refused.size() == recipients.size()) {
    rset();
    throw SmtpRecipientsRefused(refused);
  }
  const SmtpReply data = command("DATA");
  if (data.code != 354) {
    rset();
    throw SmtpProtocolError(data.code, data.text);
  }
  std::string body = dot_stuff(message);
  // dot_stuff returns either nothing or text ending in CRLF, so the dot stands on a line of its
  // own. write_all is called directly because command rejects line breaks.
  body += ".\r\n";
  connection_->write_all(body);
  const SmtpReply done = read_reply();
  if (done.code != 250) {
    rset();
    throw SmtpProtocolError(done.code, done.text);
  }
  return refused;
}

void SmtpClient::rset() {
  try {
    command("RSET");
  } catch (const SmtpNetworkError&) {
    // The failure that led here is the one to report.
  } catch (const SmtpProtocolError&) {}
}

void SmtpClient::quit() noexcept {
  try {
    if (connection_) command("QUIT");
  } catch (const std::exception&) {
    // Closing never fails the caller: the work is done or already failed.
  }
  // From here on connection_ is null: a second quit does nothing, and no other command may follow.
  connection_.reset();
}

std::string classify_smtp_code(std::optional<int> code) {
  if (!code) return "failed";
  if (*code >= 200 && *code <= 399) return "accepted";
  if (*code >= 400 && *code <= 499) return "transient";
  if (*code >= 500 && *code <= 599) return "permanent";
  return "failed";
}

// For example, ".a\nb" becomes "..a\r\nb\r\n". LF, CRLF and a lone CR each end a line, so a line
// holding just a dot goes out as two dots and does not end the message early.
std::string dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 50 + 2);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (line_start && c == '.') out += '.';
    line_start = false;
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;  // the LF below ends it
    if (c == '\n' || c == '\r') {
      out += "\r\n";
      line_start = true;
      continue;
    }
    out += c;
  }
  // An unfinished last line is closed; an empty message stays empty.
  if (!line_start) out += "\r\n";
  return out;
}

}  // namespace dispatch
