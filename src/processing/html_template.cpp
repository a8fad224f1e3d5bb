/*
 * Renders in one left-to-right pass: text up to the next brace is copied, then the character after
 * that brace decides between refusal, a literal brace and a placeholder. Placeholder names are
 * trimmed, checked and looked up before output. A fault throws, so no partial text is returned.
 */
#include "processing/html_template.h"

#include <algorithm>

#include "core/errors.h"
#include "core/html.h"

namespace processing {
namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::string render_html_template(std::string_view source, const TemplateVariables& variables) {
  std::string out;
  out.reserve(source.size());
  std::size_t pos = 0;
  while (pos < source.size()) {
    const std::size_t open = source.find('{', pos);
    // A brace that ends the source has no next character to classify, so it is copied with the
    // rest.
    if (open == std::string_view::npos || open + 1 >= source.size()) {
      out.append(source.substr(pos));
      break;
    }
    out.append(source.substr(pos, open - pos));
    const char kind = source[open + 1];
    if (kind == '%' || kind == '#') {
      throw core::TemplateRenderError(std::string("unsupported tag '{") + kind + "' at offset " + std::to_string(open));
    }
    // Only the brace is consumed, so in "{a{{x}}" the scan resumes at "a" and still finds the
    // placeholder.
    if (kind != '{') {
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    const std::size_t close = source.find("}}", open + 2);
    if (close == std::string_view::npos) {
      throw core::TemplateRenderError("unclosed placeholder at offset " + std::to_string(open));
    }
    const std::string_view name = trim_blanks(source.substr(open + 2, close - open - 2));
    if (!is_name(name)) {
      throw core::TemplateRenderError("placeholder '" + std::string(name) + "' is not a variable name");
    }
    const auto found =
        std::find_if(variables.begin(), variables.end(), [&](const auto& variable) { return variable.first == name; });
    if (found == variables.end()) throw core::TemplateRenderError("'" + std::string(name) + "' is undefined");
    // The value goes straight to the output and the scan moves on in the source, so braces inside
    // a value are not expanded.
    out.append(core::html_escape(found->second));
    pos = close + 2;
  }
  return out;
}

}  // namespace processing
