// Recurring batch work found in file modification times alone: a family of similarly named
// files in one folder saved on the same weekday and hour every week, or on the same day of the
// month and hour every month. Never opens a file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/models.h"

namespace probe {

struct CadencePattern {
  std::filesystem::path directory;                  // the folder holding the family
  std::string family;                               // template_family of the members
  std::string file_type;                            // lower case
  std::string frequency;                            // "weekly" or "monthly"
  std::optional<int> weekday;                       // weekly: 0 (Monday) to 6 (Sunday); monthly: absent
  int hour = 0;                                     // hour of the dominant bin
  std::int64_t occurrences = 0;                     // distinct weeks or months in the dominant bin
  double confidence = 0.0;                          // 0 to 1, three decimals
  std::vector<std::filesystem::path> source_paths;  // every file of the group, in input order
  bool operator==(const CadencePattern&) const = default;
};

core::Json to_jsonable(const CadencePattern& pattern);

// At most one pattern per group of files with the same folder, family and file type, weekly
// preferred over monthly; groups in the order of their lower-cased folder, family and type.
// `files` are the discovered data sources in discovery order (newest first), which decides
// between equally full time bins.
std::vector<CadencePattern> detect_cadences(const std::vector<core::DiscoveredFile>& files);

// One sentence for customers that names no file or folder, opening with `subject`:
// "Invoice files batch on Monday mornings (4 observed weeks)."
std::string describe_cadence(const CadencePattern& pattern, std::string_view subject);

// The file name's stem, lower-cased, without its date and month-name tokens: Invoice_2024_03.xlsx
// and invoice-march-2024.xlsx both give "invoice". A stem made only of such tokens is kept whole.
std::string template_family(const std::filesystem::path& path);

}  // namespace probe
