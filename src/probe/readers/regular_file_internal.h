// What the platform halves of regular_file.cpp share.
#pragma once
#include <filesystem>

namespace probe::detail {

// The calling thread's read root (ReadRoot); empty when it has none.
extern thread_local std::filesystem::path read_root;

// Whether `folder` is an ancestor of `path`, component by component (a trailing separator ignored).
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace probe::detail
