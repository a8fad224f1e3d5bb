// Feeds arbitrary server output, split at line feeds, through the SMTP reply parser: it must either
// assemble replies or refuse a line with SmtpProtocolError, never crash or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatch/smtp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  dispatch::SmtpReplyParser parser;
  try {
    while (!input.empty()) {
      const auto end = input.find('\n');
      std::string_view line = input.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (const auto reply = parser.feed(line)) {
        if (reply->code < 0 || reply->code > 999 || reply->text.size() > size) __builtin_trap();
      }
      input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }
  } catch (const dispatch::SmtpProtocolError&) {}
  return 0;
}
