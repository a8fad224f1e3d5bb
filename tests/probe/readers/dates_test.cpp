#include "probe/readers/dates.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::python;

const core::DateTime DEFAULT_TIME{2024, 1, 15, 0, 0, 0, 0, std::nullopt};  // a Monday

// Parses each text with dateutil in one Python process. Texts travel as hex (they may hold any
// byte); each answer is the ISO form of the result, "-" when dateutil refuses the text, or "ERR"
// when it accepts but cannot print the result (an offset of a day or more). With `with_default`
// the default is DEFAULT_TIME, else dateutil's own (today at midnight).
std::vector<std::string> ask_dateutil(const std::vector<std::string>& texts, bool with_default = true) {
  std::string input;
  for (const auto& text : texts) {
    for (const unsigned char c : text) input += "0123456789abcdef"[c >> 4], input += "0123456789abcdef"[c & 15];
    input += '\n';
  }
  const std::string default_argument = with_default ? "default=datetime.datetime(2024, 1, 15)" : "";
  const std::string code = R"(
import sys, datetime, warnings
from dateutil import parser
warnings.simplefilter('ignore')
for line in sys.stdin.read().split('\n')[:-1]:
    text = bytes.fromhex(line).decode('utf-8', 'surrogateescape')
    try:
        result = parser.parse(text, DEFAULT)
    except Exception:
        print('-')
        continue
    try:
        print(result.isoformat())
    except Exception:
        print('ERR')
)";
  std::string program = code;
  program.replace(program.find("DEFAULT"), 7, default_argument);
  const std::string out = python(program, input);
  std::vector<std::string> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  return answers;
}

std::string our_answer(const std::string& text) {
  const auto parsed = probe::parse_lenient_date(text, DEFAULT_TIME);
  return parsed ? core::to_iso(*parsed) : "-";
}

TEST(LenientDate, ReadsTheCommonForms) {
  struct Case {
    const char* text;
    const char* iso;
  };
  const Case cases[] = {
      {"2024-03-15", "2024-03-15T00:00:00"},
      {"2024-03-15 10:30:15", "2024-03-15T10:30:15"},  // as workbook date cells are rendered
      {"2024-03-15 10:30:15.250000", "2024-03-15T10:30:15.250000"},
      {"2024-03-15T10:30:15Z", "2024-03-15T10:30:15+00:00"},
      {"2024-03-15T10:30:15-08:00", "2024-03-15T10:30:15-08:00"},
      {"03/15/2024", "2024-03-15T00:00:00"},  // month first when both could be either
      {"04/03/2024", "2024-04-03T00:00:00"},
      {"15/03/2024", "2024-03-15T00:00:00"},  // day first when the first cannot be a month
      {"2024/03/15", "2024-03-15T00:00:00"},
      {"15.03.2024", "2024-03-15T00:00:00"},
      {"2024-3-5", "2024-03-05T00:00:00"},
      {"3/5/24", "2024-03-05T00:00:00"},
      {"March 5, 2024", "2024-03-05T00:00:00"},
      {"5 Mar 2024", "2024-03-05T00:00:00"},
      {"Mar 2024", "2024-03-15T00:00:00"},  // the day comes from the default
      {"Sept 5th", "2024-09-05T00:00:00"},
      {"March", "2024-03-15T00:00:00"},
      {"Tuesday", "2024-01-16T00:00:00"},  // the next Tuesday on or after the default
      {"Monday", "2024-01-15T00:00:00"},
      {"10:30", "2024-01-15T10:30:00"},
      {"10:30:15", "2024-01-15T10:30:15"},
      {"10:30 PM", "2024-01-15T22:30:00"},
      {"12:05 am", "2024-01-15T00:05:00"},
      {"10 a.m.", "2024-01-15T10:00:00"},
      {"Fri, 15 Mar 2024 10:30:00 +0000", "2024-03-15T10:30:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(our_answer(c.text), c.iso);
  }
}

TEST(LenientDate, RejectsNonDates) {
  const char* const texts[] = {
      "",
      "   ",
      "hello",
      "Invoice 2024-01-01",
      "INV-001",
      "noon",
      "2024-13-01",
      "31/02/2024",
      "Feb 30 2024",
      "12-34-5678",
      "555-123-4567",
      "$1,200.00",
      "25:00",
      "10:61",
      "1/2/3/4",
      "am",
      "Z",
      "nan",
      "inf",
      "10 PM PM",
      "13:00 PM",
      "Acme Corp",
      "john@example.com",
      "=SUM(B2:B9)",
      "Q1 2024",
      "FY2024",
      "12%",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(probe::parse_lenient_date(text, DEFAULT_TIME).has_value());
  }
}

// Where this parser deliberately answers differently from dateutil: dateutil keeps a zone offset
// of a day or more ("10:00 +99") and fails only when the time is printed, while here it is kept
// as it is, and refused when its minute count does not fit an int ("10:00 +05:99999999999").
bool is_deliberate_difference(const std::string& theirs) { return theirs == "ERR"; }

TEST(LenientDate, AgreesWithDateutil) {
  const std::vector<std::string> texts = {
      // ISO and near-ISO
      "2024-03-15", "2024-03-15T10:30", "2024-03-15T10:30:15", "2024-03-15 10:30:15", "2024-03-15 10:30:15.123456",
      "2024-03-15T10:30:15.5Z", "2024-03-15T10:30:15+05:30", "2024-03-15T10:30:15-0800", "2024-03-15T10:30:15 +05",
      "2024-03-15T10:30:15 UTC", "2024-03-15 10:30 GMT+3", "2024-03-15 10:30 EST", "2024-03-15T10:30:15.1234567",
      "20240315", "20240315T1030", "20240315103015", "240315", "103015", "103015.5", "19990101T23", "19990101T2359",
      "2024-03", "03-2024", "2024/3", "2024 - 03 - 15", "2024-03-15 Friday", "2024-03-15 10:30:15 PM",
      "10:30 +05:00 (IST)", "10:00 +99", "10:00 +05:99999999999",
      // numeric dates in every order
      "03/15/2024", "15/03/2024", "2024/03/15", "15.03.2024", "2024-3-5", "3/5/24", "5-3-99", "12-25", "25-12", "99-01",
      "1/2/3/4", "12-34-5678", "2024-13-01", "31/02/2024", "29/02/2023", "29/02/2024", "5/2024", "1999 01 01",
      "01 01 1999", "1 2 3", "3 4", "00/00/0000", "0000-01-01", "9999-12-31", "10000-01-01",
      // month and weekday names
      "March 5, 2024", "5 Mar 2024", "Mar 2024", "Mar-05-2024", "05-Mar-2024", "2024-Mar-05", "Tuesday", "March",
      "Jan of 24", "Jan of xyz", "Sept 5th", "5th of March", "15th March 2024", "15 March", "March 15",
      "Mon, 15 Mar 2024 10:30:00 +0000", "Fri, 15 Mar 2024 10:30:00 GMT", "Sep.20.2009", "Jan 1 1999 10:00",
      "10:00 Jan 1 1999", "Feb 29", "Feb 29 2023", "Feb 30", "Dec 9999 Saturday", "Saturday", "on Monday",
      "Monday at 10", "JANUARY 1ST", "jan-feb", "Mar Apr", "Tue Wed",
      // times
      "10:30", "10:30 PM", "10:30PM", "10:30:15", "10:30 p.m.", "10 am", "10am", "13pm", "13 pm", "12:00 AM",
      "12:00 PM", "0:00 am", "00:00", "24:00", "23:59:59", "23:59:60", "1:2:3", "4:30:21.447", "10:30:15,123", "10h",
      "10h30", "10h30m", "10 h 30 m 15 s", "1.5h", "2.25 hours", "T10:30", "10:30Z", "10:",
      // numbers alone and money
      "2024", "12", "0", "31", "30", "1st", "31st", "1999", "99", "100", "1.5", "0.5", "10.", ".5", "1,200", "12.30",
      "12.30.45", "12,5", "1000.00", "$1,200.00", "1e5", "-5", "+5",
      // words and identifiers
      "noon", "hello", "Invoice 2024-01-01", "INV-001", "Q1 2024", "FY2024", "March 2024 consulting", "a.m.", "10 a.m.",
      "am", "Z", "UTC", "inf", "nan", "Infinity", "-", ",", " ", "", "the 5th",
      // phone numbers and other digit runs
      "555-123-4567", "(555) 123-4567", "+1 555 123 4567", "555.123.4567", "5551234567", "123-45-6789",
      // beyond ASCII
      "\xD9\xA1\xD9\xA2/\xD9\xA0\xD9\xA3/\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4",  // Arabic-Indic digits
      "\xC2\xB2"
      "2024",  // superscript two
      "2024-03-15\xC2\xA0"
      "10:30",                                                   // no-break space
      "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-01-01",  // full-width digits
      "M\xC3\xA4rz 2024",
      "Jan\xC2\xA0"
      "5",
      "10:30\xE2\x80\x80PM", "Jan-\xC2\xB2", "Jan of \xC2\xB2", std::string("2024\x00-01-01", 11),  // NUL is skipped
      "caf\xC3\xA9", "\xE2\x84\xAA",
      "2024-01-\xFF",  // not UTF-8
  };
  const auto theirs = ask_dateutil(texts);
  ASSERT_EQ(theirs.size(), texts.size());
  int accepted = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const std::string ours = our_answer(texts[i]);
    accepted += ours != "-";
    if (is_deliberate_difference(theirs[i])) continue;
    EXPECT_EQ(ours, theirs[i]);
  }
  EXPECT_GT(accepted, 60);  // the table must exercise acceptance, not only refusal
}

// Texts assembled at random from date-like pieces, where the rules interact in ways no table lists.
TEST(LenientDate, AgreesWithDateutilOnGeneratedTexts) {
  const std::vector<std::string> pieces = {
      "1",   "12",   "2024",   "03",       "15",       "31",   "29",  "13",    "24",       "99",       "0",       "00",
      "123", "1234", "123456", "12345678", "103015.5", "12.5", "1.5", "-",     "/",        ".",        ",",       ":",
      " ",   " ",    "+",      "(",        ")",        "'",    "T",   "Z",     "UTC",      "GMT",      "EST",     "am",
      "PM",  "a",    "p",      "a.m.",     "h",        "m",    "s",   "hours", "of",       "on",       "at",      "th",
      "Jan", "Sept", "Dec",    "Mon",      "Tuesday",  "inf",  "x",   "e",     "\xC2\xB2", "\xD9\xA1", "\xC2\xA0"};
  std::mt19937 random(20240315);
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 7);
    for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    texts.push_back(text);
  }
  const auto theirs = ask_dateutil(texts);
  ASSERT_EQ(theirs.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string ours = our_answer(texts[i]);
    if (is_deliberate_difference(theirs[i])) continue;
    EXPECT_EQ(ours, theirs[i]) << "text: " << texts[i];
  }
}

// Numeric dates and times of every digit count and separator, where the common shapes are read
// without the lexer and must still come out as the full rules say.
TEST(LenientDate, AgreesWithDateutilOnGeneratedNumericShapes) {
  std::mt19937 random(15032024);
  const auto digits = [&](int most) {
    std::string out(random() % static_cast<unsigned>(most + 1), '0');
    for (char& c : out) c = static_cast<char>('0' + random() % 10);
    return out;
  };
  const auto pick = [&](std::string_view choices) { return std::string(1, choices[random() % choices.size()]); };
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    const std::string separator = pick("-/.:,");
    std::string text = digits(5) + separator + digits(4);
    if (random() % 5 != 0) text += (random() % 4 == 0 ? pick("-/") : separator) + digits(5);
    if (random() % 2 == 0) {
      text += pick(" T t") + digits(3) + pick("::.") + digits(3);
      if (random() % 2 == 0) text += pick(":.,") + digits(3);
      if (random() % 3 == 0) text += pick(".,:") + digits(8);
      if (random() % 5 == 0) text += std::vector<std::string>{"Z", " PM", "+05:00", " ", "x", "."}[random() % 6];
    }
    texts.push_back(text);
  }
  const auto theirs = ask_dateutil(texts);
  ASSERT_EQ(theirs.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (is_deliberate_difference(theirs[i])) continue;
    EXPECT_EQ(our_answer(texts[i]), theirs[i]) << "text: " << texts[i];
  }
}

// Validity of a partial date depends on today, as with dateutil's own default.
TEST(LenientDate, AcceptanceUsesTodayAsTheDefault) {
  const std::vector<std::string> texts = {"Feb 29", "31st", "30", "Saturday", "Feb", "10:30", "29/02", "31 Nov"};
  const auto theirs = ask_dateutil(texts, false);
  ASSERT_EQ(theirs.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(probe::accepts_lenient_date(texts[i]), theirs[i] != "-");
  }
}

TEST(LenientDate, QuickRejectionNeverRefusesADate) {
  const std::vector<std::string> texts = {"on Monday",
                                          "Monday",
                                          ", 2024",
                                          "- 5",
                                          "'24",
                                          "Jan",
                                          "t10:30",
                                          "March 5",
                                          "at 10am",
                                          "10am",
                                          "\xC2\xA0"
                                          "5",
                                          "hello",
                                          "$5",
                                          "(555) 123-4567",
                                          "+5",
                                          "Invoice 5",
                                          "am 5",
                                          "inf",
                                          "Janu",
                                          "@home"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    if (!probe::could_be_date(text)) {
      EXPECT_FALSE(probe::accepts_lenient_date(text));
    }
  }
  EXPECT_FALSE(probe::could_be_date("Acme Corp"));
  EXPECT_FALSE(probe::could_be_date("$1,200.00"));
  EXPECT_FALSE(probe::could_be_date("john@example.com"));
  EXPECT_TRUE(probe::could_be_date("on Monday"));
}

}  // namespace
