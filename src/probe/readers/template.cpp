#include "probe/readers/template.h"

#include <expat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.h"
#include "probe/readers/expat_salt.h"
#include "probe/readers/regular_file.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

// [Content_Types].xml and _rels/.rels: a few kilobytes in any real document. They stream through
// the parser like the body, so the bound is about time, not memory.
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

// A Word file that cannot be opened as a document; reported as a warning, never raised.
class DocxOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which bound stopped a read, for the warning.
struct ReadCap {
  std::string_view limit;  // "limit_bytes", "limit_depth", "limit_placeholders"
  std::uint64_t value = 0;
};

std::string cap_warning(std::string_view file_type, const ReadCap& cap) {
  return "template_read_capped: file_type=" + std::string(file_type) + " " + std::string(cap.limit) + "=" +
         std::to_string(cap.value);
}

// ---- text ----

// Texts here are valid UTF-8 (the HTML decoder and expat both make sure), so code points are
// counted by skipping continuation bytes.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

std::size_t back_code_points(std::string_view text, std::size_t pos, std::size_t count) {
  for (; pos > 0 && count > 0; --count) {
    --pos;
    while (pos > 0 && is_continuation(text[pos])) --pos;
  }
  return pos;
}

std::size_t forward_code_points(std::string_view text, std::size_t pos, std::size_t count) {
  for (; pos < text.size() && count > 0; --count) {
    ++pos;
    while (pos < text.size() && is_continuation(text[pos])) ++pos;
  }
  return pos;
}

// ---- matching ----

struct Delimiters {
  std::string_view open;
  std::string_view close;
};
// In the order of PLACEHOLDER_PATTERNS.
constexpr std::array<Delimiters, 3> PATTERN_DELIMITERS = {{{"{{", "}}"}, {"{", "}"}, {"[", "]"}}};

struct Match {
  std::size_t start = 0;  // bytes, the delimiters included
  std::size_t end = 0;
  std::string_view name;  // without the surrounding white space
};

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    const std::uint32_t cp = byte < 0x80 ? (++next, byte) : core::detail::next_code_point(text, next);
    if (!core::is_python_space(cp)) break;
    pos = next;
  }
  return pos;
}

// The match of one pattern at `start`, where its opening delimiter stands. Between the delimiters
// only white space and name characters can occur, so the expression's greedy and lazy parts fit in
// exactly one way: white space, one run of name characters, white space, then the closer. Checking
// that shape directly gives the same matches as backtracking, in linear time. Delimiters and names
// are ASCII, so byte offsets serve where Python counts code points.
std::optional<Match> match_at(std::string_view text, std::size_t start, const Delimiters& delimiters) {
  const std::size_t name_start = skip_space(text, start + delimiters.open.size());
  std::size_t name_end = name_start;
  while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
  const std::size_t close = skip_space(text, name_end);
  if (name_end == name_start || text.substr(close, delimiters.close.size()) != delimiters.close) return std::nullopt;
  return Match{start, close + delimiters.close.size(), text.substr(name_start, name_end - name_start)};
}

// Left to right without overlapping, as re.finditer reports them; pattern by pattern.
template <typename Visit>
void for_each_match(std::string_view text, Visit&& visit) {
  for (const auto& delimiters : PATTERN_DELIMITERS) {
    std::size_t pos = text.find(delimiters.open);
    while (pos != std::string_view::npos) {
      const auto match = match_at(text, pos, delimiters);
      if (match) visit(*match);
      pos = text.find(delimiters.open, match ? match->end : pos + 1);
    }
  }
}

// Distinct names in the order first added. The set views the names held by the deque, which
// never moves them.
class NameSet {
 public:
  bool contains(std::string_view name) const { return index_.contains(name); }
  std::size_t size() const { return names_.size(); }
  std::size_t bytes() const { return bytes_; }
  // False when the name was there already.
  bool add(std::string_view name) {
    if (contains(name)) return false;
    index_.insert(names_.emplace_back(name));
    bytes_ += name.size();
    return true;
  }
  std::string_view back() const { return names_.back(); }
  std::deque<std::string> take() {
    index_.clear();
    bytes_ = 0;
    return std::move(names_);
  }

 private:
  std::deque<std::string> names_;
  std::unordered_set<std::string_view> index_;
  std::size_t bytes_ = 0;
};

// The bound that keeping one more placeholder would pass, with `count` kept and `bytes` of names
// and contexts then held.
std::optional<ReadCap> passed_bound(std::size_t count, std::size_t bytes) {
  if (count >= TEMPLATE_MAX_PLACEHOLDERS) return ReadCap{"limit_placeholders", TEMPLATE_MAX_PLACEHOLDERS};
  if (bytes > TEMPLATE_MAX_PLACEHOLDER_BYTES) return ReadCap{"limit_placeholder_bytes", TEMPLATE_MAX_PLACEHOLDER_BYTES};
  return std::nullopt;
}

// Keeps the first occurrence of each name across all patterns and all texts of one template,
// within the placeholder bounds.
class PlaceholderCollector {
 public:
  void scan(std::string_view text, bool with_context) {
    for_each_match(text, [&](const Match& match) {
      if (seen_.contains(match.name)) return;
      std::string_view context;
      if (with_context) {
        const std::size_t from = back_code_points(text, match.start, CONTEXT_CHARS);
        context = text.substr(from, forward_code_points(text, match.end, CONTEXT_CHARS) - from);
      }
      if (!admit(match.name, context.size())) return;
      found_.push_back({std::string(match.name), with_context ? std::optional<std::string>(context) : std::nullopt});
    });
  }
  void add_without_context(std::string&& name) {
    if (!seen_.contains(name) && admit(name, 0)) found_.push_back({std::move(name), std::nullopt});
  }
  // The bound that made it drop a new name.
  const std::optional<ReadCap>& cap() const { return cap_; }
  std::vector<core::TemplatePlaceholder> take() {
    return {std::make_move_iterator(found_.begin()), std::make_move_iterator(found_.end())};
  }

 private:
  // Once a bound has bitten, nothing more is kept.
  bool admit(std::string_view name, std::size_t context_bytes) {
    if (cap_) return false;
    if (auto passed = passed_bound(seen_.size(), kept_bytes_ + name.size() + context_bytes)) {
      if (!cap_) cap_ = passed;
      return false;
    }
    kept_bytes_ += name.size() + context_bytes;
    return seen_.add(name);
  }

  NameSet seen_;
  std::deque<core::TemplatePlaceholder> found_;
  std::size_t kept_bytes_ = 0;
  std::optional<ReadCap> cap_;
};

TemplateAnalysis finish(PlaceholderCollector& collector, std::string_view file_type, std::optional<ReadCap> cap) {
  if (!cap) cap = collector.cap();
  TemplateAnalysis analysis{collector.take(), std::nullopt};
  if (cap) analysis.capped_warning = cap_warning(file_type, *cap);
  return analysis;
}

// ---- HTML ----

struct HtmlBytes {
  std::string bytes;
  bool capped = false;  // the file goes on past TEMPLATE_MAX_HTML_BYTES
};

HtmlBytes read_html_bytes(const fs::path& file) {
  if (fs::is_directory(file)) throw TemplateReadError("cannot read " + core::path_text(file) + ": it is a folder");
  // (The zip reader needs no such care: it refuses anything but a regular file before opening it.)
  const int fd = open_regular_file(file).fd;
  if (fd < 0) throw TemplateReadError("cannot open " + core::path_text(file));
  HtmlBytes read;
  std::string chunk(READ_CHUNK, '\0');
  ssize_t count = 0;
  // One byte past the bound tells whether there is more.
  while (read.bytes.size() <= TEMPLATE_MAX_HTML_BYTES) {
    count =
        ::read(fd, chunk.data(), std::min<std::size_t>(chunk.size(), TEMPLATE_MAX_HTML_BYTES + 1 - read.bytes.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    read.bytes.append(chunk.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (count < 0) throw TemplateReadError("cannot read " + core::path_text(file));
  read.capped = read.bytes.size() > TEMPLATE_MAX_HTML_BYTES;
  if (read.capped) read.bytes.resize(TEMPLATE_MAX_HTML_BYTES);
  return read;
}

// The length of the UTF-8 sequence that `lead` starts; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Drops a character that the read bound cut in two, so that it does not read as bad UTF-8.
void drop_cut_character(std::string& bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const char byte = bytes[bytes.size() - back];
    if (is_continuation(byte)) continue;
    if (sequence_length(static_cast<unsigned char>(byte)) > back) bytes.resize(bytes.size() - back);
    return;
  }
}

// Strict UTF-8 with universal newlines, as Python reads a text file: "\r\n" and a lone "\r"
// become "\n"; a byte sequence that is not UTF-8 (encoded surrogates included) is refused.
std::string decode_html_text(std::string_view bytes, const fs::path& file) {
  std::string text;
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
    if (lf_after_cr) continue;
    if (cp == U'\r') {
      text += '\n';
    } else {
      text.append(bytes.substr(at, pos - at));
    }
  }
  return text;
}

TemplateAnalysis analyze_html(const fs::path& file_path, std::string_view file_type) {
  HtmlBytes read = read_html_bytes(file_path);
  if (read.capped) drop_cut_character(read.bytes);
  const std::string text = decode_html_text(read.bytes, file_path);
  PlaceholderCollector collector;
  collector.scan(text, true);
  std::optional<ReadCap> cap;
  if (read.capped) cap = ReadCap{"limit_bytes", TEMPLATE_MAX_HTML_BYTES};
  return finish(collector, file_type, cap);
}

// ---- Word package ----

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

using ZipMember = std::unique_ptr<zip_file_t, int (*)(zip_file_t*)>;

class ZipArchive {
 public:
  explicit ZipArchive(const fs::path& file) {
    int code = 0;
    // Through the one opener: no FIFO blocks it, and nothing a link leads to outside the tree is read.
    const int fd = fs::is_directory(file) ? -1 : open_regular_file(file).fd;
    archive_ = fd < 0 ? nullptr : zip_fdopen(fd, 0, &code);  // owns the descriptor once opened
    if (fd >= 0 && !archive_) ::close(fd);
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

  // The member `name`, open for inflating; null when there is no such member.
  ZipMember open(const std::string& name) const {
    if (zip_name_locate(archive_, name.c_str(), 0) < 0) return {nullptr, zip_fclose};
    ZipMember member(zip_fopen(archive_, name.c_str(), 0), zip_fclose);
    if (!member) throw DocxOpenError("cannot read " + name + ": " + zip_strerror(archive_));
    return member;
  }

 private:
  zip_t* archive_ = nullptr;
};

// How a part's read ended.
enum class PartEnd { COMPLETE, BYTE_LIMIT, DEPTH_LIMIT, STOPPED };

// Expat over one package part: namespaces split as "uri|local", UTF-8 whatever the document
// declares, no document type declaration (so no entity can expand), nesting bounded. Comments and
// processing instructions reach the reader only as a signal, never copied out of expat's buffer.
// Handlers never throw into expat: a failure is kept and rethrown once expat has returned.
class PartParser {
 public:
  explicit PartParser(std::string part) : parser_(XML_ParserCreateNS("UTF-8", '|')), part_(std::move(part)) {
    if (!parser_) throw std::bad_alloc();
    XML_SetHashSalt(parser_, expat_hash_salt());
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetStartDoctypeDeclHandler(parser_, on_doctype);
    // Without these the section markers would reach the default handler as markup.
    XML_SetCdataSectionHandler(
        parser_, [](void*) {}, [](void*) {});
    XML_SetDefaultHandler(parser_, on_default);
  }
  virtual ~PartParser() { XML_ParserFree(parser_); }
  PartParser(const PartParser&) = delete;
  PartParser& operator=(const PartParser&) = delete;

  // Streams `member` through the parser, at most `max_bytes` inflated bytes of it. Throws
  // DocxOpenError when the XML is not well-formed (in the bytes read) or cannot be inflated.
  PartEnd parse(zip_file_t* member, std::uint64_t max_bytes) {
    std::uint64_t fed = 0;
    for (;;) {
      const std::uint64_t room = max_bytes - fed;
      if (room == 0) {
        char beyond = 0;
        const zip_int64_t more = zip_fread(member, &beyond, 1);
        if (more < 0) throw inflate_error(member);
        if (more > 0) return PartEnd::BYTE_LIMIT;
        check(XML_Parse(parser_, nullptr, 0, XML_TRUE));
        return end_;
      }
      // While one long token (a comment, a tag with a huge attribute) stays unparsed, expat scans
      // it again with each piece; pieces as large as what waits keep that linear.
      const std::uint64_t waiting = fed - std::min(fed, last_event_);
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(READ_CHUNK, waiting), room));
      void* buffer = XML_GetBuffer(parser_, static_cast<int>(want));
      if (!buffer) throw std::bad_alloc();
      const zip_int64_t got = zip_fread(member, buffer, want);
      if (got < 0) throw inflate_error(member);
      fed += static_cast<std::uint64_t>(got);
      const bool last = got == 0;
      check(XML_ParseBuffer(parser_, static_cast<int>(got), last));
      if (end_ != PartEnd::COMPLETE || last) return end_;
    }
  }

 protected:
  // The element's depth() counts it; attributes alternate names and values, null-terminated.
  virtual void start(std::string_view name, const char** attributes) = 0;
  virtual void end() = 0;
  virtual void text(std::string_view) {}
  // A comment or processing instruction was passed over.
  virtual void markup() {}

  std::uint32_t depth() const { return depth_; }
  void want_text(bool wanted) { XML_SetCharacterDataHandler(parser_, wanted ? on_text : nullptr); }
  // Ends the read from inside a handler.
  void stop(PartEnd end) {
    if (end_ == PartEnd::COMPLETE) end_ = end;
    XML_StopParser(parser_, XML_FALSE);
  }

 private:
  static PartParser& self(void* data) { return *static_cast<PartParser*>(data); }

  // Runs a handler's work unless the read has ended; nothing may unwind through expat, which is C.
  template <typename Body>
  static void guarded(void* data, Body&& body) noexcept {
    PartParser& parser = self(data);
    if (parser.end_ != PartEnd::COMPLETE || parser.error_) return;
    parser.last_event_ = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser.parser_));
    try {
      body(parser);
    } catch (...) {
      parser.error_ = std::current_exception();
      XML_StopParser(parser.parser_, XML_FALSE);
    }
  }

  static void on_start(void* data, const char* name, const char** attributes) {
    guarded(data, [&](PartParser& parser) {
      if (++parser.depth_ > TEMPLATE_MAX_XML_DEPTH) return parser.stop(PartEnd::DEPTH_LIMIT);
      parser.start(name, attributes);
    });
  }
  static void on_end(void* data, const char*) {
    guarded(data, [&](PartParser& parser) {
      parser.end();
      --parser.depth_;
    });
  }
  static void on_text(void* data, const char* text, int size) {
    guarded(data, [&](PartParser& parser) { parser.text(std::string_view(text, static_cast<std::size_t>(size))); });
  }
  // Comments, processing instructions and character data nobody wants, handed over in place.
  // Setting this handler is what keeps expat from copying comments out for a comment handler.
  static void on_default(void* data, const char* text, int size) {
    guarded(data, [&](PartParser& parser) {
      const std::string_view bytes(text, static_cast<std::size_t>(size));
      if (bytes.starts_with('<')) parser.markup();
    });
  }
  static void on_doctype(void* data, const char*, const char*, const char*, int) {
    guarded(data, [&](PartParser& parser) -> void { throw DocxOpenError(parser.part_ + " declares a document type"); });
  }

  // Rethrows a handler's failure; a stop from a handler is no error.
  void check(XML_Status status) {
    if (error_) std::rethrow_exception(error_);
    if (status == XML_STATUS_OK || end_ != PartEnd::COMPLETE) return;
    throw DocxOpenError(part_ + " is not well-formed XML: " + XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(parser_)));
  }

  DocxOpenError inflate_error(zip_file_t* member) const {
    return DocxOpenError("cannot read " + part_ + ": " + zip_file_strerror(member));
  }

  XML_Parser parser_;
  std::string part_;
  std::uint32_t depth_ = 0;
  std::uint64_t last_event_ = 0;
  PartEnd end_ = PartEnd::COMPLETE;
  std::exception_ptr error_;
};

// The local part of an expat name ("uri|local" or "local").
std::string_view local_name(std::string_view name) { return name.substr(name.rfind('|') + 1); }

// The value of the attribute `name` (expat's form); nothing when absent.
std::optional<std::string_view> attribute(const char** attributes, std::string_view name) {
  for (const char** at = attributes; *at; at += 2) {
    if (name == at[0]) return std::string_view(at[1]);
  }
  return std::nullopt;
}

// Reads a small package part; its bounds are refused, not caps.
void read_small_part(const std::string& name, PartParser& reader, zip_file_t* member) {
  switch (reader.parse(member, MAX_PACKAGE_PART_BYTES)) {
    case PartEnd::BYTE_LIMIT:
      throw DocxOpenError(name + " inflates to more than " + std::to_string(MAX_PACKAGE_PART_BYTES >> 20) + " MiB");
    case PartEnd::DEPTH_LIMIT:
      throw DocxOpenError(name + " nests elements too deeply");
    default:
      return;
  }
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

// The root's Relationship children (any namespace) of the officeDocument type.
class MainDocumentRelationships : public PartParser {
 public:
  MainDocumentRelationships() : PartParser("_rels/.rels") {}
  std::size_t count = 0;
  std::string target;
  bool external = false;

 private:
  void start(std::string_view name, const char** attributes) override {
    if (depth() != 2 || local_name(name) != "Relationship") return;
    if (attribute(attributes, "Type").value_or("") != OFFICE_DOCUMENT_REL) return;
    if (count++ > 0) return;
    target = attribute(attributes, "Target").value_or("");
    external = attribute(attributes, "TargetMode").value_or("") == "External";
  }
  void end() override {}
};

// The main document part, found through the package's single officeDocument relationship.
std::string main_document_part(const ZipArchive& archive) {
  MainDocumentRelationships rels;
  // A package without relationships simply has no main document.
  if (const ZipMember member = archive.open("_rels/.rels")) read_small_part("_rels/.rels", rels, member.get());
  const std::string type(OFFICE_DOCUMENT_REL);
  if (rels.count == 0) throw DocxOpenError("no relationship of type '" + type + "' in collection");
  if (rels.count > 1) throw DocxOpenError("multiple relationships of type '" + type + "' in collection");
  if (rels.external) throw DocxOpenError("the main document relationship points outside the package");
  return part_name_from_target(rels.target);
}

// The last Override for the part and the last Default for its extension, compared ignoring case.
class ContentTypes : public PartParser {
 public:
  explicit ContentTypes(const std::string& part_name)
      : PartParser("[Content_Types].xml"),
        wanted_part_(core::lower(part_name)),
        wanted_extension_(core::lower(part_extension(part_name))) {}
  std::optional<std::string> override_type;
  std::optional<std::string> default_type;

 private:
  void start(std::string_view name, const char** attributes) override {
    if (depth() != 2) return;
    const std::string_view local = local_name(name);
    const auto content_type = [&] { return std::string(attribute(attributes, "ContentType").value_or("")); };
    if (local == "Override" && core::lower(attribute(attributes, "PartName").value_or("")) == wanted_part_) {
      override_type = content_type();
    } else if (local == "Default" &&
               core::lower(attribute(attributes, "Extension").value_or("")) == wanted_extension_) {
      default_type = content_type();
    }
  }
  void end() override {}

  std::string wanted_part_;
  std::string wanted_extension_;
};

std::string content_type_of(const ZipArchive& archive, const std::string& part_name) {
  const std::string name = "[Content_Types].xml";
  const ZipMember member = archive.open(name);
  if (!member) throw DocxOpenError("There is no item named '" + name + "' in the archive");
  ContentTypes types(part_name);
  read_small_part(name, types, member.get());
  if (types.override_type) return *types.override_type;
  if (types.default_type) return *types.default_type;
  throw DocxOpenError("no content type for part '" + part_name + "'");
}

// ---- Word body ----

// Python's int() of a text: white space around it, an optional sign, decimal digits of any script
// with single underscores between them. Saturates at MAX_GRID_POSITION.
std::optional<std::int64_t> python_int(std::string_view text) {
  enum class State { LEAD, SIGN, DIGITS, UNDERSCORE, TRAIL, INVALID } state = State::LEAD;
  bool negative = false;
  std::int64_t value = 0;
  core::for_each_code_point(text, [&](std::uint32_t cp) {
    const bool space = core::is_python_space(cp);
    const int digit = core::decimal_digit_value(cp);
    switch (state) {
      case State::LEAD:
        if (space) return;
        if (cp == U'+' || cp == U'-') {
          negative = cp == U'-';
          state = State::SIGN;
          return;
        }
        break;
      case State::DIGITS:
        if (cp == U'_') {
          state = State::UNDERSCORE;
          return;
        }
        if (space) {
          state = State::TRAIL;
          return;
        }
        break;
      case State::TRAIL:
        state = space ? State::TRAIL : State::INVALID;
        return;
      case State::SIGN:
      case State::UNDERSCORE:
        break;
      case State::INVALID:
        return;
    }
    if (digit < 0) {
      state = State::INVALID;
      return;
    }
    value = value > MAX_GRID_POSITION / 10 ? MAX_GRID_POSITION : std::min(value * 10 + digit, MAX_GRID_POSITION);
    state = State::DIGITS;
  });
  if (state != State::DIGITS && state != State::TRAIL) return std::nullopt;
  return negative ? -value : value;
}

// One body table while it streams past. python-docx hands out a table's cells from one flat list:
// an entry for each grid column a cell spans, a vertical-merge continuation repeating the entry one
// grid row up, the list then cut into rows of grid-column length (so a short row borrows cells
// from the next). Only cells whose first entry falls within rows x grid columns are visited, and
// the rows are known only at the table's end; entries only grow, so the visited cells are a
// prefix, and each name need only be kept with the first entry it occurs at.
struct TableScan {
  bool has_grid = false;
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  std::int64_t entries = 0;
  std::optional<std::int64_t> first_continuation;  // entries before the first merge continuation
  std::optional<std::string> damage;
  std::vector<std::pair<std::string_view, std::int64_t>> names;  // views into `held`
  NameSet held;

  // The cell being read.
  std::string cell_text;
  bool cell_has_paragraph = false;
  bool cell_has_properties = false;
  bool cell_has_span = false;
  bool cell_has_merge = false;
  std::int64_t cell_span = 1;
  bool cell_continues = false;
};

// A paragraph's text as python-docx gives it: only its direct runs (so hyperlinks, fields and
// tracked insertions add nothing), each run's w:t text, w:tab as a tab, w:br and w:cr as line
// feeds. A w:t's text is its character data up to its first child node of any other kind (an
// element, a comment, a processing instruction), as lxml gives an element's text; CDATA belongs
// to it. A cell's text is its own paragraphs' texts joined by line feeds; tables nested in a cell
// are not read, nor anything outside the first w:body.
class WordBodyReader : public PartParser {
 public:
  explicit WordBodyReader(std::string part) : PartParser(std::move(part)) {}

  // Ends every open element, as if the part ended here: what was read of a paragraph or table
  // still counts.
  void close_open_elements() {
    while (!roles_.empty()) end();
  }

  bool has_body() const { return body_seen_; }
  const std::optional<std::string>& damage() const { return damage_; }
  PlaceholderCollector& collector() { return collector_; }
  // The bound that made the tables drop a name.
  const std::optional<ReadCap>& table_cap() const { return table_cap_; }
  // Table names go after every paragraph's.
  void add_table_names() {
    for (std::string& name : table_names_.take()) collector_.add_without_context(std::move(name));
  }

 private:
  enum class Role : std::uint8_t {
    OTHER,
    DOCUMENT,
    BODY,
    PARAGRAPH,
    RUN,
    TEXT,
    TABLE,
    GRID,
    ROW,
    CELL,
    CELL_PROPERTIES
  };

  static bool is_word(std::string_view name, std::string_view local) {
    return name.size() == WORD_NS.size() + 1 + local.size() && name.starts_with(WORD_NS) &&
           name[WORD_NS.size()] == '|' && name.ends_with(local);
  }

  static std::optional<std::string_view> word_attribute(const char** attributes, std::string_view local) {
    for (const char** at = attributes; *at; at += 2) {
      if (is_word(at[0], local)) return std::string_view(at[1]);
    }
    return std::nullopt;
  }

  void start(std::string_view name, const char** attributes) override {
    if (capturing_) end_text();  // a child element ends a w:t's text
    roles_.push_back(role_of(name, attributes));
  }

  Role role_of(std::string_view name, const char** attributes) {
    if (roles_.empty()) return is_word(name, "document") ? Role::DOCUMENT : Role::OTHER;
    switch (roles_.back()) {
      case Role::DOCUMENT:
        if (body_seen_ || !is_word(name, "body")) return Role::OTHER;
        body_seen_ = true;
        return Role::BODY;
      case Role::BODY:
        if (is_word(name, "p")) {
          paragraph_ = &paragraph_text_;
          paragraph_text_.clear();
          return Role::PARAGRAPH;
        }
        if (!is_word(name, "tbl")) return Role::OTHER;
        table_.emplace();
        return Role::TABLE;
      case Role::PARAGRAPH:
        return is_word(name, "r") ? Role::RUN : Role::OTHER;
      case Role::RUN:
        return run_item(name);
      case Role::TABLE:
        if (is_word(name, "tblGrid") && !table_->has_grid) {
          table_->has_grid = true;
          return Role::GRID;
        }
        if (!is_word(name, "tr")) return Role::OTHER;
        ++table_->rows;
        return Role::ROW;
      case Role::GRID:
        if (is_word(name, "gridCol")) ++table_->columns;
        return Role::OTHER;
      case Role::ROW:
        if (!is_word(name, "tc")) return Role::OTHER;
        start_cell();
        return Role::CELL;
      case Role::CELL:
        return cell_child(name);
      case Role::CELL_PROPERTIES:
        cell_property(name, attributes);
        return Role::OTHER;
      default:
        return Role::OTHER;
    }
  }

  Role run_item(std::string_view name) {
    if (is_word(name, "t")) {
      capturing_ = true;
      want_text(true);
      return Role::TEXT;
    }
    if (is_word(name, "tab")) {
      *paragraph_ += '\t';
    } else if (is_word(name, "br") || is_word(name, "cr")) {
      *paragraph_ += '\n';
    }
    return Role::OTHER;
  }

  void end() override {
    const Role role = roles_.back();
    roles_.pop_back();
    switch (role) {
      case Role::TEXT:
        if (capturing_) end_text();
        break;
      case Role::PARAGRAPH:
        if (roles_.back() == Role::BODY) {
          collector_.scan(paragraph_text_, true);
          paragraph_text_.clear();
          if (collector_.cap()) stop(PartEnd::STOPPED);
        }
        break;
      case Role::CELL:
        end_cell();
        break;
      case Role::TABLE:
        end_table();
        break;
      default:
        break;
    }
  }

  void text(std::string_view data) override { *paragraph_ += data; }
  void markup() override {
    if (capturing_) end_text();
  }
  void end_text() {
    capturing_ = false;
    want_text(false);
  }

  // ---- tables ----

  void start_cell() {
    TableScan& table = *table_;
    table.cell_text.clear();
    table.cell_has_paragraph = table.cell_has_properties = table.cell_has_span = table.cell_has_merge = false;
    table.cell_span = 1;
    table.cell_continues = false;
  }

  Role cell_child(std::string_view name) {
    TableScan& table = *table_;
    if (is_word(name, "tcPr") && !table.cell_has_properties) {
      table.cell_has_properties = true;
      return Role::CELL_PROPERTIES;
    }
    if (!is_word(name, "p")) return Role::OTHER;
    if (table.cell_has_paragraph) table.cell_text += '\n';
    table.cell_has_paragraph = true;
    paragraph_ = &table.cell_text;
    return Role::PARAGRAPH;
  }

  // w:gridSpan/@w:val: how many grid columns the cell spans (1 without it; 0 or less spans none).
  // w:vMerge without a value continues the merge, like w:val="continue".
  void cell_property(std::string_view name, const char** attributes) {
    TableScan& table = *table_;
    if (is_word(name, "gridSpan") && !table.cell_has_span) {
      table.cell_has_span = true;
      const auto value = word_attribute(attributes, "val");
      const auto number = value ? python_int(*value) : std::nullopt;
      if (!value) {
        damage_table("a table cell's w:gridSpan has no w:val");
      } else if (!number) {
        damage_table("a table cell's w:gridSpan is not a number");
      } else {
        table.cell_span = std::max<std::int64_t>(*number, 0);
      }
    } else if (is_word(name, "vMerge") && !table.cell_has_merge) {
      table.cell_has_merge = true;
      const auto value = word_attribute(attributes, "val");
      table.cell_continues = !value || *value == "continue";
    }
  }

  void damage_table(std::string message) {
    if (!table_->damage) table_->damage = std::move(message);
  }

  void end_cell() {
    TableScan& table = *table_;
    if (table.cell_span == 0) return;
    if (table.cell_continues) {
      if (!table.first_continuation) table.first_continuation = table.entries;
    } else {
      for_each_match(table.cell_text, [&](const Match& match) {
        if (table_cap_ || table.held.contains(match.name) || !within_bounds(table.held, match.name)) return;
        table.held.add(match.name);
        table.names.emplace_back(table.held.back(), table.entries);
      });
    }
    table.entries = std::min(table.entries + table.cell_span, MAX_GRID_POSITION);
    table.cell_text.clear();
  }

  // Table names wait for the paragraphs within the bounds of what could be kept; once a bound has
  // bitten, no more are held.
  bool within_bounds(const NameSet& names, std::string_view name) {
    const auto passed = passed_bound(names.size(), names.bytes() + name.size());
    if (passed && !table_cap_) table_cap_ = passed;
    return !passed;
  }

  void end_table() {
    TableScan table = std::move(*table_);
    table_.reset();
    if (table.rows == 0) return;
    if (!table.has_grid) table.damage = table.damage.value_or("a table has no w:tblGrid");
    if (table.first_continuation && *table.first_continuation < std::max<std::int64_t>(table.columns, 1)) {
      table.damage = table.damage.value_or("a vertically merged table cell has no cell above it");
    }
    if (table.damage) {
      if (!damage_) damage_ = std::move(table.damage);
      return;
    }
    const std::int64_t handed_out = table.rows > MAX_GRID_POSITION / std::max<std::int64_t>(table.columns, 1)
                                        ? MAX_GRID_POSITION
                                        : table.rows * table.columns;
    for (const auto& [name, entry] : table.names) {
      if (entry >= handed_out) break;
      if (table_names_.contains(name)) continue;
      if (!within_bounds(table_names_, name)) break;
      table_names_.add(name);
    }
  }

  std::vector<Role> roles_;
  bool body_seen_ = false;
  bool capturing_ = false;
  std::string paragraph_text_;
  std::string* paragraph_ = &paragraph_text_;  // where run text goes: a body paragraph or a cell
  std::optional<TableScan> table_;
  NameSet table_names_;
  std::optional<ReadCap> table_cap_;
  std::optional<std::string> damage_;
  PlaceholderCollector collector_;
};

void report_open_failure(const std::string& reason, const core::Logger* logger) {
  // The reason may quote a file name, which can hold anything a terminal would obey.
  const std::string message = "Could not open DOCX: " + core::escape_control_characters(reason);
  if (logger) {
    logger->warning(message);
  } else {
    std::cerr << message << std::endl;
  }
}

TemplateAnalysis analyze_docx(const fs::path& file_path, std::string_view file_type, const core::Logger* logger) {
  std::optional<WordBodyReader> reader;
  PartEnd end = PartEnd::COMPLETE;
  try {
    const ZipArchive archive(file_path);
    const std::string part_name = main_document_part(archive);
    const std::string content_type = content_type_of(archive, part_name);
    if (content_type != WORD_DOCUMENT_TYPE) {
      throw DocxOpenError("file '" + core::path_text(file_path) + "' is not a Word file, content type is '" +
                          content_type + "'");
    }
    const std::string member_name = part_name.substr(1);
    const ZipMember member = archive.open(member_name);
    if (!member) throw DocxOpenError("There is no item named '" + member_name + "' in the archive");
    reader.emplace(member_name);
    end = reader->parse(member.get(), TEMPLATE_MAX_DOCX_XML_BYTES);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    report_open_failure(e.what(), logger);
    return {};
  }
  if (end != PartEnd::COMPLETE) reader->close_open_elements();
  if (reader->damage()) throw TemplateReadError(*reader->damage());
  // Without the part's end nothing says that the body is missing rather than unread.
  if (end == PartEnd::COMPLETE && !reader->has_body()) {
    throw TemplateReadError("the Word document " + core::path_text(file_path) + " has no w:body");
  }
  reader->add_table_names();
  std::optional<ReadCap> cap;
  if (end == PartEnd::BYTE_LIMIT) cap = ReadCap{"limit_bytes", TEMPLATE_MAX_DOCX_XML_BYTES};
  if (end == PartEnd::DEPTH_LIMIT) cap = ReadCap{"limit_depth", TEMPLATE_MAX_XML_DEPTH};
  if (!cap) cap = reader->table_cap();
  return finish(reader->collector(), file_type, cap);
}

}  // namespace

TemplateAnalysis analyze_template_within_bounds(const std::filesystem::path& file_path, const core::Logger* logger) {
  const std::string ext = core::lower(core::file_extension(core::path_text(file_path.filename())));
  if (ext == ".docx") return analyze_docx(file_path, ext, logger);
  if (ext == ".html" || ext == ".htm") return analyze_html(file_path, ext);
  if (logger) logger->debug("Unsupported template type", {{"ext", ext}});
  return {};
}

std::vector<core::TemplatePlaceholder> analyze_template(const std::filesystem::path& file_path,
                                                        const core::Logger* logger) {
  return analyze_template_within_bounds(file_path, logger).placeholders;
}

}  // namespace probe
