// Text as this program carries it: UTF-8, where a file-name byte that is not UTF-8 travels as a
// lone surrogate U+DC80..U+DCFF (Python's file-system decoding), so names round-trip and never
// corrupt a document.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// Calls `visit(code_point)` for each code point of `text`. The three-byte forms of surrogates are
// decoded as such; a byte that starts no valid sequence is visited as U+DC00 + byte.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit);

// Appends the UTF-8 form of `cp` (surrogates get their three-byte form).
void append_utf8(std::string& out, std::uint32_t cp);

// A native path as text: the bytes as UTF-8, each undecodable byte as a surrogate escape.
std::string path_text(const std::filesystem::path& path);
// The inverse of path_text: surrogate escapes become their original bytes again.
std::filesystem::path path_from_text(std::string_view text);
// The bytes a text stands for: the surrogate escapes of undecodable bytes become those bytes again,
// everything else stays UTF-8 (path_from_text's bytes on POSIX).
std::string bytes_from_text(std::string_view text);

// Full Unicode lower-casing as Python's str.lower() does it (İ becomes i + U+0307, a final
// sigma becomes ς).
std::string lower(std::string_view text);
// Full Unicode case folding as Python's str.casefold() does it ("Straße" and "STRASSE" both give
// "strasse"); no normalisation. Surrogate escapes pass through unchanged.
std::string casefold(std::string_view text);
// Lower-cases ASCII letters only; for fixed vocabularies that are plain ASCII.
std::string ascii_lower(std::string_view text);
// Whether every byte of `text` is below 0x80.
bool is_ascii(std::string_view text);

// A file name's extension: from its last dot to the end, when that dot is neither the first nor
// the last character ("a.b.csv" gives ".csv"; ".xlsx" and "report." give ""). Case is kept.
std::string_view file_extension(std::string_view name);
// The name without its extension (the whole name when it has none).
std::string_view file_stem(std::string_view name);

// Text safe to show on a terminal: control characters (C0, DEL and C1), which could move the cursor or
// recolour the screen when a hostile file name is echoed, become visible escapes ("\x1b", "\n", "\u009b").
std::string escape_control_characters(std::string_view text);

// The columns `text` takes on a terminal: wide East Asian characters count two, combining marks none.
std::size_t display_width(std::string_view text);

// Whether Python's str.isspace() holds for `cp`; Python strips these around numbers it reads.
// Inline for ASCII, which is asked about once per character of most texts.
bool is_python_space_beyond_ascii(std::uint32_t cp);
inline bool is_python_space(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return is_python_space_beyond_ascii(cp);
}
// Whether Python's str.strip() leaves nothing of `text`: empty, or only such white space.
bool is_python_blank(std::string_view text);
// Python's \w in a str pattern: a letter or number of any script, or the underscore.
bool is_python_word_char(std::uint32_t cp);
// The value 0..9 of a decimal digit of any script (Arabic-Indic, full-width, ...), which Python's
// int() and Decimal() read like ASCII digits; -1 for anything else.
int decimal_digit_value(std::uint32_t cp);

// ---- implementation of the template above ----

namespace detail {
// Decodes one code point at `text[pos]`; returns it and advances `pos`.
std::uint32_t next_code_point(std::string_view text, std::size_t& pos);
}  // namespace detail

template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      visit(static_cast<std::uint32_t>(byte));
    } else {
      visit(detail::next_code_point(text, pos));
    }
  }
}

}  // namespace core
