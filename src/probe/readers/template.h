// Template placeholder analysis: the fill-in fields ({{CUSTOMER_NAME}}, {INVOICE_NO}, [DUE_DATE])
// that a customer's Word or HTML template expects, each with a little surrounding text.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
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

// How much of a template is read. The placeholders of any real template sit in its first pages, so
// a read stops at these bounds, keeps the placeholders found up to there, and says that it stopped
// (TemplateAnalysis::capped_warning); a sparse or zip-bombed template costs no more than this.
//
// Bytes of an HTML template read; a multi-byte character cut by the bound is dropped.
inline constexpr std::uint64_t TEMPLATE_MAX_HTML_BYTES = std::uint64_t{4} << 20;
// Inflated bytes of a Word document's word/document.xml parsed. The part streams through the
// parser; what is held is the paragraph or table cell being read, never the document.
inline constexpr std::uint64_t TEMPLATE_MAX_DOCX_XML_BYTES = std::uint64_t{32} << 20;
// Element nesting in word/document.xml; the read stops at the first element deeper than this.
// Word's own documents nest a few dozen levels deep, tables in tables included.
inline constexpr std::uint32_t TEMPLATE_MAX_XML_DEPTH = 256;
// Distinct placeholders kept from one template: real templates have a few dozen, and a page of
// nothing but placeholders would otherwise keep millions, each with its context. A Word document's
// table names wait for its paragraphs within these two bounds as well.
inline constexpr std::size_t TEMPLATE_MAX_PLACEHOLDERS = 1000;
// Bytes of placeholder names and contexts kept from one template: a name of megabytes is no field
// of a real invoice, and each byte kept is carried into the findings twice.
inline constexpr std::size_t TEMPLATE_MAX_PLACEHOLDER_BYTES = std::size_t{8} << 20;

// A template that could be opened but not read: an HTML page that is unreadable or not UTF-8, or
// a Word document whose body or tables are malformed.
class TemplateReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the analysis of one template found, and whether a bound stopped it short.
struct TemplateAnalysis {
  std::vector<core::TemplatePlaceholder> placeholders;
  // Set when a bound stopped the read, naming the first that bit: "template_read_capped:
  // file_type=.docx limit_bytes=33554432" (limit_bytes, limit_depth, limit_placeholders or
  // limit_placeholder_bytes, with the bound's value). It names no path, so the findings can carry it.
  std::optional<std::string> capped_warning;
};

// Lists the placeholders of the template at `file_path`, chosen by its lower-cased extension:
// ".docx" as a Word document, ".html" and ".htm" as UTF-8 text; any other extension gives an empty
// list (with the debug event "Unsupported template type" when a logger is given). Each name is
// reported once, at its first occurrence. Word: body paragraphs first, each with up to 40
// characters of context on either side of the match, then body tables without context. HTML: the
// whole text read, markup included, pattern by pattern. The read keeps within the bounds above.
// A Word file that cannot be opened (or whose XML is not well-formed) gives an empty list and the
// warning "Could not open DOCX: ..." (to `logger`, or on standard error without one, control
// characters escaped). Throws TemplateReadError otherwise.
TemplateAnalysis analyze_template_within_bounds(const std::filesystem::path& file_path,
                                                const core::Logger* logger = nullptr);

// The placeholders alone, for callers that need not know whether a bound stopped the read.
std::vector<core::TemplatePlaceholder> analyze_template(const std::filesystem::path& file_path,
                                                        const core::Logger* logger = nullptr);

}  // namespace probe
