/*
 * Writes indented JSON as it is called, keeping only a stack of the open containers. A list item
 * gets its comma and line from item(), which the value methods call first; an object member gets
 * them from key(), which must come before each value in an object. Begin and end calls must pair
 * up, as key() and the end methods use the top of the stack unchecked.
 */
#include "core/json_text.h"

#include <charconv>

namespace core {

void JsonText::new_line(int level) {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(level) * 2, ' ');
}

void JsonText::item() {
  if (open_.empty() || !open_.back().array) return;
  Open& list = open_.back();
  if (!list.empty) out_ += ',';
  list.empty = false;
  new_line(list.level + 1);
}

void JsonText::begin_object() {
  item();
  const int level = value_level();
  out_ += '{';
  open_.push_back({level, false});
}

void JsonText::key(std::string_view name) {
  Open& object = open_.back();
  if (!object.empty) out_ += ',';
  object.empty = false;
  new_line(object.level + 1);
  append_json_string(out_, name);
  out_ += ": ";
}

void JsonText::end_object() {
  const Open object = open_.back();
  open_.pop_back();
  if (!object.empty) new_line(object.level);
  out_ += '}';
}

void JsonText::begin_array() {
  item();
  const int level = value_level();
  out_ += '[';
  open_.push_back({level, true});
}

void JsonText::end_array() {
  const Open list = open_.back();
  open_.pop_back();
  if (!list.empty) new_line(list.level);
  out_ += ']';
}

void JsonText::string(std::string_view text) {
  item();
  append_json_string(out_, text);
}

void JsonText::integer(std::int64_t value) {
  item();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonText::real(double value) {
  item();
  append_json_real(out_, value);
}

void JsonText::boolean(bool value) {
  item();
  out_ += value ? "true" : "false";
}

void JsonText::null() {
  item();
  out_ += "null";
}

void JsonText::json(const Json& value) {
  item();
  const std::string encoded = encode_json(value, JSON_INDENTED);
  const int level = value_level();
  std::size_t start = 0;
  // Every line feed in the encoded text is layout, since those within strings are escaped, so each
  // can take extra indentation: at level 3, six spaces go before a line's own.
  for (std::size_t end; (end = encoded.find('\n', start)) != std::string::npos; start = end + 1) {
    out_.append(encoded, start, end - start);
    new_line(level);
  }
  out_.append(encoded, start);
}

}  // namespace core
