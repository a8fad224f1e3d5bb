// The e-mail messages the dispatcher sends, as RFC 5322 / MIME text: ASCII only, with non-ASCII
// header texts as RFC 2047 encoded words and every body part in base64.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"

namespace dispatch {

std::string base64_encode(std::string_view bytes);
// Throws std::invalid_argument on text that is not standard base64.
std::string base64_decode(std::string_view text);

// A header text as ASCII: unchanged when it is printable ASCII, else as UTF-8 base64 encoded words
// of at most 75 characters each, folded onto continuation lines.
std::string encode_header_text(std::string_view text);
// An address header value such as "Zoë Müller <zoe@example.com>": the display name encoded as above
// (quoted when it holds specials), the address kept as it is.
std::string encode_address(std::string_view text);

struct MimeAttachment {
  std::string filename;
  std::string content_type = "application/pdf";
  std::string bytes;
};

struct MimeMessage {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  std::string body_type = "text/html";  // or "text/plain"
  std::string multipart = "mixed";      // or "alternative"
  std::vector<MimeAttachment> attachments;
  std::optional<core::DateTime> date;  // now when absent
  std::string message_id;              // made up from the time, randomness and the sender's domain when empty
};

// RFC 5322 date, such as "Tue, 15 Dec 2026 15:22:17 +0000".
std::string format_rfc5322_date(const core::DateTime& time);

// The whole message with CRLF line ends, ready for SmtpClient::send_mail.
std::string build_mime_message(const MimeMessage& message);

}  // namespace dispatch
