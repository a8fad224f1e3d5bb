/*
 * Checks the five text tests of probe in two ways: against answers written here, and against
 * Python's float(), dateutil and regular expressions. For the second way the texts go in one batch
 * through ask_python, our_answer builds the same five-digit string from the C++ functions, and
 * expect_python_agrees compares the two by position. The first three tests need no Python and
 * state the rules by example; the last two send a table of edge cases and a batch of generated
 * texts. Both sides list number, date, e-mail, phone and invoice in this order, so a change of
 * order must be made on both.
 */
#include "probe/readers/value_tests.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::python;

// The five tests as the Python tools define them, asked of every text in one process: float()
// after removing "$", "," and " ", with no other white space left for float() to strip; dateutil's parse (default
// today) unless number-like; and re.fullmatch with the three patterns. Each answer is five digits, 1 for a pass.
std::vector<std::string> ask_python(const std::vector<std::string>& texts) {
  // Texts travel as lines of hex digits, because they may hold newlines, NUL bytes or broken UTF-8
  // that plain lines would not carry: "12\n" goes out as 31320a. An empty text becomes an empty
  // line and still gets an answer, since the script drops only the piece after the last newline.
  std::string input;
  for (const auto& text : texts) {
    // The byte has to be unsigned: as a negative char, 0xE2 shifted by four would index before the
    // digit string. Here it gives 14 and 2, so "e2".
    for (const unsigned char c : text) input += "0123456789abcdef"[c >> 4], input += "0123456789abcdef"[c & 15];
    input += '\n';
  }
  // Decoding with surrogateescape turns a byte that is not UTF-8, such as the 0xFF in the table
  // below, into a lone surrogate, so one such text does not stop the whole batch. The isspace
  // check stands before float(), which would otherwise strip a tab and accept "\t12".
  const std::string out = python(R"(
import re, sys, warnings
from dateutil import parser
warnings.simplefilter('ignore')
EMAIL = re.compile(r'^[^@\s]+@[^@\s]+\.[^@\s]+$')
PHONE = re.compile(r'^\+?[\d\s().-]{7,}$')
INVOICE = re.compile(r'^[A-Z]{0,6}[-_#]?\d{2,}$', re.IGNORECASE)
def number_like(text):
    rest = text.replace('$', '').replace(',', '').replace(' ', '')
    if any(c.isspace() for c in rest):
        return False
    try:
        float(rest)
        return True
    except ValueError:
        return False
def date_like(text):
    if number_like(text):
        return False
    try:
        parser.parse(text)
        return True
    except Exception:
        return False
for line in sys.stdin.read().split('\n')[:-1]:
    text = bytes.fromhex(line).decode('utf-8', 'surrogateescape')
    flags = (number_like(text), date_like(text), EMAIL.fullmatch(text), PHONE.fullmatch(text), INVOICE.fullmatch(text))
    print(''.join('1' if flag else '0' for flag in flags))
)",
                                 input);
  std::vector<std::string> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  return answers;
}

// Asks each question twice, through the single function and through classify_value, and writes '?'
// where the two differ. Python prints only 0 and 1, so such a split fails the comparison even if
// one of the two is right. "2024-03-15" is a date and phone-like but nothing else, which gives
// 01010.
std::string our_answer(const std::string& text) {
  const probe::ValueTraits traits = probe::classify_value(text);
  const bool single[] = {probe::is_number_like(text), probe::is_date_like(text), probe::is_email_like(text),
                         probe::is_phone_like(text), probe::is_invoice_id_like(text)};
  const bool combined[] = {traits.number_like, traits.date_like, traits.email_like, traits.phone_like,
                           traits.invoice_id_like};
  std::string answer;
  for (int i = 0; i < 5; ++i) answer += single[i] == combined[i] ? (single[i] ? '1' : '0') : '?';
  return answer;
}

void expect_python_agrees(const std::vector<std::string>& texts) {
  const auto theirs = ask_python(texts);
  // The loop indexes theirs by the position of the text, so a wrong count must end the comparison
  // here; ASSERT_EQ returns from this function only.
  ASSERT_EQ(theirs.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(our_answer(texts[i]), theirs[i]) << "text: " << texts[i];
  }
}

// What counts is the text left after the removals: "$1,234.50" becomes 1234.50 and passes,
// "(1,234.50)" becomes (1234.50), which float() refuses. An underscore is accepted only between
// two digits, hence 1_000 but not _1, 1_ or 1__0.
TEST(ValueTests, NumberLikeFollowsTheFloatLiteral) {
  struct Case {
    const char* text;
    bool number_like;
  };
  // Some literals are written in two parts because a hex escape takes in every hex digit after it:
  // "\xA012" would be read as one escape, while "\xA0" "12" is a byte and two digits.
  const Case cases[] = {
      {"$1,234.50", true},
      {"-12", true},
      {"1e3", true},
      {"1 234", true},
      {"NaN", true},
      {"-Infinity", true},
      {".5", true},
      {"5.", true},
      {"1_000", true},
      {"in f", true},  // spaces go first
      {" $ 1,200.50 ", true},
      {"\xD9\xA1\xD9\xA2", true},  // Arabic-Indic digits, which float() reads
      // Only "$", "," and the blank are removed; float() would strip other white space, the rule does not.
      {"\t12", false},
      {"12\t", false},
      {"12\n", false},
      {"\xC2\xA0"
       "12",
       false},  // no-break space
      {"$\xC2\xA0"
       "1,200",
       false},
      {"1,200\xE2\x80\x80", false},  // en quad
      {"\x1C"
       "1",
       false},
      {"(1,234.50)", false},
      {"12%", false},
      {"\xE2\x82\xAC"
       "5",
       false},
      {"1__0", false},
      {"_1", false},
      {"1_", false},
      {"1e", false},
      {".", false},
      {"$", false},
      {"", false},
      {"infinit", false},
      {"=SUM(B2:B9)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(probe::is_number_like(c.text), c.number_like);
  }
}

TEST(ValueTests, PatternsMatchTheWholeText) {
  EXPECT_TRUE(probe::is_email_like("a.b@mail.example.com"));
  EXPECT_FALSE(probe::is_email_like("a@b@c.d"));
  EXPECT_FALSE(probe::is_email_like("name@host."));
  EXPECT_TRUE(probe::is_phone_like("2024-03-15"));  // ISO dates are phone-like too
  EXPECT_TRUE(probe::is_phone_like("1000.00"));
  EXPECT_FALSE(probe::is_phone_like("1,000.00"));
  EXPECT_TRUE(probe::is_invoice_id_like("inv-0042"));
  EXPECT_TRUE(probe::is_invoice_id_like("42"));
  EXPECT_FALSE(probe::is_invoice_id_like("INVOICE-42"));  // seven letters
}

// The number test goes first and keeps numbers from the date parser. The dashes in "2024-03-15"
// make it unreadable for float(), so that text does reach the parser.
TEST(ValueTests, DateLikeExcludesNumbers) {
  EXPECT_FALSE(probe::is_date_like("2024"));  // the parser reads a year, but it is a number
  EXPECT_TRUE(probe::is_number_like("2024"));
  EXPECT_TRUE(probe::is_date_like("2024-03-15"));
  EXPECT_TRUE(probe::is_date_like("March 5, 2024"));
  EXPECT_FALSE(probe::is_date_like("1000.00"));
  EXPECT_FALSE(probe::is_date_like("Acme Corp"));
}

TEST(ValueTests, AgreeWithPythonOnATable) {
  // The explicit length keeps the NUL in std::string("1\x00", 2); from the plain literal the text
  // would end after the 1. Several entries come in pairs around a limit: 123456 is one character
  // short for a phone number and 1234567 just long enough, ABCDEF12 has the six letters an invoice
  // number may have and ABCDEFG12 one more.
  expect_python_agrees({
      // float() edge cases
      "1_000",
      "1__0",
      "_1",
      "1e3",
      ".5",
      "5.",
      "nan",
      "-Infinity",
      "infinity",
      "in f",
      "(1,234.50)",
      "12%",
      "\xE2\x82\xAC"
      "5",
      "\xD9\xA1\xD9\xA2\xD9\xA3",  // Arabic-Indic digits, which float() reads
      "\xC2\xA0"
      "1",
      "\t1",
      "$\t1",
      "$\x1c"
      "1",
      "\xC2\x85"
      "1",
      "1\xE2\x80\x80",
      "1\xE2\x80\x80"
      "2",
      "1_e5",
      "1e1_0",
      "1_.5",
      "+.5",
      "e5",
      "1e",
      "infinit",
      "+nan",
      "1 _0",
      "0x10",
      "\xEF\xBC\x91\xEF\xBC\x92",
      "\xC2\xB2",
      std::string("1\x00", 2),
      "1,234,567.89",
      "-$5",
      "$-5",
      "1.2.3",
      // e-mail
      "a@b.c",
      "a@b",
      "@b.c",
      "a@.c",
      "a@b.",
      "a@@b.c",
      "a b@c.d",
      "a@b.c.d",
      "a\xC2\xA0"
      "b@c.d",
      "\xC3\xA9@x.fr",
      "a@b..c",
      "a@.b.c",
      "first.last@sub.example.co.uk",
      // phone
      "555-123-4567",
      "(555) 123-4567",
      "+1 555 123 4567",
      "+ 5551234",
      "++5551234",
      "123456",
      "1234567",
      "555.123.4567",
      "2024-03-15",
      "1000.00",
      "\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4",
      "555\xE2\x80\x80"
      "1234",
      "555\xC2\xB2"
      "1234",
      "+",
      "(((((((",
      "       ",
      // invoice numbers
      "INV-001",
      "inv_001",
      "#12",
      "ABCDEF12",
      "ABCDEFG12",
      "A-1",
      "12",
      "1",
      "INV--01",
      "\xC5\xBF"
      "01",  // long s
      "\xE2\x84\xAA"
      "01",
      "\xC4\xB0"
      "01",
      "\xC4\xB1"
      "01",
      "\xC3\xA9"
      "01",
      "INV 01",
      "INV-\xD9\xA1\xD9\xA2",
      // dates and the rest
      "2024",
      "2024-03-15",
      "03/15/2024",
      "March 5, 2024",
      "Tuesday",
      "10:30 PM",
      "=SUM(B2:B9)",
      "Acme Corp",
      "",
      "caf\xC3\xA9",
      "2024-01-\xFF",
  });
}

// Texts assembled at random from pieces that sit on the edges of the five rules.
TEST(ValueTests, AgreeWithPythonOnGeneratedTexts) {
  // The pieces are small enough to meet in telling ways: "1", "e", "12" make the number 1e12, and
  // "a", "@", "b.c" make an e-mail address.
  const std::vector<std::string> pieces = {"1",
                                           "12",
                                           "2024",
                                           "03",
                                           "0",
                                           "7",
                                           "123",
                                           "e",
                                           "E",
                                           "+",
                                           "-",
                                           ".",
                                           "_",
                                           ",",
                                           "$",
                                           " ",
                                           "\t",
                                           "\xC2\xA0",
                                           "\xE2\x80\x80",
                                           "\xD9\xA1",
                                           "\xEF\xBC\x95",
                                           "\xC2\xB2",
                                           "inf",
                                           "NaN",
                                           "Infinity",
                                           "x",
                                           "@",
                                           "a",
                                           "b.c",
                                           "(",
                                           ")",
                                           "#",
                                           "INV",
                                           "ABCDEFG",
                                           "\xC5\xBF",
                                           "\xE2\x84\xAA",
                                           "\xC3\xA9",
                                           "%",
                                           "/",
                                           ":",
                                           "Jan",
                                           "am"};
  // With a fixed seed, and with % in place of a standard distribution, whose results differ
  // between libraries, the same texts are built on every run, so a failing text can be produced
  // again.
  std::mt19937 random(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Gives one to six pieces, so no text here is empty; the table covers that case.
    const int count = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    texts.push_back(text);
  }
  expect_python_agrees(texts);
}

}  // namespace
