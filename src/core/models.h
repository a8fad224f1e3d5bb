// The probe records that carry what a scan finds from discovery to the documents. Fields are in
// the order of their JSON keys; to_jsonable writes one key per field in that order.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/json.h"

namespace core {

enum class ProbeStatus { SUCCESS, PARTIAL, FAILURE };
std::string_view status_text(ProbeStatus status);  // "success", "partial", "failure"

// A file that discovery selected as a data source, template or logo.
struct DiscoveredFile {
  std::filesystem::path path;
  std::string file_type;  // extension in lower case without the dot
  std::string role;       // "data_source", "template" or "logo"
  std::int64_t size_bytes = 0;
  DateTime modified_at;
  bool operator==(const DiscoveredFile&) const = default;
};

// An accounting or mail data file noticed by its extension; nothing of its content is read.
struct ProbeBusinessArtifact {
  std::filesystem::path path;
  std::string kind;
  std::string label;
  std::string implication;
  std::int64_t size_bytes = 0;
  DateTime modified_at;
  bool operator==(const ProbeBusinessArtifact&) const = default;
};

// A fill-in field named in a template document.
struct TemplatePlaceholder {
  std::string name;
  std::optional<std::string> context;
  bool operator==(const TemplatePlaceholder&) const = default;
};

// One file or folder of the directory inventory.
struct ProbeTreeEntry {
  std::string path;
  std::string kind;  // "dir" or "file"
  std::int64_t depth = 0;
  std::string extension;  // lower case with the dot; empty for folders
  std::int64_t size_bytes = 0;
  std::optional<DateTime> modified_at;
  bool operator==(const ProbeTreeEntry&) const = default;
};

// An inventory path that was not listed, and why.
struct ProbeTreeSkip {
  std::string path;
  std::string reason;  // e.g. "excluded_directory", "max_depth_exceeded"
  bool operator==(const ProbeTreeSkip&) const = default;
};

// Keeps insertion order, like every map that reaches a document.
using CountMap = std::vector<std::pair<std::string, std::int64_t>>;

struct ProbeDirectoryInventory {
  std::string root;
  bool redacted = false;
  std::vector<ProbeTreeEntry> entries;
  std::vector<ProbeTreeSkip> skipped;
  std::int64_t total_files = 0;
  std::int64_t total_dirs = 0;
  CountMap extension_counts;
  CountMap size_buckets;
  bool operator==(const ProbeDirectoryInventory&) const = default;
};

// Counts and the detected type of one column; never a cell value.
struct ProbeColumnProfile {
  std::int64_t index = 0;
  std::optional<std::string> header;
  std::string detected_type = "string";
  std::vector<std::string> sample_values;  // kept empty by every producer
  std::int64_t null_count = 0;
  std::int64_t non_empty_count = 0;
  std::int64_t unique_count = 0;
  std::int64_t money_like_count = 0;
  std::int64_t date_like_count = 0;
  std::int64_t email_like_count = 0;
  std::int64_t phone_like_count = 0;
  std::int64_t invoice_id_like_count = 0;
  bool operator==(const ProbeColumnProfile&) const = default;
};

struct ProbeSheetProfile {
  std::string name;
  bool hidden = false;
  std::int64_t header_row_index = 0;
  std::int64_t row_count = 0;
  std::int64_t column_count = 0;
  bool has_formulas = false;
  bool has_merged_cells = false;
  std::int64_t table_count = 0;
  std::vector<ProbeColumnProfile> columns;
  bool operator==(const ProbeSheetProfile&) const = default;
};

struct ProbeSourceProfile {
  std::filesystem::path path;
  std::string file_type;
  std::string encoding;
  std::string dialect;
  std::vector<ProbeSheetProfile> sheets;
  bool operator==(const ProbeSourceProfile&) const = default;
};

struct ProbeRankedSource {
  std::filesystem::path path;
  std::string file_type;
  std::string role;
  double score = 0.0;
  std::string readiness;
  std::vector<std::string> reasons;
  bool operator==(const ProbeRankedSource&) const = default;
};

struct ProbeOpportunity {
  std::string workflow;
  std::string readiness;
  double score = 0.0;
  std::optional<std::filesystem::path> source_path;
  std::vector<std::string> finding_codes;
  std::vector<std::string> next_actions;
  std::vector<std::string> facts;
  std::string source_activity;
  std::optional<double> source_activity_score;
  std::optional<double> estimated_monthly_hours;
  std::optional<std::int64_t> estimated_runs_per_month;
  std::optional<double> estimated_minutes_per_run;
  std::string savings_assumption;
  bool operator==(const ProbeOpportunity&) const = default;
};

// One installed business product that the legacy probe run found.
struct InstalledSoftware {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> install_path;
  std::optional<std::filesystem::path> company_file_path;
  bool operator==(const InstalledSoftware&) const = default;
};

// Header, raw samples and guessed type of one spreadsheet column (legacy probe run).
struct ColumnInfo {
  std::int64_t index = 0;
  std::optional<std::string> header;
  std::vector<std::string> sample_values;
  std::string detected_type = "string";
  bool operator==(const ColumnInfo&) const = default;
};

// Columns by header, in column order; insertion order is kept.
using ColumnMap = std::vector<std::pair<std::string, ColumnInfo>>;

// Everything one legacy probe run gathers.
struct ProbeResult {
  ProbeStatus status = ProbeStatus::FAILURE;
  DateTime scanned_at = local_now();
  std::vector<InstalledSoftware> installed_software;
  bool quickbooks_found = false;
  std::optional<std::filesystem::path> quickbooks_company_file;
  std::vector<DiscoveredFile> invoice_templates;
  std::vector<DiscoveredFile> data_sources;
  std::vector<DiscoveredFile> logo_files;
  std::vector<ProbeBusinessArtifact> business_artifacts;
  ColumnMap columns;
  std::vector<TemplatePlaceholder> template_placeholders;
  std::optional<std::string> business_name;
  std::optional<std::string> email_address;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::int64_t total_scanned = 0;
  bool operator==(const ProbeResult&) const = default;
};

// A run is configured when it found at least one invoice template and one data source.
inline bool is_configured(const ProbeResult& result) {
  return !result.invoice_templates.empty() && !result.data_sources.empty();
}

// Record to JSON: one member per field in declaration order; paths as native text, date-times as
// ISO text, absent optionals as null.
inline Json to_jsonable(const std::string& text) { return text; }
inline Json to_jsonable(double value) { return value; }
inline Json to_jsonable(std::int64_t value) { return value; }
Json to_jsonable(const CountMap& counts);
Json to_jsonable(const std::filesystem::path& path);
Json to_jsonable(const DateTime& time);
Json to_jsonable(const DiscoveredFile& file);
Json to_jsonable(const ProbeBusinessArtifact& artifact);
Json to_jsonable(const TemplatePlaceholder& placeholder);
Json to_jsonable(const ProbeTreeEntry& entry);
Json to_jsonable(const ProbeTreeSkip& skip);
Json to_jsonable(const ProbeDirectoryInventory& inventory);
Json to_jsonable(const ProbeColumnProfile& column);
Json to_jsonable(const ProbeSheetProfile& sheet);
Json to_jsonable(const ProbeSourceProfile& profile);
Json to_jsonable(const ProbeRankedSource& source);
Json to_jsonable(const ProbeOpportunity& opportunity);
Json to_jsonable(const InstalledSoftware& software);
Json to_jsonable(const ColumnInfo& column);
Json to_jsonable(const ColumnMap& columns);
Json to_jsonable(const ProbeResult& result);

class JsonText;
// The record's text where encode_json(to_jsonable(record), JSON_INDENTED) would put it in a
// document, written without building the record's document.
void write_json_text(JsonText& out, const DiscoveredFile& file);
void write_json_text(JsonText& out, const ProbeTreeEntry& entry);
void write_json_text(JsonText& out, const ProbeTreeSkip& skip);
void write_json_text(JsonText& out, const ProbeSourceProfile& profile);
void write_json_text(JsonText& out, const ProbeRankedSource& source);

template <typename T>
Json to_jsonable(const std::optional<T>& value) {
  return value ? to_jsonable(*value) : Json(nullptr);
}
template <typename T>
Json to_jsonable(const std::vector<T>& items) {
  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(items.size());
  for (const auto& item : items) array.push_back(to_jsonable(item));
  return out;
}

}  // namespace core
