// Small helpers shared by the two halves of the upload (building the payload, sending it).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace funnel::detail {

// A JSON value as the intake's own tooling reads it as text: text as it is, anything else as
// Python's str() writes it (True, None, 1.0, [1, 'a']).
std::string python_text(const core::Json& value);

// The member `key` of `object`; null when `object` is no object or lacks it.
const core::Json& member(const core::Json& object, std::string_view key);
// The member's text (python_text), or `fallback` when it is missing or null.
std::string text_member(const core::Json& object, std::string_view key, std::string_view fallback);

// The JSON document in `text`, or nothing where Python's json.loads would refuse it.
std::optional<core::Json> parse_json_text(std::string_view text);

// Whether `bytes` is strict UTF-8 (no stray bytes, no encoded surrogates).
bool is_utf8(std::string_view bytes);

}  // namespace funnel::detail
