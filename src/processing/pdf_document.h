// A small PDF writer on cairo: A4 pages in millimetres laid out top-down with a writing position,
// text cells, lines and images, TrueType fonts loaded from their files, automatic page breaks and
// page header and footer hooks. Pages are recorded first and drawn when the document is written,
// so a footer can show the total number of pages.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace processing {

// A failure to lay out or write a document: an unknown font style, a character the font cannot
// show, an unreadable image, an unwritable file.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};

enum class Align { LEFT, CENTER, RIGHT };

// Which sides of a cell get a border; combine with |.
enum Border : unsigned { NO_BORDER = 0, LEFT_EDGE = 1, TOP_EDGE = 2, RIGHT_EDGE = 4, BOTTOM_EDGE = 8, FRAME = 15 };

// Where the writing position goes after a cell.
enum class Next { RIGHT, NEXT_LINE };

// The family that every document knows without registering a file: text is limited to Latin-1.
inline constexpr std::string_view BUILTIN_FAMILY = "Helvetica";

class PdfDocument {
 public:
  static constexpr double PAGE_WIDTH = 210.0;
  static constexpr double PAGE_HEIGHT = 297.0;
  static constexpr double MARGIN = 10.0;             // left, top and right
  static constexpr double PAGE_BREAK_MARGIN = 20.0;  // automatic breaks this far above the bottom edge
  static constexpr double CELL_MARGIN = 1.0;         // between a cell's edge and its aligned text

  PdfDocument();
  virtual ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Registers the TrueType file `file` as `family` in `style` ("", "B", "I" or "BI"). Throws
  // PdfError when the file cannot be read as a font.
  void add_font(const std::string& family, const std::string& style, const std::filesystem::path& file);
  // Throws PdfError when the family has no such style registered (the built-in family has all four).
  void set_font(const std::string& family, const std::string& style, double size_pt);
  void set_font_style(const std::string& style, double size_pt) { set_font(font_family_, style, size_pt); }
  const std::string& font_family() const { return font_family_; }

  void set_text_color(Rgb color) { text_color_ = color; }
  void set_draw_color(Rgb color) { draw_color_ = color; }
  void set_fill_color(Rgb color) { fill_color_ = color; }
  void set_line_width(double mm) { line_width_ = mm; }

  // Text `alias` in any cell is replaced by the number of pages when the document is written.
  void alias_nb_pages(std::string alias = "{nb}") { nb_alias_ = std::move(alias); }

  // Ends the current page (its footer), starts a new one and draws its header.
  void add_page();
  int page_no() const;

  // One line of text in a box `w` wide (0: up to the right margin) and `h` high at the writing
  // position. Breaks the page first when the box would pass the automatic break line.
  void cell(double w, double h, std::string_view text = {}, unsigned border = NO_BORDER, Next next = Next::RIGHT,
            Align align = Align::LEFT, bool fill = false);
  // Text wrapped at blanks (and at explicit line feeds) into lines of height `h`; the border frames
  // the whole block. Leaves the writing position below the block at the left margin.
  void multi_cell(double w, double h, std::string_view text, unsigned border = NO_BORDER, Align align = Align::LEFT,
                  bool fill = false);
  // Moves to the left margin and down by `h` (negative: the height of the last cell).
  void ln(double h = -1.0);
  void line(double x1, double y1, double x2, double y2);
  // Places a PNG or JPEG image `w` wide with its top left corner at (x, y); `h` of 0 or less keeps
  // the picture's proportions. Throws PdfError when the file is missing or cannot be read.
  void image(const std::filesystem::path& file, double x, double y, double w, double h = 0.0);

  double get_x() const { return x_; }
  double get_y() const { return y_; }
  void set_x(double x) { x_ = x; }
  // A negative `y` counts from the bottom edge; the position returns to the left margin.
  void set_y(double y);
  // The width of `text` in millimetres in the current font.
  double string_width(std::string_view text);

  // The finished document. Ends the last page on first use; nothing may be drawn afterwards.
  std::string output();
  // Writes output() to `file` in one step: the file holds the old content or the whole new one.
  void save(const std::filesystem::path& file);

 protected:
  virtual void header() {}
  virtual void footer() {}

 private:
  struct Font;
  struct Op;
  struct Page;
  struct Image;

  void close();
  void end_page();
  const Font& current_font() const;
  void check_drawable(std::string_view text) const;
  void record(Op op);
  void require_open() const;

  std::map<std::string, std::shared_ptr<const Font>> fonts_;  // by family + "\t" + style
  std::vector<Page> pages_;
  std::string font_family_;
  std::string font_style_;
  double font_size_pt_ = 12.0;
  Rgb text_color_;
  Rgb draw_color_;
  Rgb fill_color_;
  double line_width_ = 0.2;
  double x_ = MARGIN;
  double y_ = MARGIN;
  double last_cell_height_ = 0.0;
  std::string nb_alias_;
  bool in_header_or_footer_ = false;
  bool closed_ = false;
};

}  // namespace processing
