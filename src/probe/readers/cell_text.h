// The text of one cell as the readers hand it over: trimmed as the profiles and invoice rows read it.
#pragma once
#include <cstddef>
#include <string_view>

namespace probe {

// Trims white space as Python's str.strip() does (Unicode spaces included).
std::string_view trim_cell_text(std::string_view text);

// The first `max_chars` characters of UTF-8 text (all of it when shorter).
std::string_view first_characters(std::string_view text, std::size_t max_chars);

}  // namespace probe
