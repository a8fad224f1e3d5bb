#include "probe/readers/dates.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

// The rules are those of dateutil.parser.parse with its default settings (month before day in
// ambiguous numeric dates, not fuzzy): a cell counts as a date exactly when that widely used
// parser reads it as one, so the counts are predictable and can be checked against it. The text
// is split into tokens as dateutil's lexer splits it; each token is then read in turn, a number
// looking ahead at its neighbours to tell a date from a time, and finally the numbers collected
// for the date are assigned to year, month and day.

namespace probe {
namespace {

using Int = std::int64_t;

// Numbers in a date are only compared with small limits, so longer ones saturate here.
constexpr Int SATURATED = 1'000'000'000'000'000;

// ---- Characters -------------------------------------------------------------------------------
// The lexer needs to know, per character, whether Python calls it a letter, a digit or white
// space, and ASCII characters by value. So the text is first rewritten with one byte per
// character: a decimal digit of any script becomes its ASCII digit (int() reads them), white space
// becomes a space, NUL disappears (the lexer skips it), and anything else outside ASCII becomes one
// of three marks. Token lengths, which the rules look at, keep counting characters.
constexpr char FOREIGN_LETTER = '\x80';
constexpr char FOREIGN_DIGIT = '\x81';  // str.isdigit() holds but int() refuses it: ², ①, ...
constexpr char FOREIGN_OTHER = '\x82';

// Digits str.isdigit() accepts that are not decimal digits (Python 3.11's Unicode 14 tables).
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 20> NON_DECIMAL_DIGITS = {{
    {0xB2, 0xB3},     {0xB9, 0xB9},       {0x1369, 0x1371},   {0x19DA, 0x19DA},   {0x2070, 0x2070},
    {0x2074, 0x2079}, {0x2080, 0x2089},   {0x2460, 0x2468},   {0x2474, 0x247C},   {0x2488, 0x2490},
    {0x24EA, 0x24EA}, {0x24F5, 0x24FD},   {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},
    {0x278A, 0x2792}, {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
}};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_ascii_letter(c) || c == FOREIGN_LETTER; }
bool is_digit(char c) { return is_ascii_digit(c) || c == FOREIGN_DIGIT; }
// str.isspace() within ASCII.
bool is_ascii_space(char c) { return (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= ' '); }

char foreign_character(std::uint32_t cp) {
  if (core::is_python_space(cp)) return ' ';
  if (const int digit = core::decimal_digit_value(cp); digit >= 0) return static_cast<char>('0' + digit);
  for (const auto& [first, last] : NON_DECIMAL_DIGITS) {
    if (cp >= first && cp <= last) return FOREIGN_DIGIT;
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) return FOREIGN_OTHER;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO ? FOREIGN_LETTER : FOREIGN_OTHER;
}

void normalize(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += foreign_character(core::detail::next_code_point(text, pos));
      continue;
    }
    ++pos;
    if (c != '\0') out += is_ascii_space(c) ? ' ' : c;
  }
}

// ---- Words ------------------------------------------------------------------------------------

// What a token means to the parser, looked up once when the token is made. Words match in any
// letter case.
struct Meaning {
  std::int8_t weekday = -1;  // Monday is 0
  std::int8_t month = -1;    // January is 1
  std::int8_t hms = -1;      // a unit: 0 hours, 1 minutes, 2 seconds
  std::int8_t ampm = -1;     // 0 am, 1 pm
  bool jump = false;         // skipped between the parts: " ", ",", "at", "on", "of", "th", ...
  bool pertain = false;      // "of", as in "Jan of 2024"
  bool utc = false;          // utc, gmt, z
  bool float_word = false;   // inf, infinity, nan: float() reads them, so they count as numbers
};

struct Token {
  std::string_view text;
  Meaning meaning;
};

// A word of one to eight letters lower-cased into one integer, the key of the vocabulary. Setting
// bit 5 lower-cases an ASCII letter; a foreign letter's mark stays foreign.
std::uint64_t word_key(std::string_view word) {
  std::uint64_t key = 0;
  std::memcpy(&key, word.data(), word.size());
  return key | (0x2020202020202020ULL >> (8 * (8 - word.size())));
}

// The words by key, in a small open-addressing table (a zero key marks a free slot).
class Vocabulary {
 public:
  Vocabulary() {
    // The marks the parser skips (" ", ".", ",", ";", "-", "/", "'") are told apart where tokens are made.
    for (const auto word : {"at", "on", "and", "ad", "m", "t", "of", "st", "nd", "rd", "th"}) entry(word).jump = true;
    const std::pair<std::string_view, int> weekdays[] = {
        {"mon", 0}, {"monday", 0}, {"tue", 1}, {"tuesday", 1},  {"wed", 2}, {"thu", 3},   {"thursday", 3},
        {"fri", 4}, {"friday", 4}, {"sat", 5}, {"saturday", 5}, {"sun", 6}, {"sunday", 6}};  // and wednesday
    for (const auto& [word, day] : weekdays) entry(word).weekday = static_cast<std::int8_t>(day);
    const std::pair<std::string_view, int> months[] = {
        {"jan", 1},      {"january", 1}, {"feb", 2},       {"february", 2}, {"mar", 3},      {"march", 3},
        {"apr", 4},      {"april", 4},   {"may", 5},       {"jun", 6},      {"june", 6},     {"jul", 7},
        {"july", 7},     {"aug", 8},     {"august", 8},    {"sep", 9},      {"sept", 9},     {"oct", 10},
        {"october", 10}, {"nov", 11},    {"november", 11}, {"dec", 12},     {"december", 12}};  // and september
    for (const auto& [word, month] : months) entry(word).month = static_cast<std::int8_t>(month);
    const std::pair<std::string_view, int> units[] = {{"h", 0}, {"hour", 0},   {"hours", 0},
                                                      {"m", 1}, {"minute", 1}, {"minutes", 1},
                                                      {"s", 2}, {"second", 2}, {"seconds", 2}};
    for (const auto& [word, unit] : units) entry(word).hms = static_cast<std::int8_t>(unit);
    for (const auto& [word, marker] : {std::pair{"am", 0}, {"a", 0}, {"pm", 1}, {"p", 1}}) {
      entry(word).ampm = static_cast<std::int8_t>(marker);
    }
    entry("of").pertain = true;
    for (const auto word : {"utc", "gmt", "z"}) entry(word).utc = true;
    for (const auto word : {"inf", "infinity", "nan"}) entry(word).float_word = true;
  }

  Meaning find(std::uint64_t key) const {
    for (std::size_t i = slot(key);; i = (i + 1) % SLOTS) {
      if (keys_[i] == key) return meanings_[i];
      if (keys_[i] == 0) return {};
    }
  }

 private:
  static constexpr std::size_t SLOTS = 256;
  static std::size_t slot(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 56); }

  Meaning& entry(std::string_view word) {
    const std::uint64_t key = word_key(word);
    std::size_t i = slot(key);
    while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) % SLOTS;
    keys_[i] = key;
    return meanings_[i];
  }

  std::array<std::uint64_t, SLOTS> keys_{};
  std::array<Meaning, SLOTS> meanings_{};
};

// What a word (a token of letters only) means to the parser.
Meaning meaning_of(std::string_view token) {
  static const Vocabulary VOCABULARY;
  if (token.empty()) return {};
  if (token.size() > 8) {
    // The two nine-letter words do not fit the key.
    const std::string_view lower = token.size() == 9 ? token : std::string_view();
    const auto same = [&](std::string_view word) {
      return std::equal(word.begin(), word.end(), lower.begin(), lower.end(),
                        [](char w, char c) { return w == (c >= 'A' && c <= 'Z' ? c + 32 : c); });
    };
    Meaning meaning;
    if (same("wednesday")) meaning.weekday = 2;
    if (same("september")) meaning.month = 9;
    return meaning;
  }
  return VOCABULARY.find(word_key(token));
}

// ---- Lexer ------------------------------------------------------------------------------------
// Runs of letters and runs of digits are tokens; every other character is a token of its own. A
// dot (or a comma after two digits) may join a run, since "4:30:21.447" holds a decimal second
// while "Sep.20.2009" holds separators: a run keeps its dot only when it is a plain decimal
// number, and is otherwise split at each dot and comma.
enum class LexState { WORD, NUMBER, WORD_DOT, NUMBER_DOT };

bool extends_token(LexState& state, bool& seen_letters, std::string_view text, std::size_t start, std::size_t pos) {
  const char c = text[pos];
  const bool after_dot = text[pos - 1] == '.';
  switch (state) {
    case LexState::WORD:
      seen_letters = true;
      if (c == '.') state = LexState::WORD_DOT;
      return is_letter(c) || c == '.';
    case LexState::NUMBER:
      if (c == '.' || (c == ',' && pos - start >= 2)) {
        state = LexState::NUMBER_DOT;
        return true;
      }
      return is_digit(c);
    case LexState::WORD_DOT:
      seen_letters = true;
      if (is_digit(c) && after_dot) {
        state = LexState::NUMBER_DOT;
        return true;
      }
      return c == '.' || is_letter(c);
    case LexState::NUMBER_DOT:
      if (is_letter(c) && after_dot) {
        state = LexState::WORD_DOT;
        return true;
      }
      return c == '.' || is_digit(c);
  }
  return false;
}

void push_token(std::vector<Token>& tokens, std::string_view text) {
  Token& token = tokens.emplace_back();
  token.text = text;
  const char first = text.front();
  if (is_ascii_letter(first)) {
    token.meaning = meaning_of(text);
  } else if (text.size() == 1) {
    token.meaning.jump = std::string_view(" .,;-/'").find(first) != std::string_view::npos;
  }
}

void add_token(std::string& text, std::size_t start, std::size_t end, LexState state, bool seen_letters,
               std::vector<Token>& tokens) {
  const std::string_view token(text.data() + start, end - start);
  const bool dotted = state == LexState::WORD_DOT || state == LexState::NUMBER_DOT;
  const auto dots = std::count(token.begin(), token.end(), '.');
  if (dotted && (seen_letters || dots > 1 || token.back() == '.' || token.back() == ',')) {
    std::size_t piece = 0;
    for (std::size_t k = 0; k < token.size(); ++k) {
      if (token[k] != '.' && token[k] != ',') continue;
      if (k > piece) push_token(tokens, token.substr(piece, k - piece));
      push_token(tokens, token.substr(k, 1));
      piece = k + 1;
    }
    if (piece < token.size()) push_token(tokens, token.substr(piece));
    return;
  }
  if (state == LexState::NUMBER_DOT && dots == 0) {
    // A decimal comma ("12,5") reads as a decimal point.
    std::replace(text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(end),
                 ',', '.');
  }
  push_token(tokens, token);
}

void lex(std::string& text, std::vector<Token>& tokens) {
  tokens.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos++;
    const char first = text[start];
    if (!is_letter(first) && !is_digit(first)) {
      push_token(tokens, std::string_view(text.data() + start, 1));
      continue;
    }
    LexState state = is_letter(first) ? LexState::WORD : LexState::NUMBER;
    bool seen_letters = false;
    while (pos < text.size() && extends_token(state, seen_letters, text, start, pos)) ++pos;
    add_token(text, start, pos, state, seen_letters, tokens);
  }
}

// ---- Numbers ----------------------------------------------------------------------------------

// int() of a token part: ASCII digits only (after normalising), saturated.
std::optional<Int> to_int(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  Int value = 0;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = std::min(SATURATED, value * 10 + (c - '0'));
  }
  return value;
}

// str.isdigit() of a token.
bool is_digit_token(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), is_digit);
}

// A finite decimal as Decimal() reads the tokens the lexer makes: digits with an optional point.
struct Number {
  Int whole = 0;
  std::string_view fraction;  // the digits after the point
};

std::optional<Number> read_number(std::string_view token) {
  const auto point = token.find('.');
  const std::string_view whole = token.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : token.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!std::all_of(fraction.begin(), fraction.end(), is_ascii_digit)) return std::nullopt;
  Number number{0, fraction};
  if (!whole.empty()) {
    const auto value = to_int(whole);
    if (!value) return std::nullopt;
    number.whole = *value;
  }
  return number;
}

bool has_fraction(const Number& number) { return number.fraction.find_first_not_of('0') != std::string_view::npos; }

// -1, 0 or 1 as `number` is below, at or above `value`.
int compare(const Number& number, Int value) {
  if (number.whole != value) return number.whole < value ? -1 : 1;
  return has_fraction(number) ? 1 : 0;
}

bool within(const Number& number, Int low, Int high) { return compare(number, low) >= 0 && compare(number, high) <= 0; }

// int(60 * fraction), exactly.
Int sixtieths(const Number& number) {
  Int carry = 0;
  for (auto it = number.fraction.rbegin(); it != number.fraction.rend(); ++it)
    carry = (static_cast<Int>(*it - '0') * 60 + carry) / 10;
  return carry;
}

// ---- Calendar ---------------------------------------------------------------------------------

bool is_leap(Int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

Int days_in_month(Int year, Int month) {
  static constexpr std::array<Int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 (the proleptic Gregorian calendar), and back.
Int days_from_civil(Int year, Int month, Int day) {
  year -= month <= 2 ? 1 : 0;
  const Int era = (year >= 0 ? year : year - 399) / 400;
  const Int year_of_era = year - era * 400;
  const Int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const Int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(Int days, core::DateTime& date) {
  days += 719468;
  const Int era = (days >= 0 ? days : days - 146096) / 146097;
  const Int day_of_era = days - era * 146097;
  const Int year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const Int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const Int shifted_month = (5 * day_of_year + 2) / 153;
  const Int month = shifted_month + (shifted_month < 10 ? 3 : -9);
  date.year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  date.month = static_cast<int>(month);
  date.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
}

int current_year() {
  static const int year = [] {
    ::timespec now{};
    now.tv_sec = std::time(nullptr);
    return core::local_time_from_timespec(now).year;
  }();
  return year;
}

// A two-digit year lies within 50 years of the current one.
Int convert_year(Int year, bool century_specified) {
  if (year >= 100 || century_specified) return year;
  const Int now = current_year();
  year += now / 100 * 100;
  if (year >= now + 50) return year - 100;
  if (year < now - 50) return year + 100;
  return year;
}

// ---- Year, month and day ----------------------------------------------------------------------

enum class Label { NONE, YEAR, MONTH };

struct YearMonthDay {
  std::optional<Int> year, month, day;
};

// The numbers seen for the date, in order, with those known to be a year or a month marked.
class DateNumbers {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool century_specified() const { return century_specified_; }

  // A fourth number always ends in rejection, so it is refused at once.
  bool append(Int value, Label label) {
    if (size_ == values_.size()) return false;
    if (label == Label::MONTH) {
      if (month_index_) return false;
      month_index_ = size_;
    } else if (label == Label::YEAR) {
      if (year_index_) return false;
      year_index_ = size_;
    }
    values_[size_++] = value;
    return true;
  }

  // A number written out: three digits or more make a year.
  bool append_text(std::string_view token, Label label = Label::NONE) {
    if (is_digit_token(token) && token.size() > 2) {
      century_specified_ = true;
      if (label == Label::MONTH) return false;
      label = Label::YEAR;
    }
    const auto value = to_int(token);
    return value && append(*value, label);
  }

  bool append_number(const Number& number) {
    Label label = Label::NONE;
    if (compare(number, 100) > 0) {
      century_specified_ = true;
      label = Label::YEAR;
    }
    return append(number.whole, label);
  }

  bool could_be_day(const Number& number) const {
    if (!month_index_) return within(number, 1, 31);
    const Int month = values_[*month_index_];
    const Int year = year_index_ ? values_[*year_index_] : 2000;  // a leap year when none is known
    return within(number, 1, days_in_month(year, month));
  }

  YearMonthDay resolve() const {
    const std::size_t labelled = (year_index_ ? 1 : 0) + (month_index_ ? 1 : 0);
    if ((size_ == labelled && labelled > 0) || (size_ == 3 && labelled == 2)) return from_labels();
    const auto& v = values_;
    YearMonthDay out;
    if (size_ == 1 || (month_index_ && size_ == 2)) {
      if (month_index_) out.month = v[*month_index_];
      const Int other = month_index_ ? v[1 - *month_index_] : v[0];
      if (size_ > 1 || !month_index_) (other > 31 ? out.year : out.day) = other;
    } else if (size_ == 2) {
      if (v[0] > 31) {
        out = {v[0], v[1], std::nullopt};
      } else if (v[1] > 31) {
        out = {v[1], v[0], std::nullopt};
      } else {
        out = {std::nullopt, v[0], v[1]};
      }
    } else if (size_ == 3) {
      out = resolve_three();
    }
    return out;
  }

 private:
  YearMonthDay from_labels() const {
    YearMonthDay out;
    if (year_index_) out.year = values_[*year_index_];
    if (month_index_) out.month = values_[*month_index_];
    if (size_ == 3) out.day = values_[3 - *year_index_ - *month_index_];  // both others are labelled
    return out;
  }

  YearMonthDay resolve_three() const {
    const auto& v = values_;
    if (month_index_ == 0u) return v[1] > 31 ? YearMonthDay{v[1], v[0], v[2]} : YearMonthDay{v[2], v[0], v[1]};
    if (month_index_ == 1u) return v[0] > 31 ? YearMonthDay{v[0], v[1], v[2]} : YearMonthDay{v[2], v[1], v[0]};
    if (month_index_ == 2u) return v[1] > 31 ? YearMonthDay{v[1], v[2], v[0]} : YearMonthDay{v[0], v[2], v[1]};
    if (v[0] > 31 || year_index_ == 0u) return {v[0], v[1], v[2]};
    if (v[0] > 12) return {v[2], v[1], v[0]};
    return {v[2], v[0], v[1]};
  }

  std::array<Int, 3> values_{};
  std::size_t size_ = 0;
  std::optional<std::size_t> year_index_;
  std::optional<std::size_t> month_index_;
  bool century_specified_ = false;
};

// ---- Parser -----------------------------------------------------------------------------------

// What the text states; anything absent comes from the default time.
struct Fields {
  std::optional<Int> year, month, day, hour, minute, second, microsecond;
  std::optional<int> weekday;
  std::optional<int> ampm;
  std::optional<std::string_view> zone_name;
  std::optional<Int> zone_offset;  // seconds east of UTC

  bool empty() const {
    return !year && !month && !day && !hour && !minute && !second && !microsecond && !weekday && !ampm && !zone_name &&
           !zone_offset;
  }
};

Int adjust_for_ampm(Int hour, int ampm) {
  if (hour < 12 && ampm == 1) return hour + 12;
  if (hour == 12 && ampm == 0) return 0;
  return hour;
}

class Parser {
 public:
  Parser(std::vector<Token>& tokens, Fields& fields) : tokens_(tokens), fields_(fields) {}

  bool run() {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (!read_token(i)) return false;
    }
    const YearMonthDay date = numbers_.resolve();
    fields_.year = date.year;
    fields_.month = date.month;
    fields_.day = date.day;
    settle();
    return !fields_.empty();
  }

 private:
  bool has(std::size_t i) const { return i < tokens_.size(); }
  std::string_view text(std::size_t i) const { return tokens_[i].text; }
  // The token's text, or nothing past the end.
  std::string_view at(std::size_t i) const { return has(i) ? tokens_[i].text : std::string_view(); }
  Meaning meaning(std::size_t i) const { return has(i) ? tokens_[i].meaning : Meaning{}; }

  bool read_token(std::size_t& i) {
    const Token& token = tokens_[i];
    const Meaning& word = token.meaning;
    if (const auto number = read_number(token.text)) return read_number_token(i, *number);
    if (word.float_word) return false;
    if (word.weekday >= 0) {
      fields_.weekday = word.weekday;
      return true;
    }
    if (word.month >= 0) return read_month_name(i, word.month);
    if (word.ampm >= 0) return read_ampm(word.ampm);
    if (could_be_zone_name(token.text)) {
      read_zone_name(i);
      return true;
    }
    if (fields_.hour && (token.text == "+" || token.text == "-")) return read_zone_offset(i);
    return word.jump;
  }

  bool read_month_name(std::size_t& i, int month) {
    if (!numbers_.append(month, Label::MONTH)) return false;
    const std::string_view next = at(i + 1);
    if (next == "-" || next == "/") {
      // Jan-01[-99]
      if (!has(i + 2) || !numbers_.append_text(text(i + 2))) return false;
      if (at(i + 3) == next) {
        if (!has(i + 4) || !numbers_.append_text(text(i + 4))) return false;
        i += 2;
      }
      i += 2;
    } else if (has(i + 4) && next == " " && text(i + 3) == " " && meaning(i + 2).pertain) {
      // Jan of 01: the number is a year.
      if (is_digit_token(text(i + 4))) {
        const auto year = to_int(text(i + 4));
        if (!year) return false;
        if (!numbers_.append_text(std::to_string(convert_year(*year, false)), Label::YEAR)) return false;
      }
      i += 4;
    }
    return true;
  }

  bool read_ampm(int ampm) {
    if (!fields_.hour || *fields_.hour < 0 || *fields_.hour > 12) return false;
    fields_.hour = adjust_for_ampm(*fields_.hour, ampm);
    fields_.ampm = ampm;
    return true;
  }

  bool could_be_zone_name(std::string_view token) const {
    if (!fields_.hour || fields_.zone_name || fields_.zone_offset || token.size() > 5) return false;
    const bool upper = std::all_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return upper || token == "UTC" || token == "GMT" || token == "Z" || token == "z";
  }

  void read_zone_name(std::size_t i) {
    fields_.zone_name = text(i);
    if (text(i) == "z") fields_.zone_offset = 0;
    const std::string_view next = at(i + 1);
    if (next == "+" || next == "-") {
      // "GMT+3" means the zone whose time plus 3 hours is GMT.
      tokens_[i + 1].text = next == "+" ? "-" : "+";
      fields_.zone_offset.reset();
      if (tokens_[i].meaning.utc) fields_.zone_name.reset();
    }
  }

  bool read_zone_offset(std::size_t& i) {
    const Int sign = text(i) == "+" ? 1 : -1;
    if (!has(i + 1)) return false;
    const std::string_view next = text(i + 1);
    std::optional<Int> hours;
    std::optional<Int> minutes;
    if (next.size() == 4) {
      hours = to_int(next.substr(0, 2));
      minutes = to_int(next.substr(2));
    } else if (at(i + 2) == ":") {
      if (!has(i + 3)) return false;
      hours = to_int(next);
      minutes = to_int(text(i + 3));
      i += 2;
    } else if (next.size() <= 2) {
      hours = to_int(next);
      minutes = 0;
    }
    if (!hours || !minutes) return false;
    fields_.zone_offset = sign * (*hours * 3600 + *minutes * 60);
    // -0300 (BRST)
    if (has(i + 5) && meaning(i + 2).jump && text(i + 3) == "(" && text(i + 5) == ")" && text(i + 4).size() >= 3 &&
        could_be_zone_name_after_offset(text(i + 4))) {
      fields_.zone_name = text(i + 4);
      i += 4;
    }
    i += 1;
    return true;
  }

  bool could_be_zone_name_after_offset(std::string_view token) {
    const auto offset = std::exchange(fields_.zone_offset, std::nullopt);
    const bool result = could_be_zone_name(token);
    fields_.zone_offset = offset;
    return result;
  }

  bool read_number_token(std::size_t& i, const Number& value) {
    const std::string_view token = text(i);
    const std::size_t length = token.size();
    const std::string_view next = at(i + 1);
    if (numbers_.size() == 3 && (length == 2 || length == 4) && !fields_.hour &&
        (!has(i + 1) || (next != ":" && meaning(i + 1).hms < 0))) {
      return read_compact_time(token);  // 19990101T23[59]
    }
    if (length == 6 || (length > 6 && token.find('.') == 6)) return read_six_digits(token);
    if (length == 8 || length == 12 || length == 14) return read_compact_date(token);
    if (const auto hms_index = find_hms_index(i)) return read_with_unit(i, *hms_index, value);
    if (has(i + 2) && next == ":") return read_clock(i, value);
    if (next == "-" || next == "/" || next == ".") return read_numeric_date(i);
    if (!has(i + 1) || meaning(i + 1).jump) {
      if (const int ampm = meaning(i + 2).ampm; ampm >= 0) {
        fields_.hour = adjust_for_ampm(value.whole, ampm);  // 12 am
        i += 1;
      } else if (!numbers_.append_number(value)) {
        return false;
      }
      i += 1;
      return true;
    }
    if (const int ampm = meaning(i + 1).ampm; ampm >= 0 && compare(value, 0) >= 0 && compare(value, 24) < 0) {
      fields_.hour = adjust_for_ampm(value.whole, ampm);  // 12am
      i += 1;
      return true;
    }
    return numbers_.could_be_day(value) && numbers_.append_number(value);
  }

  bool read_compact_time(std::string_view token) {
    fields_.hour = to_int(token.substr(0, 2));
    if (token.size() == 4) fields_.minute = to_int(token.substr(2));
    return fields_.hour && (token.size() == 2 || fields_.minute);
  }

  // YYMMDD or HHMMSS[.ss]
  bool read_six_digits(std::string_view token) {
    if (numbers_.empty() && token.find('.') == std::string_view::npos) {
      return numbers_.append_text(token.substr(0, 2)) && numbers_.append_text(token.substr(2, 2)) &&
             numbers_.append_text(token.substr(4));
    }
    fields_.hour = to_int(token.substr(0, 2));
    fields_.minute = to_int(token.substr(2, 2));
    return fields_.hour && fields_.minute && read_seconds(token.substr(4));
  }

  // YYYYMMDD[hhmm[ss]]
  bool read_compact_date(std::string_view token) {
    if (!numbers_.append_text(token.substr(0, 4), Label::YEAR) || !numbers_.append_text(token.substr(4, 2)) ||
        !numbers_.append_text(token.substr(6, 2))) {
      return false;
    }
    if (token.size() == 8) return true;
    fields_.hour = to_int(token.substr(8, 2));
    fields_.minute = to_int(token.substr(10, 2));
    if (!fields_.hour || !fields_.minute) return false;
    if (token.size() == 12) return true;
    fields_.second = to_int(token.substr(12));
    return fields_.second.has_value();
  }

  // Seconds with an optional fraction, of which six digits count.
  bool read_seconds(std::string_view seconds) {
    const auto point = seconds.find('.');
    if (point == std::string_view::npos) {
      fields_.second = to_int(seconds);
      fields_.microsecond = 0;
      return fields_.second.has_value();
    }
    const std::string_view fraction = seconds.substr(point + 1);
    if (fraction.find('.') != std::string_view::npos) return false;
    std::array<char, 6> micro = {'0', '0', '0', '0', '0', '0'};
    std::copy_n(fraction.begin(), std::min<std::size_t>(fraction.size(), 6), micro.begin());
    fields_.second = to_int(seconds.substr(0, point));
    fields_.microsecond = to_int(std::string_view(micro.data(), micro.size()));
    return fields_.second && fields_.microsecond;
  }

  // The unit word ("h", "minutes", "s") after the number, one space on, or before it.
  std::optional<std::size_t> find_hms_index(std::size_t i) const {
    if (meaning(i + 1).hms >= 0) return i + 1;
    if (has(i + 2) && text(i + 1) == " " && meaning(i + 2).hms >= 0) return i + 2;
    if (i > 0 && meaning(i - 1).hms >= 0) return i - 1;
    if (i > 1 && i + 1 == tokens_.size() && text(i - 1) == " " && meaning(i - 2).hms >= 0) return i - 2;
    return std::nullopt;
  }

  bool read_with_unit(std::size_t& i, std::size_t hms_index, const Number& value) {
    // A unit before the number names the next smaller unit: the "04" of "12h04" is minutes.
    const int unit = meaning(hms_index).hms + (hms_index > i ? 0 : 1);
    const std::string_view token = text(i);
    if (hms_index > i) i = hms_index;
    switch (unit) {
      case 0:
        fields_.hour = value.whole;
        if (has_fraction(value)) fields_.minute = sixtieths(value);
        return true;
      case 1:
        read_minutes(value);
        return true;
      case 2:
        return read_seconds(token);
      default:
        return true;
    }
  }

  void read_minutes(const Number& value) {
    fields_.minute = value.whole;
    fields_.second = has_fraction(value) ? std::optional<Int>(sixtieths(value)) : std::nullopt;
  }

  // HH:MM[:SS[.ss]]
  bool read_clock(std::size_t& i, const Number& value) {
    fields_.hour = value.whole;
    const auto minutes = read_number(text(i + 2));
    if (!minutes) return false;
    read_minutes(*minutes);
    if (has(i + 4) && text(i + 3) == ":") {
      if (!read_seconds(text(i + 4))) return false;
      i += 2;
    }
    i += 2;
    return true;
  }

  // 01-01[-01], 01-Jan[-01], with "-", "/" or ".".
  bool read_numeric_date(std::size_t& i) {
    const std::string_view separator = text(i + 1);
    if (!numbers_.append_text(text(i))) return false;
    if (has(i + 2) && !meaning(i + 2).jump) {
      if (!append_day_or_month(tokens_[i + 2], false)) return false;
      if (at(i + 3) == separator) {
        if (!has(i + 4) || !append_day_or_month(tokens_[i + 4], true)) return false;
        i += 2;
      }
      i += 1;
    }
    i += 1;
    return true;
  }

  bool append_day_or_month(const Token& token, bool any_text) {
    if (is_digit_token(token.text)) return numbers_.append_text(token.text);
    if (token.meaning.month >= 0) return numbers_.append(token.meaning.month, Label::MONTH);
    return any_text && numbers_.append_text(token.text);
  }

  // The year gets its century, and the zone names meaning UTC get offset 0.
  void settle() {
    if (fields_.year) fields_.year = convert_year(*fields_.year, numbers_.century_specified());
    const bool named_z = fields_.zone_name && (*fields_.zone_name == "Z" || *fields_.zone_name == "z");
    if ((fields_.zone_offset == 0 && !fields_.zone_name) || named_z) {
      fields_.zone_name = "UTC";
      fields_.zone_offset = 0;
    } else if (fields_.zone_offset != 0 && fields_.zone_name && meaning_of(*fields_.zone_name).utc) {
      fields_.zone_offset = 0;
    }
  }

  std::vector<Token>& tokens_;
  Fields& fields_;
  DateNumbers numbers_;
};

// ---- The common shapes -------------------------------------------------------------------------
// Most date cells read "2024-03-15", "03/15/2024" or "15.03.2024", perhaps followed by " 10:30"
// or "T10:30:15.250", or hold a time alone. For these the rules above come down to a few steps:
// three numbers for the date, then the clock. They are taken here without the lexer, since every
// cell of a large file passes this way; anything else goes through the full parser.

class ShapeReader {
 public:
  explicit ShapeReader(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  std::string_view digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_ascii_digit(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// ":MM[:SS[.ffffff]]" after an hour of one or two digits, up to the end of the text; false when
// the text goes on otherwise.
bool read_clock_shape(ShapeReader& reader, std::string_view hour, Fields& fields) {
  if (hour.empty() || hour.size() > 2 || !reader.take(':')) return false;
  const std::string_view minute = reader.digits();
  if (minute.empty()) return false;
  fields.hour = to_int(hour);
  fields.minute = to_int(minute);
  if (!reader.take(':')) return reader.at_end();
  const std::string_view second = reader.digits();
  if (second.empty()) return false;
  fields.second = to_int(second);
  fields.microsecond = 0;
  if (reader.take('.')) {
    const std::string_view fraction = reader.digits();
    if (fraction.empty()) return false;
    std::array<char, 6> micro = {'0', '0', '0', '0', '0', '0'};
    std::copy_n(fraction.begin(), std::min<std::size_t>(fraction.size(), 6), micro.begin());
    fields.microsecond = to_int(std::string_view(micro.data(), micro.size()));
  }
  return reader.at_end();
}

enum class Shape { OTHER, NO_DATE, DATE };

// Reads a text of one of the common shapes into `fields` (DATE), or finds that it names no date
// (NO_DATE); OTHER for any other text, leaving `fields` partly filled.
Shape read_common_shape(std::string_view text, Fields& fields) {
  ShapeReader reader(text);
  const std::string_view first = reader.digits();
  if (reader.peek() == ':') return read_clock_shape(reader, first, fields) ? Shape::DATE : Shape::OTHER;
  const char separator = reader.peek();
  const bool compact = first.size() == 6 || first.size() == 8 || first.size() == 12 || first.size() == 14;
  if (first.empty() || compact || (separator != '-' && separator != '/' && separator != '.')) return Shape::OTHER;
  reader.take(separator);
  const std::string_view second = reader.digits();
  if (second.empty() || !reader.take(separator)) return Shape::OTHER;
  const std::string_view third = reader.digits();
  if (third.empty()) return Shape::OTHER;
  if (!reader.at_end()) {
    if (!reader.take(' ') && !reader.take('T')) return Shape::OTHER;
    if (!read_clock_shape(reader, reader.digits(), fields)) return Shape::OTHER;
  }
  DateNumbers numbers;
  if (!numbers.append_text(first) || !numbers.append_text(second) || !numbers.append_text(third)) {
    return Shape::NO_DATE;
  }
  const YearMonthDay date = numbers.resolve();
  if (date.year) fields.year = convert_year(*date.year, numbers.century_specified());
  fields.month = date.month;
  fields.day = date.day;
  return Shape::DATE;
}

// What `text` states, in `fields`; false when it is no date or time.
bool parse_fields(std::string_view text, Fields& fields) {
  switch (read_common_shape(text, fields)) {
    case Shape::DATE:
      return true;
    case Shape::NO_DATE:
      return false;
    case Shape::OTHER:
      break;
  }
  fields = Fields{};
  thread_local std::string normalized;
  thread_local std::vector<Token> tokens;
  normalize(text, normalized);
  lex(normalized, tokens);
  return Parser(tokens, fields).run();
}

// The stated fields over the default time; nothing when they name no valid date and time.
std::optional<core::DateTime> build(const Fields& fields, const core::DateTime& base) {
  const Int year = fields.year.value_or(base.year);
  const Int month = fields.month.value_or(base.month);
  if (month < 1 || month > 12) return std::nullopt;
  // Without a day, the default day is kept, or the month's last day when it has fewer.
  const Int day = fields.day.value_or(std::min<Int>(base.day, days_in_month(year, month)));
  const Int hour = fields.hour.value_or(base.hour);
  const Int minute = fields.minute.value_or(base.minute);
  const Int second = fields.second.value_or(base.second);
  const Int microsecond = fields.microsecond.value_or(base.microsecond);
  if (year < 1 || year > 9999 || day < 1 || day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || microsecond < 0 || microsecond > 999999) {
    return std::nullopt;
  }
  core::DateTime time{
      static_cast<int>(year),   static_cast<int>(month),  static_cast<int>(day),         static_cast<int>(hour),
      static_cast<int>(minute), static_cast<int>(second), static_cast<int>(microsecond), std::nullopt};
  if (fields.weekday && !fields.day) {
    // A weekday without a day means that weekday on or after the date.
    const Int days = days_from_civil(year, month, day);
    const Int weekday = ((days % 7) + 7 + 3) % 7;  // 1970-01-01 was a Thursday; Monday is 0
    const Int target = days + (*fields.weekday - weekday + 7) % 7;
    if (target > days_from_civil(9999, 12, 31)) return std::nullopt;
    civil_from_days(target, time);
  }
  if (fields.zone_offset) {
    // Offsets beyond what a minute count can hold are refused rather than stored wrongly.
    const Int minutes = *fields.zone_offset / 60;
    if (minutes > std::numeric_limits<int>::max() || minutes < std::numeric_limits<int>::min()) return std::nullopt;
    time.utc_offset_minutes = static_cast<int>(minutes);
  }
  return time;
}

core::DateTime today_midnight() {
  thread_local std::time_t cached_second = -1;
  thread_local core::DateTime cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    ::timespec stamp{};
    stamp.tv_sec = now;
    cached = core::local_time_from_timespec(stamp);
    cached.hour = cached.minute = cached.second = cached.microsecond = 0;
    cached_second = now;
  }
  return cached;
}

// Whether a word beginning with this letter may be a weekday, a month or a word the parser skips.
bool is_date_word_initial(char c) {
  constexpr std::uint32_t INITIALS = [] {
    std::uint32_t set = 0;
    for (const char initial : std::string_view("adfjmnorstw")) set |= 1u << (initial - 'a');
    return set;
  }();
  const int letter = (c | 0x20) - 'a';
  return letter >= 0 && letter < 26 && ((INITIALS >> letter) & 1);
}

}  // namespace

std::optional<core::DateTime> parse_lenient_date(std::string_view text, const core::DateTime& default_time) {
  Fields fields;
  if (!parse_fields(text, fields)) return std::nullopt;
  return build(fields, default_time);
}

bool accepts_lenient_date(std::string_view text) {
  Fields fields;
  if (!parse_fields(text, fields)) return false;
  // The default only matters to validity when part of the date is missing.
  const bool whole_date = fields.year && fields.month && fields.day;
  return build(fields, whole_date ? core::DateTime{} : today_midnight()).has_value();
}

bool could_be_date(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
  if (pos == text.size()) return false;
  const char first = text[pos];
  if (static_cast<unsigned char>(first) >= 0x80 || first == '\0' || is_ascii_digit(first)) return true;
  // The first token is read before anything else: a mark must be one the parser skips, and a
  // word must name a weekday or a month or be skipped ("on", "at"), or the text is rejected.
  if (!is_ascii_letter(first)) return std::string_view(" .,;-/'").find(first) != std::string_view::npos;
  if (!is_date_word_initial(first)) return false;
  std::size_t end = pos + 1;
  while (end < text.size() && end - pos < 10 && is_ascii_letter(text[end])) ++end;
  if (end < text.size() && (static_cast<unsigned char>(text[end]) >= 0x80 || text[end] == '\0')) return true;
  const Meaning meaning = meaning_of(text.substr(pos, end - pos));
  return meaning.weekday >= 0 || meaning.month >= 0 || meaning.jump;
}

}  // namespace probe
