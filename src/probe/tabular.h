// Structural profiles of tabular data sources (CSV files and XLSX workbooks): header rows, counts
// and detected column types. Cell values are looked at in memory and never kept.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/models.h"
#include "probe/readers/source_error.h"
#include "probe/sheet_profiler.h"

namespace probe {

inline constexpr std::size_t MAX_HEADER_SCAN_ROWS = 10;
inline constexpr std::size_t MAX_PROFILE_ROWS = 200;
// Column profiles of one source over all its sheets: 64 sheets of MAX_PROFILE_COLUMNS each. Later
// sheets still report their width, but their columns get no profile. It bounds the findings a
// source adds (about 7 MB of JSON at most) however many sheets a workbook names.
inline constexpr std::size_t MAX_SOURCE_COLUMN_PROFILES = 16'384;
// Characters of a sheet name kept in the profile; a longer one is cut. Excel allows 31.
inline constexpr std::size_t MAX_SHEET_NAME_LENGTH = 256;

// A profile and the bounds that shaped it.
struct BoundedProfile {
  core::ProbeSourceProfile profile;
  ProfileCaps caps;
};

// Profiles a data source by its lower-cased extension: ".csv" as CSV, ".xlsx" as a workbook,
// ".xls" is refused before the file is opened, anything else gives a profile without sheets.
// Only regular files are read. Throws SourceProfileError (or std::bad_alloc) on failure.
BoundedProfile profile_tabular_source_within_bounds(const std::filesystem::path& file_path);
// The same, without saying which bounds bit.
core::ProbeSourceProfile profile_tabular_source(const std::filesystem::path& file_path);

// "cap=<name> limit=<n>" for each bound that bit, separated by blanks ("cap=columns limit=256
// cap=header_text limit=256"); empty when none did. Names no value of the source.
std::string profile_caps_text(const ProfileCaps& caps);

}  // namespace probe
