// The console printer: plain lines made of styled pieces, never wrapped. Styles are applied only
// when standard output is a terminal (and NO_COLOR is unset and TERM is not "dumb").
#pragma once
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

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
  bool styled() const { return styled_; }

 private:
  std::FILE* stream_;
  bool styled_;
};

}  // namespace cli
