// The last check before a customer-facing HTML page leaves the computer: brand and privacy phrases that must be there,
// words that must not, and local absolute paths.
#pragma once
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace probe {

// Every customer page carries these (the brand bar and footer write them).
inline constexpr std::array<std::string_view, 5> REQUIRED_CUSTOMER_HTML_PHRASES = {
    "Prepared by Oskel Automation",
    "Generated ",  // the pages write it before the generation time
    "Local-first privacy note",
    "Local automation that stays on your machine",
    core::SUPPORT_EMAIL,
};

// Never in a customer page: older entry-file wording, portal language, credential field names, a private-key block, and
// the first characters of UTF-8 emoji and typographic punctuation wrongly decoded as Latin-1 / Windows-1252 ("ð", "â"),
// which mark a garbled page.
inline constexpr std::array<std::string_view, 10> DEFAULT_UNSAFE_CUSTOMER_HTML_TERMS = {
    "OPEN_ME",     "open me",     "customer portal",   "smtp_password", "SMTP_PASSWORD",
    "oauth_token", "OAUTH_TOKEN", "BEGIN PRIVATE KEY", "\u00f0",        "\u00e2",
};

struct CustomerHtmlSafetyFinding {
  std::string code;     // "missing_required_phrase", "unsafe_term" or "unsafe_absolute_path"
  std::string message;  // the fixed sentence for the code
  std::string detail;   // the missing phrase or the term found; empty for a path
  bool operator==(const CustomerHtmlSafetyFinding&) const = default;
};

// Checks the whole page `text` (UTF-8, markup and scripts included) by case-sensitive substring search.
// `required_phrases` replaces the default list; `unsafe_terms` are checked after the default terms, which always apply
// (empty terms are skipped). Findings come in this order: missing phrases, terms found, then at most one finding for
// any Windows drive path or /Users/<name>/ or /home/<name>/ path. Empty when the page is acceptable.
std::vector<CustomerHtmlSafetyFinding> scan_customer_html_text(
    std::string_view text, std::span<const std::string_view> required_phrases = REQUIRED_CUSTOMER_HTML_PHRASES,
    std::span<const std::string_view> unsafe_terms = {});

}  // namespace probe
