// Cell references and shared formulas. A shared formula is written once, in its first cell; the
// other cells of the block show it moved to their own position, as openpyxl's tokenizer and
// translator do it (relative parts move, $-anchored parts stay, names are left alone).
#include "probe/readers/xlsx_internal.h"

#include <algorithm>
#include <cstring>

namespace probe::xlsx_internal {
namespace {

// Moves a shared formula's text from the cell that holds it to other cells of its block.
// SharedFormula::parse() runs the Tokenizer once and flags the operands that may be references.
// translate_to() then rebuilds the text for one target, sending flagged tokens through
// translate_range() with the row and column distance from the origin and copying the rest. Failure
// travels up as false or nullopt, so a caller gets a whole formula or none.
// parse_range_reference() stands apart and shares none of this state.
constexpr std::uint32_t MAX_TRANSLATED_COLUMN = 18'278;  // ZZZ, the last column openpyxl can name

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Base 26 with digits 1 to 26 and no zero: "AB" is 1 * 26 + 2 = 28. Setting bit 0x20 folds upper
// case into lower. The text must be bare letters, which move_column() ensures by returning "$"
// parts first.
std::uint32_t column_number(std::string_view letters) {
  std::uint32_t column = 0;
  for (char c : letters) column = column * 26 + static_cast<std::uint32_t>((c | 0x20) - 'a' + 1);
  return column;
}

// Inverse of column_number(). As there is no zero digit, 1 is taken off before each division: 52
// gives rest 25 ("Z"), then 51 / 26 = 1 ("A"), so "AZ".
std::string column_letters(std::uint32_t column) {
  std::string letters;
  while (column > 0) {
    const std::uint32_t rest = (column - 1) % 26;
    letters.insert(letters.begin(), static_cast<char>('A' + rest));
    column = (column - 1) / 26;
  }
  return letters;
}

// ---- translation of one operand (openpyxl's Translator.translate_range) ----

// "$"? letters{1,3}
bool is_column_part(std::string_view text) {
  if (!text.empty() && text.front() == '$') text.remove_prefix(1);
  return !text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), is_letter);
}

// "$"? [1-9][0-9]{0,6}
bool is_row_part(std::string_view text) {
  if (!text.empty() && text.front() == '$') text.remove_prefix(1);
  // The emptiness test must come first, since front() needs a character and all_of accepts an
  // empty range. Seven digits at most also keep std::stoll in move_row() from overflowing.
  return !text.empty() && text.size() <= 7 && text.front() != '0' && std::all_of(text.begin(), text.end(), is_digit);
}

std::optional<std::string> move_row(std::string_view row, std::int64_t delta) {
  if (row.front() == '$') return std::string(row);
  const std::int64_t moved = std::stoll(std::string(row)) + delta;
  if (moved <= 0) return std::nullopt;
  return std::to_string(moved);
}

// A moved column comes out in upper case ("b" moved by 1 is "C"), while an anchored one keeps its
// spelling.
std::optional<std::string> move_column(std::string_view column, std::int64_t delta) {
  if (column.front() == '$') return std::string(column);
  const std::int64_t moved = static_cast<std::int64_t>(column_number(column)) + delta;
  if (moved < 1 || moved > MAX_TRANSLATED_COLUMN) return std::nullopt;
  return column_letters(static_cast<std::uint32_t>(moved));
}

// One half that cannot move fails the whole reference, so no half-moved range gets out.
std::optional<std::string> join_moved(const std::optional<std::string>& a, std::string_view separator,
                                      const std::optional<std::string>& b) {
  if (!a || !b) return std::nullopt;
  return *a + std::string(separator) + *b;
}

std::optional<std::string> translate_range(std::string_view text, std::int64_t rows, std::int64_t columns) {
  std::string sheet;
  // The prefix is cut off before the search for a colon, so a colon inside a quoted sheet name
  // does not look like a range.
  if (const auto bang = text.rfind('!'); bang != std::string_view::npos) {
    sheet = std::string(text.substr(0, bang + 1));
    text.remove_prefix(bang + 1);
  }
  const auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view left = text.substr(0, colon), right = text.substr(colon + 1);
    // Whole rows follow only the row distance: "2:4" moved by 3 rows is "5:7", whatever the
    // columns do.
    if (is_row_part(left) && is_row_part(right)) {
      const auto moved = join_moved(move_row(left, rows), ":", move_row(right, rows));
      return moved ? std::optional(sheet + *moved) : std::nullopt;
    }
    if (is_column_part(left) && is_column_part(right)) {
      const auto moved = join_moved(move_column(left, columns), ":", move_column(right, columns));
      return moved ? std::optional(sheet + *moved) : std::nullopt;
    }
    // Ranges may chain colons and may end in names: each piece moves on its own.
    std::string out = sheet;
    std::size_t start = 0;
    for (;;) {
      // std::min turns npos into the end of the text for the last piece. "A1:B2" moved by one row
      // and two columns yields "C2", then "D3", joined as "C2:D3". A piece holds no colon, so the
      // recursion goes one level deep.
      const auto end = std::min(text.find(':', start), text.size());
      const auto piece = translate_range(text.substr(start, end - start), rows, columns);
      if (!piece) return std::nullopt;
      out += *piece;
      if (end == text.size()) return out;
      out += ':';
      start = end + 1;
    }
  }
  // The split falls after an optional "$" and the letters: "$B$7" becomes "$B" and "$7". A plain
  // number such as "12" has an empty column part and so is returned unchanged below.
  std::size_t split = text.starts_with('$') ? 1 : 0;
  while (split < text.size() && is_letter(text[split])) ++split;
  const std::string_view column = text.substr(0, split), row = text.substr(split);
  // A name, not a cell: openpyxl gives it back without its sheet prefix.
  if (!is_column_part(column) || !is_row_part(row)) return std::string(text);
  const auto moved = join_moved(move_column(column, columns), "", move_row(row, rows));
  return moved ? std::optional(sheet + *moved) : std::nullopt;
}

// ---- openpyxl's formula tokenizer, kept to what translation needs ----

enum class Kind { OPERAND, FUNC, ARRAY, PAREN, SEPARATOR, PREFIX, INFIX, POSTFIX, SPACE };

struct Token {
  std::string value;
  Kind kind;
  bool closes = false;  // the closing token of a function, array or parenthesis
};

constexpr const char* ERROR_CODES[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!",
                                       "#NAME?", "#NUM!",   "#N/A",    "#GETTING_DATA"};
// "(" is absent because the text before it is a function name, which parse_opener() needs still
// unsaved. Quotes, "[" and "#" are absent because they may continue an operand.
constexpr std::string_view TOKEN_ENDERS = ",;}) +-*/^&=><%";

// Collects the operand under way in token_ and moves it to items_ when a delimiter comes. The
// formula is only viewed, so its text must outlive run(); the tokens own their strings.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view formula) : formula_(formula) {}

  // False where openpyxl's tokenizer raises.
  bool run() {
    // The first character is taken to be "=" and skipped unread; translate_to() puts it back.
    offset_ = 1;
    while (offset_ < formula_.size()) {
      // Must precede the delimiter test, which would otherwise cut "1.5E-3" at its sign.
      if (scientific_sign()) continue;
      const char c = formula_[offset_];
      // Saved before the delimiter is handled, so that the operand stands ahead of it in items_.
      if (TOKEN_ENDERS.find(c) != std::string_view::npos) save_token();
      // A handler that succeeds has moved offset_ past what it read, which is what ends this loop.
      if (!dispatch(c)) return false;
    }
    save_token();
    return true;
  }
  std::vector<Token>& items() { return items_; }

 private:
  bool dispatch(char c) {
    switch (c) {
      case '"':
      case '\'':
        return parse_string(c);
      case '[':
        return parse_brackets();
      case '#':
        return parse_error();
      case ' ':
      case '\n':
        return parse_space();
      case '+':
      case '-':
      case '*':
      case '/':
      case '^':
      case '&':
      case '=':
      case '>':
      case '<':
      case '%':
        parse_operator();
        return true;
      case '{':
      case '(':
        return parse_opener(c);
      case ')':
      case '}':
        return parse_closer(c);
      case ';':
      case ',':
        parse_separator(c);
        return true;
      default:
        append_piece(std::string_view(&formula_[offset_++], 1));
        return true;
    }
  }

  void append_piece(std::string_view piece) {
    token_ += piece;
    last_piece_ = piece;
  }

  // The token under way must be empty or end with a piece equal to `can_follow`.
  bool token_may_continue(std::string_view can_follow) const {
    // With an empty `can_follow` only an empty token passes, as parse_opener() wants for "{".
    return token_.empty() || (!can_follow.empty() && last_piece_ == can_follow);
  }

  void push_operand(std::string value) { items_.push_back({std::move(value), Kind::OPERAND}); }

  void save_token() {
    if (token_.empty()) return;
    push_operand(std::move(token_));
    token_.clear();
    last_piece_ = {};
  }

  // A sign inside a number in scientific notation ("1.5E-3") belongs to the number.
  bool scientific_sign() {
    const char c = formula_[offset_];
    if ((c != '+' && c != '-') || token_.size() < 2) return false;
    const std::string_view t = token_;
    // Accepts one digit from 1 to 9 and the exponent letter ("1E"), or that digit, a point and
    // further digits ("1.5E"). "12E-3" does not fit and splits at the sign, but its pieces come
    // back unchanged and join to the same text.
    const bool mantissa =
        t[0] >= '1' && t[0] <= '9' &&
        (t.size() == 2 || (t[1] == '.' && t.size() > 3 && std::all_of(t.begin() + 2, t.end() - 1, is_digit)));
    if (!mantissa || (t.back() != 'e' && t.back() != 'E')) return false;
    append_piece(formula_.substr(offset_++, 1));
    return true;
  }

  bool parse_string(char quote) {
    if (!token_may_continue(":")) return false;
    std::size_t end = offset_ + 1;
    for (;;) {
      // A doubled quote stands for a quote inside the text, so the search jumps over both: 'It''s'
      // ends at its last quote.
      end = formula_.find(quote, end);
      if (end == std::string_view::npos) return false;
      if (end + 1 < formula_.size() && formula_[end + 1] == quote) {
        end += 2;
        continue;
      }
      break;
    }
    const std::string_view text = formula_.substr(offset_, end + 1 - offset_);
    // Double-quoted text is an operand by itself. A single-quoted part is a sheet name with more
    // to come, as in 'My Sheet'!A1, so it stays in token_.
    if (quote == '"') {
      push_operand(std::string(text));
    } else {
      append_piece(text);
    }
    offset_ = end + 1;
    return true;
  }

  bool parse_brackets() {
    // Counts nesting so that Table1[[#Headers],[Name]] stays one piece; the "#" and "," inside
    // never reach dispatch(). Brackets left open fail.
    int open = 0;
    for (std::size_t i = offset_; i < formula_.size(); ++i) {
      if (formula_[i] == '[') ++open;
      if (formula_[i] == ']' && --open == 0) {
        append_piece(formula_.substr(offset_, i + 1 - offset_));
        offset_ = i + 1;
        return true;
      }
    }
    return false;
  }

  bool parse_error() {
    // An error code may follow a sheet prefix: "Sheet1!" and "#REF!" form one operand.
    if (!token_may_continue("!")) return false;
    const std::string_view rest = formula_.substr(offset_);
    for (const char* code : ERROR_CODES) {
      if (rest.starts_with(code)) {
        push_operand(token_ + code);
        token_.clear();
        last_piece_ = {};
        offset_ += std::strlen(code);
        return true;
      }
    }
    return false;
  }

  bool parse_space() {
    // A run of blanks is kept as its first character alone, so three spaces come back as one.
    items_.push_back({std::string(1, formula_[offset_]), Kind::SPACE});
    while (offset_ < formula_.size() && (formula_[offset_] == ' ' || formula_[offset_] == '\n')) ++offset_;
    return true;
  }

  void parse_operator() {
    // Tried before the single characters, or ">=" would become two operators.
    const std::string_view two = formula_.substr(offset_, 2);
    if (two == ">=" || two == "<=" || two == "<>") {
      items_.push_back({std::string(two), Kind::INFIX});
      offset_ += 2;
      return;
    }
    const char c = formula_[offset_++];
    Kind kind = Kind::INFIX;
    if (c == '%') {
      kind = Kind::POSTFIX;
    } else if (c == '+' || c == '-') {
      // A sign is binary when the last token other than a space ends a value. In "A1 - -B2" the
      // first sign follows an operand and is INFIX; the second follows an operator and is PREFIX.
      const auto previous =
          std::find_if(items_.rbegin(), items_.rend(), [](const Token& t) { return t.kind != Kind::SPACE; });
      const bool infix = previous != items_.rend() &&
                         (previous->closes || previous->kind == Kind::POSTFIX || previous->kind == Kind::OPERAND);
      kind = infix ? Kind::INFIX : Kind::PREFIX;
    }
    items_.push_back({std::string(1, c), kind});
  }

  bool parse_opener(char c) {
    Token token;
    if (c == '{') {
      if (!token_may_continue({})) return false;
      token = {"{", Kind::ARRAY};
    } else if (!token_.empty()) {
      // The name and its parenthesis form one FUNC token, "SUM(", so a function name never reaches
      // translate_range().
      token = {token_ + "(", Kind::FUNC};
      token_.clear();
      last_piece_ = {};
    } else {
      token = {"(", Kind::PAREN};
    }
    open_.push_back(token.kind);
    items_.push_back(std::move(token));
    ++offset_;
    return true;
  }

  bool parse_closer(char c) {
    if (open_.empty()) return false;
    const Kind kind = open_.back();
    open_.pop_back();
    // "}" must close an array and ")" a function or parenthesis. The closing token takes the kind
    // of its opener.
    if ((kind == Kind::ARRAY) != (c == '}')) return false;
    items_.push_back({std::string(1, c), kind, true});
    ++offset_;
    return true;
  }

  void parse_separator(char c) {
    // In "SUM(A1,B1)" the comma separates arguments; at top level or in plain parentheses, as in
    // "(A1,B1)", it joins references. A semicolon is a separator everywhere.
    const bool union_operator = c == ',' && (open_.empty() || open_.back() == Kind::PAREN);
    items_.push_back({std::string(1, c), union_operator ? Kind::INFIX : Kind::SEPARATOR});
    ++offset_;
  }

  std::string_view formula_;
  std::size_t offset_ = 0;
  std::vector<Token> items_;
  // Kinds of the openers not yet closed, innermost last.
  std::vector<Kind> open_;
  std::string token_;
  // A view into formula_, not into token_, so it stays valid when token_ grows or is cleared.
  std::string_view last_piece_;
};

}  // namespace

std::optional<CellRange> parse_range_reference(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon, substr() takes the whole text and the one cell serves as both ends. A
  // reversed range ("C3:A1"), a second colon or a "$" gives nullopt.
  const auto first = parse_cell_reference(text.substr(0, colon));
  const auto last = colon == std::string_view::npos ? first : parse_cell_reference(text.substr(colon + 1));
  if (!first || !last || first->row > last->row || first->column > last->column) return std::nullopt;
  return CellRange{*first, *last};
}

std::optional<SharedFormula> SharedFormula::parse(std::string_view formula, CellPosition origin) {
  Tokenizer tokenizer(formula);
  if (!tokenizer.run()) return std::nullopt;
  SharedFormula shared;
  shared.origin_ = origin;
  for (auto& token : tokenizer.items()) {
    // Text and error literals never move; numbers, logicals and names come back unchanged.
    const bool reference =
        token.kind == Kind::OPERAND && !token.value.starts_with('"') && !token.value.starts_with('#');
    shared.tokens_.push_back({std::move(token.value), reference});
  }
  return shared;
}

// For the origin C5, "=A1+$B$2" read in D7 moves by 2 rows and 1 column and becomes "=B3+$B$2". A
// formula without tokens gives empty text, not a lone "=".
std::optional<std::string> SharedFormula::translate_to(CellPosition target) const {
  if (tokens_.empty()) return std::string();
  // Widened to signed before subtracting, since a target above or left of the origin gives a
  // negative distance that unsigned arithmetic would wrap.
  const std::int64_t rows = static_cast<std::int64_t>(target.row) - origin_.row;
  const std::int64_t columns = static_cast<std::int64_t>(target.column) - origin_.column;
  std::string out = "=";
  for (const auto& token : tokens_) {
    if (!token.reference) {
      out += token.value;
      continue;
    }
    const auto moved = translate_range(token.value, rows, columns);
    if (!moved) return std::nullopt;
    out += *moved;
  }
  return out;
}

// Counts text lengths, not string capacities, so the figure depends on the formula alone and not
// on how its strings grew.
std::size_t SharedFormula::size() const {
  std::size_t bytes = sizeof(*this);
  for (const auto& token : tokens_) bytes += sizeof(Token) + token.value.size();
  return bytes;
}

}  // namespace probe::xlsx_internal
