/*
 * Turns a MimeMessage into the full text of an e-mail, and supplies the base64 coding that the
 * SMTP login also uses. build_mime_message drives the rest: it encodes the address, subject and
 * date headers, then writes the body and each attachment as a base64 part between boundary lines.
 * Non-ASCII text takes a form that depends on its place: encoded words in headers,
 * percent-encoding in file names. The functions share no state, and a failure to get random bytes
 * for the boundary or the Message-ID throws.
 */
#include "dispatch/mime.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace dispatch {
namespace {

constexpr std::size_t BASE64_LINE = 76;
// Indexed by core::weekday, so Monday has to be 0; MONTHS is indexed by month - 1.
constexpr std::string_view WEEKDAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Tab, CR and LF fail the test as well as bytes above 0x7e, so a subject holding a line break goes
// out in base64 and cannot start a new header line. Empty text passes.
bool is_plain_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("no randomness available");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : raw) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

// Base64 broken into lines of 76 characters, each ended by CRLF.
std::string base64_lines(std::string_view bytes) {
  const std::string encoded = base64_encode(bytes);
  std::string out;
  // 76 is a multiple of 4, so each full line decodes by itself, to 57 bytes. 100 encoded
  // characters give lines of 76 and 24; empty input gives no line at all.
  for (std::size_t i = 0; i < encoded.size(); i += BASE64_LINE) {
    out += encoded.substr(i, BASE64_LINE);
    out += "\r\n";
  }
  return out;
}

std::string make_message_id(const std::string& from) {
  const auto at = from.rfind('@');
  std::string domain = at == std::string::npos ? "" : from.substr(at + 1);
  while (!domain.empty() && (domain.back() == '>' || domain.back() == ' ')) domain.pop_back();
  if (domain.empty()) {
    char name[256] = "localhost";
    // The last byte stays zero, because gethostname need not terminate a name it cuts short. A
    // failure empties the name, which selects localhost below.
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    domain = name[0] != '\0' ? name : "localhost";
  }
  std::string id = "<";
  id += random_hex(16);
  id += "@";
  id += domain;
  id += ">";
  return id;
}

// A parameter value: quoted ASCII, or RFC 2231 percent-encoded UTF-8 for anything else.
std::string filename_parameter(const std::string& filename) {
  // A quote or backslash would need escaping inside the quoted form, so such a name is
  // percent-encoded too: a"b.pdf becomes a%22b.pdf.
  if (is_plain_ascii(filename) && filename.find_first_of("\"\\") == std::string::npos) {
    return "filename=\"" + filename + "\"";
  }
  std::string out = "filename*=utf-8''";
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const unsigned char c : filename) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("invalid base64 length");
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("invalid base64");
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // For "Zg==" n is 3, and the two padding characters bring it down to the single byte "f".
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

std::string encode_header_text(std::string_view text) {
  if (is_plain_ascii(text)) return std::string(text);
  // "=?utf-8?b?" + "?=" is 12 characters; 45 bytes give 60 base64 characters, well under 75.
  constexpr std::size_t CHUNK = 45;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + CHUNK);
    // Never split a UTF-8 sequence between two encoded words.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64_encode(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string encode_address(std::string_view text) {
  const auto open = text.rfind('<');
  if (open == std::string_view::npos) return std::string(text);
  std::string_view name = text.substr(0, open);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // Existing quotes come off first, so that the checks below see the bare name and the quotes are
  // not doubled.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  std::string address(text.substr(open));
  if (name.empty()) return address;
  if (!is_plain_ascii(name)) return encode_header_text(name) + " " + address;
  if (name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos) {
    std::string quoted = "\"";
    for (const char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\" " + address;
  }
  return std::string(name) + " " + address;
}

std::string format_rfc5322_date(const core::DateTime& time) {
  const int offset = time.utc_offset_minutes.value_or(0);
  char buffer[64];
  // The sign is printed separately, since -30 / 60 is 0 and would lose it: an offset of -330
  // minutes prints as -0530, a missing one as +0000.
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                std::string(WEEKDAYS[core::weekday(time)]).c_str(), time.day,
                std::string(MONTHS[time.month - 1]).c_str(), time.year, time.hour, time.minute, time.second,
                offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
  return buffer;
}

std::string build_mime_message(const MimeMessage& message) {
  // The boundary cannot occur in a part's content, as that is base64 and a delimiter line begins
  // with two hyphens, which base64 does not use. The = signs are why it is quoted in the header.
  const std::string boundary = "===============" + random_hex(12) + "==";
  std::string out;
  out += "Content-Type: multipart/" + message.multipart + "; boundary=\"" + boundary + "\"\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "From: " + encode_address(message.from) + "\r\n";
  out += "To: " + encode_address(message.to) + "\r\n";
  out += "Subject: " + encode_header_text(message.subject) + "\r\n";
  out += "Date: " + format_rfc5322_date(message.date.value_or(core::utc_now())) + "\r\n";
  out += "Message-ID: " + (message.message_id.empty() ? make_message_id(message.from) : message.message_id) + "\r\n";
  out += "\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: " + message.body_type + "; charset=\"utf-8\"\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  out += base64_lines(message.body);
  for (const auto& attachment : message.attachments) {
    // The CRLF in front belongs to the delimiter, not to the part before it. The first delimiter
    // needs none, as it directly follows the blank line that ends the headers.
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: " + attachment.content_type + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; " + filename_parameter(attachment.filename) + "\r\n\r\n";
    out += base64_lines(attachment.bytes);
  }
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace dispatch
