#include "probe/readers/value_tests.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/text.h"
#include "probe/readers/dates.h"

namespace probe {
namespace {

// Decodes the code point at `pos` and advances past it; ASCII without a call.
std::uint32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return core::detail::next_code_point(text, pos);
}

bool is_ascii_digit(std::uint32_t cp) { return cp >= '0' && cp <= '9'; }
bool is_ascii_letter(std::uint32_t cp) { return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z'; }
// str.isspace() within ASCII.
bool is_ascii_space(std::uint32_t cp) { return (cp >= '\t' && cp <= '\r') || (cp >= 0x1C && cp <= ' '); }

// Python's re reads \d as any decimal digit and \s as any character str.isspace() accepts.
bool is_regex_digit(std::uint32_t cp) { return cp < 0x80 ? is_ascii_digit(cp) : core::decimal_digit_value(cp) >= 0; }
bool is_regex_space(std::uint32_t cp) { return cp < 0x80 ? is_ascii_space(cp) : core::is_python_space(cp); }

// ---- float() ----------------------------------------------------------------------------------

// Digits, where a single underscore may stand between two of them; returns how many digits.
std::size_t skip_digits(std::string_view text, std::size_t& pos) {
  std::size_t count = 0;
  while (pos < text.size()) {
    if (is_ascii_digit(static_cast<unsigned char>(text[pos]))) {
      ++count, ++pos;
    } else if (text[pos] == '_' && count > 0 && pos + 1 < text.size() &&
               is_ascii_digit(static_cast<unsigned char>(text[pos + 1]))) {
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

bool is_special_float_word(std::string_view word) {
  if (word.size() != 3 && word.size() != 8) return false;
  std::array<char, 8> lower{};
  for (std::size_t i = 0; i < word.size(); ++i) lower[i] = static_cast<char>(word[i] | 0x20);
  const std::string_view text(lower.data(), word.size());
  return text == "inf" || text == "nan" || text == "infinity";
}

// The literal float() reads from ASCII text, with nothing around it: an optional sign; then inf,
// infinity or nan in any case, or digits with an optional point and fraction (or a point and
// digits) and an optional exponent. An underscore anywhere but between two digits fails.
bool is_float_literal(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (pos < text.size() && is_ascii_letter(static_cast<unsigned char>(text[pos]))) {
    return is_special_float_word(text.substr(pos));
  }
  std::size_t digits = skip_digits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digits += skip_digits(text, pos);
  }
  if (digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (skip_digits(text, pos) == 0) return false;
  }
  return pos == text.size();
}

// The text without "$", "," and " ", each decimal digit of any script turned into its ASCII digit
// as float() reads it, written to `out` (room for text.size() characters); returns its length, or
// nothing when another non-ASCII character (white space included) rules the literal out.
std::optional<std::size_t> prepare_float_text(std::string_view text, char* out) {
  std::size_t length = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::uint32_t cp = next_code_point(text, pos);
    if (cp == '$' || cp == ',' || cp == ' ') continue;
    if (cp < 0x80) {
      out[length++] = static_cast<char>(cp);
    } else if (const int digit = core::decimal_digit_value(cp); digit >= 0) {
      out[length++] = static_cast<char>('0' + digit);
    } else {
      return std::nullopt;
    }
  }
  return length;
}

// The bytes that make a text need that preparation.
constexpr std::array<bool, 256> NEEDS_PREPARATION = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = c >= 0x80 || c == '$' || c == ',' || c == ' ';
  return table;
}();

// ---- Patterns ---------------------------------------------------------------------------------

// The letters [A-Z] matches when Python's re ignores case: the ASCII letters and the four
// characters whose case partner is one of them.
bool is_invoice_letter(std::uint32_t cp) {
  return is_ascii_letter(cp) || cp == 0x0130 || cp == 0x0131 || cp == 0x017F || cp == 0x212A;
}

// ---- All tests at once ------------------------------------------------------------------------
// Which tests a character may appear in: a text can pass a test only when all of its characters
// may appear in it. So one pass over a text rules out most tests, and for ASCII text decides the
// phone test outright. Non-ASCII bytes rule out nothing and leave the decision to the single tests.
enum : std::uint8_t {
  IN_NUMBER = 1,   // digits, + - . _ $ , and the blank, the letters of e, inf, nan
  IN_PHONE = 2,    // digits, ( ) . - + and white space
  IN_INVOICE = 4,  // letters, digits, - _ #
  IN_EMAIL = 8,    // anything but white space
  HAS_DIGIT = 16,
  HAS_AT = 32,
  NON_ASCII = 64,
};

constexpr std::array<std::uint8_t, 256> BYTE_CLASSES = [] {
  std::array<std::uint8_t, 256> table{};
  const auto holds = [](std::string_view set, int c) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      table[static_cast<std::size_t>(c)] = 0xFF;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    const bool space = (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= ' ');
    std::uint8_t bits = 0;
    if (digit || (letter && holds("aefinty", c | 0x20)) || holds("+-._$, ", c)) bits |= IN_NUMBER;
    if (digit || space || holds("().-+", c)) bits |= IN_PHONE;
    if (digit || letter || holds("-_#", c)) bits |= IN_INVOICE;
    if (!space) bits |= IN_EMAIL;
    if (digit) bits |= HAS_DIGIT;
    if (c == '@') bits |= HAS_AT;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}();

// The e-mail shape once white space is ruled out: one at sign with text before it, and a dot with
// text on both sides after it (multi-byte characters are never dots or at signs).
bool has_email_shape(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = text.substr(at + 1);
  return domain.size() >= 3 && domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

}  // namespace

bool is_number_like(std::string_view text) {
  const auto needs_preparation = [](char c) { return NEEDS_PREPARATION[static_cast<unsigned char>(c)]; };
  if (std::none_of(text.begin(), text.end(), needs_preparation)) return is_float_literal(text);
  std::array<char, 64> buffer;
  std::string long_buffer;
  char* out = buffer.data();
  if (text.size() > buffer.size()) {
    long_buffer.resize(text.size());
    out = long_buffer.data();
  }
  const auto length = prepare_float_text(text, out);
  return length && is_float_literal(std::string_view(out, *length));
}

bool is_date_like(std::string_view text) {
  return could_be_date(text) && !is_number_like(text) && accepts_lenient_date(text);
}

bool is_email_like(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_regex_space(next_code_point(text, pos))) return false;
  }
  return has_email_shape(text);
}

bool is_phone_like(std::string_view text) {
  std::size_t pos = !text.empty() && text[0] == '+' ? 1 : 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    const std::uint32_t cp = next_code_point(text, pos);
    const bool allowed = cp == '(' || cp == ')' || cp == '.' || cp == '-' || is_regex_digit(cp) || is_regex_space(cp);
    if (!allowed) return false;
    ++count;
  }
  return count >= 7;
}

bool is_invoice_id_like(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t letters = 0; pos < text.size(); ++letters) {
    std::size_t next = pos;
    if (!is_invoice_letter(next_code_point(text, next))) break;
    if (letters == 6) return false;
    pos = next;
  }
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '_' || text[pos] == '#')) ++pos;
  std::size_t digits = 0;
  while (pos < text.size()) {
    if (!is_regex_digit(next_code_point(text, pos))) return false;
    ++digits;
  }
  return digits >= 2;
}

ValueTraits classify_value(std::string_view text) {
  std::uint8_t all = 0xFF;
  std::uint8_t any = 0;
  for (const char c : text) {
    const std::uint8_t bits = BYTE_CLASSES[static_cast<unsigned char>(c)];
    all &= bits;
    any |= bits;
  }
  ValueTraits traits;
  traits.number_like = (all & IN_NUMBER) && is_number_like(text);
  traits.date_like = !traits.number_like && could_be_date(text) && accepts_lenient_date(text);
  if (any & NON_ASCII) {
    traits.email_like = is_email_like(text);
    traits.phone_like = is_phone_like(text);
  } else {
    traits.email_like = (all & IN_EMAIL) && (any & HAS_AT) && has_email_shape(text);
    const bool plus_first = !text.empty() && text[0] == '+';
    traits.phone_like =
        (all & IN_PHONE) && text.size() >= (plus_first ? 8u : 7u) && text.find('+', 1) == std::string_view::npos;
  }
  traits.invoice_id_like = (all & IN_INVOICE) && (any & HAS_DIGIT) && is_invoice_id_like(text);
  return traits;
}

}  // namespace probe
