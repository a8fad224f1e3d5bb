/*
 * Checks header encoding, address writing, date formatting and base64. Encoded header text is
 * handed to Python's e-mail package and the text it reads back is compared with the input, so the
 * encoder is judged by an independent decoder. Addresses and dates are compared with exact
 * strings, and base64 by a round trip.
 */
#include "dispatch/mime.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// What Python's e-mail package reads back from an encoded header value.
std::string decoded_by_python(const std::string& header) {
  return testing_support::python(
      "import sys, email.header\n"
      "sys.stdout.write(str(email.header.make_header(email.header.decode_header(sys.stdin.read()))))",
      header);
}

TEST(Mime, HeaderTextsSurviveEncoding) {
  const std::string cases[] = {
      "Invoice 42",
      "Счёт-фактура № 42 — café crème",
      // long enough for several encoded words; the split must fall between UTF-8 sequences
      "Ålesund Fisk AS: Rechnung für März, fällig am 1. April — 😀😀😀😀😀😀😀😀😀😀 Übersicht über alles",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const std::string encoded = dispatch::encode_header_text(text);
    // Read as unsigned char, because a plain char may be signed and bytes from 0x80 up would then
    // pass as negative numbers.
    for (const unsigned char c : encoded) ASSERT_LT(c, 0x80);
    std::size_t start = 0;
    for (std::size_t end; (end = encoded.find("\r\n", start)) != std::string::npos; start = end + 3) {
      EXPECT_LE(end - start, 76U);
    }
    EXPECT_EQ(decoded_by_python(encoded), text);
  }
}

TEST(Mime, AddressesKeepTheirMailboxAndEncodeTheName) {
  struct Case {
    const char* given;
    const char* written;
  };
  // A comma separates addresses in a header, so a name holding one is quoted; a name outside ASCII
  // becomes an encoded word.
  const Case cases[] = {
      {"billing@example.test", "billing@example.test"},
      {"Acme Ltd <billing@example.test>", "Acme Ltd <billing@example.test>"},
      {"Smith, John <j@example.test>", "\"Smith, John\" <j@example.test>"},
      {"Zoë <z@example.test>", "=?utf-8?b?Wm/Dqw==?= <z@example.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch::encode_address(c.given), c.written);
}

TEST(Mime, DatesAndBase64) {
  // The 5 microseconds are dropped. An offset of -330 minutes is written as -0530.
  EXPECT_EQ(dispatch::format_rfc5322_date({2026, 12, 15, 15, 22, 17, 5, 0}), "Tue, 15 Dec 2026 15:22:17 +0000");
  EXPECT_EQ(dispatch::format_rfc5322_date({2024, 2, 29, 9, 5, 0, 0, -330}), "Thu, 29 Feb 2024 09:05:00 -0530");
  // Lengths 0 to 3 cover the padding cases; the last string needs an explicit length because it
  // starts with a zero byte.
  for (const auto& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("\0\xff\x01", 3)}) {
    EXPECT_EQ(dispatch::base64_decode(dispatch::base64_encode(bytes)), bytes);
  }
  EXPECT_THROW(dispatch::base64_decode("abc"), std::invalid_argument);
}

}  // namespace
