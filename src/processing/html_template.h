// A small template engine for the e-mail bodies: "{{ name }}" placeholders whose values are
// HTML-escaped; everything else is copied as it is.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace processing {

using TemplateVariables = std::vector<std::pair<std::string, std::string>>;

// `source` with every placeholder replaced by its variable's escaped value. Blanks inside the
// braces are allowed. Throws core::TemplateRenderError (the message names the fault) for a name
// that is not a variable, a placeholder without a closing "}}" or without a name, and a statement
// or comment tag ("{%", "{#"), which this engine does not offer.
std::string render_html_template(std::string_view source, const TemplateVariables& variables);

}  // namespace processing
