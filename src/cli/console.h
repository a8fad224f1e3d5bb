// The console printer: plain lines made of styled pieces, never wrapped. Styles are applied only
// when standard output is a terminal (and NO_COLOR is unset and TERM is not "dumb").
#pragma once
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Style { PLAIN, BOLD, BOLD_CYAN, BOLD_GREEN, BOLD_RED, BOLD_YELLOW, CYAN, YELLOW, GREEN, RED, DIM, WHITE };

struct Piece {
  std::string_view text;
  Style style = Style::PLAIN;
};

class Console {
 public:
  explicit Console(std::FILE* stream = stdout);
  // Prints the pieces followed by a line feed.
  void line(std::initializer_list<Piece> pieces = {}) const;
  // The same for pieces gathered at run time.
  void pieces(std::span<const Piece> pieces) const;
  bool styled() const { return styled_; }

 private:
  std::FILE* stream_;
  bool styled_;
};

struct TableColumn {
  std::string_view header;
  Style style = Style::PLAIN;  // of the column's cells; headers are bold
};

// A table without borders, each column as wide as its widest cell with a blank either side: the title
// centred above, the header row, then one line per row. Prints nothing for a table without rows.
void print_table(const Console& console, std::string_view title, const std::vector<TableColumn>& columns,
                 const std::vector<std::vector<std::string>>& rows);

}  // namespace cli
