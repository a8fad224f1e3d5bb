/*
 * Logs an SmtpClient session in, with a password or an OAuth token. authenticate_smtp compares the
 * method with the exact spelling that normalize_auth_method returns and takes the password path
 * for any other value, so settings text has to be normalized first. The password path reads the
 * mechanisms from the server's EHLO reply and runs them through try_mechanism until one is
 * accepted; a network error ends the attempt at once.
 */
#include "dispatch/smtp_auth.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/errors.h"
#include "dispatch/mime.h"

namespace dispatch {
namespace {

constexpr std::string_view PASSWORD_MECHANISMS[] = {"CRAM-MD5", "PLAIN", "LOGIN"};

bool auth_ok(const SmtpReply& reply) {
  // 503 means the session is already logged in.
  return reply.code == 235 || reply.code == 503;
}

// A challenge that does not decode ends the whole login: the exception passes through
// authenticate_smtp, and no further mechanism is tried.
std::string challenge_of(const SmtpReply& reply) {
  try {
    return base64_decode(reply.text);
  } catch (const std::invalid_argument&) {
    throw SmtpAuthenticationError(reply.code, "malformed challenge");
  }
}

// The password is the HMAC key and the decoded challenge is the message. The 16-byte MD5 digest
// becomes 32 lower-case hex digits, so the password itself is not sent.
std::string cram_md5_response(const std::string& username, const std::string& password, const std::string& challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 15];
  }
  return base64_encode(username + " " + hex);
}

// One mechanism; returns the final reply.
SmtpReply try_mechanism(SmtpClient& server, std::string_view mechanism, const std::string& username,
                        const std::string& password) {
  if (mechanism == "CRAM-MD5") {
    SmtpReply challenge = server.command("AUTH CRAM-MD5");
    // Anything but 334 is already the final answer and goes back to the caller, where 503 still
    // counts as success.
    if (challenge.code != 334) return challenge;
    return server.command(cram_md5_response(username, password, challenge_of(challenge)));
  }
  if (mechanism == "PLAIN") {
    // The leading NUL stands for an empty authorization identity. It is built by count because the
    // literal "\0" would convert to an empty string.
    return server.command("AUTH PLAIN " + base64_encode(std::string(1, '\0') + username + '\0' + password));
  }
  SmtpReply reply = server.command("AUTH LOGIN " + base64_encode(username));
  if (reply.code != 334) return reply;
  return server.command(base64_encode(password));
}

std::vector<std::string> advertised_mechanisms(const SmtpClient& server) {
  std::vector<std::string> names;
  std::istringstream words(server.extension_argument("AUTH"));
  for (std::string word; words >> word;) {
    // PASSWORD_MECHANISMS is in upper case, while ehlo keeps the case of arguments.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
    names.push_back(word);
  }
  return names;
}

}  // namespace

std::string normalize_auth_method(std::string_view value) {
  std::string method(value);
  const auto first = method.find_first_not_of(" \t\r\n\f\v");
  // Blank input becomes empty here and fails the check below; " OAuth2-Device " ends up as
  // "oauth2_device".
  method = first == std::string::npos ? "" : method.substr(first, method.find_last_not_of(" \t\r\n\f\v") - first + 1);
  for (auto& c : method) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::find(VALID_AUTH_METHODS.begin(), VALID_AUTH_METHODS.end(), method) == VALID_AUTH_METHODS.end()) {
    throw core::InvalidValueError("Invalid SMTP auth method '" + std::string(value) +
                                  "'; expected one of: app_password, basic, oauth2_device");
  }
  return method;
}

std::string build_xoauth2_string(std::string_view username, std::string_view access_token) {
  // The pieces are joined at run time: in a single literal, "\x01auth" would take the a as a
  // further hex digit of the escape.
  return base64_encode("user=" + std::string(username) + "\x01" + "auth=Bearer " + std::string(access_token) +
                       "\x01\x01");
}

void authenticate_smtp(SmtpClient& server, const std::string& username, const std::string& password,
                       std::string_view auth_method, const std::string& access_token) {
  if (auth_method == "oauth2_device") {
    if (access_token.empty()) {
      throw core::SMTPConnectionError("OAuth2 access token is unavailable. Run 'oskel smtp login'.");
    }
    if (!server.greeted_since_tls()) server.ehlo();
    const SmtpReply reply = server.command("AUTH XOAUTH2 " + build_xoauth2_string(username, access_token));
    // 503 is a failure here, unlike on the password path.
    if (reply.code != 235) throw SmtpAuthenticationError(reply.code, reply.text);
    return;
  }
  if (!server.greeted_since_tls()) server.ehlo();
  if (!server.has_extension("AUTH")) {
    throw SmtpProtocolError(std::nullopt, "SMTP AUTH extension not supported by server.");
  }
  const auto offered = advertised_mechanisms(server);
  std::optional<SmtpReply> last_refusal;
  for (const auto mechanism : PASSWORD_MECHANISMS) {
    if (std::find(offered.begin(), offered.end(), mechanism) == offered.end()) continue;
    const SmtpReply reply = try_mechanism(server, mechanism, username, password);
    if (auth_ok(reply)) return;
    last_refusal = reply;
  }
  // Empty only when the server offered none of the three mechanisms, as each one tried returns,
  // throws or leaves its reply here.
  if (!last_refusal) throw SmtpProtocolError(std::nullopt, "No suitable authentication method found.");
  throw SmtpAuthenticationError(last_refusal->code, last_refusal->text);
}

}  // namespace dispatch
