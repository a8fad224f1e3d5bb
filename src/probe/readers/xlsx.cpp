/*
 * Reads a workbook sheet by sheet and hands each finished sheet to a callback before the next one
 * is read. Workbook info, shared strings and number kinds are loaded once and shared by the sheets
 * through a context. For each sheet, the scan fills the cells and collects extras (table ids,
 * merges, hyperlinks); the relationships those extras name are then resolved, and hyperlinks and
 * comments are laid over the scanned result. The row list gets its final length last, since
 * comments can still raise the last row. One package object, and so one work and memory budget,
 * serves the whole workbook.
 */
#include "probe/readers/xlsx.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "probe/readers/xlsx_internal.h"

namespace probe {
namespace {

using namespace xlsx_internal;

// Each table id must lead through the relationships to a part that exists, so a dangling one fails
// the workbook instead of lowering the count. Two tables and an auto-filter give 3.
std::int64_t count_tables(const XlsxPackage& package, const Relationships& relationships, const SheetExtras& extras) {
  for (const auto& id : extras.table_ids) {
    const Relationship* table = relationships.find(id);
    if (!table || !package.has_part(table->target)) {
      fail(SourceFailure::DAMAGED_WORKBOOK, "a table part of the workbook is missing");
    }
  }
  return static_cast<std::int64_t>(extras.table_ids.size()) + (extras.has_auto_filter ? 1 : 0);
}

// The last row and column the comments of a comments part are anchored to.
struct CommentExtent {
  // Zero means no anchored comment; positions are 1-based, so taking the maximum with zero leaves
  // a sheet's extent alone.
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};

// The comments parts read so far, each read once however many relationships name it.
using CommentExtents = std::unordered_map<std::string, CommentExtent>;

const CommentExtent& comment_extent(const XlsxPackage& package, const std::string& part, CommentExtents& extents) {
  if (const auto found = extents.find(part); found != extents.end()) return found->second;
  CommentExtent extent;
  visit_part(package, part, XLSX_MAX_SMALL_PART_BYTES, [&](const XmlElement& element) {
    // Only comments directly in the list under the root count, which puts them at depth 3; a
    // same-named element elsewhere is ignored, and so is a comment whose reference doesn't parse.
    if (element.depth != 3 || element.name != "comment" || element.parent != "commentList") return;
    const auto range = parse_range_reference(element.attribute("ref").value_or(""));
    if (!range) return;
    extent.row = std::max(extent.row, range->last.row);
    extent.column = std::max(extent.column, range->last.column);
  });
  // The returned reference stays valid while other parts are added, because unordered_map never
  // moves its elements on a rehash.
  return extents.emplace(part, extent).first->second;
}

// openpyxl creates the cell each comment is anchored to.
void extend_to_comments(const XlsxPackage& package, const Relationships& relationships, CommentExtents& extents,
                        XlsxWorksheet& sheet) {
  for (const auto& part : relationships.comments_parts()) {
    const CommentExtent& extent = comment_extent(package, part, extents);
    // Only the extent grows and no cell is stored: a comment on row 300 with a row limit of 210
    // reports last row 300 but still leaves 210 rows.
    sheet.last_row = std::max<std::int64_t>(sheet.last_row, extent.row);
    sheet.last_column = std::max<std::int64_t>(sheet.last_column, extent.column);
  }
}

// openpyxl gives a cell with a hyperlink and no value the link's target (or location) as its
// text; a link on a merged cell goes to the range's top-left cell, and a link over a range skips
// the merged cells in it. Bounded like the cell records: each cell looked at is checked against
// every merged range.
class HyperlinkTexts {
 public:
  HyperlinkTexts(XlsxWorksheet& sheet, const std::vector<CellRange>& merges, std::size_t row_limit,
                 WorkbookBudget& budget)
      : sheet_(sheet), merges_(merges), row_limit_(row_limit), budget_(budget) {}

  void apply(const SheetHyperlink& link, std::string text) {
    // Cut before filling, because the text is copied into every empty cell the link covers.
    if (text.size() > XLSX_MAX_CELL_TEXT_BYTES) {
      finish_cut_text(text);
      sheet_.text_cut = true;
    }
    if (link.single_cell) {
      CellPosition cell = link.range.first;
      const auto merge =
          std::find_if(merges_.begin(), merges_.end(), [&](const CellRange& r) { return covers(r, cell); });
      // With A1:C4 merged, a link on B3 fills A1, the one cell of the range that keeps text.
      if (merge != merges_.end()) cell = merge->first;
      fill_row(cell.row, cell.column, cell.column, text);
      return;
    }
    // A link over A200:C300 with a row limit of 210 fills rows 200 to 210 only.
    const std::size_t last_row = std::min<std::size_t>(link.range.last.row, row_limit_);
    for (std::uint32_t row = link.range.first.row; row <= last_row; ++row) {
      fill_row(row, link.range.first.column, link.range.last.column, text);
    }
  }

 private:
  static bool covers(const CellRange& range, CellPosition cell) {
    return cell.row >= range.first.row && cell.row <= range.last.row && cell.column >= range.first.column &&
           cell.column <= range.last.column;
  }

  bool is_merged_away(CellPosition cell) const {
    return std::any_of(merges_.begin(), merges_.end(), [&](const CellRange& range) {
      return covers(range, cell) && !(cell.row == range.first.row && cell.column == range.first.column);
    });
  }

  // Gives the empty cells of columns first..last of a row the text, in one pass over the row.
  void fill_row(std::uint32_t number, std::uint32_t first, std::uint32_t last, const std::string& text) {
    if (sheet_.rows.size() < number) sheet_.rows.resize(number);
    auto& row = sheet_.rows[number - 1];
    // Charged before the work is done: a row of 10 cells, a link over 3 columns and 5 merged
    // ranges cost 10 + 3 * (1 + 5) = 28 steps.
    count_work(row.size() + (last - first + 1) * (1 + merges_.size()));
    std::vector<XlsxCell> filled;
    std::size_t at = 0;
    // Merges old and new cells in ascending column order, which readers of the row rely on. With
    // cells in columns 1, 3 and 6 and a link over 2 to 4, the row ends up as 1, 2, 3, 4, 6.
    for (std::uint32_t column = first; column <= last; ++column) {
      while (at < row.size() && row[at].column < column) filled.push_back(std::move(row[at++]));
      // An existing cell keeps its text, so where links overlap the earlier one wins. It isn't
      // moved here; a later column or the final loop carries it over.
      if (at < row.size() && row[at].column == column) continue;
      if (is_merged_away({number, column})) continue;
      // This total covers the hyperlink texts of one sheet, while the budget below adds up over
      // the workbook. Both are checked before the copy is made.
      kept_bytes_ += sizeof(XlsxCell) + text.size();
      if (kept_bytes_ > XLSX_MAX_KEPT_TEXT_BYTES)
        fail(SourceFailure::LIMIT_EXCEEDED, "the hyperlinks hold too much text");
      budget_.kept(sizeof(XlsxCell) + text.size());
      filled.push_back({column, text});
    }
    while (at < row.size()) filled.push_back(std::move(row[at++]));
    row = std::move(filled);
  }

  void count_work(std::uint64_t amount) { budget_.work(amount); }

  XlsxWorksheet& sheet_;
  const std::vector<CellRange>& merges_;
  std::size_t row_limit_;
  WorkbookBudget& budget_;
  std::uint64_t kept_bytes_ = 0;
};

void apply_hyperlinks(const XlsxPackage& package, XlsxWorksheet& sheet, const SheetExtras& extras,
                      const Relationships& relationships, std::size_t row_limit) {
  HyperlinkTexts texts(sheet, extras.merges, row_limit, package.budget());
  for (const auto& link : extras.hyperlinks) {
    std::string text;
    if (!link.id.empty()) {
      const Relationship* target = relationships.find(link.id);
      if (!target) fail(SourceFailure::DAMAGED_WORKBOOK, "a hyperlink of sheet " + sheet.name + " has no target");
      text = target->target;
    }
    // A relationship's target takes precedence; the location serves links without an id or with an
    // empty target. If both are empty, the cell stays as it was.
    if (text.empty()) text = link.location;
    if (!text.empty()) texts.apply(link, std::move(text));
  }
}

// A sheet without cells reads as one empty cell, as in openpyxl.
void finish_rows(XlsxWorksheet& sheet, std::size_t row_limit) {
  if (sheet.last_row == 0 || sheet.last_column == 0) sheet.last_row = sheet.last_column = 1;
  // Pads with empty rows or trims: last row 5 gives 5 rows, last row 500 with a limit of 210 gives
  // 210.
  sheet.rows.resize(std::min(static_cast<std::size_t>(sheet.last_row), row_limit));
}

// The relationship ids a sheet's tables and kept hyperlinks name.
std::unordered_set<std::string_view> named_ids(const SheetExtras& extras) {
  // The set holds views into the strings of the extras, which must outlive it unchanged.
  std::unordered_set<std::string_view> ids(extras.table_ids.begin(), extras.table_ids.end());
  for (const auto& link : extras.hyperlinks) {
    if (!link.id.empty()) ids.insert(link.id);
  }
  return ids;
}

XlsxWorksheet read_worksheet(const XlsxPackage& package, const SheetEntry& entry, const SheetContext& context,
                             CommentExtents& comment_extents, bool skip_later_rows) {
  XlsxWorksheet sheet;
  sheet.name = entry.name;
  sheet.hidden = entry.hidden;
  SheetExtras extras;
  // Must come first: it fills the extras that every later step reads.
  scan_worksheet(package, entry.part, context, sheet, extras, skip_later_rows);
  const auto relationships = read_relationships(package, entry.part, named_ids(extras), true);
  sheet.table_count = count_tables(package, relationships, extras);
  apply_hyperlinks(package, sheet, extras, relationships, context.row_limit);
  extend_to_comments(package, relationships, comment_extents, sheet);
  finish_rows(sheet, context.row_limit);
  return sheet;
}

}  // namespace

namespace xlsx_internal {

void read_worksheets(const std::filesystem::path& file, std::size_t row_limit,
                     const std::function<void(XlsxWorksheet&&)>& visit, bool skip_later_rows, FormulaCells formulas) {
  const XlsxPackage package(file);
  const WorkbookInfo workbook = read_workbook_info(package);
  const SharedStrings shared_strings =
      workbook.shared_strings_part ? read_shared_strings(package, *workbook.shared_strings_part) : SharedStrings();
  const std::vector<NumberKind> number_kinds = read_number_kinds(package);
  // The context points at the two locals above, so they must live until the last sheet is read.
  const SheetContext context{&shared_strings, &number_kinds, workbook.date1904, row_limit, formulas};
  CommentExtents comment_extents;
  for (std::size_t i = 0; i < workbook.worksheets.size(); ++i) {
    XlsxWorksheet sheet = read_worksheet(package, workbook.worksheets[i], context, comment_extents, skip_later_rows);
    sheet.active = workbook.active_worksheet == i;
    // Earlier sheets have already been delivered when a later one fails, so a callback must not
    // take its calls as proof that the whole workbook is readable.
    visit(std::move(sheet));
  }
}

}  // namespace xlsx_internal

void read_xlsx_worksheets(const std::filesystem::path& file, std::size_t row_limit,
                          const std::function<void(XlsxWorksheet&&)>& visit, FormulaCells formulas) {
  xlsx_internal::read_worksheets(file, row_limit, visit, true, formulas);
}

}  // namespace probe
