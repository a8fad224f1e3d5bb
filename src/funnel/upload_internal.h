// Small helpers shared by the two halves of the upload (building the payload, sending it).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "funnel/upload.h"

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

// What both transports (libcurl, WinHTTP) share.

// An answer is a small JSON object; anything beyond this is never read.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 200000;

// Whether `host` (as the address has it, brackets and all) names this computer's loopback.
bool is_loopback_host(std::string host);

// The reason phrase travels as Latin-1; carried on as UTF-8 text.
std::string latin1_text(std::string_view bytes);

// `text` with every whole occurrence of the token masked: a server may echo it back.
std::string without_token(std::string text, std::string_view token);

// Throws HostedReportPayloadError when the token cannot travel as a header value.
void check_token(std::string_view token);

// The request's header lines, "Name: value", without the user agent.
std::vector<std::string> request_header_lines(std::string_view token);

// The intake's answer to an accepted upload, read from its body.
UploadResult read_answer(const std::string& body);

}  // namespace funnel::detail
