// What the platform halves of regular_file.cpp share.
#pragma once
#include <cerrno>
#include <filesystem>

#include "probe/readers/regular_file.h"

namespace probe::detail {

// The calling thread's read root (ReadRoot); empty when it has none.
extern thread_local std::filesystem::path read_root;

// Whether `folder` is an ancestor of `path`, component by component (a trailing separator ignored).
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// The outcomes of open_regular_file that hold no descriptor.
inline RegularFileOpen failed(int error) { return {-1, error, false, false}; }
inline RegularFileOpen not_regular() { return {-1, 0, true, false}; }
inline RegularFileOpen refused() { return {-1, EPERM, false, true}; }

}  // namespace probe::detail
