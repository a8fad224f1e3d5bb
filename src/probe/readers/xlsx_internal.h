// The phases of the XLSX reader, shared by its translation units and their tests: the package
// (zip container, relationships, workbook part), the styles and cell values, shared formulas,
// and the streaming worksheet scan. Nothing here is part of the probe interface.
#pragma once
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "probe/readers/scratch_buffer.h"
#include "probe/readers/source_error.h"
#include "probe/readers/xlsx.h"

struct zip;
struct zip_file;
struct XML_ParserStruct;

namespace probe::xlsx_internal {

inline constexpr std::uint32_t MAX_ROW = 1'048'576;
inline constexpr std::uint32_t MAX_COLUMN = 16'384;  // XFD

[[noreturn]] void fail(SourceFailure failure, const std::string& message);

// ---- package ----

// What reading one workbook has cost so far, against the workbook budget of xlsx.h.
class WorkbookBudget {
 public:
  void inflated(std::uint64_t bytes) { charge(inflated_, bytes, XLSX_MAX_WORKBOOK_BYTES, "inflated bytes"); }
  void parsed(std::uint64_t bytes) { charge(parsed_, bytes, XLSX_MAX_WORKBOOK_XML_BYTES, "bytes of XML"); }
  void cells(std::uint64_t count) { charge(cells_, count, XLSX_MAX_CELLS, "cell records"); }
  void kept(std::uint64_t bytes) { charge(kept_, bytes, XLSX_MAX_WORKBOOK_KEPT_BYTES, "bytes of kept cell text"); }
  void work(std::uint64_t steps) { charge(work_, steps, XLSX_MAX_WORK, "steps of work"); }

 private:
  static void charge(std::uint64_t& spent, std::uint64_t amount, std::uint64_t bound, const char* what) {
    spent += amount;
    if (spent > bound) exceeded(bound, what);
  }
  [[noreturn]] static void exceeded(std::uint64_t bound, const char* what);

  std::uint64_t inflated_ = 0, parsed_ = 0, cells_ = 0, kept_ = 0, work_ = 0;
};

// The zip container. Parts are read through PartReader, which counts the inflated bytes itself
// (a central directory may state any size) and stops at the caller's bound.
class XlsxPackage {
 public:
  explicit XlsxPackage(const std::filesystem::path& file);
  ~XlsxPackage();
  XlsxPackage(const XlsxPackage&) = delete;
  XlsxPackage& operator=(const XlsxPackage&) = delete;

  bool has_part(const std::string& name) const;
  zip* archive() const { return archive_; }
  // Every reading of the package's parts charges the one budget of the workbook.
  WorkbookBudget& budget() const { return budget_; }

 private:
  std::unique_ptr<ScratchBuffer> whole_;  // the file's bytes when it was small enough to read at once
  zip* archive_ = nullptr;
  mutable WorkbookBudget budget_;
};

class PartReader {
 public:
  // Throws DAMAGED_WORKBOOK when the part is missing.
  PartReader(const XlsxPackage& package, const std::string& name, std::uint64_t max_bytes);
  ~PartReader();
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;

  // Fills `buffer` with up to `size` inflated bytes; 0 at the end of the part.
  std::size_t read(char* buffer, std::size_t size);
  const std::string& name() const { return name_; }
  WorkbookBudget& budget() const { return budget_; }

 private:
  WorkbookBudget& budget_;
  zip_file* file_ = nullptr;
  std::string name_;
  std::uint64_t max_bytes_;
  std::uint64_t total_ = 0;
};

// Stands between a part's bytes and expat so that expat's work stays linear in the part. Expat
// reads an unfinished token again from its start each time more bytes arrive, so a tag, a
// reference, a comment or a processing instruction spread over many reads would cost the square of
// its length. The gate hands on whole tags only (holding one back until its end has come, up to
// XLSX_MAX_TAG_BYTES, else LIMIT_EXCEEDED) and whole references ("&amp;"), and drops comments and
// processing instructions, which hold nothing a profile reads, as they stream past. Text and CDATA
// sections pass as they come: expat takes them piece by piece. The XML declaration passes as a tag,
// for expat to judge. A part in UTF-16 (which the gate cannot read, and no spreadsheet program
// writes) is DAMAGED_WORKBOOK, and so is a comment holding "--" or left open at the end.
class MarkupGate {
 public:
  using Sink = std::function<void(std::string_view)>;
  MarkupGate(std::string part_name, Sink sink) : part_name_(std::move(part_name)), sink_(std::move(sink)) {}

  void feed(std::string_view bytes);
  // The end of the part: whatever is held (an unfinished tag) goes on, for expat to refuse.
  void finish();

 private:
  enum class State : std::uint8_t { TEXT, MARKUP, TAG, REFERENCE, COMMENT, PROCESSING, CDATA };

  std::size_t read_text(std::string_view bytes, std::size_t pos);
  std::size_t read_markup_start(std::string_view bytes, std::size_t pos);
  std::size_t read_tag(std::string_view bytes, std::size_t pos);
  std::size_t read_reference(std::string_view bytes, std::size_t pos);
  std::size_t skip_comment(std::string_view bytes, std::size_t pos);
  std::size_t skip_processing(std::string_view bytes, std::size_t pos);
  std::size_t pass_cdata(std::string_view bytes, std::size_t pos);
  static std::size_t whole_tag_end(std::string_view bytes, std::size_t open);
  void check_encoding(std::string_view bytes);
  void pass_until(std::string_view bytes, std::size_t end);
  void release_held(std::string_view bytes, std::size_t end);
  void drop_markup(std::string_view bytes, std::size_t end);
  void start_tag();

  std::string part_name_;
  Sink sink_;
  State state_ = State::TEXT;
  std::size_t from_ = 0;         // in the bytes fed now: where what is not yet passed or dropped begins
  std::size_t markup_at_ = 0;    // in the bytes fed now: the "<" or "&" of the markup being read, unless held
  std::string held_;             // the start of the markup being read, when it came with earlier bytes
  std::string head_;             // a markup start until it tells what it is ("<!-", "<![CD", ...)
  std::uint64_t tag_bytes_ = 0;  // of the tag or reference being read
  char quote_ = 0;               // the quote open in the tag, or 0
  std::uint8_t run_ = 0;         // "-" seen in a comment, "]" in CDATA, "?" in a processing instruction
  std::uint8_t seen_ = 0;        // of the first two bytes, for the encoding check
};

// An expat parser hardened for workbook parts: namespace processing ("uri|local" names), no
// document type declarations, bounded nesting, bytes handed over through a MarkupGate and charged
// to the workbook budget. Handlers never throw into expat: a failure is kept and rethrown by
// parse() once expat has returned. Expat's user data is always the XmlParser; handlers reach their
// own object through owner().
class XmlParser {
 public:
  XmlParser(std::string part_name, void* owner, WorkbookBudget& budget);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  XML_ParserStruct* handle() const { return parser_; }
  template <typename Owner>
  static Owner& owner(void* user_data) {
    return *static_cast<Owner*>(static_cast<XmlParser*>(user_data)->owner_);
  }
  // Streams the part through the parser; throws SourceProfileError (or what a handler threw).
  void parse(PartReader& reader);
  // Parses the next piece of the part; `last` ends the document.
  void feed(const char* data, std::size_t size, bool last);
  // Stops the parser from inside a handler; parse() then throws `error`.
  void stop(std::exception_ptr error);
  // Bookkeeping for handlers: counts a start tag and stops the parser past the nesting bound.
  bool enter() {
    if (++depth_ <= XLSX_MAX_XML_DEPTH) return true;
    refuse_nesting();
    return false;
  }
  void leave() { --depth_; }
  std::uint32_t depth() const { return depth_; }

 private:
  void refuse_nesting();
  void parse_piece(std::string_view bytes, bool last);
  [[noreturn]] void throw_error();
  XML_ParserStruct* parser_;
  void* owner_;
  std::string part_name_;
  WorkbookBudget& budget_;
  MarkupGate gate_;
  std::exception_ptr error_;
  std::uint32_t depth_ = 0;
};

// Runs `body` and turns any exception into a stop of `parser`; for use inside expat handlers.
template <typename Body>
void guarded(XmlParser& parser, Body&& body) noexcept {
  try {
    body();
  } catch (...) {  // expat is C: nothing may unwind through it
    parser.stop(std::current_exception());
  }
}

// An element of a small part as its visitor sees it: names without namespace prefixes.
struct XmlElement {
  std::string_view name;
  std::string_view parent;  // empty for the root
  std::uint32_t depth;      // 1 for the root
  const char** attributes;
  // The value of an attribute without namespace, or of `name` in namespace `ns`.
  std::optional<std::string_view> attribute(std::string_view name, std::string_view ns = {}) const;
};

// Calls `visit` for each start tag of the part, in document order.
void visit_part(const XlsxPackage& package, const std::string& part, std::uint64_t max_bytes,
                const std::function<void(const XmlElement&)>& visit);

// What a relationship names, as far as the reader cares.
enum class RelationshipKind : std::uint8_t { OTHER, COMMENTS, CHARTSHEET };

struct Relationship {
  std::string id;
  RelationshipKind kind = RelationshipKind::OTHER;
  std::string target;  // a part name inside the package, unless external
};

// The relationships of a part that a reader asked for, found by id, and the comments parts.
class Relationships {
 public:
  // The first relationship with this id, as openpyxl finds it; nullptr when there is none.
  const Relationship* find(std::string_view id) const;
  // Each comments part named, once, in document order (when asked for).
  const std::vector<std::string>& comments_parts() const { return comments_parts_; }

 private:
  friend Relationships read_relationships(const XlsxPackage&, const std::string&,
                                          const std::unordered_set<std::string_view>&, bool);
  std::unordered_map<std::string, Relationship> by_id_;
  std::vector<std::string> comments_parts_;
};

// "dir/_rels/name.rels" for the part "dir/name".
std::string relationships_part(const std::string& part);
// The relationships of `part` whose ids are `wanted` (only these are kept, so a part naming
// millions costs no memory for them) and, `with_comments`, its comments parts, which must exist.
// None when the part has no relationships part.
Relationships read_relationships(const XlsxPackage& package, const std::string& part,
                                 const std::unordered_set<std::string_view>& wanted, bool with_comments);

struct SheetEntry {
  std::string name;  // the title, made unique the way openpyxl does
  std::string part;  // the worksheet part
  bool hidden = false;
};

struct WorkbookInfo {
  std::vector<SheetEntry> worksheets;  // workbook order, chart sheets left out
  bool date1904 = false;
  std::optional<std::string> shared_strings_part;
  // The worksheet the workbook opens on (the first view's active tab), by its position in
  // `worksheets`; none when that tab is a chart sheet or names no sheet.
  std::optional<std::size_t> active_worksheet;
};

WorkbookInfo read_workbook_info(const XlsxPackage& package);

// ---- styles and values ----

// How a cell format shows a number: as it is, as a date (and time), as a time of day (h:mm,
// h:mm:ss AM/PM, mm:ss) or as an elapsed time ([h]:mm:ss, [mm]:ss).
enum class NumberKind : std::uint8_t { PLAIN, DATE, TIME, DURATION };

// openpyxl's date-format test: any day, month, hour, minute, second or year code in the first
// section outside literals.
bool is_date_format(std::string_view code);
// A date format that shows only a time of day: hours or seconds, and no day or year.
bool is_time_format(std::string_view code);
// openpyxl's duration test: an elapsed-time bracket ([h], [mm], [ss] and the like).
bool is_timedelta_format(std::string_view code);
// The kind of number each cellXfs entry formats, by index; empty when there is no style sheet.
std::vector<NumberKind> read_number_kinds(const XlsxPackage& package);

// A number cell's value as openpyxl reads it: whole when written without a point or exponent.
struct CellNumber {
  bool whole = false;
  std::string digits;  // whole: the canonical decimal text, "-" for negatives
  double real = 0.0;   // not whole: the value
};

// Python's int() or float() of the text; nullopt when it reads as neither.
std::optional<CellNumber> parse_cell_number(std::string_view text);
// str(int) or repr(float).
std::string number_text(const CellNumber& number);
// The text of a serial under a date, time or duration format: YYYY-MM-DD HH:MM:SS for a date
// (HH:MM:SS alone for serials from 0 to 1, as openpyxl reads them); HH:MM:SS of the serial's time
// of day for a time format, the day dropped as the sheet drops it; the whole elapsed time as
// HH:MM:SS for a duration, hours running past 24 (1.25 days is 30:00:00) and a minus sign before a
// negative one. Fractions of a second as .ffffff. "#VALUE!" when a date or time serial lies
// outside years 1 to 9999 or a duration outside Python's timedelta.
std::string serial_text(const CellNumber& number, NumberKind kind, bool date1904);
// The text of an ISO 8601 date cell (t="d") under a format of `kind`, by the same rules: a time
// format keeps only the time of a date and time; a duration (PT...) gives the elapsed time.
// nullopt when openpyxl would reject the text.
std::optional<std::string> iso_cell_text(std::string_view text, NumberKind kind = NumberKind::DATE);

// ---- cell references and shared formulas ----

struct CellPosition {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};

// "B12" (letters in either case, then digits) within A1..XFD1048576; nullopt otherwise. Inline:
// every cell record of a sheet passes through it.
inline std::optional<CellPosition> parse_cell_reference(std::string_view text) {
  std::uint32_t column = 0;
  std::size_t i = 0;
  for (; i < text.size() && i < 4; ++i) {
    const unsigned letter = (static_cast<unsigned char>(text[i]) | 0x20u) - 'a';
    if (letter >= 26) break;
    column = column * 26 + letter + 1;
  }
  if (i == 0 || i > 3 || i == text.size() || text.size() - i > 7) return std::nullopt;
  std::uint32_t row = 0;
  for (; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (digit > 9) return std::nullopt;
    row = row * 10 + digit;
  }
  if (row < 1 || row > MAX_ROW || column > MAX_COLUMN) return std::nullopt;
  return CellPosition{row, column};
}

struct CellRange {
  CellPosition first;
  CellPosition last;
};

// "A1:C3" or "A1" with first <= last; nullopt otherwise.
std::optional<CellRange> parse_range_reference(std::string_view text);

// The tokens of a formula as openpyxl's tokenizer splits it, ready to be moved to other cells.
class SharedFormula {
 public:
  // nullopt when openpyxl's tokenizer rejects the formula (unbalanced brackets, a bad error code).
  static std::optional<SharedFormula> parse(std::string_view formula, CellPosition origin);
  // The formula as it reads in `target`: relative references move, $-anchored parts stay.
  // nullopt when a reference would leave the sheet.
  std::optional<std::string> translate_to(CellPosition target) const;
  CellPosition origin() const { return origin_; }
  // Bytes held, for the kept-text bound.
  std::size_t size() const;

  struct Token {
    std::string value;
    bool reference;  // an operand that may be a cell or range reference
  };

 private:
  std::vector<Token> tokens_;
  CellPosition origin_;
};

// ---- shared strings and worksheets ----

// The shared-string table in one arena: cheap per entry so a large table stays small.
class SharedStrings {
 public:
  std::size_t size() const { return ends_.size(); }
  std::size_t bytes() const { return arena_.size(); }
  std::string_view at(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(arena_).substr(begin, ends_[index] - begin);
  }
  // Whether the string at `index` was cut to XLSX_MAX_CELL_TEXT_BYTES.
  bool is_cut(std::size_t index) const {
    return !cut_.empty() && std::binary_search(cut_.begin(), cut_.end(), static_cast<std::uint32_t>(index));
  }
  void add(std::string_view text, bool cut = false);

 private:
  std::string arena_;
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint32_t> cut_;  // indexes, ascending
};

// Appends `piece` to a cell text as far as XLSX_MAX_CELL_TEXT_BYTES allows; true when some of it
// did not fit. The text may then end inside a character: finish_cut_text() mends that.
bool append_long_cell_text(std::string& text, std::string_view piece);
inline bool append_cell_text(std::string& text, std::string_view piece) {
  if (text.size() + piece.size() > XLSX_MAX_CELL_TEXT_BYTES) return append_long_cell_text(text, piece);
  text.append(piece);
  return false;
}
// Cuts a text that exceeded XLSX_MAX_CELL_TEXT_BYTES back to that bound and a whole character.
void finish_cut_text(std::string& text);

SharedStrings read_shared_strings(const XlsxPackage& package, const std::string& part);

struct SheetContext {
  const SharedStrings* shared_strings;
  const std::vector<NumberKind>* number_kinds;
  bool date1904 = false;
  std::size_t row_limit = 0;
  FormulaCells formulas = FormulaCells::TEXT;
};

struct SheetHyperlink {
  CellRange range;
  bool single_cell;  // written as one cell, not as a range
  std::string id;    // relationship id of the target, or empty
  std::string location;
};

// What the worksheet part holds beyond its cells: the references to resolve in other parts.
struct SheetExtras {
  std::vector<std::string> table_ids;  // relationship ids of the table parts
  bool has_auto_filter = false;
  std::vector<CellRange> merges;           // those starting in the kept rows
  std::vector<SheetHyperlink> hyperlinks;  // those starting in the kept rows
};

// Streams one worksheet part: fills `sheet` (rows, last row and column, merged cells) and
// `extras`. Hyperlink anchors are counted; comment anchors are the caller's, and so is giving
// hyperlinks their text. Rows past the kept ones are read by a byte scanner unless
// `skip_later_rows` is false (the fuzz target compares both ways).
void scan_worksheet(const XlsxPackage& package, const std::string& part, const SheetContext& context,
                    XlsxWorksheet& sheet, SheetExtras& extras, bool skip_later_rows = true);

// read_xlsx_worksheets with the choice of scan_worksheet.
void read_worksheets(const std::filesystem::path& file, std::size_t row_limit,
                     const std::function<void(XlsxWorksheet&&)>& visit, bool skip_later_rows,
                     FormulaCells formulas = FormulaCells::TEXT);

}  // namespace probe::xlsx_internal
