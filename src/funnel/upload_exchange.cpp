// The parts of the upload's exchange that do not depend on the HTTP client: the address's loopback
// rule, the request's headers, masking the token, and reading the answer.
#include <cctype>
#include <stdexcept>

#include "core/text.h"
#include "funnel/upload_internal.h"

namespace funnel::detail {
namespace {

// Shorter tokens are no secret worth hiding, and masking them would garble the message around them
// (a one-letter token would star out every such letter).
constexpr std::size_t MIN_MASKED_TOKEN_LENGTH = 8;

bool is_token_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

}  // namespace

bool is_loopback_host(std::string host) {
  host = core::ascii_lower(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

std::string latin1_text(std::string_view bytes) {
  std::string text;
  for (const char byte : bytes) core::append_utf8(text, static_cast<unsigned char>(byte));
  return text;
}

// The messages are built from the client's description and the server's status line, never from the
// request's headers; still, a server may echo the token back. Whole occurrences of it are masked.
std::string without_token(std::string text, std::string_view token) {
  if (token.size() < MIN_MASKED_TOKEN_LENGTH) return text;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    const std::size_t end = at + token.size();
    const bool whole =
        (at == 0 || !is_token_character(text[at - 1])) && (end == text.size() || !is_token_character(text[end]));
    if (!whole) {
      ++at;
      continue;
    }
    text.replace(at, token.size(), "***");
    at += 3;
  }
  return text;
}

// A bearer token is a header value: a line break in it would start a header of its own.
void check_token(std::string_view token) {
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw HostedReportPayloadError("Report upload token is not a valid header value.");
  }
}

std::vector<std::string> request_header_lines(std::string_view token) {
  return {"Authorization: Bearer " + std::string(token), "Content-Type: application/json", "Accept: application/json"};
}

UploadResult read_answer(const std::string& body) {
  if (!is_utf8(body)) throw std::runtime_error("Report upload answer is not UTF-8 text.");
  const auto answer = parse_json_text(body);
  if (!answer) throw HostedReportPayloadError("Report upload returned invalid JSON.");
  if (!answer->is_object()) throw HostedReportPayloadError("Report upload returned an invalid payload.");
  return UploadResult{text_member(*answer, "status", "unknown"), text_member(*answer, "quote_id", ""),
                      text_member(*answer, "checkout_path", "")};
}

}  // namespace funnel::detail
