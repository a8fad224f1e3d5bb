// Template placeholder analysis: the fill-in fields ({{CUSTOMER_NAME}}, {INVOICE_NO}, [DUE_DATE])
// that a customer's Word or HTML template expects, each with a little surrounding text.
#pragma once
#include <array>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/models.h"

namespace probe {

// The three placeholder forms, tried in this order, all case-sensitive: double braces, single
// braces, square brackets. A name is one or more of A-Z and "_", with optional white space (line
// breaks included) inside the delimiters; the reported name has that white space trimmed. The
// matcher implements these expressions by hand with Python's `re` semantics (\s is Unicode white
// space; matches are found left to right without overlapping); the texts are kept for reference.
inline constexpr std::array<std::string_view, 3> PLACEHOLDER_PATTERNS = {
    R"(\{\{(\s*[A-Z_]+?\s*)\}\})",
    R"(\{(\s*[A-Z_]+?\s*)\})",
    R"(\[(\s*[A-Z_]+?\s*)\])",
};

// The standard placeholder vocabulary of invoice templates. Extraction does not filter by it.
inline constexpr std::array<std::string_view, 19> KNOWN_PLACEHOLDERS = {
    "CUSTOMER_NAME", "INVOICE_DATE", "INVOICE_NO",  "INVOICE_NUMBER", "AMOUNT",  "TOTAL", "SUBTOTAL",
    "TAX",           "DUE_DATE",     "DESCRIPTION", "PO_NUMBER",      "ADDRESS", "CITY",  "STATE",
    "ZIP",           "EMAIL",        "PHONE",       "BUSINESS_NAME",  "LOGO",
};

// A template that could be opened but not read: an HTML page that is unreadable or not UTF-8, or
// a Word document whose body or tables are malformed.
class TemplateReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lists the placeholders of the template at `file_path`, chosen by its lower-cased extension:
// ".docx" as a Word document, ".html" and ".htm" as UTF-8 text; any other extension gives an empty
// list (with the debug event "Unsupported template type" when a logger is given). Each name is
// reported once, at its first occurrence. Word: body paragraphs first, each with up to 40
// characters of context on either side of the match, then body tables without context. HTML: the
// whole text, markup included, pattern by pattern.
// A Word file that cannot be opened gives an empty list and the warning "Could not open DOCX: ..."
// (to `logger`, or printed on standard output without one). Throws TemplateReadError otherwise.
std::vector<core::TemplatePlaceholder> analyze_template(const std::filesystem::path& file_path,
                                                        const core::Logger* logger = nullptr);

}  // namespace probe
