/*
 * Splits the left-out folder into parent and name for matches() to compare, and lowers names with
 * a shortcut for ASCII.
 */
#include "probe/walk.h"

#include <algorithm>

#include "core/text.h"
#include "probe/walk_internal.h"

namespace probe {

bool is_ascii(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and pass as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

LeftOutFolder::LeftOutFolder(const std::filesystem::path& resolved) {
  if (!resolved.has_relative_path()) return;  // a file system's root lies inside no walked folder
  parent_ = resolved.parent_path().native();
  name_ = resolved.filename().native();
}

std::string lower_name(std::string_view text) { return is_ascii(text) ? core::ascii_lower(text) : core::lower(text); }

}  // namespace probe
