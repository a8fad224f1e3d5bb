/*
 * Checks how sources are grouped into families and how the columns of a family's members are
 * compared, from hand-built profiles to JSON and Markdown. `source` makes the profiles,
 * `compare_source_schemas` turns a list of them into comparisons, and the tests read those as
 * structs, as compact JSON through `as_json`, or as a rendered report. No state is shared between
 * tests. In the expected values "Source N" is a member's place in its family by lower-cased path,
 * not its place in the input list.
 */
#include "probe/schema_comparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

using Headers = std::vector<std::optional<std::string>>;

// A profile with one sheet of the given headers, or with no sheets at all.
core::ProbeSourceProfile source(const std::string& path, std::optional<Headers> headers) {
  // The type is the text after the last dot, kept as written: "/DATA/invoices 2024-05.CSV" gives
  // "CSV". A path without a dot would give the whole path, because `npos + 1` wraps to 0.
  core::ProbeSourceProfile profile{path, path.substr(path.rfind('.') + 1), "utf-8", "excel", {}};
  // Absent headers give a profile without sheets. An empty list is different: it would still add a
  // sheet, with zero columns.
  if (!headers) return profile;
  core::ProbeSheetProfile sheet;
  sheet.name = "Sheet1";
  sheet.row_count = 3;
  for (std::size_t i = 0; i < headers->size(); ++i) {
    core::ProbeColumnProfile column;
    column.index = static_cast<std::int64_t>(i);
    // A missing header stays missing instead of becoming "", so tests can pass both kinds of
    // blank.
    column.header = (*headers)[i];
    sheet.columns.push_back(column);
  }
  sheet.column_count = static_cast<std::int64_t>(sheet.columns.size());
  profile.sheets.push_back(sheet);
  return profile;
}

// Comparing the encoded text pins down field names, field order and list order together, and a
// failure prints readable JSON.
std::vector<std::string> as_json(const std::vector<probe::SchemaComparison>& comparisons) {
  std::vector<std::string> out;
  for (const auto& c : comparisons) out.push_back(core::encode_json(probe::to_jsonable(c), core::JSON_COMPACT));
  return out;
}

// April sorts before March, so it is Source 1 although it is listed later. That is why the shared
// column is spelled "amount", as April writes it, and why "Due Date", which only March has, is
// present in Source 2.
TEST(SchemaComparison, FamiliesShareFolderFamilyAndType) {
  const std::vector<core::ProbeSourceProfile> profiles = {
      source("/data/Invoices March.csv", Headers{"Customer", "Amount", "Due Date"}),
      source("/other/Invoices May.csv", Headers{"Customer"}),   // another folder
      source("/data/Invoices June.xlsx", Headers{"Customer"}),  // another type
      source("/data/Invoices April.csv", Headers{"Customer", "amount", "Notes"}),
      source("/data/Summary.csv", Headers{"Total"}),  // a family of one
  };
  EXPECT_EQ(as_json(probe::compare_source_schemas(profiles)),
            std::vector<std::string>{
                R"({"comparison_id":"source_family_1","source_count":2,"shared_columns":["amount","Customer"],)"
                R"("variants":[{"column":"Due Date","present_in":["Source 2"],"missing_from":["Source 1"]},)"
                R"({"column":"Notes","present_in":["Source 1"],"missing_from":["Source 2"]}]})"});

  // A folder that differs only in letter case joins the family.
  auto with_case = profiles;
  // Lower-cased, this path sorts before "/data/invoices april.csv" because digits come before
  // letters. It becomes Source 1 and moves April to 2 and March to 3, so "Due Date" is now missing
  // from Sources 1 and 2.
  with_case.push_back(source("/DATA/invoices 2024-05.CSV", Headers{"CUSTOMER", "AMOUNT"}));
  const auto joined = probe::compare_source_schemas(with_case);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].source_count, 3);
  EXPECT_EQ(joined[0].variants.at(0).missing_from, (std::vector<std::string>{"Source 1", "Source 2"}));
}

// Lower-casing alone would not be enough here: "STRASSE" and the spelling with a sharp s meet only
// under full case folding, which turns that letter into "ss". The literals are split after `\x9F`
// because the following "e" would otherwise be read as another hex digit.
TEST(SchemaComparison, ColumnKeysAreTrimmedAndCaseFolded) {
  const auto comparisons = probe::compare_source_schemas({
      source("/x/Sales 2024-02.csv", Headers{"Amount", "STRASSE"}),
      source("/x/SALES 2024-03.csv", Headers{"AMOUNT\t",
                                             "stra\xC3\x9F"
                                             "e"}),
      source("/x/sales 2024-01.csv", Headers{" amount",
                                             "Stra\xC3\x9F"
                                             "e",
                                             "amount "}),  // a duplicate counts once
  });
  ASSERT_EQ(comparisons.size(), 1u);
  // Displayed as the member first in lower-cased path order wrote it (not byte order, where SALES comes first).
  EXPECT_EQ(comparisons[0].shared_columns, (std::vector<std::string>{"amount",
                                                                     "Stra\xC3\x9F"
                                                                     "e"}));
  EXPECT_TRUE(comparisons[0].variants.empty());
  EXPECT_EQ(comparisons[0].source_count, 3);
}

// Numbers are given before members without sheets are dropped. Folder /a takes family number 1 but
// yields no comparison, so the ids start at source_family_2. In folder /b, Report 2 has no sheets
// yet keeps its place, so the sources compared are 1 and 3 and the count is 2. Log 1 does have a
// sheet, but its blank headers name no column, which leaves nothing shared in that family.
TEST(SchemaComparison, NumbersKeepTheirGapsAndBlankHeadersEmptyTheSharedSet) {
  const std::vector<core::ProbeSourceProfile> profiles = {
      source("/c/Log 2.csv", Headers{"Hours", "Date"}),
      source("/b/Report 2.csv", std::nullopt),
      source("/a/Report 1.csv", std::nullopt),  // family 1: only one member has sheets, no comparison
      source("/a/Report 2.csv", Headers{"Total"}),
      source("/b/Report 3.csv", Headers{"Name", "Total"}),
      source("/c/Log 1.csv", Headers{"", "  ", std::nullopt}),
      source("/b/Report 1.csv", Headers{"Name", "Total", "Tax"}),
      source("/d/Rates 1.csv", Headers{"Rate", "Unit"}),
      source("/d/rates 2.csv", Headers{"unit", "RATE"}),
  };
  const auto comparisons = probe::compare_source_schemas(profiles);
  EXPECT_EQ(
      as_json(comparisons),
      (std::vector<std::string>{
          R"({"comparison_id":"source_family_2","source_count":2,"shared_columns":["Name","Total"],)"
          R"("variants":[{"column":"Tax","present_in":["Source 1"],"missing_from":["Source 3"]}]})",
          R"({"comparison_id":"source_family_3","source_count":2,"shared_columns":[],)"
          R"("variants":[{"column":"Date","present_in":["Source 2"],"missing_from":["Source 1"]},)"
          R"({"column":"Hours","present_in":["Source 2"],"missing_from":["Source 1"]}]})",
          R"({"comparison_id":"source_family_4","source_count":2,"shared_columns":["Rate","Unit"],"variants":[]})",
      }));

  // The headings count the comparisons handed in, starting at 1, so source_family_2 appears as
  // "Related source family 1".
  EXPECT_EQ(probe::render_schema_variant_markdown(comparisons),
            "## Source Schema Drift\n"
            "\n"
            "### Related source family 1\n"
            "\n"
            "Shared columns: `Name`, `Total`\n"
            "\n"
            "| Column variant | Present in | Missing from |\n"
            "|---|---|---|\n"
            "| Tax | Source 1 | Source 3 |\n"
            "\n"
            "### Related source family 2\n"
            "\n"
            "Shared columns: None\n"
            "\n"
            "| Column variant | Present in | Missing from |\n"
            "|---|---|---|\n"
            "| Date | Source 2 | Source 1 |\n"
            "| Hours | Source 2 | Source 1 |\n"
            "\n"
            "### Related source family 3\n"
            "\n"
            "Shared columns: `Rate`, `Unit`\n"
            "\n"
            "| Column variant | Present in | Missing from |\n"
            "|---|---|---|\n"
            "| None | - | - |\n");

  // The same files listed in another order give the same result.
  auto reversed = profiles;
  // Reversing also swaps the members within each family, so this covers source numbers and
  // displayed spellings as well as the order of families.
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(probe::compare_source_schemas(reversed), comparisons);
}

// A variant takes its spelling from the first member that has it: "A|B" from Source 2 and "zip"
// from Source 1. Rows follow the folded names, so "zip" comes before "Zone", while byte order
// would put the capital first.
TEST(SchemaComparison, VariantsListEveryMemberInOrderAndNamesAreNotEscaped) {
  const auto comparisons = probe::compare_source_schemas({
      source("/e/Jobs 3.csv", Headers{"Client", "a|b", "Zone"}),
      source("/e/Jobs 1.csv", Headers{"Client", "zip"}),
      source("/e/Jobs 2.csv", Headers{"Client", "A|B", "Zip"}),
  });
  EXPECT_EQ(probe::render_schema_variant_markdown(comparisons),
            "## Source Schema Drift\n"
            "\n"
            "### Related source family 1\n"
            "\n"
            "Shared columns: `Client`\n"
            "\n"
            "| Column variant | Present in | Missing from |\n"
            "|---|---|---|\n"
            "| A|B | Source 2, Source 3 | Source 1 |\n"
            "| zip | Source 1, Source 2 | Source 3 |\n"
            "| Zone | Source 3 | Source 1, Source 2 |\n");
}

// Had the least member been picked by lower-cased path, family "report" would sort by "/m/report
// 1.csv" and come before "report 1x", since "." precedes "x".
TEST(SchemaComparison, FamiliesOrderByTheLowerCasedTextOfTheirLeastPath) {
  // The least member is found with letter case ("R" before "r"), so family "report" sorts by
  // "/m/report 2.csv" and comes after family "report 1x" ("/m/report 1x 5.csv"). The sort texts
  // are then compared as text: "/a/b c/" before "/a/b/".
  const auto comparisons = probe::compare_source_schemas({
      source("/m/report 1.csv", Headers{"A"}),
      source("/m/Report 2.csv", Headers{"A"}),
      source("/m/report 1x.csv", Headers{"B"}),
      source("/m/report 1x 5.csv", Headers{"B"}),
      source("/a/b/Plan 1.csv", Headers{"C"}),
      source("/a/b/Plan 2.csv", Headers{"C"}),
      source("/a/b c/Plan 1.csv", Headers{"D"}),
      source("/a/b c/Plan 2.csv", Headers{"D"}),
  });
  std::vector<std::string> order;
  // Each family here has one header letter of its own, so id and letter together show which family
  // received which number. `at(0)` throws if a family shares no column.
  for (const auto& c : comparisons) order.push_back(c.comparison_id + " " + c.shared_columns.at(0));
  EXPECT_EQ(order, (std::vector<std::string>{"source_family_1 D", "source_family_2 C", "source_family_3 B",
                                             "source_family_4 A"}));
}

TEST(SchemaComparison, NothingToCompare) {
  EXPECT_TRUE(probe::compare_source_schemas({}).empty());
  // No comparisons means no text at all, not even the report's title.
  EXPECT_EQ(probe::render_schema_variant_markdown({}), "");
  EXPECT_TRUE(probe::compare_source_schemas({source("/a/Invoices 1.csv", Headers{"A"})}).empty());
  EXPECT_TRUE(probe::compare_source_schemas(
                  {source("/a/Invoices 1.csv", Headers{"A"}), source("/a/Invoices 2.csv", std::nullopt)})
                  .empty());
}

}  // namespace
