#include "core/text.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/test_support.h"

namespace {

using testing_support::python;

#ifndef _WIN32  // names as bytes; Windows names are UTF-16 (below)
TEST(Text, UndecodableNameBytesTravelAsSurrogatesAndRoundTrip) {
  struct Case {
    std::string native;
    std::string json;  // what the ASCII encoder writes for the text form
  };
  const Case cases[] = {
      {"caf\xC3\xA9.csv", "\"caf\\u00e9.csv\""},
      {"caf\xE9.csv", "\"caf\\udce9.csv\""},              // Latin-1 byte, not UTF-8
      {"a\xED\xB2\x80z", "\"a\\udced\\udcb2\\udc80z\""},  // an encoded surrogate is itself undecodable
      {"\xE2\x82"
       "A",
       "\"\\udce2\\udc82A\""},                     // a truncated sequence
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},  // a real character beyond the basic plane
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = core::path_text(std::filesystem::path(c.native));
    EXPECT_EQ(core::quote_json_string(text), c.json);
    EXPECT_EQ(core::path_from_text(text).native(), c.native);
  }
}
#endif

#ifdef _WIN32
// Windows names are UTF-16, not always well formed: a lone surrogate travels as its own code point, as
// Python keeps it in a str, and comes back as the same unit.
TEST(Text, WindowsNamesTravelAsTheirCodePointsAndRoundTrip) {
  struct Case {
    std::wstring native;
    std::string json;
  };
  const Case cases[] = {
      {L"caf\u00e9.csv", "\"caf\\u00e9.csv\""},
      {L"\u6f22\u5b57 \u0416.xlsx", "\"\\u6f22\\u5b57 \\u0416.xlsx\""},  // outside any ANSI code page
      {L"\U0001F600", "\"\\ud83d\\ude00\""},                             // a pair: one character
      {std::wstring(L"a") + wchar_t(0xD800) + L"z", "\"a\\ud800z\""},    // a lone surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = core::path_text(std::filesystem::path(c.native));
    EXPECT_EQ(core::quote_json_string(text), c.json);
    EXPECT_EQ(core::path_from_text(text).native(), c.native);
  }
}
#endif

TEST(Text, LowerMatchesPythonStrLower) {
  const std::vector<std::string> samples = {
      "Invoices.XLSX",           "STRASSE Straße", "\xC4\xB0stanbul",   "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3",
      "\xCE\xA3 alone",          "A\xCE\xA3.b",    "\xC3\x89T\xC3\x89", "\xE1\xBA\x9E",
      "\xF0\x90\x90\x80 Deseret"};
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample);
    const std::string expected = python("import sys; sys.stdout.write(sys.stdin.read().lower())", sample);
    EXPECT_EQ(core::lower(sample), expected);
  }
}

TEST(Text, CasefoldMatchesPythonStrCasefold) {
  // Every scalar value on its own, then texts where folding changes length or meets combining marks.
  std::string folded;
  for (std::uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string single;
    core::append_utf8(single, cp);
    folded += core::casefold(single) + '\n';
  }
  const std::string folded_by_python = python(
      "import sys\n"
      "sys.stdout.buffer.write(''.join(chr(c).casefold() + '\\n' for c in range(1, 0x110000)"
      " if not 0xD800 <= c <= 0xDFFF).encode())");
  EXPECT_TRUE(folded == folded_by_python);
  for (const std::string sample :
       {"Stra\xC3\x9F"
        "e",
        "STRASSE", "\xC4\xB0stanbul", "\xEF\xAC\x81le", "E\xCC\x81t\xC3\xA9", "\xCE\xA3\xCE\x91\xCE\xA3"}) {
    SCOPED_TRACE(sample);
    EXPECT_EQ(core::casefold(sample), python("import sys; sys.stdout.write(sys.stdin.read().casefold())", sample));
  }
  EXPECT_EQ(core::casefold("a\xED\xB2\x80Z"), "a\xED\xB2\x80z");  // a surrogate escape passes through
}

TEST(Text, ExtensionRule) {
  struct Case {
    const char* name;
    const char* extension;
    const char* stem;
  };
  const Case cases[] = {
      {"a.b.csv", ".csv", "a.b"}, {"Invoice.XLSX", ".XLSX", "Invoice"},
      {".xlsx", "", ".xlsx"},     {"report.", "", "report."},
      {"README", "", "README"},   {"..csv", ".csv", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::file_extension(c.name), c.extension);
    EXPECT_EQ(core::file_stem(c.name), c.stem);
  }
}

}  // namespace
