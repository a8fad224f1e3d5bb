// The parts of the platform interface that read the same on every system.
#include "core/platform.h"

#include <cstdlib>
#include <string_view>

namespace core::platform {

bool styles_wanted(int fd) {
  if (!is_terminal(fd)) return false;
  if (const char* no_color = std::getenv("NO_COLOR"); no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  return !(term != nullptr && std::string_view(term) == "dumb");
}

}  // namespace core::platform
