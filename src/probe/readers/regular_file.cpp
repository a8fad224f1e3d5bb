/*
 * Holds the platform-independent path check and the per-thread root it is run against, which
 * ReadRoot objects swap in and restore, so nested ones must end in reverse order.
 */
#include "probe/readers/regular_file.h"

#include <utility>

#include "core/platform.h"
#include "probe/readers/regular_file_internal.h"

namespace probe {
namespace fs = std::filesystem;

namespace detail {

thread_local fs::path read_root;

// Whether `folder` is an ancestor of `path`, component by component (a trailing separator ignored).
bool lies_below(const fs::path& path, const fs::path& folder) {
  auto part = path.begin();
  for (const auto& wanted : folder) {
    if (wanted.empty()) continue;
    if (part == path.end() || *part != wanted) return false;
    ++part;
  }
  // Needs a component left over, so with folder /a the path /a/b passes, while /a itself does not;
  // /ab already failed above, as whole components are compared.
  return part != path.end();
}

}  // namespace detail

bool is_readable_place(const fs::path& resolved, const fs::path& resolved_root) {
  if (!resolved_root.empty() && !detail::lies_below(resolved, resolved_root)) return false;
  return !core::platform::is_system_view_path(resolved, resolved_root);
}

ReadRoot::ReadRoot(fs::path resolved_root) : previous_(std::exchange(detail::read_root, std::move(resolved_root))) {}

ReadRoot::~ReadRoot() { detail::read_root = std::move(previous_); }

fs::path ReadRoot::current() { return detail::read_root; }

}  // namespace probe
