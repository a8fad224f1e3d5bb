#include "probe/html_safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "support/test_support.h"

namespace {

using probe::CustomerHtmlSafetyFinding;
using probe::scan_customer_html_text;

const std::string MISSING = "Customer-facing HTML is missing a required brand/safety phrase.";
const std::string TERM = "Customer-facing HTML contains a disallowed term.";
const std::string PATH = "Customer-facing HTML contains an absolute local path.";

// A page that carries every required phrase, as the brand bar and footer write them.
std::string safe_page(const std::string& body) {
  return "<header>Prepared by Oskel Automation</header><p>Generated 2026-01-05 10:00</p>" + body +
         "<footer>Local-first privacy note. Local automation that stays on your machine. " +
         std::string(core::SUPPORT_EMAIL) + "</footer>";
}

bool has_path_finding(std::string_view text) {
  const auto findings = scan_customer_html_text(text, {});
  return !findings.empty() && findings.back().code == "unsafe_absolute_path";
}

// Asks Python's re, one line of JSON string per case, whether either path pattern matches.
std::string python_path_verdicts(const std::vector<std::string>& texts) {
  std::string input;
  for (const auto& text : texts) input += core::quote_json_string(text) + "\n";
  return testing_support::python(
      "import re, sys, json\n"
      "w = re.compile(r'\\b[A-Za-z]:\\\\')\n"
      "h = re.compile(r'(?<![A-Za-z0-9_])/(?:Users|home)/[A-Za-z0-9_.-]+/')\n"
      "out = []\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    t = json.loads(line)\n"
      "    out.append('1' if (w.search(t) or h.search(t)) else '0')\n"
      "sys.stdout.write(''.join(out))\n",
      input);
}

TEST(HtmlSafety, EmptyPageMissesEveryRequiredPhraseInOrder) {
  std::vector<CustomerHtmlSafetyFinding> expected;
  for (const auto phrase : probe::REQUIRED_CUSTOMER_HTML_PHRASES) {
    expected.push_back({"missing_required_phrase", MISSING, std::string(phrase)});
  }
  EXPECT_EQ(scan_customer_html_text(""), expected);
  EXPECT_TRUE(scan_customer_html_text(safe_page("<p>All good.</p>")).empty());
}

TEST(HtmlSafety, ReportsMissingPhrasesThenTermsThenOnePathFinding) {
  // "Generated" without its trailing blank does not count; the terms are reported in list order, not page order, and
  // two paths still give a single path finding.
  const std::string page =
      "Prepared by Oskel Automation Generated<br>Local-first privacy note "
      "<script>var k='BEGIN PRIVATE KEY'; var t='oauth_token';</script> open "
      "me C:\\x /home/ann/x";
  const std::string_view extra[] = {"", "oauth_token", "var k"};
  const std::vector<CustomerHtmlSafetyFinding> expected = {
      {"missing_required_phrase", MISSING, "Generated "},
      {"missing_required_phrase", MISSING, "Local automation that stays on your machine"},
      {"missing_required_phrase", MISSING, std::string(core::SUPPORT_EMAIL)},
      {"unsafe_term", TERM, "open me"},
      {"unsafe_term", TERM, "oauth_token"},
      {"unsafe_term", TERM, "BEGIN PRIVATE KEY"},
      {"unsafe_term", TERM, "oauth_token"},  // once per list that names it
      {"unsafe_term", TERM, "var k"},
      {"unsafe_absolute_path", PATH, ""},
  };
  EXPECT_EQ(scan_customer_html_text(page, probe::REQUIRED_CUSTOMER_HTML_PHRASES, extra), expected);
}

TEST(HtmlSafety, GivenRequiredPhrasesReplaceTheDefaults) {
  const std::string_view only[] = {"Quarterly", ""};
  EXPECT_EQ(scan_customer_html_text("", only),
            (std::vector<CustomerHtmlSafetyFinding>{{"missing_required_phrase", MISSING, "Quarterly"}}));
  EXPECT_TRUE(scan_customer_html_text("", {}).empty());
}

TEST(HtmlSafety, FindsEachDefaultTermCaseSensitively) {
  for (const auto term : probe::DEFAULT_UNSAFE_CUSTOMER_HTML_TERMS) {
    SCOPED_TRACE(term);
    EXPECT_EQ(scan_customer_html_text(safe_page("<p>x" + std::string(term) + "x</p>")),
              (std::vector<CustomerHtmlSafetyFinding>{{"unsafe_term", TERM, std::string(term)}}));
  }
  struct Case {
    const char* body;
    const char* term;  // nullptr: no finding
  };
  const Case cases[] = {
      {"Click Open me to start", nullptr},
      {"Open_me.txt", nullptr},
      {"Customer Portal", nullptr},
      {"Smtp_Password", nullptr},
      {"une p\u00e2te fra\u00eeche", "\u00e2"},
      {"caf\u00c3\u00a9 \u00e2\u0080\u0094 mojibake", "\u00e2"},  // an em dash read as Windows-1252
      {"\u00f0\u009f\u0098\u0080", "\u00f0"},                     // an emoji read as Latin-1
      {"-----BEGIN RSA PRIVATE KEY-----", nullptr},
      {"<input name=\"SMTP_PASSWORD\">", "SMTP_PASSWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<CustomerHtmlSafetyFinding> expected;
    if (c.term != nullptr) expected.push_back({"unsafe_term", TERM, c.term});
    EXPECT_EQ(scan_customer_html_text(safe_page(c.body)), expected);
  }
}

TEST(HtmlSafety, UploadExtraTermsAddToTheDefaults) {
  const std::string_view extra[] = {"smtp_password", "/home/"};
  EXPECT_EQ(scan_customer_html_text(safe_page("smtp_password"), probe::REQUIRED_CUSTOMER_HTML_PHRASES, extra),
            (std::vector<CustomerHtmlSafetyFinding>{{"unsafe_term", TERM, "smtp_password"},
                                                    {"unsafe_term", TERM, "smtp_password"}}));
  EXPECT_EQ(scan_customer_html_text(safe_page("see /home/ for"), probe::REQUIRED_CUSTOMER_HTML_PHRASES, extra),
            (std::vector<CustomerHtmlSafetyFinding>{{"unsafe_term", TERM, "/home/"}}));
}

TEST(HtmlSafety, FindsDrivePathsAndHomeFolderPaths) {
  struct Case {
    const char* text;
    bool path;
  };
  const Case cases[] = {
      {"C:\\", true},
      {"in C:\\Users", true},
      {"\"d:\\data\"", true},
      {"<td>Z:\\</td>", true},
      {"ABC:\\", false},
      {"7C:\\", false},
      {"_C:\\", false},
      {"C:/Temp/x", false},
      {"C:\\\\", true},
      {"1:\\", false},
      {"\u00e9C:\\", false},  // a Latin letter beyond ASCII is a word character
      {"\u0663C:\\", false},  // an Arabic-Indic digit
      {"\u4e2dC:\\", false},  // a CJK ideograph
      {"\u216bC:\\", false},  // Roman numeral twelve: a letter number
      {"\u00b2C:\\", false},  // superscript two: another number
      {"\u0301C:\\", true},   // a combining accent is not a word character
      {"\u00a0C:\\", true},   // no-break space
      {"\351C:\\", true},     // the byte 0xE9 alone is not UTF-8: it travels as a surrogate escape
      {"\u00c9:\\", false},   // the drive letter itself must be ASCII
      {"/home/user/", true},
      {"/Users/user/", true},
      {"(/Users/a.b-c_d/x", true},
      {"/home/", false},
      {"/home//", false},  // the user name needs one character
      {"x/home/user/", false},
      {"_/home/user/", false},
      {"./home/user/", true},
      {"\u00e9/home/user/", true},  // the lookbehind is ASCII only
      {"/home/us er/", false},
      {"/home/user", false},   // the user name must be followed by a slash
      {"/Home/user/", false},  // case-sensitive
      {"/users/user/", false},
      {"/home/x/home/y/", true},
      {"/home/\u00e9/", false},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_path_finding(c.text), c.path);
    texts.emplace_back(c.text);
  }
  std::string ours;
  for (const auto& c : cases) ours += c.path ? '1' : '0';
  EXPECT_EQ(python_path_verdicts(texts), ours);  // the table agrees with Python's re
}

TEST(HtmlSafety, PathPatternsAgreeWithPythonOnRandomText) {
  // A small alphabet makes matches and near misses frequent. The lone byte 0xE9 is not UTF-8 and reaches Python as the
  // surrogate escape U+DCE9, a non-word character.
  const std::vector<std::string> alphabet = {"C",      "c",      "x",      "Z",      "7",       "_",      ":",
                                             "\\",     " ",      "\"",     ">",      "/",       "home",   "Users",
                                             "user",   ".",      "-",      "/home/", "/Users/", "\u00e9", "\u0663",
                                             "\u0301", "\u4e2d", "\u00a0", "\u2160", "\xe9"};
  std::mt19937 random(20261215);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 9);
    for (int j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  const std::string expected = python_path_verdicts(texts);
  ASSERT_EQ(expected.size(), texts.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < texts.size() && mismatches < 10; ++i) {
    if (has_path_finding(texts[i]) == (expected[i] == '1')) continue;
    ADD_FAILURE() << "disagrees with Python on " << core::quote_json_string(texts[i]);
    ++mismatches;
  }
}

TEST(HtmlSafety, WordBoundaryBeforeDriveLetterAgreesWithPythonForEveryCodePoint) {
  // One verdict per code point: whether a drive path right after it matches; '-' where Python's Unicode tables do not
  // assign the code point yet (its tables may be older than ours).
  const std::string expected = testing_support::python(
      "import re, sys, unicodedata\n"
      "w = re.compile(r'\\b[A-Za-z]:\\\\')\n"
      "sys.stdout.write(''.join('-' if unicodedata.category(chr(cp)) == 'Cn' else\n"
      "    ('1' if w.search(chr(cp) + 'C:\\\\') else '0') for cp in range(0x110000)))\n");
  ASSERT_EQ(expected.size(), 0x110000u);
  int mismatches = 0;
  for (std::uint32_t cp = 0; cp < 0x110000 && mismatches < 10; ++cp) {
    if (expected[cp] == '-') continue;
    std::string text;
    core::append_utf8(text, cp);
    text += "C:\\";
    if (has_path_finding(text) == (expected[cp] == '1')) continue;
    ADD_FAILURE() << "disagrees with Python after U+" << std::hex << cp;
    ++mismatches;
  }
}

}  // namespace
