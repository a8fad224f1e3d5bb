/*
 * Turns calls in millimetres into a PDF through cairo. Drawing calls become Op values that carry
 * their own colours, sizes and font pointer, and record() appends them to the last page, so later
 * state changes leave earlier ops alone. cell() and multi_cell() move the shared writing position
 * and may start a page; add_page() runs the footer and header hooks around the switch. output()
 * first closes the document, which runs the last footer, and only then replays the ops in recorded
 * order. Font files go through a process-wide cache, while text measuring uses one cairo context
 * per thread.
 */
#include "processing/pdf_document.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <variant>

#include "core/storage.h"
#include "core/text.h"

namespace processing {
namespace {

namespace fs = std::filesystem;

// A point is 1/72 inch and an inch is 25.4 mm, so 1 mm is about 2.835 points and the 210 mm page
// width becomes about 595.3.
constexpr double POINTS_PER_MM = 72.0 / 25.4;
constexpr double pt(double mm) { return mm * POINTS_PER_MM; }

// One FreeType face per font file for the whole process: cairo's font face borrows the FreeType
// face, so both live until the process ends, and every document shares them.
struct LoadedFace {
  FT_Face ft_face = nullptr;
  cairo_font_face_t* cairo_face = nullptr;
};

// The lock covers the library start, the lookup and the loading, so two threads asking for one
// file get the same face. The key is the path as given, so two spellings of a path load twice. A
// failed load stores nothing, and a later call tries again.
LoadedFace load_face(const fs::path& file) {
  static std::mutex mutex;
  static FT_Library library = nullptr;
  static std::map<std::string, LoadedFace> faces;
  const std::lock_guard lock(mutex);
  if (auto found = faces.find(file.native()); found != faces.end()) return found->second;
  if (library == nullptr && FT_Init_FreeType(&library) != 0) throw PdfError("cannot start the font library");
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.c_str(), 0, &face) != 0) {
    throw PdfError("cannot read font file " + core::path_text(file));
  }
  cairo_font_face_t* cairo_face = cairo_ft_font_face_create_for_ft_face(face, 0);
  if (cairo_font_face_status(cairo_face) != CAIRO_STATUS_SUCCESS) {
    throw PdfError("cannot use font file " + core::path_text(file));
  }
  return faces[file.native()] = LoadedFace{face, cairo_face};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. With "{nb}" and "12", "1/{nb}" becomes "1/12".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void set_source(cairo_t* cr, Rgb color) { cairo_set_source_rgb(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0); }

// Width and height of a baseline JPEG or progressive JPEG from its frame header; false when the data
// is not a JPEG cairo can embed as it is.
bool jpeg_size(const std::string& data, int& width, int& height) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  std::size_t pos = 2;
  while (pos + 9 < data.size()) {
    if (byte(pos) != 0xFF) return false;
    const unsigned marker = byte(pos + 1);
    // Fill bytes of 0xFF may stand before a marker; step over them one at a time.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    const std::size_t length = (byte(pos + 2) << 8) | byte(pos + 3);
    // C4, C8 and CC lie inside the range of frame markers but do not start a frame, so their bytes
    // must not be read as a size.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      height = (byte(pos + 5) << 8) | byte(pos + 6);
      width = (byte(pos + 7) << 8) | byte(pos + 8);
      return width > 0 && height > 0;
    }
    // The length counts its own two bytes but not the two of the marker: a segment of length 16
    // moves the position by 18.
    pos += 2 + length;
  }
  return false;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PdfError("cannot open image " + core::path_text(file));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// cairo hands over the PDF in pieces, so each is appended to the string behind `closure`, which
// has to outlive the surface.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

struct PdfDocument::Font {
  cairo_font_face_t* face = nullptr;
  FT_Face ft_face = nullptr;  // null for the built-in family, which takes Latin-1 only
  std::string name;
};

struct PdfDocument::Image {
  // Copies of an Image share one surface, which is destroyed with the last of them.
  std::shared_ptr<cairo_surface_t> surface;
  int width = 0;
  int height = 0;
};

// Positions and line widths are in millimetres and font sizes in points; output() converts when it
// draws. Text holds its font by shared pointer, so registering another font under the same name
// does not affect text already recorded.
struct PdfDocument::Op {
  struct Rect {
    double x, y, w, h;
    bool fill;
    Rgb fill_color;
    unsigned border;
    Rgb draw_color;
    double line_width;
  };
  struct Line {
    double x1, y1, x2, y2;
    Rgb color;
    double width;
  };
  struct Text {
    double x, y, w, h;
    Align align;
    std::string text;
    std::shared_ptr<const Font> font;
    double size_pt;
    Rgb color;
  };
  struct Picture {
    Image image;
    double x, y, w, h;
  };
  std::variant<Rect, Line, Text, Picture> what;
};

struct PdfDocument::Page {
  std::vector<Op> ops;
};

namespace {

// Measures and draws text with one cairo context; scaled fonts are cached per face and size.
class TextMeasure {
 public:
  // Nothing is painted here, so one pixel is enough to get a context. Metric hinting is off, as in
  // output(), so that the widths used for wrapping match those of the drawn text.
  TextMeasure() : surface_(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1)), cr_(cairo_create(surface_)) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr_, options);
    cairo_font_options_destroy(options);
  }
  ~TextMeasure() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  TextMeasure(const TextMeasure&) = delete;
  TextMeasure& operator=(const TextMeasure&) = delete;

  // Width in points.
  double width(cairo_font_face_t* face, double size_pt, const std::string& text) {
    cairo_set_font_face(cr_, face);
    cairo_set_font_size(cr_, size_pt);
    cairo_text_extents_t extents;
    cairo_text_extents(cr_, text.c_str(), &extents);
    return extents.x_advance;
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// A cairo context must not be used by several threads at once, so each thread gets its own and
// measuring needs no lock.
TextMeasure& measure() {
  thread_local TextMeasure instance;
  return instance;
}

}  // namespace

PdfDocument::PdfDocument() {
  for (const char* style : {"", "B", "I", "BI"}) {
    const std::string s = style;
    const auto slant = s.find('I') != std::string::npos ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL;
    const auto weight = s.find('B') != std::string::npos ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL;
    // These faces are created per document, so the deleter releases them. add_font() has no such
    // deleter because its faces belong to the cache of load_face().
    auto font = std::shared_ptr<Font>(
        new Font{cairo_toy_font_face_create("Helvetica", slant, weight), nullptr, std::string(BUILTIN_FAMILY)},
        [](Font* f) {
          cairo_font_face_destroy(f->face);
          delete f;
        });
    fonts_[std::string(BUILTIN_FAMILY) + "\t" + s] = std::move(font);
  }
  font_family_ = BUILTIN_FAMILY;
}

PdfDocument::~PdfDocument() = default;

void PdfDocument::add_font(const std::string& family, const std::string& style, const fs::path& file) {
  const LoadedFace face = load_face(file);
  fonts_[family + "\t" + style] = std::make_shared<Font>(Font{face.cairo_face, face.ft_face, family});
}

void PdfDocument::set_font(const std::string& family, const std::string& style, double size_pt) {
  // The check comes before the assignments: a refused call leaves the old font in place, and
  // current_font() can rely on its key being in the map.
  if (!fonts_.contains(family + "\t" + style)) {
    throw PdfError("Undefined font: " + family + (style.empty() ? "" : " " + style));
  }
  font_family_ = family;
  font_style_ = style;
  font_size_pt_ = size_pt;
}

const PdfDocument::Font& PdfDocument::current_font() const { return *fonts_.at(font_family_ + "\t" + font_style_); }

void PdfDocument::check_drawable(std::string_view text) const {
  const Font& font = current_font();
  core::for_each_code_point(text, [&](std::uint32_t cp) {
    // Control characters such as tabs pass unchecked. Without a FreeType face the limit is U+00FF:
    // é (U+00E9) passes, the euro sign (U+20AC) throws.
    if (cp < 0x20) return;
    const bool shown = font.ft_face != nullptr ? FT_Get_Char_Index(font.ft_face, cp) != 0 : cp <= 0xFF;
    if (!shown) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", cp);
      throw PdfError("Character " + std::string(code) + " is outside the range of characters supported by the font " +
                     font.name);
    }
  });
}

void PdfDocument::require_open() const {
  if (closed_) throw PdfError("the document is finished; nothing more can be drawn");
}

void PdfDocument::record(Op op) {
  require_open();
  if (pages_.empty()) add_page();
  pages_.back().ops.push_back(std::move(op));
}

// The flag keeps cell() from breaking the page inside the footer; otherwise a footer below the
// break line would call add_page(), which would run the footer again.
void PdfDocument::end_page() {
  in_header_or_footer_ = true;
  footer();
  in_header_or_footer_ = false;
}

void PdfDocument::add_page() {
  require_open();
  // Saved before end_page(), so changes made by the footer are undone as well. The header itself
  // still starts with whatever the footer left set.
  const std::string family = font_family_;
  const std::string style = font_style_;
  const double size = font_size_pt_;
  const Rgb text = text_color_, draw = draw_color_, fill = fill_color_;
  const double width = line_width_;
  // The footer runs before the new page is appended, so its ops land on the old page and page_no()
  // still gives the old number. The header runs after, for the new one.
  if (!pages_.empty()) end_page();
  pages_.emplace_back();
  x_ = MARGIN;
  y_ = MARGIN;
  in_header_or_footer_ = true;
  header();
  in_header_or_footer_ = false;
  // The header's fonts and colours do not leak into the page.
  font_family_ = family;
  font_style_ = style;
  font_size_pt_ = size;
  text_color_ = text;
  draw_color_ = draw;
  fill_color_ = fill;
  line_width_ = width;
}

void PdfDocument::cell(double w, double h, std::string_view text, unsigned border, Next next, Align align, bool fill) {
  require_open();
  if (pages_.empty()) add_page();
  // The break line is at 297 - 20 = 277 mm: a box 8 high still fits at y = 269, but at 270 it
  // moves to a new page. add_page() returns to the left margin, so x is put back to keep a row's
  // columns aligned. The test runs once, so a box taller than the page is drawn anyway.
  if (!in_header_or_footer_ && y_ + h > PAGE_HEIGHT - PAGE_BREAK_MARGIN) {
    const double x = x_;
    add_page();
    x_ = x;
  }
  if (w <= 0) w = PAGE_WIDTH - MARGIN - x_;
  // Recorded before the text, since ops are painted in order and the fill would otherwise cover
  // it.
  if (fill || border != NO_BORDER) {
    record({Op::Rect{x_, y_, w, h, fill, fill_color_, border, draw_color_, line_width_}});
  }
  if (!text.empty()) {
    check_drawable(text);
    record({Op::Text{x_, y_, w, h, align, std::string(text), fonts_.at(font_family_ + "\t" + font_style_),
                     font_size_pt_, text_color_}});
  }
  last_cell_height_ = h;
  if (next == Next::NEXT_LINE) {
    x_ = MARGIN;
    y_ += h;
  } else {
    x_ += w;
  }
}

void PdfDocument::multi_cell(double w, double h, std::string_view text, unsigned border, Align align, bool fill) {
  // The width is settled before wrapping because each line is later passed to cell() with it. From
  // the left margin, 0 gives 190 mm, which leaves 188 for text.
  if (w <= 0) w = PAGE_WIDTH - MARGIN - x_;
  const double room = w - 2 * CELL_MARGIN;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` makes empty text yield one empty line, and a closing line feed yield an empty last line.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view paragraph = text.substr(start, end - start);
    std::string current;
    std::size_t pos = 0;
    while (pos < paragraph.size()) {
      std::size_t word_end = paragraph.find(' ', pos);
      if (word_end == std::string_view::npos) word_end = paragraph.size();
      const std::string word(paragraph.substr(pos, word_end - pos));
      const std::string tried = current.empty() ? word : current + " " + word;
      // A word wider than the room is not split: it gets its own line and runs over the edge.
      // Blanks at the start of a line are dropped, while runs of blanks between words stay.
      if (!current.empty() && string_width(tried) > room) {
        lines.push_back(current);
        current = word;
      } else {
        current = tried;
      }
      pos = word_end + 1;
    }
    lines.push_back(current);
    start = end + 1;
  }
  const double x = x_;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Inner lines get only the side edges, so the border surrounds the block. With FRAME and three
    // lines the edges are 7, 5 and 13; a single line gets all 15.
    unsigned edges = border & (LEFT_EDGE | RIGHT_EDGE);
    if (i == 0) edges |= border & TOP_EDGE;
    if (i + 1 == lines.size()) edges |= border & BOTTOM_EDGE;
    x_ = x;
    cell(w, h, lines[i], edges, Next::NEXT_LINE, align, fill);
  }
}

int PdfDocument::page_no() const { return static_cast<int>(pages_.size()); }

void PdfDocument::ln(double h) {
  x_ = MARGIN;
  y_ += h < 0 ? last_cell_height_ : h;
}

void PdfDocument::line(double x1, double y1, double x2, double y2) {
  record({Op::Line{x1, y1, x2, y2, draw_color_, line_width_}});
}

void PdfDocument::image(const fs::path& file, double x, double y, double w, double h) {
  require_open();
  const std::string data = read_bytes(file);
  Image image;
  if (int width = 0, height = 0; jpeg_size(data, width, height)) {
    // The JPEG stream goes into the PDF as it is; the blank surface only carries its size.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // The surface refers to these bytes without copying them, so they live on the heap until cairo
    // calls the deleter.
    auto* copy = new std::string(data);
    cairo_surface_set_mime_data(
        surface, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()), copy->size(),
        [](void* owned) { delete static_cast<std::string*>(owned); }, copy);
    image = {std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy), width, height};
  } else {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      throw PdfError("cannot read image " + core::path_text(file) + ": not a PNG or JPEG file");
    }
    image = {std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy), cairo_image_surface_get_width(surface),
             cairo_image_surface_get_height(surface)};
  }
  if (image.width <= 0 || image.height <= 0) throw PdfError("cannot read image " + core::path_text(file));
  // An 800 by 400 pixel picture placed 40 mm wide becomes 20 mm high.
  if (h <= 0) h = w * image.height / image.width;
  record({Op::Picture{std::move(image), x, y, w, h}});
}

void PdfDocument::set_y(double y) {
  x_ = MARGIN;
  // -15 gives 282 mm, which is below the automatic break line; there, only cells drawn by the
  // header or footer hooks stay on the page.
  y_ = y >= 0 ? y : PAGE_HEIGHT + y;
}

double PdfDocument::string_width(std::string_view text) {
  return measure().width(current_font().face, font_size_pt_, std::string(text)) / POINTS_PER_MM;
}

void PdfDocument::close() {
  if (closed_) return;
  if (pages_.empty()) add_page();
  // The footer draws through record(), which refuses a closed document, so the flag is set
  // afterwards.
  end_page();
  closed_ = true;
}

std::string PdfDocument::output() {
  // Has to come before the count, as closing an empty document adds a page. Later calls skip the
  // closing and draw the same ops again.
  close();
  const std::string total = std::to_string(pages_.size());
  std::string bytes;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_to_string, &bytes, pt(PAGE_WIDTH), pt(PAGE_HEIGHT));
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "Oskel");
  cairo_t* cr = cairo_create(surface);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  for (const Page& page : pages_) {
    for (const Op& op : page.ops) {
      if (const auto* rect = std::get_if<Op::Rect>(&op.what)) {
        if (rect->fill) {
          set_source(cr, rect->fill_color);
          cairo_rectangle(cr, pt(rect->x), pt(rect->y), pt(rect->w), pt(rect->h));
          cairo_fill(cr);
        }
        if (rect->border != NO_BORDER) {
          set_source(cr, rect->draw_color);
          cairo_set_line_width(cr, pt(rect->line_width));
          const double x0 = pt(rect->x), y0 = pt(rect->y), x1 = pt(rect->x + rect->w), y1 = pt(rect->y + rect->h);
          // A full frame is one closed path, so its corners are joined; separate edges would each
          // end on their own.
          if (rect->border == FRAME) {
            cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
          } else {
            const auto edge = [&](double ax, double ay, double bx, double by) {
              cairo_move_to(cr, ax, ay);
              cairo_line_to(cr, bx, by);
            };
            if (rect->border & LEFT_EDGE) edge(x0, y0, x0, y1);
            if (rect->border & TOP_EDGE) edge(x0, y0, x1, y0);
            if (rect->border & RIGHT_EDGE) edge(x1, y0, x1, y1);
            if (rect->border & BOTTOM_EDGE) edge(x0, y1, x1, y1);
          }
          cairo_stroke(cr);
        }
      } else if (const auto* line = std::get_if<Op::Line>(&op.what)) {
        set_source(cr, line->color);
        cairo_set_line_width(cr, pt(line->width));
        // Square caps lengthen the line by half its width at both ends. The cap is set back
        // afterwards because cell edges are drawn with the same context.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
        cairo_move_to(cr, pt(line->x1), pt(line->y1));
        cairo_line_to(cr, pt(line->x2), pt(line->y2));
        cairo_stroke(cr);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
      } else if (const auto* text = std::get_if<Op::Text>(&op.what)) {
        // Replaced before measuring, so right and centred text is aligned by the digits shown and
        // not by the alias.
        const std::string shown = nb_alias_.empty() ? text->text : replace_all(text->text, nb_alias_, total);
        cairo_set_font_face(cr, text->font->face);
        cairo_set_font_size(cr, text->size_pt);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, shown.c_str(), &extents);
        const double width_mm = extents.x_advance / POINTS_PER_MM;
        double x = text->x + CELL_MARGIN;
        // For text 30 mm wide in a cell at x = 10 with w = 190, RIGHT starts at 169 and CENTER at
        // 90.
        if (text->align == Align::RIGHT) x = text->x + text->w - CELL_MARGIN - width_mm;
        if (text->align == Align::CENTER) x = text->x + (text->w - width_mm) / 2;
        // Text sits on a baseline 0.3 font heights below the middle of its cell.
        const double baseline = text->y + 0.5 * text->h + 0.3 * text->size_pt / POINTS_PER_MM;
        set_source(cr, text->color);
        cairo_move_to(cr, pt(x), pt(baseline));
        cairo_show_text(cr, shown.c_str());
      } else if (const auto* picture = std::get_if<Op::Picture>(&op.what)) {
        cairo_save(cr);
        cairo_translate(cr, pt(picture->x), pt(picture->y));
        // The surface is measured in pixels, so the scale is points per pixel: 40 mm across 800
        // pixels is about 0.142. Save and restore keep this from affecting later ops.
        cairo_scale(cr, pt(picture->w) / picture->image.width, pt(picture->h) / picture->image.height);
        cairo_set_source_surface(cr, picture->image.surface.get(), 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
      }
    }
    cairo_show_page(cr);
  }
  // A cairo context keeps its first error, so one check after all pages is enough. It must be read
  // before the context is destroyed.
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF into `bytes`, so the surface status is read after it and
  // the string is complete only from here on.
  cairo_surface_finish(surface);
  const cairo_status_t written = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (drawn != CAIRO_STATUS_SUCCESS || written != CAIRO_STATUS_SUCCESS) {
    throw PdfError(std::string("cannot write the PDF: ") +
                   cairo_status_to_string(drawn != CAIRO_STATUS_SUCCESS ? drawn : written));
  }
  return bytes;
}

// Replaced whole by a rename, so a killed run never leaves half a PDF; not forced to the device,
// since an invoice PDF can always be drawn again (its number is in the synced counter).
void PdfDocument::save(const fs::path& file) { core::write_text_file(file, output(), core::FileSync::NONE); }

}  // namespace processing
