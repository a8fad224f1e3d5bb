/*
 * Picks the font family the invoices are drawn with and registers its files on a PDF document.
 * Choosing looks only for the regular face in each candidate folder; the bold and italic files are
 * checked one by one when the family is registered. The choice for this process is kept in a
 * function-local static, so later documents reuse it without searching again.
 */
#include "processing/fonts.h"

#include <system_error>

#include "core/resources.h"

namespace processing {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& file) {
  // The error_code overload answers false for a path that cannot be examined, where the other
  // overload would throw.
  std::error_code error;
  return fs::is_regular_file(file, error);
}

}  // namespace

FontFamily choose_font_family(const fs::path& windows_dir, const fs::path& packaged_dir) {
  if (!windows_dir.empty() && is_file(windows_dir / "arial.ttf")) {
    return {"Arial", windows_dir, {"arial.ttf", "arialbd.ttf", "ariali.ttf", "arialbi.ttf"}};
  }
  if (!packaged_dir.empty() && is_file(packaged_dir / "DejaVuSans.ttf")) {
    return {"DejaVu",
            packaged_dir,
            {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf", "DejaVuSans-BoldOblique.ttf"}};
  }
  return {std::string(BUILTIN_FAMILY), {}, {}};
}

const FontFamily& unicode_font_family() {
  static const FontFamily family = choose_font_family(fs::path(WINDOWS_FONT_DIR), core::packaged_fonts_dir());
  return family;
}

std::string resolve_unicode_font_name() { return unicode_font_family().name; }

std::string register_font_family(PdfDocument& document, const FontFamily& family) {
  for (std::size_t i = 0; i < FONT_STYLES.size(); ++i) {
    // The built-in family has four empty file names, so nothing is added for it and only its name
    // is returned.
    if (family.files_by_style[i].empty()) continue;
    const fs::path file = family.folder / family.files_by_style[i];
    if (is_file(file)) document.add_font(family.name, std::string(FONT_STYLES[i]), file);
  }
  return family.name;
}

std::string register_unicode_font(PdfDocument& document) {
  return register_font_family(document, unicode_font_family());
}

}  // namespace processing
