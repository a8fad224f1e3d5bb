// The JSON document model and the one encoder every document, log line and payload goes through.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core {

// Objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// Builds an object member by member into storage reserved up front. Much cheaper than a braced
// initializer list, which copies every value, for the many small records of a findings document.
// Keys are not checked for repeats: callers add each key once.
class JsonObjectBuilder {
 public:
  explicit JsonObjectBuilder(std::size_t members) : object_(Json::object()) {
    object_.get_ref<Json::object_t&>().reserve(members);
  }
  JsonObjectBuilder& add(std::string key, Json value) {
    object_.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Json take() { return std::move(object_); }

 private:
  Json object_;
};

// Layout of encoded JSON. With an indent every member stands on its own line.
struct JsonStyle {
  std::optional<int> indent;
  std::string_view item_separator;
  std::string_view key_separator;
  bool sort_keys = false;
};

// Documents on disk: indent 2, "," at line ends, ": " after keys.
inline constexpr JsonStyle JSON_INDENTED{2, ",", ": "};
// One line with ", " and ": ", as Python's json.dumps writes by default.
inline constexpr JsonStyle JSON_SPACED{std::nullopt, ", ", ": "};
// One line with no blanks at all, for embedded payloads and request bodies.
inline constexpr JsonStyle JSON_COMPACT{std::nullopt, ",", ":"};

// Encodes `value` as pure-ASCII JSON text with Python's rules: non-ASCII as \uXXXX (lower-case hex,
// surrogate pairs beyond the basic plane), reals in their shortest round-trip form with Python's
// switch to exponent notation, NaN and the infinities as bare words. No line feed at the end.
std::string encode_json(const Json& value, const JsonStyle& style = JSON_INDENTED);
// The same text handed to `sink` in pieces of about JSON_SINK_PIECE_BYTES, for large documents.
inline constexpr std::size_t JSON_SINK_PIECE_BYTES = 1 << 16;
void encode_json(const Json& value, const JsonStyle& style, const std::function<void(std::string_view)>& sink);

// The JSON string literal for `text`, quotes included. Text is UTF-8; the three-byte forms of the
// surrogates U+D800..U+DFFF (how undecodable file-name bytes are carried) are written as \udXXX, and
// any byte that is not UTF-8 at all is written as the surrogate U+DC00 + byte, as Python does.
std::string quote_json_string(std::string_view text);

// Appends what encode_json writes for the string `text` and for the real `value`.
void append_json_string(std::string& out, std::string_view text);
void append_json_real(std::string& out, double value);

// Objects and arrays may nest this deep in a document parse_json reads; deeper text is refused.
inline constexpr int JSON_MAX_DEPTH = 512;

// Reads a JSON document the way Python's json.loads reads what encode_json (or Python) wrote.
// Beyond plain JSON that means: NaN, Infinity and -Infinity; a real too large for a double as an
// infinity; and lone surrogate escapes. Those are how file names that are not UTF-8 travel: a lone
// surrogate becomes its three-byte form, which for \udc80..\udcff is the form path_text carries an
// undecodable byte in, so path_from_text gives the name's own bytes again. A duplicate key keeps its first
// place and its last value. Whole numbers become 64-bit integers (unsigned when not negative),
// falling back to a double beyond that range where Python would keep a big integer; everything
// else is read exactly as nlohmann::json::parse reads it. Throws Json::parse_error on text that
// is not one JSON value (a byte-order mark included), on raw bytes that are not UTF-8 and on
// nesting deeper than JSON_MAX_DEPTH.
Json parse_json(std::string_view text);
// The same, giving nothing where parse_json throws.
std::optional<Json> try_parse_json(std::string_view text);

// The shortest text that reads back as `value`, written the way Python's repr() writes a float:
// 1.0, 0.0001, 1e-05, 1e+16, 1.5e+300, nan, inf, -inf.
std::string python_float_repr(double value);

// How Python's str() writes a JSON value: text unchanged, None, True/False, ints as digits, floats by
// python_float_repr; arrays and objects as their JSON text with ", " and ": ".
std::string python_str(const Json& value);

}  // namespace core
