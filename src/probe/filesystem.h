// File discovery: one walk of the scan root that sorts what it meets into data sources,
// templates, logos and business artifacts, from names and metadata only (no file is opened).
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/models.h"
#include "probe/walk.h"

namespace probe {

inline constexpr std::array<std::string_view, 12> CLOUD_SYNC_DIRS = {"Box",
                                                                     "Box Sync",
                                                                     "BoxDrive",
                                                                     "Dropbox",
                                                                     "Google Drive",
                                                                     "GoogleDrive",
                                                                     "iCloud Drive",
                                                                     "iCloudDrive",
                                                                     "OneDrive",
                                                                     "OneDrive - Business",
                                                                     "OneDrive - Personal",
                                                                     "OneDriveCommercial"};

// Folder names that are never walked (besides every name beginning with "."). The cloud-sync
// names are members too; they are walked only when cloud folders are included.
inline constexpr std::array<std::string_view, 24> EXCLUDE_DIRS = {"Box",
                                                                  "Box Sync",
                                                                  "BoxDrive",
                                                                  "Dropbox",
                                                                  "Google Drive",
                                                                  "GoogleDrive",
                                                                  "iCloud Drive",
                                                                  "iCloudDrive",
                                                                  "OneDrive",
                                                                  "OneDrive - Business",
                                                                  "OneDrive - Personal",
                                                                  "OneDriveCommercial",
                                                                  ".git",
                                                                  ".venv",
                                                                  ".cache",
                                                                  "Program Files",
                                                                  "Program Files (x86)",
                                                                  "tmp",
                                                                  "temp",
                                                                  "venv",
                                                                  "AppData",
                                                                  "Windows",
                                                                  "node_modules",
                                                                  "__pycache__"};

inline constexpr std::array<std::string_view, 16> DATA_PATTERNS = {
    "*invoice*",    "*billing*", "*bank*",     "*statement*", "*deposit*", "*expense*", "*card*",     "*outstanding*",
    "*receivable*", "*ar*",      "*estimate*", "*customer*",  "invoice*",  "Inv*",      "*ar_aging*", "*receivables*"};
inline constexpr std::array<std::string_view, 6> TEMPLATE_PATTERNS = {
    "*template*", "*invoice*", "*letterhead*", "*letter_head*", "*invoices_template*", "*invoice_layout*"};
inline constexpr std::array<std::string_view, 3> LOGO_PATTERNS = {"*logo*", "*brand*", "*letterhead*"};

inline constexpr std::array<std::string_view, 3> EXTENSION_DATA = {".csv", ".xls", ".xlsx"};
inline constexpr std::array<std::string_view, 5> EXTENSION_TEMPLATE = {".doc", ".docx", ".dotx", ".htm", ".html"};
inline constexpr std::array<std::string_view, 5> EXTENSION_LOGO = {".gif", ".jpg", ".jpeg", ".png", ".svg"};

inline constexpr std::array<std::string_view, 3> TEMPORARY_FILE_NAMES = {".ds_store", "thumbs.db", "desktop.ini"};
inline constexpr std::array<std::string_view, 1> TEMPORARY_FILE_PREFIXES = {"~$"};
inline constexpr std::array<std::string_view, 5> TEMPORARY_FILE_SUFFIXES = {".tmp", ".temp", ".crdownload", ".part",
                                                                            ".download"};

struct FileSystemScanResult {
  std::vector<core::DiscoveredFile> templates;
  std::vector<core::DiscoveredFile> data_sources;
  std::vector<core::DiscoveredFile> logos;
  std::vector<core::ProbeBusinessArtifact> business_artifacts;
  std::int64_t total_scanned = 0;
  std::vector<std::string> warnings;  // links leading out of the tree, then the file-limit warning
};

// Walks `search_root` (used as passed) and sorts the files it meets. Folders that cannot be listed
// and files whose metadata cannot be read are passed over silently, and so is `left_out` (the run's
// report folder), like an excluded folder. A link whose target lies outside the resolved root or on
// a view of the running system (/proc, /sys, /dev, ...) is counted but takes no role; it gives the
// warning "<word>_outside_root: <word>=<redacted path>", the word being source, template, logo or
// artifact. Stops at `max_files` counted files with the warning "Scan stopped at N files (limit)".
// With a logger, sends debug events.
FileSystemScanResult scan_filesystem(const std::filesystem::path& search_root, std::int64_t max_files = 50000,
                                     const core::Logger* logger = nullptr, bool include_cloud_dirs = false,
                                     const LeftOutFolder& left_out = {});

// "<word>_outside_root: <word>=<redacted path>": `path` leads out of the scanned tree, or onto a view of
// the running system, and is not read.
std::string outside_root_warning(std::string_view word, const std::filesystem::path& path);

// "temporary_file_excluded" for a temporary file (judged by its name alone), else "".
std::string probe_file_skip_reason(const std::filesystem::path& path);
// The same rule on a bare file name (text form).
bool is_temporary_file_name(std::string_view name);

// Why a subfolder name is pruned from both walks: "cloud_sync_excluded", "excluded_directory",
// or "" when it is walked.
std::string_view excluded_dir_reason(std::string_view name, bool include_cloud_dirs);

// Whether a file name matches a pattern table ("*x*" contains, "*x" ends with, "x*" begins with,
// else the whole name), ignoring case.
bool match_patterns(std::string_view file_name, std::span<const std::string_view> patterns);

}  // namespace probe
