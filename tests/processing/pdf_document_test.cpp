/*
 * Draws small PDFs through PdfDocument, saves them in a scratch folder and reads them back with
 * the poppler command-line tools, so the checks rest on what another PDF reader finds. The tools
 * run through run_command and must be installed; page_count and page_text turn their output into a
 * number or one page's text. FooterDocument gives the tests a registered font family and a footer
 * to look for. The refusal and save-failure tests need no tool: they check only that a call
 * throws.
 */
#include "processing/pdf_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/resources.h"
#include "processing/fonts.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using processing::Align;
using processing::Next;
using processing::PdfDocument;
using processing::PdfError;
using testing_support::run_command;
using testing_support::TempDir;

// A document whose every page carries a numbered footer, as the invoices do.
class FooterDocument : public PdfDocument {
 public:
  // footer() and the tests select "DejaVu" by name, so the family has to be registered before any
  // of them runs.
  FooterDocument() { processing::register_font_family(*this, processing::unicode_font_family()); }

 protected:
  void footer() override {
    set_y(-15);
    set_font("DejaVu", "I", 8);
    // The total is unknown while a footer is being drawn, so {nb} stands in for it; after
    // alias_nb_pages() a three-page file must read "Page 1/3".
    cell(0, 10, "Page " + std::to_string(page_no()) + "/{nb}", processing::NO_BORDER, Next::RIGHT, Align::CENTER);
  }
};

// Runs a poppler tool and fails the test on any complaint on its standard error.
std::string poppler(const std::vector<std::string>& argv) {
  const auto result = run_command(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A poppler tool can complain about a damaged file and still exit with 0, so silence is checked
  // as well.
  EXPECT_EQ(result.err, "") << argv[0];
  return result.out;
}

int page_count(const fs::path& pdf) {
  const std::string info = poppler({"pdfinfo", pdf.string()});
  // "Pages:" is 6 characters long and stoi skips the padding after it. Without that line the
  // result is -1, which fails the caller's comparison instead of throwing.
  const auto at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
}

std::string page_text(const fs::path& pdf, int page) {
  // The same number for -f and -l limits the output to one page, and "-" sends it to standard
  // output.
  return poppler({"pdftotext", "-layout", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"});
}

TEST(PdfDocument, CountsPagesInEveryFooterAndBreaksPagesAutomatically) {
  const TempDir dir;
  FooterDocument pdf;
  pdf.alias_nb_pages();
  pdf.set_font("DejaVu", "", 10);
  // 60 lines of 10 mm: an A4 page holds 26 above the break line (10 mm to 277 mm), so three pages.
  for (int i = 1; i <= 60; ++i) pdf.cell(0, 10, "Line " + std::to_string(i), processing::FRAME, Next::NEXT_LINE);
  pdf.save(dir / "lines.pdf");

  // 60 lines split as 26 + 26 + 8.
  EXPECT_EQ(page_count(dir / "lines.pdf"), 3);
  const std::string first = page_text(dir / "lines.pdf", 1);
  EXPECT_NE(first.find("Line 26"), std::string::npos);
  EXPECT_EQ(first.find("Line 27"), std::string::npos);
  EXPECT_NE(first.find("Page 1/3"), std::string::npos);
  EXPECT_NE(page_text(dir / "lines.pdf", 2).find("Line 27"), std::string::npos);
  EXPECT_NE(page_text(dir / "lines.pdf", 3).find("Page 3/3"), std::string::npos);
}

TEST(PdfDocument, EmbedsSubsetUnicodeFontsAndWrapsMultiLineCells) {
  const TempDir dir;
  FooterDocument pdf;
  pdf.set_font("DejaVu", "B", 12);
  pdf.cell(0, 8, "Счёт-фактура № 42 — Café crème", processing::NO_BORDER, Next::NEXT_LINE);
  pdf.set_font("DejaVu", "", 10);
  pdf.multi_cell(40, 5, "one two three four five six seven eight nine ten", processing::FRAME);
  pdf.save(dir / "unicode.pdf");

  const std::string text = page_text(dir / "unicode.pdf", 1);
  EXPECT_NE(text.find("Счёт-фактура № 42 — Café crème"), std::string::npos) << text;
  // A wrapped cell comes out on several lines, so these eight words must not be found in one run;
  // "ten" below shows that the end of the text was kept.
  EXPECT_EQ(text.find("one two three four five six seven eight"), std::string::npos) << "wrapped in 40 mm";
  EXPECT_NE(text.find("ten"), std::string::npos);
  const std::string fonts = poppler({"pdffonts", (dir / "unicode.pdf").string()});
  // The oblique font comes from the footer alone. The space after "DejaVuSans " keeps the regular
  // font's check from matching the bold or oblique name.
  for (const char* name : {"DejaVuSans-Bold", "DejaVuSans-Oblique", "DejaVuSans "}) {
    EXPECT_NE(fonts.find(name), std::string::npos) << fonts;
  }
  // pdffonts pads its yes/no columns to three characters, so a "no" for embedding, subsetting or
  // the Unicode map shows up as this text.
  EXPECT_EQ(fonts.find(" no  "), std::string::npos) << "every font embedded:\n" << fonts;
}

TEST(PdfDocument, RefusesWhatItCannotDraw) {
  FooterDocument pdf;
  EXPECT_THROW(pdf.set_font("DejaVu", "X", 10), PdfError);
  EXPECT_THROW(pdf.set_font("Nowhere", "", 10), PdfError);
  pdf.set_font(std::string(processing::BUILTIN_FAMILY), "", 10);
  EXPECT_NO_THROW(pdf.cell(0, 5, "Zürich"));  // Latin-1 is fine in the built-in family
  // What can be drawn depends on the current font: Cyrillic passes in DejaVu in the test above and
  // must throw here.
  EXPECT_THROW(pdf.cell(0, 5, "Иван"), PdfError);
  pdf.set_font("DejaVu", "", 10);
  EXPECT_THROW(pdf.cell(0, 5, "漢字"), PdfError);  // DejaVu Sans has no Han characters

  PdfDocument bare;
  EXPECT_THROW(bare.add_font("F", "", processing::WINDOWS_FONT_DIR), PdfError);
}

TEST(PdfDocument, PlacesPngAndJpegImagesAndRejectsOthers) {
  const TempDir dir;
  {
    FooterDocument source;
    source.set_fill_color({212, 168, 67});
    source.cell(100, 50, "", processing::NO_BORDER, Next::RIGHT, Align::LEFT, true);
    source.save(dir / "source.pdf");
  }
  // With -singlefile the output is exactly logo.png or logo.jpg, with no page number in the name.
  poppler({"pdftoppm", "-r", "20", "-png", "-singlefile", (dir / "source.pdf").string(), (dir / "logo").string()});
  poppler({"pdftoppm", "-r", "20", "-jpeg", "-singlefile", (dir / "source.pdf").string(), (dir / "logo").string()});
  testing_support::write_file(dir / "broken.png", "not an image");

  FooterDocument pdf;
  pdf.image(dir / "logo.png", 170, 10, 30);
  pdf.image(dir / "logo.jpg", 10, 50, 30);
  // The refused images come before save() on purpose of the check: the document must still be
  // usable after them.
  EXPECT_THROW(pdf.image(dir / "broken.png", 10, 10, 30), PdfError);
  EXPECT_THROW(pdf.image(dir / "missing.png", 10, 10, 30), PdfError);
  pdf.save(dir / "images.pdf");

  const std::string images = poppler({"pdfimages", "-list", (dir / "images.pdf").string()});
  // pdfimages shows "jpeg" as the encoding only for data stored in JPEG form; a picture decoded
  // and packed again would not have it.
  EXPECT_NE(images.find(" jpeg "), std::string::npos) << "the JPEG goes in as it is:\n" << images;
  EXPECT_NE(images.find(" image "), std::string::npos) << images;
}

TEST(PdfDocument, SaveFailsOnAnUnwritableFolder) {
  const TempDir dir;
  testing_support::write_file(dir / "file");
  FooterDocument pdf;
  // A regular file stands where the folder should be, which fails whatever the user's permissions
  // are.
  EXPECT_ANY_THROW(pdf.save(dir / "file" / "out.pdf"));
}

}  // namespace
