/*
 * Turns a findings document into a twin that can be shared, and checks a stored twin before a
 * support upload. redacted_payload walks a fixed list of keys and asks redacted_member for each,
 * which hands the value to the helper for its shape. The tree and the ranked sources are first
 * read back into records, then redacted by the public functions that take records. Discovered
 * files, profiles, sheets and opportunities are instead copied whole with the identifying members
 * overwritten, so their other members pass through. Paths and sheet names end in stable_hash, and
 * the only mutable state kept between calls is a per-thread store of path labels.
 */
#include "probe/redaction.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/json_read.h"
#include "core/text.h"
#include "probe/artifacts.h"
#include "probe/sha256.h"
#include "probe/shareable_header.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::json_member;
using core::json_object_items;
using core::json_string_list;
using core::json_text;

// What redacted_member reads when the findings lack a member. Being a named object, it lets the
// reference there bind without a copy.
const Json NULL_JSON = nullptr;
// Bound on the label store of each thread: 65536 components, after which component_label starts it
// afresh.
constexpr std::size_t MAX_REMEMBERED_LABELS = 1 << 16;

// Lenient read of a count or size: a float is cut toward zero (2.9 gives 2), a boolean gives 1 or
// 0, and text, null or a list gives 0. Integers are taken first so that large ones do not pass
// through a double, which is exact only up to 2^53.
std::int64_t int_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return 0;
}

double double_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return 0.0;
}

// Pairs follow the iteration order of the object, and a count that is not a number or boolean
// becomes 0 without dropping its key.
core::CountMap count_map(const Json& object) {
  core::CountMap counts;
  if (!object.is_object()) return counts;
  for (const auto& [key, count] : object.items()) counts.emplace_back(key, int_of(count));
  return counts;
}

// The tree member read back into its record. Modification times are not read back: the redacted
// tree has no use for them and they would date every file exactly.
core::ProbeDirectoryInventory inventory_from_payload(const Json& tree) {
  core::ProbeDirectoryInventory inventory;
  inventory.root = json_text(json_member(tree, "root"));
  // redact_inventory sets this flag to true afterwards, so the value read here does not decide
  // what the twin says.
  inventory.redacted = json_member(tree, "redacted") == true;
  for (const Json* entry : json_object_items(json_member(tree, "entries"))) {
    inventory.entries.push_back(core::ProbeTreeEntry{
        .path = json_text(json_member(*entry, "path")),
        .kind = json_text(json_member(*entry, "kind")),
        .depth = int_of(json_member(*entry, "depth")),
        .extension = json_text(json_member(*entry, "extension")),
        .size_bytes = int_of(json_member(*entry, "size_bytes")),
        .modified_at = std::nullopt,
    });
  }
  for (const Json* skip : json_object_items(json_member(tree, "skipped"))) {
    inventory.skipped.push_back({json_text(json_member(*skip, "path")), json_text(json_member(*skip, "reason"))});
  }
  inventory.total_files = int_of(json_member(tree, "total_files"));
  inventory.total_dirs = int_of(json_member(tree, "total_dirs"));
  inventory.extension_counts = count_map(json_member(tree, "extension_counts"));
  inventory.size_buckets = count_map(json_member(tree, "size_buckets"));
  return inventory;
}

// Discovered files (data sources, templates, logos, business artifacts) with their paths hashed.
Json redacted_discovered(const Json& list) {
  // Rebuilt item by item: "path" is written even where the item had none, and members other than
  // "path" are kept as they are.
  Json out = Json::array();
  for (const Json* item : json_object_items(list)) {
    Json copy = *item;
    copy["path"] = redact_path(json_text(json_member(*item, "path")));
    out.push_back(std::move(copy));
  }
  return out;
}

// A column's 0-based position as its document gives it, else `fallback` (its place in the list).
std::size_t column_position(const Json& column, std::size_t fallback) {
  // A negative index counts as no index: -1 at the third place gives 2, while an index of 7 there
  // gives 7.
  const Json& index = json_member(column, "index");
  if (index.is_number_integer() && index.get<std::int64_t>() >= 0) return index.get<std::size_t>();
  return fallback;
}

// A column document with its header shown only when it is plainly a header (a sheet saved without
// a header row has a row of customer data there); an absent header stays absent.
Json redacted_column(const Json& column, std::size_t position) {
  Json copy = column;
  const Json& header = json_member(column, "header");
  if (!header.is_null()) copy["header"] = shareable_header(json_text(header), position);
  return copy;
}

// The column facts, keyed by header or "col_<index>" for a column without one.
Json redacted_column_facts(const Json& columns) {
  Json out = Json::object();
  if (!columns.is_object()) return out;
  std::size_t ordinal = 0;
  for (const auto& [key, column] : columns.items()) {
    // The ordinal advances for each column, also for those that bring their own index, so the
    // fallback stays the place in the list.
    const std::size_t position = column_position(column, ordinal++);
    // A generated key is kept only when it matches the column's own position: with no header and
    // index 3, "col_3" stays, but "col_5" goes through shareable_header like any other key, since
    // it may be text from the sheet.
    const bool unnamed = json_member(column, "header").is_null() && key == "col_" + std::to_string(position);
    out[unnamed ? key : shareable_header(key, position)] = redacted_column(column, position);
  }
  return out;
}

Json redacted_column_profiles(const Json& list) {
  Json out = Json::array();
  std::size_t ordinal = 0;
  for (const Json* column : json_object_items(list))
    out.push_back(redacted_column(*column, column_position(*column, ordinal++)));
  return out;
}

Json redacted_sheets(const Json& list) {
  Json out = Json::array();
  for (const Json* sheet : json_object_items(list)) {
    Json copy = *sheet;
    copy["name"] = sheet_label(json_text(json_member(*sheet, "name")));
    // Only a sheet that has "columns" gets the member back, so its absence stays visible in the
    // twin.
    if (sheet->contains("columns")) copy["columns"] = redacted_column_profiles(json_member(*sheet, "columns"));
    out.push_back(std::move(copy));
  }
  return out;
}

// Column display names of one comparison, each withheld one labelled by its place among the
// comparison's withheld names, so a shared column and a variant of the same name agree.
class ComparisonColumnNames {
 public:
  std::string shown(const Json& name) {
    std::string text = json_text(name);
    if (is_shareable_header(text)) return text;
    // The label's number is the map's size before the insertion: the first withheld name gets 0,
    // the next new one 1. For a name already present try_emplace inserts nothing, so the label
    // made for this call is discarded and the earlier one returned.
    const auto [found, added] = labels_.try_emplace(std::move(text), withheld_column_label(labels_.size()));
    return found->second;
  }

 private:
  std::unordered_map<std::string, std::string> labels_;
};

Json redacted_comparison(const Json& comparison) {
  Json copy = comparison;
  // One naming object per comparison, so numbering restarts with each. Shared columns go first and
  // fix the numbers: with A and B withheld there as 0 and 1, a variant on B shows 1 again and a
  // variant on a new name C gets 2.
  ComparisonColumnNames names;
  if (comparison.contains("shared_columns")) {
    Json shared = Json::array();
    const Json& given = json_member(comparison, "shared_columns");
    // A "shared_columns" member that is not a list becomes an empty list and is not copied
    // through, as it could hold names.
    if (given.is_array()) {
      for (const auto& name : given) shared.push_back(names.shown(name));
    }
    copy["shared_columns"] = std::move(shared);
  }
  if (comparison.contains("variants")) {
    Json variants = Json::array();
    for (const Json* variant : json_object_items(json_member(comparison, "variants"))) {
      Json one = *variant;
      one["column"] = names.shown(json_member(*variant, "column"));
      variants.push_back(std::move(one));
    }
    copy["variants"] = std::move(variants);
  }
  return copy;
}

Json redacted_comparisons(const Json& list) {
  Json out = Json::array();
  for (const Json* comparison : json_object_items(list)) out.push_back(redacted_comparison(*comparison));
  return out;
}

Json redacted_profiles(const Json& list) {
  Json out = Json::array();
  for (const Json* profile : json_object_items(list)) {
    Json copy = *profile;
    copy["path"] = redact_path(json_text(json_member(*profile, "path")));
    // Unlike the columns of a sheet, "sheets" is written for every profile.
    copy["sheets"] = redacted_sheets(json_member(*profile, "sheets"));
    out.push_back(std::move(copy));
  }
  return out;
}

// The placeholder names stay readable; the text around them could quote a customer.
Json redacted_placeholders(const Json& list) {
  Json out = Json::array();
  for (const Json* placeholder : json_object_items(list)) {
    // Built from nothing but the name, so a further member of the placeholder does not reach the
    // twin. "context" stays as an empty text to keep the shape of the item.
    out.push_back(
        core::JsonObjectBuilder(2).add("name", json_text(json_member(*placeholder, "name"))).add("context", "").take());
  }
  return out;
}

// Reads the list into records so that redact_ranked_sources serves both a live scan's records and
// a stored document. Members without a field in the record are lost on the way.
std::vector<core::ProbeRankedSource> ranked_sources_from_payload(const Json& list) {
  std::vector<core::ProbeRankedSource> sources;
  for (const Json* item : json_object_items(list)) {
    sources.push_back(core::ProbeRankedSource{
        .path = core::path_from_text(json_text(json_member(*item, "path"))),
        .file_type = json_text(json_member(*item, "file_type")),
        .role = json_text(json_member(*item, "role")),
        .score = double_of(json_member(*item, "score")),
        .readiness = json_text(json_member(*item, "readiness")),
        .reasons = json_string_list(json_member(*item, "reasons")),
    });
  }
  return sources;
}

// Opportunities keep every member; only a source path that is there is hashed, so the reporting
// opportunity keeps its null.
Json redacted_opportunities(const Json& list) {
  Json out = Json::array();
  for (const Json* opportunity : json_object_items(list)) {
    Json copy = *opportunity;
    const Json& source_path = json_member(*opportunity, "source_path");
    // Null and empty text must skip redact_path, which would turn them into "<path:empty>" and
    // make a missing source look like a path.
    if (source_path.is_string() && !source_path.get_ref<const std::string&>().empty()) {
      copy["source_path"] = redact_path(source_path.get_ref<const std::string&>());
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Python's strict UTF-8 decoding refuses encoded surrogates as well as malformed bytes; both are
// visited as surrogates here.
bool is_utf8(std::string_view text) {
  bool valid = true;
  core::for_each_code_point(text, [&valid](std::uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) valid = false;
  });
  return valid;
}

// Opens in binary so that the bytes checked are the bytes stored. A file that cannot be opened and
// text that is not UTF-8 raise different exceptions, neither of them a ProbeArtifactError, which
// is kept for the document's content.
std::string read_utf8_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!is_utf8(text)) throw std::invalid_argument("'utf-8' codec can't decode " + core::path_text(path));
  return text;
}

Json parse_artifact(const std::string& text) {
  // The parser would skip a byte-order mark silently; a document read as plain UTF-8 must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw core::ProbeArtifactError(
        "Probe artifact is invalid JSON: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  try {
    return core::parse_json(text);
  } catch (const Json::parse_error& error) {
    throw core::ProbeArtifactError(std::string("Probe artifact is invalid JSON: ") + error.what());
  }
}

// Strict on purpose of the upload checks: 1 or "true" does not count as true, unlike in int_of,
// where types are converted.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// "<path:" + hash + ">" for one path component. The folder names of a tree repeat in every path
// below them, so labels are remembered (per thread, forgotten in bulk when there are many).
const std::string& component_label(const std::string& component) {
  thread_local std::unordered_map<std::string, std::string> labels;
  if (const auto found = labels.find(component); found != labels.end()) return found->second;
  // Clearing before the insertion keeps the store within its bound, but it also invalidates
  // references returned earlier. A caller must copy a label before asking for the next, as
  // redact_path does by appending it at once.
  if (labels.size() >= MAX_REMEMBERED_LABELS) labels.clear();
  // The store is keyed by the component as spelled, while the hash takes the lower-cased form, so
  // "Data" and "data" fill two entries with the same label.
  return labels.emplace(component, "<path:" + stable_hash(core::lower(component)) + ">").first->second;
}

}  // namespace

std::string stable_hash(std::string_view value) {
  const Sha256Digest digest = sha256(value);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  // Six bytes give twelve digits, high half first: a byte of 0xba adds "b", then "a".
  for (std::size_t i = 0; i < 6; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

std::string redact_path(std::string_view path, core::PathFlavour flavour) {
  auto components = core::split_path_components(path, flavour);
  // Root separators are removed before hashing, so "/Data/a.csv" gives two labels, not three, and
  // "/" alone leaves nothing and takes the empty form below.
  std::erase_if(components, [](const std::string& part) { return part == "/" || part == "\\"; });
  if (components.empty()) return "<path:empty>";
  std::string out;
  for (const auto& component : components) {
    if (!out.empty()) out += '/';
    out += component_label(component);
  }
  // The extension is read from the original last component, since the label no longer shows it. It
  // is also part of the hashed text, so "a.csv" and "a.txt" differ in both label and ending.
  out += core::lower(core::file_extension(components.back()));
  return out;
}

// The name is hashed whole, not split like a path, so a slash in it still gives one label.
std::string sheet_label(std::string_view sheet_name) { return "<sheet:" + stable_hash(core::lower(sheet_name)) + ">"; }

// Entry times survive this copy. The "tree" member carries none because inventory_from_payload has
// already left them out, so a caller passing a scan's own inventory gets them back.
core::ProbeDirectoryInventory redact_inventory(const core::ProbeDirectoryInventory& inventory) {
  core::ProbeDirectoryInventory redacted = inventory;
  redacted.root = redact_path(inventory.root);
  redacted.redacted = true;
  for (auto& entry : redacted.entries) entry.path = redact_path(entry.path);
  for (auto& skip : redacted.skipped) skip.path = redact_path(skip.path);
  return redacted;
}

core::ProbeTreeEntry shareable_tree_entry(const core::ProbeTreeEntry& entry) {
  return {redact_path(entry.path), entry.kind, entry.depth, entry.extension, entry.size_bytes, std::nullopt};
}

core::ProbeTreeSkip shareable_tree_skip(const core::ProbeTreeSkip& skip) {
  return {redact_path(skip.path), skip.reason};
}

Json redact_ranked_sources(const std::vector<core::ProbeRankedSource>& sources) {
  Json out = Json::array();
  for (const auto& source : sources) {
    out.push_back(core::JsonObjectBuilder(6)
                      .add("path", redact_path(core::path_text(source.path)))
                      .add("file_type", source.file_type)
                      .add("role", source.role)
                      .add("score", source.score)
                      .add("readiness", source.readiness)
                      .add("reasons", core::to_jsonable(source.reasons))
                      .take());
  }
  return out;
}

// Picks the redaction by key. A key without a branch reaches the last line, where a present value
// is passed through unchanged, so a new member that can identify someone needs its own branch
// above it.
Json redacted_member(std::string_view key, const Json* value) {
  const Json& given = value ? *value : NULL_JSON;
  const auto kept = [&](const Json& fallback) -> Json { return value ? *value : fallback; };
  // Fixed values: neither this flag nor the policy text below is taken from the findings.
  if (key == "redacted") return true;
  if (key == "source_policy") return "Structure metadata only; raw rows and identifying paths excluded.";
  if (key == "root") return redact_path(json_text(given));
  if (key == "tree") return core::to_jsonable(redact_inventory(inventory_from_payload(given)));
  if (key == "data_sources" || key == "invoice_templates" || key == "logo_files" || key == "business_artifacts") {
    return redacted_discovered(given);
  }
  if (key == "template_placeholders") return redacted_placeholders(given);
  if (key == "source_profiles") return redacted_profiles(given);
  if (key == "ranked_sources") return redact_ranked_sources(ranked_sources_from_payload(given));
  if (key == "opportunities") return redacted_opportunities(given);
  if (key == "schema" || key == "status" || key == "scanned_at") return kept("");
  if (key == "schema_version" || key == "total_scanned") return kept(0);
  if (key == "columns") return redacted_column_facts(given);
  if (key == "schema_comparisons") return redacted_comparisons(given);
  return kept(Json::array());  // findings, warnings, errors
}

Json redacted_payload(const Json& findings) {
  core::JsonObjectBuilder out(std::size(REDACTED_MEMBERS));
  for (const std::string_view key : REDACTED_MEMBERS) {
    // Findings that are not an object make every key count as absent, so the result still has all
    // members. Keys outside REDACTED_MEMBERS are never looked up and so do not appear.
    const auto found = findings.is_object() ? findings.find(key) : findings.end();
    out.add(std::string(key), redacted_member(key, found == findings.end() ? nullptr : &*found));
  }
  return out.take();
}

// Checks the marks in the document and returns it unchanged; nothing is redacted here. The schema
// comes first, as the later members have a known meaning only under it.
Json load_redacted_probe_artifact(const fs::path& path) {
  Json document = parse_artifact(read_utf8_text(path));
  if (!document.is_object()) throw core::ProbeArtifactError("Probe artifact must contain a JSON object.");
  const Json& schema = json_member(document, "schema");
  if (!schema.is_string() || schema.get_ref<const std::string&>() != PROBE_SCHEMA) {
    throw core::ProbeArtifactError("Probe artifact must use OskelProbeFindingsV2 schema.");
  }
  if (!is_true(json_member(document, "redacted"))) {
    throw core::ProbeArtifactError("Probe artifact must be redacted before support upload.");
  }
  const Json& tree = json_member(document, "tree");
  if ((tree.is_null() || tree.is_object()) && !is_true(json_member(tree, "redacted"))) {
    throw core::ProbeArtifactError("Probe tree must be redacted before support upload.");
  }
  return document;
}

}  // namespace probe
