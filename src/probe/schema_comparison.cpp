/*
 * Finds spreadsheets that belong together and reports how their columns differ. Profiles are
 * grouped into families, each family becomes a list of members holding case-folded header keys,
 * and set membership of those keys splits the columns into shared and varying. Keys serve for
 * matching only; the output shows the spelling found first. Families and members hold pointers
 * into the caller's profiles, which must stay alive and unmoved until the comparison is done. The
 * Markdown renderer works from finished comparisons alone.
 */
#include "probe/schema_comparison.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/text.h"
#include "probe/cadence.h"
#include "probe/classifier.h"
#include "probe/sheet_profiler.h"

namespace probe {
namespace {

using Family = std::vector<const core::ProbeSourceProfile*>;

// One source's part in a comparison. The keys are trimmed, case-folded headers, so a repeated
// header counts once. The sheet is not owned, and is not null because columns_by_source skips
// sources without one.
struct Member {
  std::string label;
  std::set<std::string> keys;
  const core::ProbeSheetProfile* sheet;
};

// A bare file name has no parent path and is filed under ".", so such files can still form a
// family.
std::string folder_text(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::string(".") : core::path_text(parent);
}

std::string lowered_path(const std::filesystem::path& path) { return core::lower(core::path_text(path)); }

// Splitting matters for order: "a/x.csv" comes before "a-b/x.csv" because the component "a" is
// less than "a-b", while as plain text "-" would sort before "/".
std::vector<std::string> path_parts(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(core::path_text(part));
  }
  return parts;
}

// Path order as Python's paths define it: the lists of components compared item by item.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) { return path_parts(a) < path_parts(b); }

// Groups of two or more profiles, ordered by the lower-cased text of their least member path.
std::vector<Family> related_families(const std::vector<core::ProbeSourceProfile>& profiles) {
  std::vector<Family> families;
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> index;
  for (const auto& profile : profiles) {
    const std::tuple key{core::lower(folder_text(profile.path)), template_family(profile.path),
                         core::lower(profile.file_type)};
    // The index stored is the family count before the append, which is the place the new family
    // takes on the next line.
    const auto [slot, added] = index.try_emplace(key, families.size());
    if (added) families.emplace_back();
    families[slot->second].push_back(&profile);
  }
  std::vector<std::pair<std::string, Family>> related;
  for (auto& family : families) {
    // Dropped before numbering, so a file without relatives uses up no family number.
    if (family.size() < 2) continue;
    const auto least = std::min_element(family.begin(), family.end(),
                                        [](const auto* a, const auto* b) { return path_less(a->path, b->path); });
    // `least` points into `family`. This is sound because the path text is built before
    // emplace_back moves the vector.
    related.emplace_back(lowered_path((*least)->path), std::move(family));
  }
  std::stable_sort(related.begin(), related.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Family> out;
  out.reserve(related.size());
  for (auto& entry : related) out.push_back(std::move(entry.second));
  return out;
}

// The trimmed header of a column, empty when it has none.
std::string_view trimmed_header(const core::ProbeColumnProfile& column) {
  return column.header ? trim_cell_text(*column.header) : std::string_view();
}

// Takes the family by value because it reorders it. Labels follow the sorted position even when a
// source is skipped: of three files where the second has no sheet, the members are Source 1 and
// Source 3.
std::vector<Member> columns_by_source(Family family) {
  std::stable_sort(family.begin(), family.end(),
                   [](const auto* a, const auto* b) { return lowered_path(a->path) < lowered_path(b->path); });
  std::vector<Member> members;
  for (std::size_t i = 0; i < family.size(); ++i) {
    const core::ProbeSheetProfile* sheet = best_sheet(*family[i]);
    if (sheet == nullptr) continue;
    Member member{"Source " + std::to_string(i + 1), {}, sheet};
    for (const auto& column : sheet->columns) {
      const auto header = trimmed_header(column);
      if (!header.empty()) member.keys.insert(core::casefold(header));
    }
    members.push_back(std::move(member));
  }
  return members;
}

// The first spelling wins, going by member and then by column. If Source 1 has "Due Date" and
// Source 2 has "DUE DATE", both fold to one key, shown as "Due Date".
std::map<std::string, std::string> display_names(const std::vector<Member>& members) {
  std::map<std::string, std::string> names;
  for (const auto& member : members) {
    for (const auto& column : member.sheet->columns) {
      const auto header = trimmed_header(column);
      if (!header.empty()) names.try_emplace(core::casefold(header), header);
    }
  }
  return names;
}

// Keys ordered by their lower-cased display name.
std::vector<std::string> by_display_name(std::vector<std::string> keys,
                                         const std::map<std::string, std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(keys.size());
  // The lookup can't fail, as the names are built from the same headers as the keys. Pairing with
  // the key also settles ties, so the order doesn't depend on the input.
  for (auto& key : keys) keyed.emplace_back(core::lower(names.at(key)), std::move(key));
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& entry : keyed) out.push_back(std::move(entry.second));
  return out;
}

// With keys {date, tax} in Source 1 and {date, total} in Source 2, date is shared, tax is missing
// from Source 2 and total from Source 1. A member whose columns all lack headers has no keys,
// which leaves nothing shared.
SchemaComparison compare_members(const std::vector<Member>& members, std::size_t number) {
  std::set<std::string> all_keys;
  for (const auto& member : members) all_keys.insert(member.keys.begin(), member.keys.end());
  std::vector<std::string> shared;
  std::vector<std::string> varying;
  for (const auto& key : all_keys) {
    const bool everywhere =
        std::all_of(members.begin(), members.end(), [&](const Member& member) { return member.keys.count(key) > 0; });
    (everywhere ? shared : varying).push_back(key);
  }

  const auto names = display_names(members);
  SchemaComparison comparison{
      "source_family_" + std::to_string(number), static_cast<std::int64_t>(members.size()), {}, {}};
  for (const auto& key : by_display_name(shared, names)) comparison.shared_columns.push_back(names.at(key));
  // A varying key is held by at least one member and lacked by at least one, so neither list of a
  // variant ends up empty.
  for (const auto& key : by_display_name(varying, names)) {
    SchemaColumnVariant variant{names.at(key), {}, {}};
    for (const auto& member : members) {
      (member.keys.count(key) > 0 ? variant.present_in : variant.missing_from).push_back(member.label);
    }
    comparison.variants.push_back(std::move(variant));
  }
  return comparison;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

void append_block(std::vector<std::string>& lines, const SchemaComparison& comparison, std::size_t number) {
  lines.push_back("### Related source family " + std::to_string(number));
  lines.emplace_back();
  std::vector<std::string> quoted;
  for (const auto& column : comparison.shared_columns) quoted.push_back("`" + column + "`");
  lines.push_back("Shared columns: " + (quoted.empty() ? std::string("None") : joined(quoted, ", ")));
  lines.emplace_back();
  lines.emplace_back("| Column variant | Present in | Missing from |");
  lines.emplace_back("|---|---|---|");
  // A placeholder row keeps the table from being a bare heading when all members agree.
  if (comparison.variants.empty()) lines.emplace_back("| None | - | - |");
  for (const auto& variant : comparison.variants) {
    lines.push_back("| " + variant.column + " | " + joined(variant.present_in, ", ") + " | " +
                    joined(variant.missing_from, ", ") + " |");
  }
}

}  // namespace

core::Json to_jsonable(const SchemaColumnVariant& v) {
  return core::Json{{"column", v.column},
                    {"present_in", core::to_jsonable(v.present_in)},
                    {"missing_from", core::to_jsonable(v.missing_from)}};
}

core::Json to_jsonable(const SchemaComparison& c) {
  return core::Json{{"comparison_id", c.comparison_id},
                    {"source_count", c.source_count},
                    {"shared_columns", core::to_jsonable(c.shared_columns)},
                    {"variants", core::to_jsonable(c.variants)}};
}

std::vector<SchemaComparison> compare_source_schemas(const std::vector<core::ProbeSourceProfile>& profiles) {
  std::vector<SchemaComparison> comparisons;
  const auto families = related_families(profiles);
  for (std::size_t i = 0; i < families.size(); ++i) {
    const auto members = columns_by_source(families[i]);
    // Checked again because members without a sheet have dropped out since the grouping. The
    // number is still used up: if the second of three families stops here, the ids are
    // source_family_1 and source_family_3.
    if (members.size() < 2) continue;
    comparisons.push_back(compare_members(members, i + 1));
  }
  return comparisons;
}

std::string render_schema_variant_markdown(const std::vector<SchemaComparison>& comparisons) {
  if (comparisons.empty()) return "";
  std::vector<std::string> lines = {"## Source Schema Drift", ""};
  for (std::size_t i = 0; i < comparisons.size(); ++i) {
    if (i > 0) lines.emplace_back();
    // Headings count the comparisons given, not the family ids, so source_family_3 can appear
    // under heading 2.
    append_block(lines, comparisons[i], i + 1);
  }
  // The separator goes only between lines, so the closing line break is added here.
  return joined(lines, "\n") + "\n";
}

}  // namespace probe
