// The font family of the invoices: Arial from Windows when present, else the DejaVu Sans files
// that ship with the program, else the writer's built-in Latin-1 family.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "processing/pdf_document.h"

namespace processing {

inline constexpr std::string_view WINDOWS_FONT_DIR = "C:/Windows/Fonts";

// The style keys in the order "", "B", "I", "BI".
inline constexpr std::array<std::string_view, 4> FONT_STYLES = {"", "B", "I", "BI"};

struct FontFamily {
  std::string name;                           // "Arial", "DejaVu" or "Helvetica"
  std::filesystem::path folder;               // empty for the built-in family
  std::array<std::string, 4> files_by_style;  // file names in FONT_STYLES order; empty for the built-in family
};

// The family found in these folders: Arial when `windows_dir` holds arial.ttf, else DejaVu when
// `packaged_dir` holds DejaVuSans.ttf, else Helvetica.
FontFamily choose_font_family(const std::filesystem::path& windows_dir, const std::filesystem::path& packaged_dir);

// The family of this process, chosen once on first use from the Windows font folder and the
// packaged "assets/fonts".
const FontFamily& unicode_font_family();
std::string resolve_unicode_font_name();

// Registers every style of `family` whose file exists on `document` (missing ones are skipped, so
// asking for them fails later) and returns the family name.
std::string register_font_family(PdfDocument& document, const FontFamily& family);
std::string register_unicode_font(PdfDocument& document);

}  // namespace processing
