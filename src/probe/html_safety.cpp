#include "probe/html_safety.h"

#include <cstdint>

#include "core/text.h"

namespace probe {
namespace {

constexpr std::uint32_t NO_CODE_POINT = 0xFFFFFFFF;

bool is_ascii_letter(std::uint32_t cp) { return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'); }

bool is_ascii_word(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_ascii_letter(byte) || (byte >= '0' && byte <= '9') || byte == '_';
}

// The pattern \b[A-Za-z]:\\ , scanned by hand over a window of the last four code points so that
// hostile pages cost linear time. The letter is a word character, so the boundary before it means
// the code point before it is not one (the start of the text, NO_CODE_POINT, is not one either).
bool contains_windows_path(std::string_view text) {
  std::array<std::uint32_t, 4> window = {NO_CODE_POINT, NO_CODE_POINT, NO_CODE_POINT, NO_CODE_POINT};
  bool found = false;
  core::for_each_code_point(text, [&](std::uint32_t cp) {
    window = {window[1], window[2], window[3], cp};
    found = found ||
            (cp == '\\' && window[2] == ':' && is_ascii_letter(window[1]) && !core::is_python_word_char(window[0]));
  });
  return found;
}

// Whether a home-folder path (?<![A-Za-z0-9_])/(?:Users|home)/[A-Za-z0-9_.-]+/ starts at `slash`.
// The user-name class excludes "/", so the greedy run has a single way to end: linear per start,
// and the runs of different starts never overlap.
bool home_path_at(std::string_view text, std::size_t slash) {
  if (slash > 0 && is_ascii_word(text[slash - 1])) return false;
  std::string_view rest = text.substr(slash + 1);
  if (rest.starts_with("Users/")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("home/")) {
    rest.remove_prefix(5);
  } else {
    return false;
  }
  std::size_t length = 0;
  while (length < rest.size() && (is_ascii_word(rest[length]) || rest[length] == '.' || rest[length] == '-')) ++length;
  return length > 0 && length < rest.size() && rest[length] == '/';
}

bool contains_home_path(std::string_view text) {
  for (std::size_t slash = text.find('/'); slash != text.npos; slash = text.find('/', slash + 1)) {
    if (home_path_at(text, slash)) return true;
  }
  return false;
}

void add_unsafe_terms(std::string_view text, std::span<const std::string_view> terms,
                      std::vector<CustomerHtmlSafetyFinding>& findings) {
  for (const auto term : terms) {
    if (term.empty() || text.find(term) == text.npos) continue;
    findings.push_back({"unsafe_term", "Customer-facing HTML contains a disallowed term.", std::string(term)});
  }
}

}  // namespace

std::vector<CustomerHtmlSafetyFinding> scan_customer_html_text(std::string_view text,
                                                               std::span<const std::string_view> required_phrases,
                                                               std::span<const std::string_view> unsafe_terms) {
  std::vector<CustomerHtmlSafetyFinding> findings;
  for (const auto phrase : required_phrases) {
    if (text.find(phrase) != text.npos) continue;
    findings.push_back({"missing_required_phrase", "Customer-facing HTML is missing a required brand/safety phrase.",
                        std::string(phrase)});
  }
  add_unsafe_terms(text, DEFAULT_UNSAFE_CUSTOMER_HTML_TERMS, findings);
  add_unsafe_terms(text, unsafe_terms, findings);
  if (contains_windows_path(text) || contains_home_path(text)) {
    findings.push_back({"unsafe_absolute_path", "Customer-facing HTML contains an absolute local path.", ""});
  }
  return findings;
}

}  // namespace probe
