#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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
    const std::uint32_t cp = byte < 0x80 ? (++pos, byte) : detail::next_code_point(text, pos);
    append_escaped_code_point(out, cp);
  }
  out += '"';
}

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
  std::vector<std::pair<std::u32string, Member>> keyed;
  keyed.reserve(members.size());
  for (const auto& member : members) {
    std::u32string key;
    for_each_code_point(*member.first, [&](std::uint32_t cp) { key += static_cast<char32_t>(cp); });
    keyed.emplace_back(std::move(key), member);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) members[i] = keyed[i].second;
}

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

  std::string take() { return std::move(out_); }

  // Hands what is buffered to the sink once it is large enough (or always, at the end).
  void flush(bool all = false) {
    if (sink_ && !out_.empty() && (all || out_.size() >= JSON_SINK_PIECE_BYTES)) {
      (*sink_)(out_);
      out_.clear();
    }
  }

 private:
  void newline(int level) {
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

}  // namespace

std::string quote_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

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
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  std::string out = negative ? "-" : "";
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
  encoder.flush(true);
}

std::string python_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return python_float_repr(value.get<double>());
  if (value.is_number()) return value.dump();
  return encode_json(value, JSON_SPACED);
}

}  // namespace core
