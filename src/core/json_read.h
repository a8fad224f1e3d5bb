// Reading members of a JSON value that may have any shape: a document read back, or one built by an
// earlier stage, is never trusted to hold what its schema says. Every reader has a fallback and
// none throws on the value's shape.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace core {

// The member `key` of `object`, or null when `object` is no object or lacks it.
const Json& json_member(const Json& object, std::string_view key);

// Text as stored; null as empty text; any other value as its JSON text (spaced).
std::string json_text(const Json& value);

// The member as json_text gives it, or `fallback` when it is absent or null.
std::string json_text_member(const Json& object, std::string_view key, std::string_view fallback = "");

// The object items of a list; anything else in the list, or a value that is no list, gives none.
std::vector<const Json*> json_object_items(const Json& list);

// The value when it is a JSON object, else an empty object.
Json json_dict(const Json& value);

// An empty list unless the value is a list; else the text of every item (null as "null").
std::vector<std::string> json_string_list(const Json& value);

}  // namespace core
