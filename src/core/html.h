// Helpers for the HTML pages the program writes.
#pragma once
#include <string>
#include <string_view>

namespace core {

// `text` safe to place in element content and in quoted attribute values: &, <, >, " and ' become
// &amp;, &lt;, &gt;, &quot; and &#x27;. Everything else, non-ASCII included, passes through.
std::string html_escape(std::string_view text);

}  // namespace core
