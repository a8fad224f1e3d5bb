/*
 * Reads members and lists out of values of unknown shape by testing the type first and falling
 * back instead of throwing. What comes back by reference or pointer belongs to the argument or,
 * for a missing member, is one shared null.
 */
#include "core/json_read.h"

namespace core {

const Json& json_member(const Json& object, std::string_view key) {
  static const Json missing;
  if (!object.is_object()) return missing;
  const auto found = object.find(key);
  return found == object.end() ? missing : *found;
}

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return encode_json(value, JSON_SPACED);
}

std::string json_text_member(const Json& object, std::string_view key, std::string_view fallback) {
  const Json& value = json_member(object, key);
  return value.is_null() ? std::string(fallback) : json_text(value);
}

// The pointers stay valid only while the list lives unchanged.
std::vector<const Json*> json_object_items(const Json& list) {
  std::vector<const Json*> items;
  if (!list.is_array()) return items;
  for (const auto& item : list) {
    if (item.is_object()) items.push_back(&item);
  }
  return items;
}

Json json_dict(const Json& value) { return value.is_object() ? value : Json::object(); }

std::vector<std::string> json_string_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    // Strings go in without quotes, while a number 1 becomes the text 1.
    out.push_back(item.is_string() ? item.get<std::string>() : encode_json(item, JSON_SPACED));
  }
  return out;
}

}  // namespace core
