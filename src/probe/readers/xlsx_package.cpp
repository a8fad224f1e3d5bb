// The package phase of the XLSX reader: the zip container, hardened XML parsing, relationships
// and the workbook part (which sheets there are, in which parts, in which state).
#include "probe/readers/xlsx_internal.h"

#include <expat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/text.h"
#include "probe/readers/expat_salt.h"
#include "probe/readers/regular_file.h"
#include "probe/readers/scratch_buffer.h"

namespace probe::xlsx_internal {
namespace {

constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr char REL_NS[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr unsigned char OLE_SIGNATURE[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr unsigned char ZIP_SIGNATURE[] = {'P', 'K', 3, 4};

// The workbook part's content types, in the order openpyxl looks for them.
constexpr const char* WORKBOOK_TYPES[] = {
    "application/vnd.ms-excel.template.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml",
    "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
};
constexpr char SHARED_STRINGS_TYPE[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
constexpr char COMMENTS_TYPE[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments";

// The workbook's descriptor, opened once so that the bytes checked are the bytes unzipped even
// when the file is replaced meanwhile; the open cannot block on a FIFO.
int open_workbook(const std::filesystem::path& file) {
  const RegularFileOpen opened = open_regular_file(file);
  if (opened.not_regular)
    fail(SourceFailure::NOT_A_REGULAR_FILE, "cannot open " + file.string() + ": not a regular file");
  if (opened.fd < 0) {
    fail(SourceFailure::UNREADABLE_FILE, "cannot open " + file.string() + ": " + std::strerror(opened.error));
  }
  return opened.fd;
}

std::string leading_bytes(int fd, const std::filesystem::path& file, std::size_t count) {
  std::string bytes(count, '\0');
  const long long read = read_at(fd, bytes.data(), count, 0);
  if (read < 0) {
    ::close(fd);
    fail(SourceFailure::UNREADABLE_FILE, "cannot read " + file.string());
  }
  bytes.resize(static_cast<std::size_t>(read));
  return bytes;
}

// Workbooks up to this size are read whole and unzipped from memory: libzip reading from the file
// seeks and reads each header and member on its own, a dozen system calls and more per workbook.
constexpr std::size_t WHOLE_READ_MAX_BYTES = std::size_t{1} << 20;

struct WholeFile {
  std::unique_ptr<ScratchBuffer> buffer;
  std::size_t size = 0;
};

// The file's bytes when it is no larger than WHOLE_READ_MAX_BYTES and reads whole; nothing
// otherwise, and libzip reads it from the descriptor.
std::optional<WholeFile> read_whole_if_small(int fd) {
  const auto size = open_file_size(fd);
  if (!size || *size == 0 || *size > WHOLE_READ_MAX_BYTES) return std::nullopt;
  WholeFile whole{std::make_unique<ScratchBuffer>(static_cast<std::size_t>(*size), ScratchUse::WHOLE_FILE),
                  static_cast<std::size_t>(*size)};
  std::size_t done = 0;
  while (done < whole.size) {
    const long long got = read_at(fd, whole.buffer->data() + done, whole.size - done, done);
    if (got <= 0) return std::nullopt;  // changed or unreadable: libzip says which
    done += static_cast<std::size_t>(got);
  }
  return whole;
}

bool starts_with_bytes(std::string_view data, const unsigned char* prefix, std::size_t size) {
  return data.size() >= size && std::memcmp(data.data(), prefix, size) == 0;
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

[[noreturn]] void fail_open(const std::filesystem::path& file, int code, std::string_view head) {
  const std::string what = "cannot open workbook " + file.string() + ": " + zip_error_text(code);
  switch (code) {
    case ZIP_ER_NOZIP:
      // A file that starts like a zip but has no central directory was cut short.
      if (starts_with_bytes(head, ZIP_SIGNATURE, sizeof ZIP_SIGNATURE)) fail(SourceFailure::DAMAGED_WORKBOOK, what);
      fail(SourceFailure::NOT_A_WORKBOOK, what);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_NOENT:
      fail(SourceFailure::UNREADABLE_FILE, what);
    case ZIP_ER_MEMORY:
      throw std::bad_alloc();
    default:
      fail(SourceFailure::DAMAGED_WORKBOOK, what);
  }
}

SourceFailure read_failure(int code) {
  switch (code) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return SourceFailure::ENCRYPTED_WORKBOOK;
    default:
      return SourceFailure::DAMAGED_WORKBOOK;
  }
}

// posixpath.normpath for a relative part name: "." and empty steps dropped, ".." taken back.
std::string normalise_part_name(std::string_view path) {
  std::vector<std::string_view> steps;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view step = path.substr(start, end - start);
    if (step == "..") {
      if (!steps.empty() && steps.back() != "..") {
        steps.pop_back();
      } else {
        steps.push_back(step);
      }
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& step : steps) {
    if (!out.empty()) out += '/';
    out += step;
  }
  return out.empty() ? "." : out;
}

std::string parent_folder(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

// Parts named by relationships resolve against the folder of the part that owns them.
std::string resolve_target(std::string_view owner_folder, std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  if (owner_folder.empty()) return normalise_part_name(target);
  return normalise_part_name(std::string(owner_folder) + "/" + std::string(target));
}

// Name-based lookups in expat's "uri|local" form.
std::string_view local_name(const char* name) {
  const std::string_view full(name);
  const auto bar = full.rfind('|');
  return bar == std::string_view::npos ? full : full.substr(bar + 1);
}

class PartVisitor {
 public:
  PartVisitor(const std::string& part, WorkbookBudget& budget, const std::function<void(const XmlElement&)>& visit)
      : xml_(part, this, budget), visit_(visit) {
    XML_SetElementHandler(xml_.handle(), on_start, on_end);
  }
  void parse(PartReader& reader) { xml_.parse(reader); }

 private:
  static void on_start(void* data, const char* name, const char** attributes) {
    auto& self = XmlParser::owner<PartVisitor>(data);
    guarded(self.xml_, [&] {
      if (!self.xml_.enter()) return;
      self.open_.emplace_back(local_name(name));
      const std::size_t depth = self.open_.size();
      const std::string_view parent = depth >= 2 ? std::string_view(self.open_[depth - 2]) : std::string_view();
      self.visit_(XmlElement{self.open_.back(), parent, self.xml_.depth(), attributes});
    });
  }
  static void on_end(void* data, const char*) {
    auto& self = XmlParser::owner<PartVisitor>(data);
    self.xml_.leave();
    if (!self.open_.empty()) self.open_.pop_back();
  }

  XmlParser xml_;
  const std::function<void(const XmlElement&)>& visit_;
  std::vector<std::string> open_;
};

// The content types the reader looks for: the first override part of each, and whether a default
// names it. Nothing else is kept, so a long list costs no memory.
struct ContentTypes {
  std::vector<std::optional<std::string>> overrides =
      std::vector<std::optional<std::string>>(std::size(WORKBOOK_TYPES));
  std::vector<bool> defaults = std::vector<bool>(std::size(WORKBOOK_TYPES));
  std::optional<std::string> shared_strings;
};

std::optional<std::size_t> workbook_type_index(std::string_view type) {
  for (std::size_t i = 0; i < std::size(WORKBOOK_TYPES); ++i) {
    if (type == WORKBOOK_TYPES[i]) return i;
  }
  return std::nullopt;
}

// openpyxl drops the first character, the leading slash of a well-formed part name.
std::string override_part(std::string_view part_name) {
  return part_name.empty() ? std::string() : std::string(part_name.substr(1));
}

ContentTypes read_content_types(const XlsxPackage& package) {
  ContentTypes types;
  visit_part(package, "[Content_Types].xml", XLSX_MAX_SMALL_PART_BYTES, [&](const XmlElement& element) {
    if (element.depth != 2) return;
    const std::string_view type = element.attribute("ContentType").value_or("");
    if (element.name == "Override") {
      const std::string_view part = element.attribute("PartName").value_or("");
      if (type == SHARED_STRINGS_TYPE && !types.shared_strings) types.shared_strings = override_part(part);
      const auto index = workbook_type_index(type);
      if (index && !types.overrides[*index]) types.overrides[*index] = override_part(part);
    } else if (element.name == "Default") {
      if (const auto index = workbook_type_index(type)) types.defaults[*index] = true;
    }
  });
  return types;
}

std::string workbook_part(const ContentTypes& types) {
  for (const auto& part : types.overrides) {
    if (part) return *part;
  }
  if (std::find(types.defaults.begin(), types.defaults.end(), true) != types.defaults.end()) return "xl/workbook.xml";
  fail(SourceFailure::DAMAGED_WORKBOOK, "the package names no workbook part");
}

// Python's bool() of an attribute after openpyxl's own false words.
bool attribute_flag(std::string_view value) {
  return !(value.empty() || value == "false" || value == "f" || value == "0");
}

struct SheetRecord {
  std::string name;
  std::string state;
  std::optional<std::string> id;
};

bool is_invalid_title(std::string_view name) { return name.empty() || name.find_first_of("\\*?:/[]") != name.npos; }

// Sheet titles as openpyxl tells them apart: ignoring case.
class SheetTitles {
 public:
  explicit SheetTitles(WorkbookBudget& budget) : budget_(budget) {}

  // openpyxl's avoid_duplicate_name: a title already taken gets the next number after the highest
  // one written behind any earlier occurrence of it. Adds the title; returns it.
  std::string add(const std::string& name) {
    std::string lowered = core::lower(name);
    budget_.work(lowered.size());
    std::string title = taken_.contains(lowered) ? numbered(name, lowered) : name;
    if (title != name) lowered = core::lower(title);
    if (!joined_.empty()) joined_ += ',';
    joined_ += lowered;
    taken_.insert(std::move(lowered));
    return title;
  }

 private:
  std::string numbered(const std::string& name, const std::string& needle) {
    budget_.work(joined_.size() * needle.size());  // what the searches below may cost
    long long highest = 0;
    for (std::size_t at = joined_.find(needle); at != std::string::npos; at = joined_.find(needle, at)) {
      at += needle.size();
      std::size_t end = at;
      while (end < joined_.size() && end - at < 18 && joined_[end] >= '0' && joined_[end] <= '9') ++end;
      if (end > at) highest = std::max(highest, std::stoll(joined_.substr(at, end - at)));
      at = end;
    }
    return name + std::to_string(highest + 1);
  }

  WorkbookBudget& budget_;
  std::unordered_set<std::string> taken_;  // lower-cased
  std::string joined_;                     // the lower-cased titles joined by commas, as openpyxl searches them
};

}  // namespace

[[noreturn]] void fail(SourceFailure failure, const std::string& message) {
  throw SourceProfileError(failure, message);
}

void WorkbookBudget::exceeded(std::uint64_t bound, const char* what) {
  fail(SourceFailure::WORKBOOK_BUDGET_EXCEEDED,
       "reading the workbook takes more than " + std::to_string(bound) + " " + what);
}

XlsxPackage::XlsxPackage(const std::filesystem::path& file) {
  const int fd = open_workbook(file);
  const std::string head = leading_bytes(fd, file, sizeof OLE_SIGNATURE);
  if (starts_with_bytes(head, OLE_SIGNATURE, sizeof OLE_SIGNATURE)) {
    ::close(fd);
    fail(SourceFailure::ENCRYPTED_WORKBOOK, "the workbook " + file.string() + " is an encrypted OLE container");
  }
  if (auto whole = read_whole_if_small(fd)) {
    ::close(fd);
    whole_ = std::move(whole->buffer);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(whole_->data(), whole->size, 0, &error);
    if (source != nullptr) archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive_) {
      const int code = zip_error_code_zip(&error);
      zip_error_fini(&error);
      if (source != nullptr) zip_source_free(source);
      fail_open(file, code, head);
    }
    zip_error_fini(&error);
    return;
  }
  int code = 0;
  archive_ = zip_fdopen(fd, 0, &code);  // owns the descriptor once opened
  if (!archive_) {
    ::close(fd);
    fail_open(file, code, head);
  }
}

XlsxPackage::~XlsxPackage() { zip_discard(archive_); }

bool XlsxPackage::has_part(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), 0) >= 0; }

PartReader::PartReader(const XlsxPackage& package, const std::string& name, std::uint64_t max_bytes)
    : budget_(package.budget()), name_(name), max_bytes_(max_bytes) {
  const zip_int64_t index = zip_name_locate(package.archive(), name.c_str(), 0);
  if (index < 0) fail(SourceFailure::DAMAGED_WORKBOOK, "the workbook lacks its part " + name);
  file_ = zip_fopen_index(package.archive(), static_cast<zip_uint64_t>(index), 0);
  if (!file_) {
    zip_error_t* error = zip_get_error(package.archive());
    fail(read_failure(zip_error_code_zip(error)), "cannot open part " + name + ": " + zip_error_strerror(error));
  }
}

PartReader::~PartReader() {
  if (file_) zip_fclose(file_);
}

std::size_t PartReader::read(char* buffer, std::size_t size) {
  const zip_int64_t got = zip_fread(file_, buffer, size);
  if (got < 0) {
    zip_error_t* error = zip_file_get_error(file_);
    fail(read_failure(zip_error_code_zip(error)), "cannot inflate part " + name_ + ": " + zip_error_strerror(error));
  }
  total_ += static_cast<std::uint64_t>(got);
  if (total_ > max_bytes_) {
    fail(SourceFailure::LIMIT_EXCEEDED, "part " + name_ + " inflates beyond " + std::to_string(max_bytes_) + " bytes");
  }
  budget_.inflated(static_cast<std::uint64_t>(got));
  return static_cast<std::size_t>(got);
}

// ---- the markup gate ----

namespace {

// Entity and character references: "&amp;" to "&#x10FFFF;" and a little more. With document type
// declarations refused no longer name is defined, so expat would refuse it anyway.
constexpr std::size_t MAX_REFERENCE_BYTES = 64;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next "<" or "&" from `pos`, or the end. Markup comes every few bytes in most parts, where a
// plain loop beats a library call; long texts go to memchr.
std::size_t find_markup(std::string_view bytes, std::size_t pos) {
  const std::size_t near_end = std::min(bytes.size(), pos + 16);
  for (; pos < near_end; ++pos) {
    if (bytes[pos] == '<' || bytes[pos] == '&') return pos;
  }
  if (pos == bytes.size()) return pos;
  const auto find = [&](char c, std::size_t end) {
    const void* found = std::memchr(bytes.data() + pos, c, end - pos);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) : end;
  };
  const std::size_t open = find('<', bytes.size());
  return find('&', open);
}

// The XML declaration's start, "<?xml" and a blank or "?", in any case as expat refuses it.
bool could_start_declaration(std::string_view head) {
  constexpr std::string_view DECLARATION = "<?xml";
  for (std::size_t i = 0; i < head.size() && i < DECLARATION.size(); ++i) {
    if ((head[i] | (i >= 2 ? 0x20 : 0)) != DECLARATION[i]) return false;
  }
  return head.size() <= DECLARATION.size() || is_xml_space(head[5]) || head[5] == '?';
}

}  // namespace

void MarkupGate::feed(std::string_view bytes) {
  if (seen_ < 2) check_encoding(bytes);
  from_ = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    switch (state_) {
      case State::TEXT:
        pos = read_text(bytes, pos);
        break;
      case State::MARKUP:
        pos = read_markup_start(bytes, pos);
        break;
      case State::TAG:
        pos = read_tag(bytes, pos);
        break;
      case State::REFERENCE:
        pos = read_reference(bytes, pos);
        break;
      case State::COMMENT:
        pos = skip_comment(bytes, pos);
        break;
      case State::PROCESSING:
        pos = skip_processing(bytes, pos);
        break;
      case State::CDATA:
        pos = pass_cdata(bytes, pos);
        break;
    }
  }
  switch (state_) {
    case State::MARKUP:
    case State::TAG:
    case State::REFERENCE:
      // Held until its end comes: at most XLSX_MAX_TAG_BYTES, as read_tag checks.
      if (held_.empty()) pass_until(bytes, markup_at_);
      held_.append(bytes.substr(from_));
      from_ = bytes.size();
      break;
    case State::COMMENT:
    case State::PROCESSING:
      break;
    case State::TEXT:
    case State::CDATA:
      pass_until(bytes, bytes.size());
      break;
  }
}

void MarkupGate::finish() {
  if (state_ == State::COMMENT || state_ == State::PROCESSING) {
    fail(SourceFailure::DAMAGED_WORKBOOK, "part " + part_name_ + " ends inside a comment or processing instruction");
  }
  if (!held_.empty()) sink_(held_);
  held_.clear();
}

void MarkupGate::check_encoding(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size() && seen_ < 2; ++i, ++seen_) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == 0 || (seen_ == 0 && (byte == 0xFE || byte == 0xFF))) {
      fail(SourceFailure::DAMAGED_WORKBOOK,
           "part " + part_name_ + " is not written in UTF-8 or another 8-bit encoding");
    }
  }
}

void MarkupGate::pass_until(std::string_view bytes, std::size_t end) {
  if (end > from_) sink_(bytes.substr(from_, end - from_));
  from_ = end;
}

// The markup that began with earlier bytes is complete at `end` and goes on whole. (Markup that
// began with these bytes simply stays among the bytes to pass.)
void MarkupGate::release_held(std::string_view bytes, std::size_t end) {
  if (held_.empty()) return;
  held_.append(bytes.substr(from_, end - from_));
  sink_(held_);
  held_.clear();
  from_ = end;
}

// The markup from its "<" to `end` is dropped.
void MarkupGate::drop_markup(std::string_view bytes, std::size_t end) {
  if (held_.empty()) pass_until(bytes, markup_at_);
  held_.clear();
  from_ = end;
}

void MarkupGate::start_tag() {
  state_ = State::TAG;
  tag_bytes_ = 1;
  quote_ = 0;
}

// The ">" of the tag whose "<" is at `open`, quoted values skipped; the end of the bytes when the
// tag goes on past them.
std::size_t MarkupGate::whole_tag_end(std::string_view bytes, std::size_t open) {
  for (std::size_t i = open + 1; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '>') return i - open > XLSX_MAX_TAG_BYTES ? bytes.size() : i;  // read_tag refuses it
    if (c == '"' || c == '\'') {
      const void* close = std::memchr(bytes.data() + i + 1, c, bytes.size() - i - 1);
      if (!close) break;
      i = static_cast<std::size_t>(static_cast<const char*>(close) - bytes.data());
    }
  }
  return bytes.size();
}

// Text and the tags and references in it, until other markup or the end of the bytes.
std::size_t MarkupGate::read_text(std::string_view bytes, std::size_t pos) {
  for (;;) {
    const std::size_t at = find_markup(bytes, pos);
    if (at == bytes.size()) return at;
    markup_at_ = at;
    if (bytes[at] == '&') {
      state_ = State::REFERENCE;
      tag_bytes_ = 0;
      pos = read_reference(bytes, at);
    } else if (at + 1 == bytes.size() || bytes[at + 1] == '!' || bytes[at + 1] == '?') {
      state_ = State::MARKUP;
      head_.assign(1, '<');
      return at + 1;
    } else {
      // Almost every "<" starts a tag, which its next byte tells at once.
      const std::size_t close = whole_tag_end(bytes, at);
      if (close == bytes.size()) {
        start_tag();
        return read_tag(bytes, at + 1);
      }
      pos = close + 1;
    }
    if (state_ != State::TEXT) return pos;
  }
}

// From "&" to ";", which must come soon. A "<" first ends it too, for expat to refuse.
std::size_t MarkupGate::read_reference(std::string_view bytes, std::size_t pos) {
  const std::size_t end = std::min(bytes.size(), pos + (MAX_REFERENCE_BYTES - tag_bytes_));
  const std::size_t stop = static_cast<std::size_t>(
      std::find_if(bytes.begin() + pos, bytes.begin() + end, [](char c) { return c == ';' || c == '<'; }) -
      bytes.begin());
  if (stop == end) {
    tag_bytes_ += end - pos;
    if (tag_bytes_ >= MAX_REFERENCE_BYTES) {
      fail(SourceFailure::DAMAGED_WORKBOOK, "part " + part_name_ + " has an \"&\" that starts no reference");
    }
    return end;
  }
  pos = bytes[stop] == ';' ? stop + 1 : stop;
  release_held(bytes, pos);
  state_ = State::TEXT;
  return pos;
}

// After "<" with "!" or "?", or at the end of the bytes: waits for the bytes that tell a comment,
// CDATA section, processing instruction, declaration or tag apart.
std::size_t MarkupGate::read_markup_start(std::string_view bytes, std::size_t pos) {
  constexpr std::string_view COMMENT_START = "<!--";
  constexpr std::string_view CDATA_START = "<![CDATA[";
  head_ += bytes[pos++];
  const bool declaration = head_[1] == '?' && could_start_declaration(head_);
  if (head_ == COMMENT_START) {
    drop_markup(bytes, pos);
    state_ = State::COMMENT;
    run_ = 0;
  } else if (head_ == CDATA_START) {
    release_held(bytes, pos);
    state_ = State::CDATA;
    run_ = 0;
  } else if (COMMENT_START.starts_with(head_) || CDATA_START.starts_with(head_) || (declaration && head_.size() <= 5)) {
    // not told apart yet
  } else if (head_[1] == '?' && !declaration) {
    drop_markup(bytes, pos);
    state_ = State::PROCESSING;
    run_ = head_.back() == '?' ? 1 : 0;
  } else {
    // A tag, a declaration or the XML declaration: the tag reader takes the last byte again.
    start_tag();
    tag_bytes_ = head_.size() - 1;
    --pos;
  }
  return pos;
}

std::size_t MarkupGate::read_tag(std::string_view bytes, std::size_t pos) {
  const std::size_t start = pos;
  while (pos < bytes.size()) {
    if (quote_ != 0) {
      const void* close = std::memchr(bytes.data() + pos, quote_, bytes.size() - pos);
      if (!close) {
        pos = bytes.size();
        break;
      }
      pos = static_cast<std::size_t>(static_cast<const char*>(close) - bytes.data()) + 1;
      quote_ = 0;
      continue;
    }
    const char c = bytes[pos];
    if (c == '>') break;
    if (c == '"' || c == '\'') quote_ = c;
    ++pos;
  }
  tag_bytes_ += pos - start;
  if (tag_bytes_ > XLSX_MAX_TAG_BYTES) {
    fail(SourceFailure::LIMIT_EXCEEDED,
         "part " + part_name_ + " has a tag longer than " + std::to_string(XLSX_MAX_TAG_BYTES) + " bytes");
  }
  if (pos == bytes.size()) return pos;
  ++pos;  // the ">"
  release_held(bytes, pos);
  state_ = State::TEXT;
  return pos;
}

std::size_t MarkupGate::skip_comment(std::string_view bytes, std::size_t pos) {
  while (pos < bytes.size()) {
    if (run_ == 0) {
      const void* dash = std::memchr(bytes.data() + pos, '-', bytes.size() - pos);
      if (!dash) {
        pos = bytes.size();
        break;
      }
      pos = static_cast<std::size_t>(static_cast<const char*>(dash) - bytes.data()) + 1;
      run_ = 1;
      continue;
    }
    const char c = bytes[pos++];
    if (run_ == 1) {
      run_ = c == '-' ? 2 : 0;
    } else if (c == '>') {
      state_ = State::TEXT;
      break;
    } else {
      fail(SourceFailure::DAMAGED_WORKBOOK, "part " + part_name_ + " has \"--\" inside a comment");
    }
  }
  from_ = pos;
  return pos;
}

std::size_t MarkupGate::skip_processing(std::string_view bytes, std::size_t pos) {
  while (pos < bytes.size()) {
    if (run_ == 0) {
      const void* mark = std::memchr(bytes.data() + pos, '?', bytes.size() - pos);
      if (!mark) {
        pos = bytes.size();
        break;
      }
      pos = static_cast<std::size_t>(static_cast<const char*>(mark) - bytes.data()) + 1;
      run_ = 1;
      continue;
    }
    const char c = bytes[pos++];
    if (c == '>') {
      state_ = State::TEXT;
      break;
    }
    run_ = c == '?' ? 1 : 0;
  }
  from_ = pos;
  return pos;
}

std::size_t MarkupGate::pass_cdata(std::string_view bytes, std::size_t pos) {
  while (pos < bytes.size()) {
    if (run_ == 0) {
      const void* bracket = std::memchr(bytes.data() + pos, ']', bytes.size() - pos);
      if (!bracket) {
        pos = bytes.size();
        break;
      }
      pos = static_cast<std::size_t>(static_cast<const char*>(bracket) - bytes.data()) + 1;
      run_ = 1;
      continue;
    }
    const char c = bytes[pos++];
    if (c == '>' && run_ >= 2) {
      state_ = State::TEXT;
      break;
    }
    run_ = c == ']' ? 2 : 0;
  }
  return pos;
}

// ---- the parser ----

XmlParser::XmlParser(std::string part_name, void* owner, WorkbookBudget& budget)
    : parser_(XML_ParserCreateNS(nullptr, '|')),
      owner_(owner),
      part_name_(std::move(part_name)),
      budget_(budget),
      gate_(part_name_, [this](std::string_view bytes) { parse_piece(bytes, false); }) {
  if (!parser_) throw std::bad_alloc();
  XML_SetHashSalt(parser_, expat_hash_salt());
  XML_SetUserData(parser_, this);
  // Workbooks never need a DTD; refusing it rules out entity expansion of any kind.
  XML_SetStartDoctypeDeclHandler(parser_, [](void* data, const char*, const char*, const char*, int) {
    auto& self = *static_cast<XmlParser*>(data);
    guarded(self,
            [&] { fail(SourceFailure::DAMAGED_WORKBOOK, "part " + self.part_name_ + " declares a document type"); });
  });
}

XmlParser::~XmlParser() { XML_ParserFree(parser_); }

void XmlParser::stop(std::exception_ptr error) {
  if (!error_) error_ = std::move(error);
  XML_StopParser(parser_, XML_FALSE);
}

void XmlParser::refuse_nesting() {
  stop(std::make_exception_ptr(
      SourceProfileError(SourceFailure::DAMAGED_WORKBOOK, "part " + part_name_ + " nests elements too deeply")));
}

void XmlParser::parse_piece(std::string_view bytes, bool last) {
  budget_.parsed(bytes.size());
  if (XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), last) != XML_STATUS_OK || error_) {
    throw_error();
  }
}

void XmlParser::parse(PartReader& reader) {
  const ScratchBuffer buffer(READ_CHUNK);
  for (;;) {
    const std::size_t got = reader.read(buffer.data(), READ_CHUNK);
    if (got == 0) break;
    gate_.feed(std::string_view(buffer.data(), got));
  }
  gate_.finish();
  parse_piece({}, true);
}

void XmlParser::feed(const char* data, std::size_t size, bool last) {
  if (size > 0) gate_.feed(std::string_view(data, size));
  if (!last) return;
  gate_.finish();
  parse_piece({}, true);
}

void XmlParser::throw_error() {
  if (error_) std::rethrow_exception(error_);
  fail(SourceFailure::DAMAGED_WORKBOOK, "part " + part_name_ +
                                            " is not well-formed XML: " + XML_ErrorString(XML_GetErrorCode(parser_)) +
                                            " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)));
}

std::optional<std::string_view> XmlElement::attribute(std::string_view wanted, std::string_view ns) const {
  for (const char** at = attributes; *at; at += 2) {
    const std::string_view full(at[0]);
    const auto bar = full.rfind('|');
    const std::string_view attribute_ns = bar == full.npos ? std::string_view() : full.substr(0, bar);
    const std::string_view local = bar == full.npos ? full : full.substr(bar + 1);
    if (local == wanted && attribute_ns == ns) return std::string_view(at[1]);
  }
  return std::nullopt;
}

void visit_part(const XlsxPackage& package, const std::string& part, std::uint64_t max_bytes,
                const std::function<void(const XmlElement&)>& visit) {
  PartReader reader(package, part, max_bytes);
  PartVisitor visitor(part, package.budget(), visit);
  visitor.parse(reader);
}

std::string relationships_part(const std::string& part) {
  const std::string folder = parent_folder(part);
  const std::string name = part.substr(folder.empty() ? 0 : folder.size() + 1);
  return (folder.empty() ? "" : folder + "/") + "_rels/" + name + ".rels";
}

Relationships read_relationships(const XlsxPackage& package, const std::string& part,
                                 const std::unordered_set<std::string_view>& wanted, bool with_comments) {
  Relationships relationships;
  const std::string rels = relationships_part(part);
  if (!package.has_part(rels)) return relationships;
  const std::string owner_folder = parent_folder(part);
  std::unordered_set<std::string> comments_seen;
  visit_part(package, rels, XLSX_MAX_SMALL_PART_BYTES, [&](const XmlElement& element) {
    if (element.depth != 2 || element.name != "Relationship") return;
    const std::string_view id = element.attribute("Id").value_or("");
    const std::string_view type = element.attribute("Type").value_or("");
    const bool comments = type == COMMENTS_TYPE;
    const bool kept = wanted.contains(id) && !relationships.by_id_.contains(std::string(id));
    if (!kept && !(comments && with_comments)) return;
    std::string target(element.attribute("Target").value_or(""));
    if (element.attribute("TargetMode").value_or("") != "External") target = resolve_target(owner_folder, target);
    if (comments && with_comments && comments_seen.insert(target).second) {
      if (!package.has_part(target)) fail(SourceFailure::DAMAGED_WORKBOOK, "the workbook lacks its part " + target);
      relationships.comments_parts_.push_back(target);
    }
    if (!kept) return;
    Relationship relationship{std::string(id), RelationshipKind::OTHER, std::move(target)};
    if (comments) {
      relationship.kind = RelationshipKind::COMMENTS;
    } else if (type.find("chartsheet") != std::string_view::npos) {
      relationship.kind = RelationshipKind::CHARTSHEET;
    }
    relationships.by_id_.emplace(relationship.id, std::move(relationship));
  });
  return relationships;
}

const Relationship* Relationships::find(std::string_view id) const {
  const auto found = by_id_.find(std::string(id));
  return found == by_id_.end() ? nullptr : &found->second;
}

namespace {

// openpyxl takes the tab as a Python int (text that is none counts as the first tab here, where
// openpyxl would refuse the workbook) and indexes its sheets with it, so a negative tab counts from
// the end.
std::int64_t active_tab_index(std::string_view text) {
  const auto number = parse_cell_number(text);
  if (!number || !number->whole || number->digits.size() > 12) return 0;
  return std::stoll(number->digits);
}

// The position among the worksheets of the sheet at `tab`; none when that is a chart sheet or no
// sheet at all.
std::optional<std::size_t> active_worksheet(const std::vector<bool>& is_worksheet, std::int64_t tab) {
  const auto count = static_cast<std::int64_t>(is_worksheet.size());
  if (tab < 0) tab += count;
  if (tab < 0 || tab >= count || !is_worksheet[static_cast<std::size_t>(tab)]) return std::nullopt;
  return static_cast<std::size_t>(std::count(is_worksheet.begin(), is_worksheet.begin() + tab, true));
}

}  // namespace

WorkbookInfo read_workbook_info(const XlsxPackage& package) {
  const ContentTypes types = read_content_types(package);
  const std::string part = workbook_part(types);
  WorkbookInfo info;
  info.shared_strings_part = types.shared_strings;

  std::vector<SheetRecord> records;
  std::optional<std::int64_t> active_tab;  // of the first view
  visit_part(package, part, XLSX_MAX_SMALL_PART_BYTES, [&](const XmlElement& element) {
    if (element.depth == 2 && element.name == "workbookPr") {
      info.date1904 = attribute_flag(element.attribute("date1904").value_or(""));
    } else if (element.depth == 3 && element.name == "workbookView" && element.parent == "bookViews") {
      if (!active_tab) active_tab = active_tab_index(element.attribute("activeTab").value_or("0"));
    } else if (element.depth == 3 && element.name == "sheet" && element.parent == "sheets") {
      if (records.size() >= XLSX_MAX_SHEETS) {
        fail(SourceFailure::LIMIT_EXCEEDED,
             "the workbook has more than " + std::to_string(XLSX_MAX_SHEETS) + " sheets");
      }
      const auto id = element.attribute("id", REL_NS);
      records.push_back({std::string(element.attribute("name").value_or("")),
                         std::string(element.attribute("state").value_or("visible")),
                         id ? std::optional<std::string>(*id) : std::nullopt});
    }
  });

  Relationships relationships;
  std::unordered_set<std::string_view> wanted;
  for (const auto& record : records) {
    if (record.id) wanted.insert(*record.id);
  }
  if (!wanted.empty()) {
    const std::string rels = relationships_part(part);
    if (!package.has_part(rels)) fail(SourceFailure::DAMAGED_WORKBOOK, "the workbook lacks its part " + rels);
    relationships = read_relationships(package, part, wanted, false);
  }
  SheetTitles titles(package.budget());
  std::vector<bool> is_worksheet;  // of every sheet read, chart sheets included, as the active tab counts them
  for (const auto& record : records) {
    if (!record.id) continue;  // openpyxl drops a sheet entry without a relationship
    const Relationship* relationship = relationships.find(*record.id);
    if (!relationship) fail(SourceFailure::DAMAGED_WORKBOOK, "sheet " + record.name + " has no relationship");
    if (!package.has_part(relationship->target)) continue;
    if (is_invalid_title(record.name)) fail(SourceFailure::DAMAGED_WORKBOOK, "invalid sheet title " + record.name);
    std::string title = titles.add(record.name);
    is_worksheet.push_back(relationship->kind != RelationshipKind::CHARTSHEET);
    if (!is_worksheet.back()) continue;
    info.worksheets.push_back({std::move(title), relationship->target, record.state != "visible"});
  }
  info.active_worksheet = active_worksheet(is_worksheet, active_tab.value_or(0));
  return info;
}

}  // namespace probe::xlsx_internal
