// The directory inventory: a deterministic, bounded listing of the folder tree's shape (names,
// extensions, sizes, times), what was skipped and why, and summary counts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/models.h"
#include "probe/walk.h"

namespace probe {

// Inventories the tree under `root` (a leading "~" expanded, made absolute with links resolved).
// A missing or unreadable root gives an empty inventory. Never throws for unreadable folders or
// metadata.
core::ProbeDirectoryInventory build_directory_inventory(const std::filesystem::path& root,
                                                        bool include_cloud_dirs = false,
                                                        std::int64_t max_entries = 20000, std::int64_t max_depth = 8);

// The skip reason of the run's own report folder inside the root: left out like an excluded folder,
// so a scan never inventories the reports of earlier scans.
inline constexpr std::string_view REPORT_FOLDER_SKIP_REASON = "report_folder_excluded";

// The inventory of a root that core::resolve_root already resolved, taken as it is, with
// `left_out` recorded once as a REPORT_FOLDER_SKIP_REASON skip and not entered. The pipeline
// resolves its root once for all its documents.
core::ProbeDirectoryInventory build_resolved_directory_inventory(const std::filesystem::path& resolved_root,
                                                                 const LeftOutFolder& left_out,
                                                                 bool include_cloud_dirs = false,
                                                                 std::int64_t max_entries = 20000,
                                                                 std::int64_t max_depth = 8);

// The same inventory with every path redacted, fit to leave the computer.
core::ProbeDirectoryInventory build_redacted_directory_inventory(const std::filesystem::path& root,
                                                                 bool include_cloud_dirs = false,
                                                                 std::int64_t max_entries = 20000,
                                                                 std::int64_t max_depth = 8);

}  // namespace probe
