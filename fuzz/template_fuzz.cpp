// Reads arbitrary bytes as a template. The first byte picks the kind: odd for a Word document,
// even for an HTML page, which is the rest of the input. A Word input that starts like a zip
// ("PK") is the whole file; any other is the XML of word/document.xml, then after a NUL byte that
// of _rels/.rels, then after another that of [Content_Types].xml (each missing one sound), packed
// into a package so that the mutations reach the XML reader instead of the zip checks. Whatever
// the input, the analysis keeps its bounds and reports only well-formed placeholders.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "core/text.h"
#include "probe/readers/template.h"
#include "stored_zip.h"

namespace {

namespace fs = std::filesystem;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "template_fuzz: %s\n", what);
  std::abort();
}

std::string package_from_parts(std::string_view input) {
  const auto parts = fuzz::split_at_nul(input, 3);
  const std::string rels =
      parts[1].empty() ? "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>"
                       : std::string(parts[1]);
  const std::string types = parts[2].empty()
                                ? "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                                  "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
                                  "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"
                                : std::string(parts[2]);
  return fuzz::stored_zip(
      {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", std::string(parts[0])}});
}

// The analysis chooses by extension, so the input is reached through a link with the right name
// to one in-memory file, refilled for every input.
fs::path input_path(std::string_view bytes, bool word) {
  static const int fd = memfd_create("template_fuzz", MFD_CLOEXEC);
  static const fs::path folder = [] {
    char name[] = "/tmp/template_fuzz.XXXXXX";
    require(mkdtemp(name) != nullptr, "mkdtemp failed");
    const fs::path made(name);
    const fs::path target = "/proc/self/fd/" + std::to_string(fd);
    fs::create_symlink(target, made / "input.docx");
    fs::create_symlink(target, made / "input.html");
    std::atexit([] { fs::remove_all(folder); });
    return made;
  }();
  require(fd >= 0, "memfd_create failed");
  require(ftruncate(fd, 0) == 0, "ftruncate failed");
  require(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "pwrite failed");
  return folder / (word ? "input.docx" : "input.html");
}

bool is_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string_view::npos;
}

void check(const probe::TemplateAnalysis& analysis, bool word) {
  require(analysis.placeholders.size() <= probe::TEMPLATE_MAX_PLACEHOLDERS, "more placeholders than the bound");
  std::set<std::string_view> names;
  for (const auto& placeholder : analysis.placeholders) {
    require(is_name(placeholder.name), "a placeholder name outside A-Z and _");
    require(names.insert(placeholder.name).second, "a name reported twice");
    // Word tables give no context; everything else gives the match with text on either side.
    if (!placeholder.context) {
      require(word, "an HTML placeholder without context");
      continue;
    }
    require(placeholder.context->find(placeholder.name) != std::string::npos, "a context without its name");
    // Cut at code points, never inside one: the decoder gives U+DCxx for a stray byte.
    bool whole = true;
    core::for_each_code_point(*placeholder.context,
                              [&](std::uint32_t cp) { whole = whole && (cp < 0xD800 || cp > 0xDFFF); });
    require(whole, "a context cut inside a character");
  }
  if (analysis.capped_warning) {
    require(analysis.capped_warning->starts_with(word ? "template_read_capped: file_type=.docx limit_"
                                                      : "template_read_capped: file_type=.html limit_"),
            "a cap warning of the wrong form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Warnings about unopenable documents go to a logger that prints nothing.
  core::configure_logging("CRITICAL", core::LogDir::none());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool word = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path path =
      input_path(word && !bytes.starts_with("PK") ? package_from_parts(bytes) : std::string(bytes), word);
  try {
    check(probe::analyze_template_within_bounds(path, &core::get_logger()), word);
  } catch (const probe::TemplateReadError&) {
    // Not UTF-8, or a Word body or table that python-docx could not read either.
  }
  return 0;
}
