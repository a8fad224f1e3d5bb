// Reading the assessment's values for the customer pages: anything missing or of the wrong kind
// reads as empty, so rendering never fails on a document's shape.
#pragma once
#include <string>
#include <string_view>

#include "core/json.h"

namespace probe {

// The member `key` of `object`; null when it is missing or `object` is not an object.
const core::Json& page_member(const core::Json& object, const char* key);
// The member as Python's str() writes it; `fallback` when it is missing or null.
std::string page_text(const core::Json& object, const char* key, std::string_view fallback = {});
// `value` with every underscore turned into a blank, as statuses and workflow ids are shown.
std::string with_blanks(std::string value);

}  // namespace probe
