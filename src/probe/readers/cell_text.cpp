#include "probe/readers/cell_text.h"

#include "core/text.h"

namespace probe {
namespace {

bool is_ascii_space(unsigned char c) { return (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= ' '); }

// The UTF-8 length of a white-space character ending `text`, or 0. Each of these sequences starts
// with a lead byte, so it is also what a forward decoding of the text would find there.
std::size_t trailing_space_length(std::string_view text) {
  if (is_ascii_space(static_cast<unsigned char>(text.back()))) return 1;
  const auto ends_with = [&](std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
  };
  if (ends_with("\xC2\x85") || ends_with("\xC2\xA0")) return 2;  // U+0085, U+00A0
  if (text.size() < 3) return 0;
  const std::string_view tail = text.substr(text.size() - 3);
  const auto third = static_cast<unsigned char>(tail[2]);
  const bool general_punctuation =
      tail.substr(0, 2) == "\xE2\x80" && (third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF);
  const bool space = general_punctuation || tail == "\xE1\x9A\x80" || tail == "\xE2\x81\x9F" || tail == "\xE3\x80\x80";
  return space ? 3 : 0;
}

}  // namespace

std::string_view first_characters(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string_view trim_cell_text(std::string_view text) {
  if (text.empty()) return text;
  // Most cells begin and end with a visible ASCII character.
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  if (first > ' ' && first < 0x80 && last > ' ' && last < 0x80) return text;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto byte = static_cast<unsigned char>(text[start]);
    if (byte < 0x80) {
      if (!is_ascii_space(byte)) break;
      ++start;
      continue;
    }
    std::size_t next = start;
    if (!core::is_python_space(core::detail::next_code_point(text, next))) break;
    start = next;
  }
  text.remove_prefix(start);
  while (!text.empty()) {
    const std::size_t length = trailing_space_length(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace probe
