// The streaming phase of the XLSX reader: the shared-string table and the worksheets, read
// straight from the inflating part. Expat reads the strings and everything of a worksheet but the
// rows past the kept ones, which a byte scanner takes for their row and column numbers alone.
#include "probe/readers/xlsx_internal.h"

#include <expat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

namespace probe::xlsx_internal {
namespace {

constexpr char MAIN_NS[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main|";
constexpr std::size_t MAIN_NS_SIZE = sizeof MAIN_NS - 1;
constexpr char REL_NS[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The local name of an element in the SpreadsheetML namespace; nullptr for any other element.
const char* main_local(const char* name) {
  return std::strncmp(name, MAIN_NS, MAIN_NS_SIZE) == 0 ? name + MAIN_NS_SIZE : nullptr;
}

// The local name whatever the namespace: openpyxl reads the children of the elements it
// recognises by local name only.
const char* any_local(const char* name) {
  const char* bar = std::strrchr(name, '|');
  return bar ? bar + 1 : name;
}

bool is(const char* local, const char* wanted) { return std::strcmp(local, wanted) == 0; }

const char* find_attribute(const char** attributes, const char* wanted) {
  for (const char** at = attributes; *at; at += 2) {
    if (std::strcmp(at[0], wanted) == 0) return at[1];
  }
  return nullptr;
}

std::string rel_id_attribute() { return std::string(REL_NS) + "|id"; }

// ---- shared strings ----

// <sst><si>: plain <t>, then the <t> of each rich-text run <r>; phonetic runs are not text.
class SharedStringReader {
 public:
  SharedStringReader(const std::string& part, WorkbookBudget& budget, SharedStrings& strings)
      : xml_(part, this, budget), strings_(strings) {
    XML_SetElementHandler(xml_.handle(), on_start, on_end);
  }
  void parse(PartReader& reader) { xml_.parse(reader); }

 private:
  static void on_start(void* data, const char* name, const char**) {
    auto& self = XmlParser::owner<SharedStringReader>(data);
    guarded(self.xml_, [&] { self.start(name); });
  }
  static void on_end(void* data, const char*) {
    auto& self = XmlParser::owner<SharedStringReader>(data);
    guarded(self.xml_, [&] { self.end(); });
  }
  static void on_text(void* data, const char* text, int size) {
    auto& self = XmlParser::owner<SharedStringReader>(data);
    guarded(self.xml_, [&] { self.text(std::string_view(text, static_cast<std::size_t>(size))); });
  }

  void start(const char* name) {
    if (!xml_.enter()) return;
    stop_capture();
    const std::uint32_t depth = xml_.depth();
    if (depth == 2) {
      const char* local = main_local(name);
      in_item_ = local && is(local, "si");
      plain_.clear();
      runs_.clear();
      cut_ = false;
    } else if (in_item_ && depth == 3) {
      const char* local = any_local(name);
      if (is(local, "t")) {
        plain_.clear();
        capture(plain_);
      } else if (is(local, "r")) {
        in_run_ = true;
        run_.clear();
      }
    } else if (in_run_ && depth == 4 && is(any_local(name), "t")) {
      run_.clear();
      capture(run_);
    }
  }

  void end() {
    const std::uint32_t depth = xml_.depth();
    xml_.leave();
    stop_capture();
    if (in_run_ && depth == 3) {
      cut_ = append_cell_text(runs_, run_) || cut_;
      in_run_ = false;
    } else if (in_item_ && depth == 2) {
      add_item();
      in_item_ = false;
    }
  }

  void text(std::string_view text) {
    if (strings_.bytes() + plain_.size() + runs_.size() + run_.size() + text.size() > XLSX_MAX_SHARED_STRING_BYTES) {
      fail(SourceFailure::LIMIT_EXCEEDED,
           "the shared strings exceed " + std::to_string(XLSX_MAX_SHARED_STRING_BYTES) + " bytes");
    }
    cut_ = append_cell_text(*target_, text) || cut_;
  }

  void capture(std::string& target) {
    target_ = &target;
    XML_SetCharacterDataHandler(xml_.handle(), on_text);
  }
  void stop_capture() {
    if (!target_) return;
    target_ = nullptr;
    XML_SetCharacterDataHandler(xml_.handle(), nullptr);
  }

  void add_item() {
    if (strings_.size() >= XLSX_MAX_SHARED_STRINGS) {
      fail(SourceFailure::LIMIT_EXCEEDED, "more than " + std::to_string(XLSX_MAX_SHARED_STRINGS) + " shared strings");
    }
    std::string text = plain_;
    bool cut = append_cell_text(text, runs_) || cut_;
    if (cut) finish_cut_text(text);
    // openpyxl drops the escape marker x005F_ from shared strings (and only there).
    if (auto at = text.find("x005F_"); at != std::string::npos) {
      std::size_t kept = at;
      while (at < text.size()) {
        if (text.compare(at, 6, "x005F_") == 0) {
          at += 6;
        } else {
          text[kept++] = text[at++];
        }
      }
      text.resize(kept);
    }
    strings_.add(text, cut);
  }

  XmlParser xml_;
  SharedStrings& strings_;
  bool in_item_ = false;
  bool in_run_ = false;
  bool cut_ = false;
  std::string plain_, runs_, run_;
  std::string* target_ = nullptr;
};

// ---- worksheets ----

enum class CellType { NUMBER, SHARED_STRING, BOOLEAN, STRING, INLINE_STRING, ISO_DATE, RAW };

CellType cell_type(const char* t) {
  if (!t || is(t, "n")) return CellType::NUMBER;
  if (is(t, "s")) return CellType::SHARED_STRING;
  if (is(t, "b")) return CellType::BOOLEAN;
  if (is(t, "str")) return CellType::STRING;
  if (is(t, "inlineStr")) return CellType::INLINE_STRING;
  if (is(t, "d")) return CellType::ISO_DATE;
  return CellType::RAW;  // errors ("e") and unknown types keep their stored text
}

// A cell of the kept rows while its children stream past.
struct PendingCell {
  CellPosition position;
  bool has_reference = false;
  CellType type = CellType::NUMBER;
  std::uint32_t style = 0;
  bool value_seen = false, formula_seen = false, inline_seen = false;
  bool shared_formula = false;
  bool cut = false;  // a text was longer than XLSX_MAX_CELL_TEXT_BYTES
  std::optional<std::string> shared_index;
  std::string value, formula, plain, runs, run;

  void reset() {
    value_seen = formula_seen = inline_seen = shared_formula = cut = false;
    shared_index.reset();
    value.clear();
    formula.clear();
    plain.clear();
    runs.clear();
    run.clear();
  }
};

struct Extent {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  void cover(CellPosition position) {
    row = std::max(row, position.row);
    column = std::max(column, position.column);
  }
};

[[noreturn]] void fail_damaged(const std::string& message) { fail(SourceFailure::DAMAGED_WORKBOOK, message); }

// Python's int() of an attribute or value, as a size; nullopt when it is not a whole number.
std::optional<std::int64_t> whole_number(std::string_view text) {
  const auto number = parse_cell_number(text);
  if (!number || !number->whole || number->digits.size() > 18) return std::nullopt;
  return std::stoll(number->digits);
}

// ---- positions ----

// Where the cell records of a sheet fall: kept by the expat handlers and the byte scanner alike.
class SheetPositions {
 public:
  SheetPositions(const std::string& part, std::size_t row_limit, WorkbookBudget& budget)
      : part_(part), row_limit_(row_limit), budget_(budget) {}

  std::size_t row_limit() const { return row_limit_; }
  const Extent& extent() const { return extent_; }
  void cover(CellPosition position) { extent_.cover(position); }

  // A <row>: its r, or the row after the previous one.
  void start_row(std::optional<std::int64_t> r) {
    row_number_ = r ? *r : row_number_ + 1;
    column_number_ = 0;
  }
  std::int64_t next_row() const { return row_number_ + 1; }

  // A cell record: its r, or the next column of the current row.
  CellPosition place(const char* r, std::size_t r_size) {
    CellPosition position;
    if (r) {
      const auto parsed = parse_cell_reference(std::string_view(r, r_size));
      if (!parsed) fail_damaged("part " + part_ + " has a cell reference beyond XFD1048576: " + std::string(r, r_size));
      position = *parsed;
      column_number_ = position.column;
    } else {
      if (row_number_ < 1 || row_number_ > MAX_ROW || column_number_ >= MAX_COLUMN) {
        fail_damaged("part " + part_ + " places a cell beyond XFD1048576");
      }
      position = {static_cast<std::uint32_t>(row_number_), ++column_number_};
    }
    budget_.cells(1);
    extent_.cover(position);
    return position;
  }

 private:
  const std::string& part_;
  std::size_t row_limit_;
  WorkbookBudget& budget_;
  std::int64_t row_number_ = 0;
  std::uint32_t column_number_ = 0;
  Extent extent_;
};

// ---- the fast path past the kept rows ----

// Thrown when the byte scanner meets what only expat should judge inside a row it took over;
// the sheet is then read again by expat alone.
struct ReadWithExpatOnly {};

// Expat costs several times the inflating of a sheet, so rows past the kept ones never reach
// it: this scanner runs ahead over the raw bytes, hands expat everything else, and takes each
// later <row> of <sheetData> whole, following only row and column numbers. It knows just enough
// XML for that (tags, quoted attribute values, comments, CDATA, processing instructions); where
// it is unsure it leaves the bytes to expat, or has the sheet read again by expat alone. In the
// rows it takes, only where rows and cells begin and end is checked.
class RowSkipper {
 public:
  // `sheet_data_depth`: the depth of the open SpreadsheetML <sheetData> as expat has seen it,
  // 0 while none is open.
  RowSkipper(SheetPositions& positions, const std::uint32_t& sheet_data_depth, XmlParser& xml)
      : positions_(positions), sheet_data_depth_(sheet_data_depth), xml_(xml) {}

  void run(PartReader& reader) {
    const ScratchBuffer storage(CHUNK + MAX_CARRY);
    char* const buffer = storage.data();
    std::size_t carried = 0;
    for (bool first = true;; first = false) {
      const std::size_t got = reader.read(buffer + carried, CHUNK);
      const std::size_t size = carried + got;
      if (first) expat_only_ = !ascii_compatible(buffer, size);
      if (got == 0) return finish(buffer, size);
      std::size_t done = expat_only_ ? size : scan(buffer, size);
      if (!skipping_) flush(buffer, done);
      if (size - done > MAX_CARRY) give_up(buffer, size, done);
      std::memmove(buffer, buffer + done, size - done);
      carried = size - done;
      pass_from_ = 0;
    }
  }

 private:
  static constexpr std::size_t CHUNK = 256 * 1024;
  static constexpr std::size_t MAX_CARRY = 1024 * 1024;  // the longest tag taken across chunks
  enum class State { TEXT, COMMENT, CDATA, PROCESSING, DECLARATION };

  struct Tag {
    std::string_view name;
    std::string_view attributes;  // from after the name to before the closing ">" or "/>"
    bool closing;
    bool empty;
  };

  // UTF-8 and the other encodings expat reads byte-wise put "<" where the scanner looks for it.
  static bool ascii_compatible(const char* data, std::size_t size) {
    const auto byte = [&](std::size_t i) { return i < size ? static_cast<unsigned char>(data[i]) : 0x20u; };
    if ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0xFF && byte(1) == 0xFE)) return false;
    return byte(0) != 0 && byte(1) != 0;
  }

  // The end of the part: whatever is left is expat's to judge.
  void finish(const char* data, std::size_t size) {
    if (skipping_) throw ReadWithExpatOnly{};
    flush(data, size);
    xml_.feed(nullptr, 0, true);
  }

  void flush(const char* data, std::size_t end) {
    if (end > pass_from_) xml_.feed(data + pass_from_, end - pass_from_, false);
    pass_from_ = end;
  }

  // A tag longer than the carry buffer: outside a taken row expat reads on alone; inside one the
  // sheet is read again.
  void give_up(const char* data, std::size_t size, std::size_t& done) {
    if (skipping_) throw ReadWithExpatOnly{};
    flush(data, size);
    expat_only_ = true;
    done = size;
  }

  // Returns how far the bytes were dealt with; the rest is carried into the next chunk.
  std::size_t scan(const char* data, std::size_t size) {
    std::size_t pos = 0;
    while (pos < size) {
      if (state_ != State::TEXT) {
        const std::size_t next = skip_markup(data, pos, size);
        if (next == std::string_view::npos) return std::min(size, std::max(pos, size - 2));
        pos = next;
        continue;
      }
      pos = find_open(data, pos, size);
      if (pos == size) return size;
      if (size - pos < 9) return pos;
      const char kind = data[pos + 1];
      if (skipping_ && kind != '!' && kind != '?') {
        const std::size_t next = in_cell_ ? take_in_cell(data, pos, size) : take_skipped_tag(data, pos, size);
        if (next == std::string_view::npos) return pos;
        pos = next;
        continue;
      }
      const std::string_view rest(data + pos, size - pos);
      if (rest.starts_with("<!--")) {
        state_ = State::COMMENT;
        pos += 4;
      } else if (rest.starts_with("<![CDATA[")) {
        state_ = State::CDATA;
        pos += 9;
      } else if (rest.starts_with("<!")) {
        if (skipping_) throw ReadWithExpatOnly{};
        state_ = State::DECLARATION;
        pos += 2;
      } else if (rest.starts_with("<?")) {
        state_ = State::PROCESSING;
        pos += 2;
      } else {
        const std::size_t end = tag_end(data, pos, size);
        if (end == std::string_view::npos) return pos;
        take_tag(data, pos, end);
        if (expat_only_) return size;
        pos = end + 1;
      }
    }
    return size;
  }

  // The next "<" from `pos`, or `size`. Markup comes every few bytes in a sheet, where a plain loop
  // beats a library call; long texts go to memchr.
  static std::size_t find_open(const char* data, std::size_t pos, std::size_t size) {
    const std::size_t near_end = std::min(size, pos + 32);
    for (; pos < near_end; ++pos) {
      if (data[pos] == '<') return pos;
    }
    if (pos == size) return size;
    const void* open = std::memchr(data + pos, '<', size - pos);
    return open ? static_cast<std::size_t>(static_cast<const char*>(open) - data) : size;
  }

  // Past the end of a comment, CDATA section, processing instruction or declaration; npos when
  // it goes on past these bytes.
  std::size_t skip_markup(const char* data, std::size_t pos, std::size_t size) {
    const std::string_view rest(data + pos, size - pos);
    std::string_view terminator = ">";
    if (state_ == State::COMMENT) terminator = "-->";
    if (state_ == State::CDATA) terminator = "]]>";
    if (state_ == State::PROCESSING) terminator = "?>";
    const auto found = rest.find(terminator);
    if (found == std::string_view::npos) return std::string_view::npos;
    state_ = State::TEXT;
    return pos + found + terminator.size();
  }

  // The ">" closing the tag at `pos`, quoted attribute values skipped; npos when not in the bytes.
  static std::size_t tag_end(const char* data, std::size_t pos, std::size_t size) {
    for (std::size_t i = pos + 1; i < size; ++i) {
      const char c = data[i];
      if (c == '>') return i;
      if (c == '"' || c == '\'') {
        const void* close = std::memchr(data + i + 1, c, size - i - 1);
        if (!close) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(close) - data);
      }
    }
    return std::string_view::npos;
  }

  static Tag parse_tag(const char* data, std::size_t pos, std::size_t end) {
    Tag tag{};
    tag.closing = data[pos + 1] == '/';
    std::size_t name_end = pos + 1 + (tag.closing ? 1 : 0);
    const std::size_t name_begin = name_end;
    while (name_end < end && !is_space(data[name_end]) && data[name_end] != '/') ++name_end;
    tag.name = std::string_view(data + name_begin, name_end - name_begin);
    tag.empty = !tag.closing && data[end - 1] == '/';
    tag.attributes = std::string_view(data + name_end, end - (tag.empty ? 1 : 0) - name_end);
    return tag;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  static std::string_view prefix_of(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
  }
  static std::string_view local_of(std::string_view name) { return name.substr(prefix_of(name).size()); }

  // The value of attribute `wanted` when the attributes read plainly; `unsure` is set when they
  // do not, or when they declare a namespace, which only expat should follow.
  static std::optional<std::string_view> plain_attribute(std::string_view attributes, std::string_view wanted,
                                                         bool& unsure) {
    std::optional<std::string_view> found;
    std::size_t i = 0;
    while (true) {
      while (i < attributes.size() && is_space(attributes[i])) ++i;
      if (i == attributes.size()) return found;
      const std::size_t name_begin = i;
      while (i < attributes.size() && attributes[i] != '=' && !is_space(attributes[i])) ++i;
      const std::string_view name = attributes.substr(name_begin, i - name_begin);
      while (i < attributes.size() && is_space(attributes[i])) ++i;
      if (i + 1 >= attributes.size() || attributes[i] != '=') break;
      ++i;
      while (i < attributes.size() && is_space(attributes[i])) ++i;
      if (i == attributes.size() || (attributes[i] != '"' && attributes[i] != '\'')) break;
      const char quote = attributes[i++];
      const auto close = attributes.find(quote, i);
      if (close == std::string_view::npos) break;
      const std::string_view value = attributes.substr(i, close - i);
      i = close + 1;
      if (name == "xmlns" || name.starts_with("xmlns:")) break;
      if (name == wanted) {
        if (value.find('&') != std::string_view::npos) break;
        found = value;
      }
    }
    unsure = true;
    return std::nullopt;
  }

  void take_tag(const char* data, std::size_t pos, std::size_t end) {
    const Tag tag = parse_tag(data, pos, end);
    if (tag.closing) {
      if (!open_.empty()) open_.pop_back();
    } else if (!(is_later_row(tag) && skip_row(data, pos, end, tag)) && !tag.empty) {
      if (open_.size() >= XLSX_MAX_XML_DEPTH) {
        std::size_t done = 0;
        give_up(data, end + 1, done);
        return;
      }
      open_.emplace_back(tag.name);
    }
  }

  // A <row> directly inside <sheetData>, in the same namespace.
  bool is_later_row(const Tag& tag) const {
    if (open_.empty() || local_of(tag.name) != "row") return false;
    const std::string_view parent = open_.back();
    return local_of(parent) == "sheetData" && prefix_of(parent) == prefix_of(tag.name);
  }

  bool skip_row(const char* data, std::size_t pos, std::size_t end, const Tag& tag) {
    flush(data, pos);  // expat must have seen all before, to vouch for the <sheetData>
    if (sheet_data_depth_ != open_.size()) return false;
    bool unsure = false;
    const auto r = plain_attribute(tag.attributes, "r", unsure);
    if (unsure) return false;
    std::optional<std::int64_t> number;
    if (r) {
      if (r->empty() || r->size() > 9 ||
          !std::all_of(r->begin(), r->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      number = std::stoll(std::string(*r));
    }
    const std::int64_t row = number ? *number : positions_.next_row();
    if (row <= static_cast<std::int64_t>(std::min<std::size_t>(positions_.row_limit(), MAX_ROW))) return false;
    positions_.start_row(row);
    if (tag.empty) {
      pass_from_ = end + 1;
      return true;
    }
    skipping_ = true;
    in_cell_ = false;
    row_name_.assign(tag.name);
    return true;
  }

  // Short names and values, where a library call costs more than the comparison.
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  static bool is_row_name(std::string_view name) {
    const std::size_t n = name.size();
    return n >= 3 && name[n - 3] == 'r' && name[n - 2] == 'o' && name[n - 1] == 'w' && (n == 3 || name[n - 4] == ':');
  }
  // The next `c` from `i`, or npos.
  static std::size_t find_byte(const char* data, std::size_t i, std::size_t size, char c) {
    for (; i < size; ++i) {
      if (data[i] == c) return i;
    }
    return std::string_view::npos;
  }

  static std::size_t name_end(const char* data, std::size_t i, std::size_t size) {
    while (i < size && !is_space(data[i]) && data[i] != '/' && data[i] != '>') ++i;
    return i;
  }

  // Inside a cell of a taken row only its end tag matters: "<" never occurs in attribute values,
  // so no tag in between needs reading, only a look at its name. An element of the same name
  // inside would end the cell early, so it goes to expat.
  std::size_t take_in_cell(const char* data, std::size_t pos, std::size_t size) {
    const bool closing = data[pos + 1] == '/';
    const std::size_t begin = pos + 1 + (closing ? 1 : 0);
    const std::size_t end = name_end(data, begin, size);
    if (end == size) return std::string_view::npos;
    const std::string_view name(data + begin, end - begin);
    if (!closing) {
      if (same(name, cell_name_) || is_row_name(name)) throw ReadWithExpatOnly{};
      return end;
    }
    if (is_row_name(name)) throw ReadWithExpatOnly{};  // unbalanced: expat will say so
    if (!same(name, cell_name_)) return end;
    const std::size_t close = find_byte(data, end, size, '>');
    if (close == std::string_view::npos) return close;
    in_cell_ = false;
    return close + 1;
  }

  // One tag of a taken row outside its cells, at `pos`: a cell's start tag (openpyxl takes every
  // child of a row for a cell) or the row's end tag. Returns the position after the tag, npos
  // when the tag goes on past these bytes.
  std::size_t take_skipped_tag(const char* data, std::size_t pos, std::size_t size) {
    if (data[pos + 1] == '/') {
      const std::size_t close = find_byte(data, pos + 2, size, '>');
      if (close == std::string_view::npos) return close;
      const std::size_t end = name_end(data, pos + 2, close);
      if (!same(std::string_view(data + pos + 2, end - pos - 2), row_name_)) throw ReadWithExpatOnly{};
      skipping_ = false;
      pass_from_ = close + 1;
      return close + 1;
    }
    std::size_t i = name_end(data, pos + 1, size);
    const std::string_view name(data + pos + 1, i - pos - 1);
    if (is_row_name(name)) throw ReadWithExpatOnly{};
    const char* r = nullptr;
    std::size_t r_size = 0;
    bool empty = false;
    for (;;) {
      while (i < size && is_space(data[i])) ++i;
      if (i + 1 >= size) return std::string_view::npos;
      if (data[i] == '>') break;
      if (data[i] == '/') {
        if (data[i + 1] != '>') throw ReadWithExpatOnly{};
        empty = true;
        ++i;
        break;
      }
      const std::size_t attribute_begin = i;
      while (i < size && data[i] != '=' && !is_space(data[i]) && data[i] != '>') ++i;
      const std::string_view attribute(data + attribute_begin, i - attribute_begin);
      while (i < size && is_space(data[i])) ++i;
      if (i + 1 >= size) return std::string_view::npos;
      if (data[i] != '=') throw ReadWithExpatOnly{};
      ++i;
      while (i < size && is_space(data[i])) ++i;
      if (i >= size) return std::string_view::npos;
      const char quote = data[i];
      if (quote != '"' && quote != '\'') throw ReadWithExpatOnly{};
      const std::size_t value_end = find_byte(data, i + 1, size, quote);
      if (value_end == std::string_view::npos) return value_end;
      if (take_cell_attribute(attribute, std::string_view(data + i + 1, value_end - i - 1))) {
        r = data + i + 1;
        r_size = value_end - i - 1;
      }
      i = value_end + 1;
    }
    if (positions_.place(r, r_size).row <= positions_.row_limit()) throw ReadWithExpatOnly{};
    in_cell_ = !empty;
    if (in_cell_) cell_name_.assign(name);
    return i + 1;
  }

  // True for the cell's r; refuses what the byte scanner cannot follow.
  static bool take_cell_attribute(std::string_view attribute, std::string_view value) {
    if (same(attribute, "r")) {
      if (find_byte(value.data(), 0, value.size(), '&') != std::string_view::npos) throw ReadWithExpatOnly{};
      return true;
    }
    if (attribute.size() >= 5 && same(attribute.substr(0, 5), "xmlns")) throw ReadWithExpatOnly{};
    return false;
  }

  SheetPositions& positions_;
  const std::uint32_t& sheet_data_depth_;
  XmlParser& xml_;
  State state_ = State::TEXT;
  bool expat_only_ = false;
  bool skipping_ = false;
  bool in_cell_ = false;
  std::size_t pass_from_ = 0;
  std::vector<std::string> open_;  // qualified names of the open elements outside taken rows
  std::string row_name_;           // of the row the scanner has taken
  std::string cell_name_;          // of the cell element the scanner is in
};

class SheetScanner {
 public:
  SheetScanner(const std::string& part, WorkbookBudget& budget, const SheetContext& context, XlsxWorksheet& sheet,
               SheetExtras& extras)
      : xml_(part, this, budget),
        part_(part),
        budget_(budget),
        context_(context),
        sheet_(sheet),
        extras_(extras),
        rel_id_(rel_id_attribute()),
        positions_(part, context.row_limit, budget) {
    XML_SetElementHandler(xml_.handle(), on_start, on_end);
  }

  void parse(PartReader& reader, bool skip_later_rows) {
    if (skip_later_rows) {
      RowSkipper skipper(positions_, sheet_data_depth_, xml_);
      skipper.run(reader);
    } else {
      xml_.parse(reader);
    }
    finish();
  }

 private:
  static void on_start(void* data, const char* name, const char** attributes) {
    auto& self = XmlParser::owner<SheetScanner>(data);
    guarded(self.xml_, [&] { self.start(name, attributes); });
  }
  static void on_end(void* data, const char*) {
    auto& self = XmlParser::owner<SheetScanner>(data);
    guarded(self.xml_, [&] { self.end(); });
  }
  static void on_text(void* data, const char* text, int size) {
    auto& self = XmlParser::owner<SheetScanner>(data);
    guarded(self.xml_, [&] { self.text(std::string_view(text, static_cast<std::size_t>(size))); });
  }

  void start(const char* name, const char** attributes) {
    if (!xml_.enter()) return;
    if (target_) stop_capture();  // ElementTree's .text ends at the first child
    const std::uint32_t depth = xml_.depth();
    if (cell_depth_ != 0 && depth > cell_depth_) return start_in_cell(name, attributes, depth);
    if (group_depth_ != 0 && depth == group_depth_ + 1) return start_in_group(any_local(name), attributes);
    // openpyxl takes every child element of a row for a cell, whatever its name.
    if (row_depth_ != 0 && depth == row_depth_ + 1) return start_cell(attributes, depth);
    const char* local = main_local(name);
    if (!local) return;
    switch (local[0]) {
      case 'r':
        if (is(local, "row")) start_row(attributes, depth);
        break;
      case 's':
        if (sheet_data_depth_ == 0 && is(local, "sheetData")) sheet_data_depth_ = depth;
        break;
      case 'm':
      case 'h':
      case 't':
        if (is(local, "mergeCells") || is(local, "hyperlinks") || is(local, "tableParts")) start_group(local, depth);
        break;
      case 'a':
        if (is(local, "autoFilter")) {
          const char* ref = find_attribute(attributes, "ref");
          extras_.has_auto_filter = ref && *ref;
        }
        break;
      default:
        break;
    }
  }

  void end() {
    const std::uint32_t depth = xml_.depth();
    xml_.leave();
    if (target_ && depth == capture_depth_) stop_capture();
    if (depth == cell_depth_) {
      finish_cell();
    } else if (cell_depth_ != 0) {
      end_in_cell(depth);
    } else if (depth == row_depth_) {
      row_depth_ = 0;
    } else if (depth == group_depth_) {
      group_depth_ = 0;
    } else if (depth == sheet_data_depth_) {
      sheet_data_depth_ = 0;
    }
  }

  void text(std::string_view text) {
    if (kept_bytes_ + target_->size() + text.size() > XLSX_MAX_KEPT_TEXT_BYTES) fail_kept_text();
    cell_.cut = append_cell_text(*target_, text) || cell_.cut;
  }

  void capture(std::string& target, std::uint32_t depth) {
    target_ = &target;
    capture_depth_ = depth;
    XML_SetCharacterDataHandler(xml_.handle(), on_text);
  }
  void stop_capture() {
    target_ = nullptr;
    XML_SetCharacterDataHandler(xml_.handle(), nullptr);
  }

  // ---- rows and cells ----

  void start_row(const char** attributes, std::uint32_t depth) {
    row_depth_ = depth;
    const char* r = find_attribute(attributes, "r");
    if (!r) return positions_.start_row(std::nullopt);
    const std::size_t digits = std::strspn(r, "0123456789");
    if (digits == 0 || r[digits] != '\0') return positions_.start_row(odd_row_number(r));
    std::int64_t number = 0;
    for (const char* c = r; *c != '\0' && number <= MAX_ROW; ++c) number = number * 10 + (*c - '0');
    positions_.start_row(number);
  }

  // openpyxl also takes white space around the number, or a float with nothing after the point.
  std::int64_t odd_row_number(const char* r) const {
    if (const auto whole = whole_number(r)) return *whole;
    const auto number = parse_cell_number(r);
    if (!number || number->whole || number->real != std::floor(number->real) || std::fabs(number->real) > 1e15) {
      fail_damaged("part " + part_ + " has an invalid row number " + r);
    }
    return static_cast<std::int64_t>(number->real);
  }

  void start_cell(const char** attributes, std::uint32_t depth) {
    const char* r = find_attribute(attributes, "r");
    const CellPosition position = positions_.place(r, r ? std::strlen(r) : 0);
    if (position.row > context_.row_limit) return;
    cell_depth_ = depth;
    cell_.reset();
    cell_.position = position;
    cell_.has_reference = r != nullptr;
    cell_.type = cell_type(find_attribute(attributes, "t"));
    cell_.style = style_index(find_attribute(attributes, "s"));
  }

  std::uint32_t style_index(const char* s) const {
    if (!s || !*s) return 0;
    const auto index = whole_number(s);
    if (!index) fail_damaged("part " + part_ + " has an invalid style index " + s);
    return *index < 0 || *index > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*index);
  }

  // The first <v>, <f> and <is> of a kept cell count, as in openpyxl's find().
  void start_in_cell(const char* name, const char** attributes, std::uint32_t depth) {
    if (depth == cell_depth_ + 1) {
      const char* local = main_local(name);
      if (!local) return;
      if (is(local, "v") && !cell_.value_seen) {
        cell_.value_seen = true;
        capture(cell_.value, depth);
      } else if (is(local, "f") && !cell_.formula_seen) {
        cell_.formula_seen = true;
        const char* type = find_attribute(attributes, "t");
        cell_.shared_formula = type && is(type, "shared");
        if (const char* si = find_attribute(attributes, "si")) cell_.shared_index = si;
        capture(cell_.formula, depth);
      } else if (is(local, "is") && !cell_.inline_seen) {
        cell_.inline_seen = true;
        inline_depth_ = depth;
      }
      return;
    }
    if (inline_depth_ == 0) return;
    const char* local = any_local(name);
    if (depth == inline_depth_ + 1 && is(local, "t")) {
      cell_.plain.clear();
      capture(cell_.plain, depth);
    } else if (depth == inline_depth_ + 1 && is(local, "r")) {
      run_depth_ = depth;
      cell_.run.clear();
    } else if (run_depth_ != 0 && depth == run_depth_ + 1 && is(local, "t")) {
      cell_.run.clear();
      capture(cell_.run, depth);
    }
  }

  void end_in_cell(std::uint32_t depth) {
    if (depth == run_depth_) {
      cell_.cut = append_cell_text(cell_.runs, cell_.run) || cell_.cut;
      run_depth_ = 0;
    } else if (depth == inline_depth_) {
      inline_depth_ = 0;
    }
  }

  void finish_cell() {
    cell_depth_ = inline_depth_ = run_depth_ = 0;
    std::string text = cell_text();
    // A text cut while it streamed in, or one that grew past the bound (a moved formula).
    if (cell_.cut || text.size() > XLSX_MAX_CELL_TEXT_BYTES) {
      finish_cut_text(text);
      sheet_.text_cut = true;
    }
    keep_cell(cell_.position, std::move(text));
  }

  std::string cell_text() {
    if (cell_.formula_seen && context_.formulas == FormulaCells::TEXT) return formula_text();
    if (cell_.type == CellType::INLINE_STRING) return cell_.inline_seen ? cell_.plain + cell_.runs : std::string();
    if (cell_.value.empty()) return {};
    switch (cell_.type) {
      case CellType::NUMBER:
        return number_cell_text();
      case CellType::SHARED_STRING:
        return shared_string_text();
      case CellType::BOOLEAN: {
        const auto flag = whole_number(cell_.value);
        if (!flag) fail_damaged("part " + part_ + " has an invalid logical value " + cell_.value);
        if (context_.formulas == FormulaCells::CACHED_VALUE) return *flag != 0 ? "True" : "False";
        return *flag != 0 ? "TRUE" : "FALSE";
      }
      case CellType::ISO_DATE: {
        auto text = iso_cell_text(cell_.value, number_kind());
        if (!text) fail_damaged("part " + part_ + " has an invalid date " + cell_.value);
        return std::move(*text);
      }
      default:
        return cell_.value;
    }
  }

  NumberKind number_kind() const {
    const auto& kinds = *context_.number_kinds;
    return cell_.style < kinds.size() ? kinds[cell_.style] : NumberKind::PLAIN;
  }

  std::string number_cell_text() const {
    const auto number = parse_cell_number(cell_.value);
    if (!number) fail_damaged("part " + part_ + " has an invalid number " + cell_.value);
    const NumberKind kind = number_kind();
    return kind == NumberKind::PLAIN ? number_text(*number) : serial_text(*number, kind, context_.date1904);
  }

  std::string shared_string_text() const {
    const auto index = whole_number(cell_.value);
    const auto count = static_cast<std::int64_t>(context_.shared_strings->size());
    // A negative index counts from the end, as a Python list index does.
    const std::int64_t at = index && *index < 0 ? *index + count : index.value_or(-1);
    if (at < 0 || at >= count) fail_damaged("part " + part_ + " refers to a missing shared string " + cell_.value);
    if (context_.shared_strings->is_cut(static_cast<std::size_t>(at))) sheet_.text_cut = true;
    return std::string(context_.shared_strings->at(static_cast<std::size_t>(at)));
  }

  std::string formula_text() {
    std::string formula = "=" + cell_.formula;
    if (!cell_.shared_formula) return formula;
    // A missing si is a key of its own, as None is in openpyxl's table.
    const std::string key = cell_.shared_index ? "s" + *cell_.shared_index : std::string("none");
    if (const auto master = shared_formulas_.find(key); master != shared_formulas_.end()) {
      // Without its own reference a cell gets the master's formula unmoved.
      const CellPosition target = cell_.has_reference ? cell_.position : master->second.origin();
      auto moved = master->second.translate_to(target);
      if (!moved) fail_damaged("part " + part_ + " has a shared formula that moves off the sheet");
      return std::move(*moved);
    }
    if (formula == "=") return formula;
    if (!cell_.has_reference) fail_damaged("part " + part_ + " has a shared formula without a cell reference");
    auto shared = SharedFormula::parse(formula, cell_.position);
    if (!shared) fail_damaged("part " + part_ + " has a shared formula that cannot be read: " + formula);
    keep_bytes(shared->size());
    shared_formulas_.emplace(key, std::move(*shared));
    return formula;
  }

  // Cells come in column order, almost always. A record out of order is appended all the same and
  // sorted out at the end, where the last record of a cell wins, even one with nothing in it.
  void keep_cell(CellPosition position, std::string text) {
    auto& rows = sheet_.rows;
    if (rows.size() < position.row) {
      rows.resize(position.row);
      unsorted_rows_.resize(position.row);
    }
    auto& row = rows[position.row - 1];
    const bool in_order = row.empty() || row.back().column < position.column;
    if (in_order && text.empty()) return;
    keep_bytes(sizeof(XlsxCell) + text.size());
    if (!in_order) unsorted_rows_[position.row - 1] = true;
    row.push_back({position.column, std::move(text)});
  }

  void sort_rows() {
    for (std::size_t i = 0; i < unsorted_rows_.size(); ++i) {
      if (!unsorted_rows_[i]) continue;
      auto& row = sheet_.rows[i];
      std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.column < b.column; });
      std::vector<XlsxCell> kept;
      for (std::size_t at = 0; at < row.size(); ++at) {
        const bool last_record = at + 1 == row.size() || row[at + 1].column != row[at].column;
        if (last_record && !row[at].text.empty()) kept.push_back(std::move(row[at]));
      }
      row = std::move(kept);
    }
  }

  // Kept text counts against the sheet's bound and the workbook's.
  void keep_bytes(std::uint64_t bytes) {
    kept_bytes_ += bytes;
    if (kept_bytes_ > XLSX_MAX_KEPT_TEXT_BYTES) fail_kept_text();
    budget_.kept(bytes);
  }

  [[noreturn]] void fail_kept_text() const {
    fail(SourceFailure::LIMIT_EXCEEDED,
         "part " + part_ + " keeps more than " + std::to_string(XLSX_MAX_KEPT_TEXT_BYTES) + " bytes of cell text");
  }

  // ---- merged ranges, hyperlinks, table parts ----

  // The last of each group counts, as openpyxl keeps the last one it reads.
  void start_group(const char* local, std::uint32_t depth) {
    group_depth_ = depth;
    group_ = local[0];
    if (group_ == 'm') {
      merges_.clear();
      merge_extent_ = {};
      has_merges_ = false;
    } else if (group_ == 'h') {
      link_extent_ = {};
      extras_.hyperlinks.clear();
    } else {
      extras_.table_ids.clear();
    }
  }

  void start_in_group(const char* local, const char** attributes) {
    if (group_ == 'm' && is(local, "mergeCell")) {
      const char* ref = find_attribute(attributes, "ref");
      const auto range = ref ? parse_range_reference(ref) : std::nullopt;
      if (!range) fail_damaged("part " + part_ + " has an invalid merged range " + (ref ? ref : ""));
      has_merges_ = true;
      merge_extent_.cover(range->last);
      if (range->first.row > context_.row_limit) return;
      keep_bytes(sizeof(CellRange));
      merges_.push_back(*range);
    } else if (group_ == 'h' && is(local, "hyperlink")) {
      // openpyxl creates the cells a hyperlink covers.
      const char* ref = find_attribute(attributes, "ref");
      const auto range = ref ? parse_range_reference(ref) : std::nullopt;
      if (!range) return;
      link_extent_.cover(range->last);
      if (range->first.row > context_.row_limit) return;
      const char* id = find_attribute(attributes, rel_id_.c_str());
      const char* location = find_attribute(attributes, "location");
      SheetHyperlink link{*range, std::strchr(ref, ':') == nullptr, id ? id : "", location ? location : ""};
      keep_bytes(sizeof link + link.id.size() + link.location.size());
      extras_.hyperlinks.push_back(std::move(link));
    } else if (group_ == 't' && is(local, "tablePart")) {
      const char* id = find_attribute(attributes, rel_id_.c_str());
      extras_.table_ids.emplace_back(id ? id : "");
    }
  }

  void finish() {
    sort_rows();
    sheet_.has_merged_cells = has_merges_;
    if (has_merges_) positions_.cover({merge_extent_.row, merge_extent_.column});
    positions_.cover({link_extent_.row, link_extent_.column});
    sheet_.last_row = positions_.extent().row;
    sheet_.last_column = positions_.extent().column;
    for (const auto& range : merges_) clear_merged(range);
    extras_.merges = std::move(merges_);
  }

  // Every cell a merged range covers but its top-left one is empty in openpyxl. Bounded like the
  // cell records: each range looks at every kept cell of its rows.
  void clear_merged(const CellRange& range) {
    const auto last_row = std::min<std::size_t>(range.last.row, sheet_.rows.size());
    for (std::size_t number = range.first.row; number <= last_row; ++number) {
      auto& row = sheet_.rows[number - 1];
      budget_.work(1 + row.size());
      std::erase_if(row, [&](const XlsxCell& cell) {
        const bool inside = cell.column >= range.first.column && cell.column <= range.last.column;
        return inside && !(number == range.first.row && cell.column == range.first.column);
      });
    }
  }

  XmlParser xml_;
  const std::string& part_;
  WorkbookBudget& budget_;
  const SheetContext& context_;
  XlsxWorksheet& sheet_;
  SheetExtras& extras_;
  const std::string rel_id_;

  SheetPositions positions_;
  std::uint32_t row_depth_ = 0;
  std::uint32_t sheet_data_depth_ = 0;

  PendingCell cell_;
  std::uint32_t cell_depth_ = 0, inline_depth_ = 0, run_depth_ = 0;
  std::string* target_ = nullptr;
  std::uint32_t capture_depth_ = 0;
  std::uint64_t kept_bytes_ = 0;
  std::vector<bool> unsorted_rows_;
  std::map<std::string, SharedFormula> shared_formulas_;

  std::uint32_t group_depth_ = 0;
  char group_ = 0;
  std::vector<CellRange> merges_;
  Extent merge_extent_, link_extent_;
  bool has_merges_ = false;
};

}  // namespace

void SharedStrings::add(std::string_view text, bool cut) {
  if (cut) cut_.push_back(static_cast<std::uint32_t>(ends_.size()));
  arena_ += text;
  ends_.push_back(static_cast<std::uint32_t>(arena_.size()));
}

bool append_long_cell_text(std::string& text, std::string_view piece) {
  const std::size_t room = XLSX_MAX_CELL_TEXT_BYTES + 1 - std::min(text.size(), XLSX_MAX_CELL_TEXT_BYTES + 1);
  text.append(piece.substr(0, room));
  return text.size() > XLSX_MAX_CELL_TEXT_BYTES;
}

void finish_cut_text(std::string& text) {
  std::size_t end = std::min(text.size(), XLSX_MAX_CELL_TEXT_BYTES);
  // Back to the start of the character the bound falls in, unless one starts right there.
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

SharedStrings read_shared_strings(const XlsxPackage& package, const std::string& part) {
  SharedStrings strings;
  PartReader reader(package, part, XLSX_MAX_PART_BYTES);
  SharedStringReader parser(part, package.budget(), strings);
  parser.parse(reader);
  return strings;
}

void scan_worksheet(const XlsxPackage& package, const std::string& part, const SheetContext& context,
                    XlsxWorksheet& sheet, SheetExtras& extras, bool skip_later_rows) {
  const XlsxWorksheet blank_sheet = sheet;
  try {
    PartReader reader(package, part, XLSX_MAX_PART_BYTES);
    SheetScanner scanner(part, package.budget(), context, sheet, extras);
    scanner.parse(reader, skip_later_rows);
  } catch (const ReadWithExpatOnly&) {
    sheet = blank_sheet;
    extras = SheetExtras();
    PartReader reader(package, part, XLSX_MAX_PART_BYTES);
    SheetScanner scanner(part, package.budget(), context, sheet, extras);
    scanner.parse(reader, false);
  }
}

}  // namespace probe::xlsx_internal
