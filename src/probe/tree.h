// The directory inventory: a deterministic, bounded listing of the folder tree's shape (names,
// extensions, sizes, times), what was skipped and why, and summary counts.
#pragma once
#include <cstdint>
#include <filesystem>

#include "core/models.h"

namespace probe {

// Inventories the tree under `root` (a leading "~" expanded, made absolute with links resolved).
// A missing or unreadable root gives an empty inventory. Never throws for unreadable folders or
// metadata.
core::ProbeDirectoryInventory build_directory_inventory(const std::filesystem::path& root,
                                                        bool include_cloud_dirs = false,
                                                        std::int64_t max_entries = 20000, std::int64_t max_depth = 8);

// The same inventory with every path redacted, fit to leave the computer.
core::ProbeDirectoryInventory build_redacted_directory_inventory(const std::filesystem::path& root,
                                                                 bool include_cloud_dirs = false,
                                                                 std::int64_t max_entries = 20000,
                                                                 std::int64_t max_depth = 8);

}  // namespace probe
