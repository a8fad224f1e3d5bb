/*
 * Turns a Json value into pure-ASCII text and reads JSON text back, following Python's conventions
 * for escapes, floats and bare words. Encoder walks the value recursively and appends to one
 * buffer; with a sink, the buffer is handed over and emptied between members, and a last
 * flush(true) must deliver the rest. Parser is a recursive descent whose methods share one
 * position and report bad input by throwing from it. Surrogate code points stand for bytes that
 * are not UTF-8 on both paths. Finite reals are laid out by python_float_repr, in documents and in
 * python_str alike.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/text.h"

namespace core {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0xF];
}

void append_escaped_code_point(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  if (cp >= 0x20 && cp < 0x7F) {
    out += static_cast<char>(cp);
  } else if (cp >= 0x10000) {
    const std::uint32_t v = cp - 0x10000;
    append_unicode_escape(out, 0xD800 + (v >> 10));
    append_unicode_escape(out, 0xDC00 + (v & 0x3FF));
  } else {
    append_unicode_escape(out, cp);
  }
}

bool passes_unescaped(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Appends `text` as a JSON string literal. Runs of plain ASCII, most of every document, are copied
// whole; everything else is decoded and escaped one code point at a time.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = pos;
    while (run < text.size() && passes_unescaped(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;
    const auto byte = static_cast<unsigned char>(text[pos]);
    // The loop ends only because pos moves in both branches: by one for an ASCII byte, and through
    // next_code_point for anything longer.
    const std::uint32_t cp = byte < 0x80 ? (++pos, byte) : detail::next_code_point(text, pos);
    append_escaped_code_point(out, cp);
  }
  out += '"';
}

// The non-finite values are handled here because python_float_repr spells them nan and inf, which
// are not the words Parser accepts.
void append_real(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    out += python_float_repr(value);
  }
}

using Member = std::pair<const std::string*, const Json*>;

// Python sorts keys by code point. UTF-8 byte order agrees with that except where a stray byte
// stands for U+DC80..U+DCFF, so the keys are compared decoded.
void sort_by_code_points(std::vector<Member>& members) {
  // Each key is decoded once up front, not in every comparison. A stray byte 0x80 decodes to
  // U+DC80 and sorts after U+4E00, although 0x80 is less than that character's first byte, 0xE4.
  std::vector<std::pair<std::u32string, Member>> keyed;
  keyed.reserve(members.size());
  for (const auto& member : members) {
    std::u32string key;
    for_each_code_point(*member.first, [&](std::uint32_t cp) { key += static_cast<char32_t>(cp); });
    keyed.emplace_back(std::move(key), member);
  }
  // Stable, so members with equal keys, which JsonObjectBuilder does not rule out, keep their
  // insertion order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) members[i] = keyed[i].second;
}

// Refers to the style and the sink without copying them, so both must outlive it. The level passed
// down the recursion only sets the indentation.
class Encoder {
 public:
  explicit Encoder(const JsonStyle& style, const std::function<void(std::string_view)>* sink = nullptr)
      : style_(style), sink_(sink) {}

  void encode(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::object:
        encode_object(value, level);
        break;
      case Json::value_t::array:
        encode_array(value, level);
        break;
      case Json::value_t::string:
        append_quoted(out_, value.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        append_real(out_, value.get<double>());
        break;
      case Json::value_t::binary:  // never built by this program; write it as its byte list
        encode(Json(value.get_binary()), level);
        break;
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
    }
  }

  // Only for use without a sink: with one, the pieces already flushed are no longer in the buffer.
  std::string take() { return std::move(out_); }

  // Hands what is buffered to the sink once it is large enough (or always, at the end).
  void flush(bool all = false) {
    // Runs only between members and items, so a string is never split and a piece can exceed 65536
    // bytes. The buffer is cleared right after the call, so the sink must copy whatever it keeps.
    if (sink_ && !out_.empty() && (all || out_.size() >= JSON_SINK_PIECE_BYTES)) {
      (*sink_)(out_);
      out_.clear();
    }
  }

 private:
  void newline(int level) {
    // Without an indent, the separators alone divide the members. With indent 2, level 3 gives a
    // line feed and six spaces; indent 0 still breaks lines.
    if (!style_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(*style_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void encode_object(const Json& object, int level) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<Member> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (style_.sort_keys) sort_by_code_points(members);
    out_ += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out_ += style_.item_separator;
      first = false;
      newline(level + 1);
      append_quoted(out_, *key);
      out_ += style_.key_separator;
      encode(*member, level + 1);
      // Flushing here, at each nesting level, keeps the buffer near the piece size even when one
      // outer member holds nearly the whole document.
      flush();
    }
    newline(level);
    out_ += '}';
  }

  void encode_array(const Json& array, int level) {
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : array) {
      if (!first) out_ += style_.item_separator;
      first = false;
      newline(level + 1);
      encode(item, level + 1);
      flush();
    }
    newline(level);
    out_ += ']';
  }

  const JsonStyle& style_;
  const std::function<void(std::string_view)>* sink_;
  std::string out_;
};

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII that a string holds as it is: neither a quote, a backslash nor a control character.
bool is_plain_string_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Setting bit 0x20 folds upper case to lower, so 'B' (0x42) becomes 'b' and gives 1 + 10 = 11.
// Returns -1 for anything that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// Recursive descent over the whole text. nlohmann's own parser refuses lone surrogate escapes,
// which the encoder writes for every file-name byte that is not UTF-8, so documents are read here.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Json document() {
    Json value = parse_value(0);
    skip_space();
    if (pos_ < text_.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  // Reports the place pos_ holds at the time of the call, so callers set it first. With pos_ at 4
  // and the last line feed at 1, the line begins at 2 and the column is 4 - 2 + 1 = 3.
  [[noreturn]] void fail(std::string_view why) const {
    const std::string_view before = text_.substr(0, pos_);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_begin = newline == std::string_view::npos ? 0 : newline + 1;
    const nlohmann::detail::position_t position{
        pos_, pos_ - line_begin + 1, static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'))};
    throw Json::parse_error::create(101, position, std::string(why), nullptr);
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) { return at(c) ? (++pos_, true) : false; }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  // depth is the number of containers around this value, 0 for the document itself. Any first
  // character not listed goes to parse_number, which refuses what does not start a number.
  Json parse_value(int depth) {
    skip_space();
    if (pos_ == text_.size()) fail("unexpected end of text; expected a value");
    switch (text_[pos_]) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return parse_string();
      case 't':
        return parse_word("true", true);
      case 'f':
        return parse_word("false", false);
      case 'n':
        return parse_word("null", nullptr);
      case 'N':
        return parse_word("NaN", std::numeric_limits<double>::quiet_NaN());
      case 'I':
        return parse_word("Infinity", std::numeric_limits<double>::infinity());
      default:
        return parse_number();
    }
  }

  Json parse_word(std::string_view word, Json value) {
    // Only the prefix is compared. A text like trueish yields true here and is refused by the
    // caller, which finds ish where a separator, a closing bracket or the end should be.
    if (!text_.substr(pos_).starts_with(word)) fail("invalid literal; expected a value");
    pos_ += word.size();
    return value;
  }

  void enter(int depth) const {
    // Checked before any child is parsed, which bounds the recursion and so the stack: 512 levels
    // pass, the 513th throws.
    if (depth > JSON_MAX_DEPTH) fail("nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
  }

  Json parse_object(int depth) {
    enter(depth);
    ++pos_;
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    skip_space();
    if (take('}')) return object;
    for (;;) {
      skip_space();
      // After a comma a name is required, so {"a":1,} fails here; only the test before the loop
      // accepts a closing brace without a member.
      if (!at('"')) fail("expected a member name in double quotes");
      std::string key = parse_string();
      skip_space();
      if (!take(':')) fail("expected ':' after a member name");
      Json value = parse_value(depth);
      // As in a Python dict: a repeated key keeps its first place and takes the last value.
      const auto found = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
      if (found != members.end()) {
        found->second = std::move(value);
      } else {
        members.emplace_back(std::move(key), std::move(value));
      }
      skip_space();
      if (take('}')) return object;
      if (!take(',')) fail("expected ',' or '}' after an object member");
    }
  }

  Json parse_array(int depth) {
    enter(depth);
    ++pos_;
    Json array = Json::array();
    skip_space();
    if (take(']')) return array;
    for (;;) {
      array.push_back(parse_value(depth));
      skip_space();
      if (take(']')) return array;
      if (!take(',')) fail("expected ',' or ']' after an array item");
    }
  }

  std::uint32_t parse_hex4() {
    if (text_.size() - pos_ < 4) fail("incomplete \\u escape");
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
      if (digit < 0) fail("invalid \\u escape");
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return unit;
  }

  void append_unicode_escape(std::string& out) {
    std::uint32_t unit = parse_hex4();
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_).starts_with("\\u")) {
      const std::size_t second_at = pos_;
      pos_ += 2;
      const std::uint32_t low = parse_hex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      pos_ = second_at;  // not a pair: the second escape stands on its own
    }
    // A lone U+DC80..U+DCFF is a file-name byte that is not UTF-8; like any other lone surrogate it is kept
    // in its three-byte form, the form path_text gives, so a path read back equals the path as the scan held
    // it and path_from_text turns it into the original bytes.
    append_utf8(out, unit);
  }

  void append_escape(std::string& out) {
    if (pos_ == text_.size()) fail("unexpected end of text in a string");
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        append_unicode_escape(out);
        return;
      default:
        // Steps back so the error points at the character after the backslash.
        --pos_;
        fail("invalid escape in a string");
    }
  }

  // Raw text must be well-formed UTF-8: no stray bytes and no encoded surrogates.
  void append_raw_character(std::string& out) {
    const std::size_t start = pos_;
    const std::uint32_t cp = detail::next_code_point(text_, pos_);
    // One range test covers both kinds of bad input, as a stray byte and an encoded surrogate both
    // decode to a surrogate. Restoring the position makes the error point at the first byte.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      pos_ = start;
      fail("invalid UTF-8 in a string");
    }
    out.append(text_, start, pos_ - start);
  }

  // Expects pos_ on the opening quote and leaves it past the closing one. Plain runs are copied
  // whole, and the byte that stops a run decides the next step.
  std::string parse_string() {
    ++pos_;
    std::string out;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size() && is_plain_string_byte(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      out.append(text_, run, pos_ - run);
      if (pos_ == text_.size()) fail("unexpected end of text in a string");
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return out;
      }
      if (byte == '\\') {
        ++pos_;
        append_escape(out);
      } else if (byte >= 0x80) {
        append_raw_character(out);
      } else {
        // What is left is below 0x20; 0x7F counts as plain here and is accepted raw.
        fail("control character in a string; it must be escaped");
      }
    }
  }

  std::size_t skip_digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
    return pos_ - start;
  }

  Json parse_number() {
    const std::size_t start = pos_;
    take('-');
    if (text_.substr(pos_).starts_with("Infinity")) {
      pos_ += 8;
      return -std::numeric_limits<double>::infinity();
    }
    // A leading zero stands alone: 012 stops after the 0, and the caller refuses the rest. The
    // branch is empty because take has already consumed the digit.
    if (take('0')) {
    } else if (pos_ < text_.size() && is_ascii_digit(text_[pos_])) {
      skip_digits();
    } else {
      fail("expected a value");
    }
    bool whole = true;
    if (take('.')) {
      whole = false;
      if (skip_digits() == 0) fail("expected a digit after the decimal point");
    }
    if (take('e') || take('E')) {
      whole = false;
      if (!take('+')) take('-');
      if (skip_digits() == 0) fail("expected a digit in the exponent");
    }
    const std::string token(text_.substr(start, pos_ - start));
    const char* first = token.data();
    const char* last = first + token.size();
    // The sign picks the type: -5 becomes signed, 5 unsigned, and -0 the integer 0. from_chars
    // reports an out-of-range value, which then falls through to strtod, so 18446744073709551616
    // becomes the real 1.8446744073709552e+19.
    if (whole && token[0] == '-') {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    } else if (whole) {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    }
    // strtod, as nlohmann reads reals (the program never changes the C locale); beyond the
    // double range it gives an infinity or zero, as Python does.
    return std::strtod(token.c_str(), nullptr);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Json parse_json(std::string_view text) { return Parser(text).document(); }

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const Json::parse_error&) {
    // Only parse errors turn into nothing; other exceptions, such as a failed allocation, pass
    // through.
    return std::nullopt;
  }
}

void append_json_string(std::string& out, std::string_view text) { append_quoted(out, text); }

void append_json_real(std::string& out, double value) { append_real(out, value); }

std::string quote_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// std::to_chars finds the shortest digits that read back as the same value; the rest only lays
// them out by Python's rules. 12.5 arrives as 1.25e+01 and is split into the digits 125 and the
// exponent 1.
std::string python_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const auto e_pos = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out = negative ? "-" : "";
  // Fixed notation covers exponents -4 to 15, so 0.0001 stays as it is while 0.00001 becomes 1e-05
  // and 10000000000000000 becomes 1e+16.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // The point falls after exponent + 1 digits. 1.5e+03 has too few, so 15 is filled up to
    // 1500.0; 125 with exponent 1 is split into 12.5. Zero has the digit 0 and exponent 0, giving
    // 0.0.
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out += '.';
      out.append(digits, integer_digits);
    }
  }
  return out;
}

std::string encode_json(const Json& value, const JsonStyle& style) {
  Encoder encoder(style);
  encoder.encode(value, 0);
  return encoder.take();
}

void encode_json(const Json& value, const JsonStyle& style, const std::function<void(std::string_view)>& sink) {
  Encoder encoder(style, &sink);
  encoder.encode(value, 0);
  // Hands over the remainder, which would otherwise be lost whenever it is under the piece size.
  encoder.flush(true);
}

std::string python_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Must come before is_number, which is true for floats as well and would give nlohmann's own
  // float format.
  if (value.is_number_float()) return python_float_repr(value.get<double>());
  if (value.is_number()) return value.dump();
  return encode_json(value, JSON_SPACED);
}

}  // namespace core
