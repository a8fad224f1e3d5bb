#include "cli/console.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/color.h>

namespace cli {
namespace {

bool wants_styles(std::FILE* stream) {
  if (!isatty(fileno(stream))) return false;
  if (const char* no_color = std::getenv("NO_COLOR"); no_color && *no_color) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

fmt::text_style text_style(Style style) {
  using fmt::emphasis;
  using fmt::fg;
  using fmt::terminal_color;
  switch (style) {
    case Style::PLAIN:
      return {};
    case Style::BOLD:
      return emphasis::bold;
    case Style::BOLD_CYAN:
      return emphasis::bold | fg(terminal_color::cyan);
    case Style::BOLD_GREEN:
      return emphasis::bold | fg(terminal_color::green);
    case Style::BOLD_RED:
      return emphasis::bold | fg(terminal_color::red);
    case Style::BOLD_YELLOW:
      return emphasis::bold | fg(terminal_color::yellow);
    case Style::CYAN:
      return fg(terminal_color::cyan);
    case Style::YELLOW:
      return fg(terminal_color::yellow);
    case Style::GREEN:
      return fg(terminal_color::green);
    case Style::RED:
      return fg(terminal_color::red);
    case Style::DIM:
      return emphasis::faint;
    case Style::WHITE:
      return fg(terminal_color::white);
  }
  return {};
}

}  // namespace

Console::Console(std::FILE* stream) : stream_(stream), styled_(wants_styles(stream)) {}

void Console::line(std::initializer_list<Piece> pieces) const {
  for (const auto& piece : pieces) {
    if (styled_ && piece.style != Style::PLAIN) {
      fmt::print(stream_, text_style(piece.style), "{}", piece.text);
    } else {
      fmt::print(stream_, "{}", piece.text);
    }
  }
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

}  // namespace cli
