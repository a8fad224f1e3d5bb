#include "probe/filesystem.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/text.h"
#include "probe/progress.h"
#include "probe/readers/regular_file.h"
#include "probe/redaction.h"
#include "probe/software.h"
#include "probe/walk.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

bool contains(std::span<const std::string_view> set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// `name` and `pattern` are both lower-cased already.
bool pattern_matches(std::string_view name, std::string_view pattern) {
  const bool leading = pattern.starts_with('*');
  const bool trailing = pattern.size() > 1 && pattern.ends_with('*');
  if (leading && trailing) return name.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  if (pattern == "*") return true;
  if (leading) return name.ends_with(pattern.substr(1));
  if (trailing) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

bool matches_lowered(std::string_view lower_file_name, const std::vector<std::string>& lower_patterns) {
  return std::any_of(lower_patterns.begin(), lower_patterns.end(),
                     [&](std::string_view pattern) { return pattern_matches(lower_file_name, pattern); });
}

std::vector<std::string> lowered(std::span<const std::string_view> patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const std::string_view pattern : patterns) out.push_back(lower_name(pattern));
  return out;
}

// A role a file can take: its extensions, its name patterns, the list it joins, and the word that
// names it in a warning.
struct RoleRule {
  std::span<const std::string_view> extensions;
  std::span<const std::string_view> patterns;
  std::string_view role;
  std::string_view found_event;
  std::vector<core::DiscoveredFile> FileSystemScanResult::*list;
  std::string_view warning_word;
};

const RoleRule ROLE_RULES[] = {
    {EXTENSION_DATA, DATA_PATTERNS, "data_source", "Found data source", &FileSystemScanResult::data_sources, "source"},
    {EXTENSION_TEMPLATE, TEMPLATE_PATTERNS, "template", "Found template", &FileSystemScanResult::templates, "template"},
    {EXTENSION_LOGO, LOGO_PATTERNS, "logo", "Found logo", &FileSystemScanResult::logos, "logo"},
};

constexpr std::string_view ARTIFACT_WARNING_WORD = "artifact";

// The rule's name patterns lower-cased, made once rather than for every file.
const std::vector<std::string>& lower_patterns(const RoleRule& rule) {
  static const auto all = [] {
    std::array<std::vector<std::string>, std::size(ROLE_RULES)> each;
    for (std::size_t i = 0; i < each.size(); ++i) each[i] = lowered(ROLE_RULES[i].patterns);
    return each;
  }();
  return all[static_cast<std::size_t>(&rule - ROLE_RULES)];
}

struct Scan {
  std::int64_t max_files;
  const core::Logger* logger;
  bool include_cloud_dirs;
  const LeftOutFolder& left_out;
  fs::path resolved_root;  // what a link must lead into for its file to take a role
  FileSystemScanResult result;
};

// A link that leads out of the scanned tree, or onto a view of the running system, is not a file of
// this business's tree: it takes no role and is never read, and a warning naming it only by its
// redacted path says so. So is one whose target has metadata but no place that can be resolved (a
// link to /dev/stdin ends at a pipe). False for such a link.
bool leads_inside(Scan& scan, const fs::path& path, const ListedEntry& entry, std::string_view word) {
  if (!entry.link || place_of(path, scan.resolved_root) == Place::INSIDE) return true;
  scan.result.warnings.push_back(outside_root_warning(word, path));
  return false;
}

void add_role_candidate(Scan& scan, const RoleRule& rule, const fs::path& path, std::string_view extension,
                        const FileMeta& meta) {
  (scan.result.*rule.list)
      .push_back(core::DiscoveredFile{path, std::string(extension.substr(1)), std::string(rule.role), meta.size_bytes,
                                      core::local_time_from_timespec(meta.modified)});
  if (scan.logger != nullptr) scan.logger->debug(rule.found_event, {{"path", core::path_text(path)}});
}

// Sorts a counted file into at most one list; a file whose metadata cannot be read joins none. Its
// path is made only for a file that joins one: most files of a tree join none.
void classify_file(Scan& scan, const FolderListing& listing, const fs::path& folder, const ListedEntry& entry) {
  const std::string extension = lower_name(core::file_extension(entry.text));
  if (extension.empty()) return;
  if (const auto* signature = find_business_artifact_signature(extension)) {
    const auto meta = listing.metadata(entry);
    if (!meta) return;
    const fs::path path = folder / entry.name;
    if (leads_inside(scan, path, entry, ARTIFACT_WARNING_WORD)) {
      scan.result.business_artifacts.push_back(
          make_business_artifact(path, *signature, meta->size_bytes, meta->modified));
    }
    return;
  }
  for (const auto& rule : ROLE_RULES) {
    if (!contains(rule.extensions, extension)) continue;
    if (!matches_lowered(lower_name(entry.text), lower_patterns(rule))) return;
    const auto meta = listing.metadata(entry);
    if (!meta) return;
    const fs::path path = folder / entry.name;
    if (leads_inside(scan, path, entry, rule.warning_word)) add_role_candidate(scan, rule, path, extension, *meta);
    return;
  }
}

// Counts and classifies one file; false when the file limit ends the walk.
bool inspect_file(Scan& scan, const FolderListing& listing, const fs::path& folder, const ListedEntry& entry) {
  if (is_temporary_file_name(entry.text)) return true;
  if (scan.result.total_scanned == scan.max_files) {
    scan.result.warnings.push_back("Scan stopped at " + std::to_string(scan.max_files) + " files (limit)");
    return false;
  }
  ++scan.result.total_scanned;
  classify_file(scan, listing, folder, entry);
  return true;
}

// Handles one folder's files and queues its walked subfolders; false when the file limit ends the
// walk.
bool walk_folder(Scan& scan, const fs::path& folder, std::vector<fs::path>& pending) {
  FolderListing listing(folder);
  if (!listing.ok()) return true;
  scan_progress().folders_walked.fetch_add(1, std::memory_order_relaxed);
  std::vector<fs::path> subfolders;
  std::int64_t files = 0;
  for (const auto& entry : listing.entries()) {
    if (entry.kind == EntryKind::FOLDER) {
      if (excluded_dir_reason(entry.text, scan.include_cloud_dirs).empty() &&
          !scan.left_out.matches(folder, entry.name))
        subfolders.push_back(folder / entry.name);
    } else if (entry.kind == EntryKind::FILE) {
      ++files;
      if (!inspect_file(scan, listing, folder, entry)) return false;
    }
  }
  if (scan.logger != nullptr) scan.logger->debug("Walking", {{"dir", core::path_text(folder)}, {"files", files}});
  // The stack pops from the back, so queue in reverse to enter subfolders in listing order.
  std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(pending));
  return true;
}

void sort_newest_first(std::vector<core::DiscoveredFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.modified_at > b.modified_at; });
}

void sort_artifacts(std::vector<core::ProbeBusinessArtifact>& artifacts) {
  std::vector<std::pair<std::string, core::ProbeBusinessArtifact>> keyed;
  keyed.reserve(artifacts.size());
  for (auto& artifact : artifacts) keyed.emplace_back(core::lower(core::path_text(artifact.path)), std::move(artifact));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.kind, a.first) < std::tie(b.second.kind, b.first);
  });
  artifacts.clear();
  for (auto& [key, artifact] : keyed) artifacts.push_back(std::move(artifact));
}

}  // namespace

FileSystemScanResult scan_filesystem(const fs::path& search_root, std::int64_t max_files, const core::Logger* logger,
                                     bool include_cloud_dirs, const LeftOutFolder& left_out) {
  std::error_code unresolved;
  fs::path resolved_root = fs::canonical(search_root, unresolved);
  if (unresolved) resolved_root = fs::absolute(search_root, unresolved);
  Scan scan{max_files, logger, include_cloud_dirs, left_out, std::move(resolved_root), {}};
  std::vector<fs::path> pending{search_root};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    if (!walk_folder(scan, folder, pending)) break;
  }
  sort_newest_first(scan.result.data_sources);
  sort_newest_first(scan.result.templates);
  sort_newest_first(scan.result.logos);
  sort_artifacts(scan.result.business_artifacts);
  return std::move(scan.result);
}

std::string outside_root_warning(std::string_view word, const fs::path& path) {
  return std::string(word) + "_outside_root: " + std::string(word) + "=" + redact_path(core::path_text(path));
}

std::string probe_file_skip_reason(const fs::path& path) {
  return is_temporary_file_name(core::path_text(path.filename())) ? "temporary_file_excluded" : "";
}

bool is_temporary_file_name(std::string_view name) {
  for (const auto prefix : TEMPORARY_FILE_PREFIXES) {
    if (name.starts_with(prefix)) return true;
  }
  const std::string lowered = lower_name(name);
  if (contains(TEMPORARY_FILE_NAMES, lowered)) return true;
  return std::any_of(TEMPORARY_FILE_SUFFIXES.begin(), TEMPORARY_FILE_SUFFIXES.end(),
                     [&](std::string_view suffix) { return lowered.ends_with(suffix); });
}

std::string_view excluded_dir_reason(std::string_view name, bool include_cloud_dirs) {
  if (contains(CLOUD_SYNC_DIRS, name)) return include_cloud_dirs ? "" : "cloud_sync_excluded";
  if (contains(EXCLUDE_DIRS, name) || name.starts_with('.')) return "excluded_directory";
  return "";
}

bool match_patterns(std::string_view file_name, std::span<const std::string_view> patterns) {
  return matches_lowered(lower_name(file_name), lowered(patterns));
}

}  // namespace probe
