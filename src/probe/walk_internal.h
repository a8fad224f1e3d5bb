// What the platform halves of the folder lister share.
#pragma once
#include <string_view>

namespace probe {

// Whether `text` is plain ASCII.
bool is_ascii(std::string_view text);

}  // namespace probe
