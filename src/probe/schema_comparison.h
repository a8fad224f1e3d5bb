// Column drift within families of related spreadsheets (copies of one sheet kept per week or
// month): which columns every member shares and which only some have. Members are labelled
// "Source n" and never named, so the result may be shared as it is.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/models.h"

namespace probe {

// A column that not every member of a family has.
struct SchemaColumnVariant {
  std::string column;                     // display name: the first trimmed header found for it
  std::vector<std::string> present_in;    // member labels, in member order
  std::vector<std::string> missing_from;  // member labels, in member order
  bool operator==(const SchemaColumnVariant&) const = default;
};

struct SchemaComparison {
  std::string comparison_id;                  // "source_family_" and the family number
  std::int64_t source_count = 0;              // members with at least one sheet
  std::vector<std::string> shared_columns;    // display names, by their lower-cased form
  std::vector<SchemaColumnVariant> variants;  // by lower-cased display name
  bool operator==(const SchemaComparison&) const = default;
};

core::Json to_jsonable(const SchemaColumnVariant& variant);
core::Json to_jsonable(const SchemaComparison& comparison);

// One comparison per family of at least two members that have sheets. A family is the sources
// with the same lower-cased folder, template_family and lower-cased file type. Families are
// numbered in the order of their least member path, and keep their number when they yield no
// comparison; members are numbered by lower-cased path and keep theirs when skipped.
std::vector<SchemaComparison> compare_source_schemas(const std::vector<core::ProbeSourceProfile>& profiles);

// The "## Source Schema Drift" Markdown section, one block per comparison numbered by position;
// empty text for no comparisons. Column names are written unescaped.
std::string render_schema_variant_markdown(const std::vector<SchemaComparison>& comparisons);

}  // namespace probe
