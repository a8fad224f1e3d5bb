#include "probe/template.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "core/text.h"
#include "probe/regular_file.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

// document.xml is parsed whole into a DOM several times its size, so refuse anything bigger.
constexpr std::uint64_t MAX_DOCUMENT_XML_BYTES = std::uint64_t{256} << 20;
// [Content_Types].xml and _rels/.rels: a few kilobytes in any real document.
constexpr std::uint64_t MAX_PACKAGE_PART_BYTES = std::uint64_t{16} << 20;
constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr std::size_t CONTEXT_CHARS = 40;
// Far beyond any real table grid; keeps cell positions from overflowing on hostile spans.
constexpr std::int64_t MAX_GRID_POSITION = std::int64_t{1} << 62;

constexpr std::string_view WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view OFFICE_DOCUMENT_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view WORD_DOCUMENT_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";

// Comments, processing instructions and white-space-only text stay in the DOM so that a w:t
// element's text can end where lxml ends it; the document type is kept only to be refused.
constexpr unsigned int XML_PARSE_FLAGS =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;

// A Word file that cannot be opened as a document; reported as a warning, never raised.
class DocxOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- opening ----

// ---- text ----

std::u32string decode(std::string_view utf8) {
  std::u32string text;
  text.reserve(utf8.size());
  core::for_each_code_point(utf8, [&](std::uint32_t cp) { text.push_back(static_cast<char32_t>(cp)); });
  return text;
}

std::string encode(std::u32string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (const char32_t cp : text) core::append_utf8(utf8, cp);
  return utf8;
}

// ---- matching ----

struct Delimiters {
  std::u32string_view open;
  std::u32string_view close;
};
// In the order of PLACEHOLDER_PATTERNS.
constexpr std::array<Delimiters, 3> PATTERN_DELIMITERS = {{{U"{{", U"}}"}, {U"{", U"}"}, {U"[", U"]"}}};

struct Match {
  std::size_t start = 0;  // code points, the delimiters included
  std::size_t end = 0;
  std::u32string_view name;  // without the surrounding white space
};

bool is_name_char(char32_t c) { return (c >= U'A' && c <= U'Z') || c == U'_'; }

std::size_t skip_space(std::u32string_view text, std::size_t pos) {
  while (pos < text.size() && core::is_python_space(text[pos])) ++pos;
  return pos;
}

// The match of one pattern at `start`, where its opening delimiter stands. Between the delimiters
// only white space and name characters can occur, so the expression's greedy and lazy parts fit in
// exactly one way: white space, one run of name characters, white space, then the closer. Checking
// that shape directly gives the same matches as backtracking, in linear time.
std::optional<Match> match_at(std::u32string_view text, std::size_t start, const Delimiters& delimiters) {
  const std::size_t name_start = skip_space(text, start + delimiters.open.size());
  std::size_t name_end = name_start;
  while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
  const std::size_t close = skip_space(text, name_end);
  if (name_end == name_start || text.substr(close, delimiters.close.size()) != delimiters.close) return std::nullopt;
  return Match{start, close + delimiters.close.size(), text.substr(name_start, name_end - name_start)};
}

// Left to right without overlapping, as re.finditer reports them.
template <typename Visit>
void for_each_match(std::u32string_view text, const Delimiters& delimiters, Visit&& visit) {
  std::size_t pos = text.find(delimiters.open);
  while (pos != std::u32string_view::npos) {
    const auto match = match_at(text, pos, delimiters);
    if (match) visit(*match);
    pos = text.find(delimiters.open, match ? match->end : pos + 1);
  }
}

std::string context_of(std::u32string_view text, const Match& match) {
  const std::size_t from = match.start > CONTEXT_CHARS ? match.start - CONTEXT_CHARS : 0;
  const std::size_t to = std::min(text.size(), match.end + CONTEXT_CHARS);
  return encode(text.substr(from, to - from));
}

// Keeps the first occurrence of each name across all patterns and all texts of one template.
class PlaceholderCollector {
 public:
  void scan(std::u32string_view text, bool with_context) {
    for (const auto& delimiters : PATTERN_DELIMITERS) {
      for_each_match(text, delimiters, [&](const Match& match) {
        std::string name = encode(match.name);
        if (!seen_.insert(name).second) return;
        std::optional<std::string> context;
        if (with_context) context = context_of(text, match);
        found_.push_back({std::move(name), std::move(context)});
      });
    }
  }
  std::vector<core::TemplatePlaceholder> take() { return std::move(found_); }

 private:
  std::set<std::string, std::less<>> seen_;
  std::vector<core::TemplatePlaceholder> found_;
};

// ---- HTML ----

std::string read_bytes(const fs::path& file) {
  if (fs::is_directory(file)) throw TemplateReadError("cannot read " + core::path_text(file) + ": it is a folder");
  // (The zip reader needs no such care: it refuses anything but a regular file before opening it.)
  const int fd = open_regular_file(file).fd;
  if (fd < 0) throw TemplateReadError("cannot open " + core::path_text(file));
  std::string bytes;
  std::string chunk(READ_CHUNK, '\0');
  ssize_t count = 0;
  while ((count = ::read(fd, chunk.data(), chunk.size())) != 0) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (count < 0) throw TemplateReadError("cannot read " + core::path_text(file));
  return bytes;
}

// Strict UTF-8 with universal newlines, as Python reads a text file: "\r\n" and a lone "\r"
// become "\n"; a byte sequence that is not UTF-8 (encoded surrogates included) is refused.
std::u32string decode_html_text(std::string_view bytes, const fs::path& file) {
  std::u32string text;
  text.reserve(bytes.size());
  bool after_cr = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t at = pos;
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    const std::uint32_t cp = byte < 0x80 ? (++pos, byte) : core::detail::next_code_point(bytes, pos);
    // The decoder gives U+D800..U+DFFF for undecodable bytes and for encoded surrogates alike.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      throw TemplateReadError("cannot decode " + core::path_text(file) + " as UTF-8: invalid byte sequence at offset " +
                              std::to_string(at));
    }
    const bool lf_after_cr = cp == U'\n' && after_cr;
    after_cr = cp == U'\r';
    if (!lf_after_cr) text.push_back(cp == U'\r' ? U'\n' : static_cast<char32_t>(cp));
  }
  return text;
}

std::vector<core::TemplatePlaceholder> analyze_html(const fs::path& file_path) {
  PlaceholderCollector collector;
  collector.scan(decode_html_text(read_bytes(file_path), file_path), true);
  return collector.take();
}

// ---- Word package ----

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

class ZipArchive {
 public:
  explicit ZipArchive(const fs::path& file) {
    int code = 0;
    archive_ = fs::is_directory(file) ? nullptr : zip_open(file.c_str(), ZIP_RDONLY, &code);
    if (archive_) return;
    // python-docx reports a missing file and a file that is no zip archive with the same words.
    if (code == 0 || code == ZIP_ER_NOZIP || code == ZIP_ER_NOENT || code == ZIP_ER_OPEN) {
      throw DocxOpenError("Package not found at '" + core::path_text(file) + "'");
    }
    throw DocxOpenError("cannot open " + core::path_text(file) + " as a zip archive: " + zip_error_text(code));
  }
  ~ZipArchive() { zip_discard(archive_); }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The inflated member `name`; nothing when there is no such member. The inflated bytes are
  // counted here, since a central directory may state any size.
  std::optional<std::string> read(const std::string& name, std::uint64_t max_bytes) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(archive_, name.c_str(), 0, &stat) != 0) return std::nullopt;
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > max_bytes) throw too_large(name, max_bytes);
    const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen(archive_, name.c_str(), 0), zip_fclose);
    if (!file) throw DocxOpenError("cannot read " + name + ": " + zip_strerror(archive_));
    std::string data;
    if (stat.valid & ZIP_STAT_SIZE) data.reserve(static_cast<std::size_t>(stat.size));
    std::string chunk(READ_CHUNK, '\0');
    while (true) {
      const zip_int64_t count = zip_fread(file.get(), chunk.data(), chunk.size());
      if (count < 0) throw DocxOpenError("cannot read " + name + ": " + zip_file_strerror(file.get()));
      if (count == 0) return data;
      if (data.size() + static_cast<std::uint64_t>(count) > max_bytes) throw too_large(name, max_bytes);
      data.append(chunk.data(), static_cast<std::size_t>(count));
    }
  }

 private:
  static DocxOpenError too_large(const std::string& name, std::uint64_t max_bytes) {
    return DocxOpenError(name + " inflates to more than " + std::to_string(max_bytes >> 20) + " MiB");
  }

  zip_t* archive_ = nullptr;
};

bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// core's decoder turns bytes that are not UTF-8 into U+DCxx, which is no XML character either.
bool is_xml_text(std::string_view text) {
  bool valid = true;
  core::for_each_code_point(text, [&](std::uint32_t cp) { valid = valid && is_xml_char(cp); });
  return valid;
}

// Character references decode after parsing; a reference to a character XML forbids makes the
// document ill-formed, as lxml (which python-docx uses) reports it.
class CharacterReferenceCheck : public pugi::xml_tree_walker {
 public:
  bool valid = true;
  bool for_each(pugi::xml_node& node) override {
    valid = is_xml_text(node.value());
    for (const pugi::xml_attribute attribute : node.attributes()) valid = valid && is_xml_text(attribute.value());
    return valid;
  }
};

// Parses a package part held in `buffer`, which must outlive `xml`. Only UTF-8 is read, and a
// document type declaration is refused: entity declarations have no place in a Word package.
void parse_part(pugi::xml_document& xml, std::string& buffer, const std::string& part) {
  if (!is_xml_text(buffer)) throw DocxOpenError(part + " is not UTF-8 XML text");
  const pugi::xml_parse_result result =
      xml.load_buffer_inplace(buffer.data(), buffer.size(), XML_PARSE_FLAGS, pugi::encoding_utf8);
  if (!result) {
    throw DocxOpenError(part + " is not well-formed XML: " + result.description() + " at offset " +
                        std::to_string(result.offset));
  }
  for (const pugi::xml_node node : xml.children()) {
    if (node.type() == pugi::node_doctype) throw DocxOpenError(part + " declares a document type");
  }
  CharacterReferenceCheck check;
  xml.traverse(check);
  if (!check.valid) throw DocxOpenError(part + " refers to a character that XML does not allow");
}

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// A part name from a package relationship's target, resolved against the package root the way
// posixpath.join and abspath do it.
std::string part_name_from_target(std::string_view target) {
  std::vector<std::string_view> segments;
  std::size_t begin = 0;
  while (begin <= target.size()) {
    const std::size_t end = std::min(target.find('/', begin), target.size());
    const std::string_view segment = target.substr(begin, end - begin);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    begin = end + 1;
  }
  std::string name;
  for (const auto segment : segments) name.append("/").append(segment);
  return name.empty() ? "/" : name;
}

// The extension of a part name without its dot, as posixpath.splitext finds it.
std::string_view part_extension(std::string_view part_name) {
  const std::string_view base = part_name.substr(part_name.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || base.find_first_not_of('.') > dot) return {};
  return base.substr(dot + 1);
}

// Reads and parses the member `name` into `xml`, which points into `buffer`.
void read_package_part(const ZipArchive& archive, const std::string& name, std::uint64_t max_bytes, std::string& buffer,
                       pugi::xml_document& xml) {
  auto data = archive.read(name, max_bytes);
  if (!data) throw DocxOpenError("There is no item named '" + name + "' in the archive");
  buffer = std::move(*data);
  parse_part(xml, buffer, name);
}

// The main document part, found through the package's single officeDocument relationship.
std::string main_document_part(const ZipArchive& archive) {
  std::string buffer;
  pugi::xml_document rels;
  // A package without relationships simply has no main document.
  if (auto data = archive.read("_rels/.rels", MAX_PACKAGE_PART_BYTES)) {
    buffer = std::move(*data);
    parse_part(rels, buffer, "_rels/.rels");
  }
  std::vector<pugi::xml_node> matching;
  for (const pugi::xml_node rel : rels.document_element().children()) {
    if (local_name(rel.name()) == "Relationship" && rel.attribute("Type").value() == OFFICE_DOCUMENT_REL) {
      matching.push_back(rel);
    }
  }
  const std::string type(OFFICE_DOCUMENT_REL);
  if (matching.empty()) throw DocxOpenError("no relationship of type '" + type + "' in collection");
  if (matching.size() > 1) throw DocxOpenError("multiple relationships of type '" + type + "' in collection");
  if (std::string_view(matching[0].attribute("TargetMode").value()) == "External") {
    throw DocxOpenError("the main document relationship points outside the package");
  }
  return part_name_from_target(matching[0].attribute("Target").value());
}

// The content type [Content_Types].xml gives `part_name`: its override, else its extension's default.
std::string content_type_of(const ZipArchive& archive, const std::string& part_name) {
  std::string buffer;
  pugi::xml_document types;
  read_package_part(archive, "[Content_Types].xml", MAX_PACKAGE_PART_BYTES, buffer, types);
  const std::string wanted_part = core::lower(part_name);
  const std::string wanted_extension = core::lower(part_extension(part_name));
  std::optional<std::string> override_type;
  std::optional<std::string> default_type;
  for (const pugi::xml_node node : types.document_element().children()) {
    const std::string_view name = local_name(node.name());
    if (name == "Override" && core::lower(node.attribute("PartName").value()) == wanted_part) {
      override_type = node.attribute("ContentType").value();
    } else if (name == "Default" && core::lower(node.attribute("Extension").value()) == wanted_extension) {
      default_type = node.attribute("ContentType").value();
    }
  }
  if (override_type) return *override_type;
  if (default_type) return *default_type;
  throw DocxOpenError("no content type for part '" + part_name + "'");
}

// Opens the package and parses its main document into `xml`, which points into `buffer`.
void open_word_document(const fs::path& file, std::string& buffer, pugi::xml_document& xml) {
  const ZipArchive archive(file);
  const std::string part_name = main_document_part(archive);
  const std::string content_type = content_type_of(archive, part_name);
  if (content_type != WORD_DOCUMENT_TYPE) {
    throw DocxOpenError("file '" + core::path_text(file) + "' is not a Word file, content type is '" + content_type +
                        "'");
  }
  read_package_part(archive, part_name.substr(1), MAX_DOCUMENT_XML_BYTES, buffer, xml);
}

// ---- Word body ----

// Whether `prefix` ("" for the default namespace) is bound to the WordprocessingML namespace
// where `node` stands. Word always writes "w:", but any prefix bound to the namespace reads alike.
bool in_word_namespace(pugi::xml_node node, std::string_view prefix) {
  const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (; node; node = node.parent()) {
    if (const pugi::xml_attribute attribute = node.attribute(declaration.c_str())) {
      return attribute.value() == WORD_NS;
    }
  }
  return false;
}

bool is_word(pugi::xml_node node, std::string_view local) {
  if (node.type() != pugi::node_element) return false;
  const std::string_view name = node.name();
  if (local_name(name) != local) return false;
  const std::size_t colon = name.find(':');
  return in_word_namespace(node, colon == std::string_view::npos ? "" : name.substr(0, colon));
}

std::vector<pugi::xml_node> word_children(pugi::xml_node node, std::string_view local) {
  std::vector<pugi::xml_node> children;
  for (const pugi::xml_node child : node.children()) {
    if (is_word(child, local)) children.push_back(child);
  }
  return children;
}

pugi::xml_node first_word_child(pugi::xml_node node, std::string_view local) {
  for (const pugi::xml_node child : node.children()) {
    if (is_word(child, local)) return child;
  }
  return {};
}

std::optional<std::string_view> word_attribute(pugi::xml_node node, std::string_view local) {
  for (const pugi::xml_attribute attribute : node.attributes()) {
    const std::string_view name = attribute.name();
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos && name.substr(colon + 1) == local &&
        in_word_namespace(node, name.substr(0, colon))) {
      return attribute.value();
    }
  }
  return std::nullopt;
}

// An element's text as lxml gives it: the character data before its first child of another kind.
std::string leading_text(pugi::xml_node element) {
  std::string text;
  for (const pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) break;
    text += child.value();
  }
  return text;
}

// A paragraph's text as python-docx gives it: only its direct runs (so hyperlinks, fields and
// tracked insertions add nothing), each run's w:t text, w:tab as a tab, w:br and w:cr as line feeds.
std::string paragraph_text(pugi::xml_node paragraph) {
  std::string text;
  for (const pugi::xml_node run : word_children(paragraph, "r")) {
    for (const pugi::xml_node item : run.children()) {
      if (is_word(item, "t")) {
        text += leading_text(item);
      } else if (is_word(item, "tab")) {
        text += '\t';
      } else if (is_word(item, "br") || is_word(item, "cr")) {
        text += '\n';
      }
    }
  }
  return text;
}

// The cell's own paragraphs joined by line feeds; tables nested in the cell are not read.
std::string cell_text(pugi::xml_node cell) {
  std::string text;
  bool first = true;
  for (const pugi::xml_node paragraph : word_children(cell, "p")) {
    if (!first) text += '\n';
    text += paragraph_text(paragraph);
    first = false;
  }
  return text;
}

// Python's int() of a text: white space around it, an optional sign, decimal digits of any script
// with single underscores between them. Saturates at MAX_GRID_POSITION.
std::optional<std::int64_t> python_int(std::string_view text) {
  const std::u32string cps = decode(text);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && core::is_python_space(cps[begin])) ++begin;
  while (end > begin && core::is_python_space(cps[end - 1])) --end;
  bool negative = false;
  if (begin < end && (cps[begin] == U'+' || cps[begin] == U'-')) negative = cps[begin++] == U'-';
  if (begin == end) return std::nullopt;
  std::int64_t value = 0;
  bool after_digit = false;
  for (std::size_t i = begin; i < end; ++i) {
    if (cps[i] == U'_') {
      if (!after_digit || i + 1 == end) return std::nullopt;
      after_digit = false;
      continue;
    }
    const int digit = core::decimal_digit_value(cps[i]);
    if (digit < 0) return std::nullopt;
    value = value > MAX_GRID_POSITION / 10 ? MAX_GRID_POSITION : std::min(value * 10 + digit, MAX_GRID_POSITION);
    after_digit = true;
  }
  return negative ? -value : value;
}

// How many grid columns the cell spans (w:tcPr/w:gridSpan/@w:val, 1 without it; 0 or less spans none).
std::int64_t grid_span(pugi::xml_node cell) {
  const pugi::xml_node span = first_word_child(first_word_child(cell, "tcPr"), "gridSpan");
  if (!span) return 1;
  const auto value = word_attribute(span, "val");
  if (!value) throw TemplateReadError("a table cell's w:gridSpan has no w:val");
  const auto number = python_int(*value);
  if (!number) throw TemplateReadError("a table cell's w:gridSpan is not a number: '" + std::string(*value) + "'");
  return std::max<std::int64_t>(*number, 0);
}

// w:vMerge without a value continues the merge, like w:val="continue".
bool continues_vertical_merge(pugi::xml_node cell) {
  const pugi::xml_node merge = first_word_child(first_word_child(cell, "tcPr"), "vMerge");
  if (!merge) return false;
  const auto value = word_attribute(merge, "val");
  return !value || *value == "continue";
}

// python-docx hands out a table's cells from one flat list: an entry for each grid column a cell
// spans, a vertical-merge continuation repeating the entry one grid row up, the list then cut into
// rows of grid-column length (so a short row borrows cells from the next). Each cell is scanned
// once, at its first entry; a repeated entry adds nothing, its names being seen already.
void scan_table(pugi::xml_node table, PlaceholderCollector& collector) {
  const std::vector<pugi::xml_node> rows = word_children(table, "tr");
  if (rows.empty()) return;
  const pugi::xml_node grid = first_word_child(table, "tblGrid");
  if (!grid) throw TemplateReadError("a table has no w:tblGrid");
  const auto columns = static_cast<std::int64_t>(word_children(grid, "gridCol").size());
  const auto handed_out = static_cast<std::int64_t>(rows.size()) * columns;
  std::int64_t entries = 0;
  for (const pugi::xml_node row : rows) {
    for (const pugi::xml_node cell : word_children(row, "tc")) {
      const std::int64_t span = grid_span(cell);
      if (span == 0) continue;
      if (continues_vertical_merge(cell)) {
        if (entries < std::max<std::int64_t>(columns, 1)) {
          throw TemplateReadError("a vertically merged table cell has no cell above it");
        }
      } else if (entries < handed_out) {
        collector.scan(decode(cell_text(cell)), false);
      }
      entries = std::min(entries + span, MAX_GRID_POSITION);
    }
  }
}

void report_open_failure(const std::string& reason, const core::Logger* logger) {
  const std::string message = "Could not open DOCX: " + reason;
  if (logger) {
    logger->warning(message);
  } else {
    std::cout << message << std::endl;
  }
}

std::vector<core::TemplatePlaceholder> analyze_docx(const fs::path& file_path, const core::Logger* logger) {
  std::string buffer;
  pugi::xml_document xml;
  try {
    open_word_document(file_path, buffer, xml);
  } catch (const std::exception& e) {
    report_open_failure(e.what(), logger);
    return {};
  }
  const pugi::xml_node root = xml.document_element();
  const pugi::xml_node body = is_word(root, "document") ? first_word_child(root, "body") : pugi::xml_node();
  if (!body) throw TemplateReadError("the Word document " + core::path_text(file_path) + " has no w:body");
  PlaceholderCollector collector;
  for (const pugi::xml_node paragraph : word_children(body, "p"))
    collector.scan(decode(paragraph_text(paragraph)), true);
  for (const pugi::xml_node table : word_children(body, "tbl")) scan_table(table, collector);
  return collector.take();
}

}  // namespace

std::vector<core::TemplatePlaceholder> analyze_template(const std::filesystem::path& file_path,
                                                        const core::Logger* logger) {
  const std::string ext = core::lower(core::file_extension(core::path_text(file_path.filename())));
  if (ext == ".docx") return analyze_docx(file_path, logger);
  if (ext == ".html" || ext == ".htm") return analyze_html(file_path);
  if (logger) logger->debug("Unsupported template type", {{"ext", ext}});
  return {};
}

}  // namespace probe
