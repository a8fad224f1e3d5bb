/*
 * Prints lines of styled text to a C stream and lays out plain tables on top of that. Whether
 * styles are applied is settled once, when the console is constructed, and each line then follows
 * that choice. Tables measure their cells first and pad them afterwards, so the styling never
 * affects the alignment.
 */
#include "cli/console.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/color.h>

#include "core/platform.h"
#include "core/text.h"

namespace cli {
namespace {

// There is no default case, so a compiler that checks switches over enums can point out a style
// without one; the last return serves values outside the enum.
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

Console::Console(std::FILE* stream) : stream_(stream), styled_(core::platform::styles_wanted(fileno(stream))) {}

// The explicit `this->` is needed because the parameter hides the method of the same name.
void Console::line(std::initializer_list<Piece> pieces) const { this->pieces({pieces.begin(), pieces.size()}); }

void Console::pieces(std::span<const Piece> pieces) const {
  for (const auto& piece : pieces) {
    // Unstyled output carries no escape sequences, which keeps redirected text plain.
    if (styled_ && piece.style != Style::PLAIN) {
      fmt::print(stream_, text_style(piece.style), "{}", piece.text);
    } else {
      fmt::print(stream_, "{}", piece.text);
    }
  }
  std::fputc('\n', stream_);
  // Flushed per line, so the text appears at once and keeps its place relative to output on other
  // streams.
  std::fflush(stream_);
}

void print_table(const Console& console, std::string_view title, const std::vector<TableColumn>& columns,
                 const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return;
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) widths[i] = core::display_width(columns[i].header);
  for (const auto& row : rows) {
    // Cells beyond the last column are ignored, and a row may also be shorter than the header.
    for (std::size_t i = 0; i < widths.size() && i < row.size(); ++i) {
      widths[i] = std::max(widths[i], core::display_width(row[i]));
    }
  }
  const auto cell = [&](std::string_view text, std::size_t column) {
    // Pads by display width, not by bytes. With a column width of 5, "ab" gets one blank before
    // and 5 - 2 + 1 = 4 after, 7 in all, which is the width + 2 summed below.
    return " " + std::string(text) + std::string(widths[column] - core::display_width(text) + 1, ' ');
  };
  std::size_t table_width = 0;
  for (const std::size_t width : widths) table_width += width + 2;
  const std::size_t title_width = core::display_width(title);
  // A table 20 wide with a title of 7 indents it by (20 - 7) / 2 = 6. The minimum keeps the
  // unsigned subtraction from wrapping when the title is wider, which then starts at the left
  // edge.
  console.line({{std::string((table_width - std::min(table_width, title_width)) / 2, ' ') + std::string(title)}});

  // Console::line takes a fixed list of pieces, so each row is printed piece by piece and ended once.
  std::vector<std::string> texts(columns.size());
  std::vector<Piece> pieces(columns.size());
  const auto print_row = [&](const auto& text_of, const auto& style_of) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      texts[i] = cell(text_of(i), i);
      // The piece only views the string in `texts`, which therefore has to stay unchanged until
      // the row is printed.
      pieces[i] = {texts[i], style_of(i)};
    }
    console.pieces(pieces);
  };
  print_row([&](std::size_t i) { return columns[i].header; }, [](std::size_t) { return Style::BOLD; });
  for (const auto& row : rows) {
    // Cells a short row lacks are printed as blanks.
    print_row([&](std::size_t i) { return i < row.size() ? std::string_view(row[i]) : std::string_view(); },
              [&](std::size_t i) { return columns[i].style; });
  }
}

}  // namespace cli
