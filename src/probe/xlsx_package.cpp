// The package phase of the XLSX reader: the zip container, hardened XML parsing, relationships
// and the workbook part (which sheets there are, in which parts, in which state).
#include "probe/xlsx_internal.h"

#include <expat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "probe/regular_file.h"

namespace probe::xlsx_internal {
namespace {

// Serves both as the read size and as the largest piece handed to expat, whose lengths are int; it
// must stay within that range.
constexpr std::size_t READ_CHUNK = 256 * 1024;
// Separates the relationship id of a sheet entry from an attribute "id" without a namespace,
// whatever prefix the workbook binds.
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
// The shared strings are located by this type among the overrides, not through the workbook's
// relationships.
constexpr char SHARED_STRINGS_TYPE[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// The workbook's descriptor, opened once so that the bytes checked are the bytes unzipped even
// when the file is replaced meanwhile; the open cannot block on a FIFO.
int open_workbook(const std::filesystem::path& file) {
  // Both failures throw, so a returned descriptor is open and the caller has to close it or hand
  // it on.
  const RegularFileOpen opened = open_regular_file(file);
  if (opened.not_regular)
    fail(SourceFailure::NOT_A_REGULAR_FILE, "cannot open " + file.string() + ": not a regular file");
  if (opened.fd < 0) {
    fail(SourceFailure::UNREADABLE_FILE, "cannot open " + file.string() + ": " + std::strerror(opened.error));
  }
  return opened.fd;
}

// Reads from offset 0 with pread, which leaves the file position alone for libzip. On failure it
// closes the descriptor itself, because the exception leaves the caller no chance to.
std::string leading_bytes(int fd, const std::filesystem::path& file, std::size_t count) {
  std::string bytes(count, '\0');
  ssize_t read = -1;
  do {
    read = ::pread(fd, bytes.data(), count, 0);
  } while (read < 0 && errno == EINTR);
  if (read < 0) {
    ::close(fd);
    fail(SourceFailure::UNREADABLE_FILE, "cannot read " + file.string());
  }
  // A file shorter than count gives a shorter string, an empty file an empty one;
  // starts_with_bytes then rejects it by size.
  bytes.resize(static_cast<std::size_t>(read));
  return bytes;
}

bool starts_with_bytes(std::string_view data, const unsigned char* prefix, std::size_t size) {
  return data.size() >= size && std::memcmp(data.data(), prefix, size) == 0;
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The message belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Sorts libzip's open errors into the reader's own failures. Each case ends in a call or throw
// that does not return, so none runs into the next.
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
    // Running out of memory says nothing about the workbook, so it is not reported as a workbook
    // failure.
    case ZIP_ER_MEMORY:
      throw std::bad_alloc();
    default:
      fail(SourceFailure::DAMAGED_WORKBOOK, what);
  }
}

// Covers errors from opening or inflating a single part. Zip encryption applies per entry, so a
// password problem shows up here and not when the archive is opened.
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
  // The steps are views into path; nothing is copied until they are joined.
  std::vector<std::string_view> steps;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last slash is handled too. At the end, find
  // returns npos, min cuts it to path.size(), and start moves past the bound.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view step = path.substr(start, end - start);
    // A ".." with nothing left to take back is kept: "xl/../a" gives "a", but "a/../../b" gives
    // "../b".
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
  // A path whose steps cancel out, such as "xl/..", becomes "." and not an empty name.
  return out.empty() ? "." : out;
}

std::string parent_folder(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

// Parts named by relationships resolve against the folder of the part that owns them.
std::string resolve_target(std::string_view owner_folder, std::string_view target) {
  // A target with a leading slash counts from the package root and only loses that slash.
  // Otherwise "worksheets/sheet1.xml" owned by a part in "xl" becomes "xl/worksheets/sheet1.xml".
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  if (owner_folder.empty()) return normalise_part_name(target);
  return normalise_part_name(std::string(owner_folder) + "/" + std::string(target));
}

// Name-based lookups in expat's "uri|local" form.
std::string_view local_name(const char* name) {
  const std::string_view full(name);
  // Searches from the end because a namespace URI may itself contain a bar, while a local name
  // cannot.
  const auto bar = full.rfind('|');
  return bar == std::string_view::npos ? full : full.substr(bar + 1);
}

// Runs one part through XmlParser and calls visit at each accepted start tag, with a stack of open
// element names to supply the parent. The parser stores this object's address and visit_ is a
// reference, so the object must stay in place and the callback must outlive it.
class PartVisitor {
 public:
  PartVisitor(const std::string& part, const std::function<void(const XmlElement&)>& visit)
      : xml_(part, this), visit_(visit) {
    XML_SetElementHandler(xml_.handle(), on_start, on_end);
  }
  void parse(PartReader& reader) { xml_.parse(reader); }

 private:
  static void on_start(void* data, const char* name, const char** attributes) {
    auto& self = XmlParser::owner<PartVisitor>(data);
    // Exceptions must not unwind through expat's C frames, so the work of the callback runs inside
    // guarded.
    guarded(self.xml_, [&] {
      if (!self.xml_.enter()) return;
      // Expat's name is valid only during this callback, hence the copy; on_end pops it.
      self.open_.emplace_back(local_name(name));
      const std::size_t depth = self.open_.size();
      // For workbook, sheets, sheet the stack holds three names and the parent is open_[1],
      // "sheets". The root gets an empty parent.
      const std::string_view parent = depth >= 2 ? std::string_view(self.open_[depth - 2]) : std::string_view();
      // The element refers to open_ and to expat's attribute array, so a visitor must copy
      // whatever it wants to keep.
      self.visit_(XmlElement{self.open_.back(), parent, self.xml_.depth(), attributes});
    });
  }
  static void on_end(void* data, const char*) {
    auto& self = XmlParser::owner<PartVisitor>(data);
    self.xml_.leave();
    // Expat can still deliver an end tag after the parser was stopped in the start handler, when
    // the name may never have been pushed.
    if (!self.open_.empty()) self.open_.pop_back();
  }

  XmlParser xml_;
  const std::function<void(const XmlElement&)>& visit_;
  std::vector<std::string> open_;
};

// Entries keep their file order and duplicates stay in, because lookups take the first match.
struct ContentTypes {
  std::vector<std::pair<std::string, std::string>> overrides;  // part name, content type
  std::vector<std::string> default_types;
};

ContentTypes read_content_types(const XlsxPackage& package) {
  ContentTypes types;
  visit_part(package, "[Content_Types].xml", XLSX_MAX_SMALL_PART_BYTES, [&](const XmlElement& element) {
    // Depth 2 means the direct children of the root element.
    if (element.depth != 2) return;
    const auto type = element.attribute("ContentType");
    if (element.name == "Override") {
      types.overrides.emplace_back(element.attribute("PartName").value_or(""), type.value_or(""));
    } else if (element.name == "Default") {
      types.default_types.emplace_back(type.value_or(""));
    }
  });
  return types;
}

// Returns the first part declared with the type. No value means no such override, which differs
// from an empty name; "/xl/workbook.xml" comes back as "xl/workbook.xml".
std::optional<std::string> find_override(const ContentTypes& types, std::string_view content_type) {
  for (const auto& [part, type] : types.overrides) {
    // openpyxl drops the first character, the leading slash of a well-formed part name.
    if (type == content_type) return part.empty() ? std::string() : part.substr(1);
  }
  return std::nullopt;
}

// Every type is tried against the overrides before any default counts, and the order of
// WORKBOOK_TYPES decides between several matches, not the order in the file.
std::string workbook_part(const ContentTypes& types) {
  for (const char* type : WORKBOOK_TYPES) {
    if (auto part = find_override(types, type)) return *part;
  }
  for (const char* type : WORKBOOK_TYPES) {
    if (std::find(types.default_types.begin(), types.default_types.end(), type) != types.default_types.end()) {
      // A default entry describes a file extension and names no part, so the customary location is
      // used.
      return "xl/workbook.xml";
    }
  }
  fail(SourceFailure::DAMAGED_WORKBOOK, "the package names no workbook part");
}

// Python's bool() of an attribute after openpyxl's own false words.
bool attribute_flag(std::string_view value) {
  // The comparison is case-sensitive: "0" and "false" are off, while "1", "true" and also "False"
  // are on.
  return !(value.empty() || value == "false" || value == "f" || value == "0");
}

// One sheet entry as written in the workbook part, before its relationship is resolved. A missing
// id stays distinct from an empty one.
struct SheetRecord {
  std::string name;
  std::string state;
  std::optional<std::string> id;
};

bool is_invalid_title(std::string_view name) { return name.empty() || name.find_first_of("\\*?:/[]") != name.npos; }

bool same_title(std::string_view a, std::string_view b) { return core::lower(a) == core::lower(b); }

// openpyxl's avoid_duplicate_name: a title already taken (ignoring case) gets the next number
// after the highest one written behind any earlier occurrence of it.
std::string unique_title(const std::vector<std::string>& taken, const std::string& name) {
  // The name must not be empty, since the search below would then stop advancing;
  // read_workbook_info rejects empty titles beforehand.
  if (std::none_of(taken.begin(), taken.end(), [&](const auto& t) { return same_title(t, name); })) return name;
  std::string joined;
  for (const auto& title : taken) {
    if (!joined.empty()) joined += ',';
    joined += core::lower(title);
  }
  // With "Data" and "data5" taken, "DATA" is looked up in "data,data5". The first hit has no
  // digits behind it, the second has 5, so the result is "DATA6".
  const std::string needle = core::lower(name);
  long long highest = 0;
  for (std::size_t at = joined.find(needle); at != std::string::npos; at = joined.find(needle, at)) {
    at += needle.size();
    // At most 18 digits are read, so neither stoll nor the later + 1 can overflow a long long.
    std::size_t end = at;
    while (end < joined.size() && end - at < 18 && joined[end] >= '0' && joined[end] <= '9') ++end;
    if (end > at) highest = std::max(highest, std::stoll(joined.substr(at, end - at)));
    at = end;
  }
  return name + std::to_string(highest + 1);
}

}  // namespace

[[noreturn]] void fail(SourceFailure failure, const std::string& message) {
  throw SourceProfileError(failure, message);
}

XlsxPackage::XlsxPackage(const std::filesystem::path& file) {
  // Until zip_fdopen succeeds the descriptor belongs to this constructor. The destructor does not
  // run when a constructor throws, so each failure path from here on closes it first.
  const int fd = open_workbook(file);
  const std::string head = leading_bytes(fd, file, sizeof OLE_SIGNATURE);
  // A password-protected workbook is wrapped in an OLE container and is no zip on the outside.
  // Testing before libzip gives the specific failure in place of a plain "not a zip".
  if (starts_with_bytes(head, OLE_SIGNATURE, sizeof OLE_SIGNATURE)) {
    ::close(fd);
    fail(SourceFailure::ENCRYPTED_WORKBOOK, "the workbook " + file.string() + " is an encrypted OLE container");
  }
  int code = 0;
  archive_ = zip_fdopen(fd, 0, &code);  // owns the descriptor once opened
  if (!archive_) {
    ::close(fd);
    fail_open(file, code, head);
  }
}

// The archive is only read, so it is discarded, which releases it without writing anything back.
XlsxPackage::~XlsxPackage() { zip_discard(archive_); }

bool XlsxPackage::has_part(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), 0) >= 0; }

// A missing part counts as damage here, so callers with an optional part ask has_part first. The
// package must outlive the reader, whose handle depends on the open archive.
PartReader::PartReader(const XlsxPackage& package, const std::string& name, std::uint64_t max_bytes)
    : name_(name), max_bytes_(max_bytes) {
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
  // Counts the bytes really inflated over all calls, not a size stated in the archive. A part of
  // exactly max_bytes_ passes; one byte more fails.
  total_ += static_cast<std::uint64_t>(got);
  if (total_ > max_bytes_) {
    fail(SourceFailure::LIMIT_EXCEEDED, "part " + name_ + " inflates beyond " + std::to_string(max_bytes_) + " bytes");
  }
  return static_cast<std::size_t>(got);
}

// The '|' makes expat report names as "uri|local", the form that local_name and
// XmlElement::attribute split. Expat keeps this object's address as user data, so it must not
// move.
XmlParser::XmlParser(std::string part_name, void* owner)
    : parser_(XML_ParserCreateNS(nullptr, '|')), owner_(owner), part_name_(std::move(part_name)) {
  if (!parser_) throw std::bad_alloc();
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
  // The first error wins, so callbacks that still arrive after the stop cannot hide the cause.
  if (!error_) error_ = std::move(error);
  XML_StopParser(parser_, XML_FALSE);
}

// Records the failure through stop instead of throwing, which makes it usable from inside an expat
// callback.
void XmlParser::refuse_nesting() {
  stop(std::make_exception_ptr(
      SourceProfileError(SourceFailure::DAMAGED_WORKBOOK, "part " + part_name_ + " nests elements too deeply")));
}

void XmlParser::parse(PartReader& reader) {
  for (;;) {
    // The part is inflated straight into expat's own buffer, which saves a copy.
    void* buffer = XML_GetBuffer(parser_, static_cast<int>(READ_CHUNK));
    if (!buffer) throw std::bad_alloc();
    const std::size_t got = reader.read(static_cast<char*>(buffer), READ_CHUNK);
    // The empty read at the end is still passed on as the final piece; without it expat would not
    // report a document cut off before its closing tags.
    const bool last = got == 0;
    if (XML_ParseBuffer(parser_, static_cast<int>(got), last) != XML_STATUS_OK || error_) throw_error();
    if (last) return;
  }
}

// Parses text already in memory and may be called repeatedly, with last set on the final call. 600
// KiB goes in as pieces of 256, 256 and 88 KiB, of which only the third is marked final.
void XmlParser::feed(const char* data, std::size_t size, bool last) {
  // Testing last as well lets an empty final call through once, so the document is still
  // completed.
  while (size > 0 || last) {
    const std::size_t piece = std::min<std::size_t>(size, READ_CHUNK);
    const bool final_piece = last && piece == size;
    if (XML_Parse(parser_, data, static_cast<int>(piece), final_piece) != XML_STATUS_OK || error_) throw_error();
    data += piece;
    size -= piece;
    if (final_piece) return;
  }
}

void XmlParser::throw_error() {
  // A recorded error is the real cause; expat itself would only report that parsing was aborted.
  if (error_) std::rethrow_exception(error_);
  fail(SourceFailure::DAMAGED_WORKBOOK, "part " + part_name_ +
                                            " is not well-formed XML: " + XML_ErrorString(XML_GetErrorCode(parser_)) +
                                            " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)));
}

std::optional<std::string_view> XmlElement::attribute(std::string_view wanted, std::string_view ns) const {
  // Expat passes names and values alternately and ends the array with a null pointer.
  for (const char** at = attributes; *at; at += 2) {
    const std::string_view full(at[0]);
    const auto bar = full.rfind('|');
    // An attribute without a prefix has no namespace in XML, even under a default one, so it
    // matches only an empty ns.
    const std::string_view attribute_ns = bar == full.npos ? std::string_view() : full.substr(0, bar);
    const std::string_view local = bar == full.npos ? full : full.substr(bar + 1);
    if (local == wanted && attribute_ns == ns) return std::string_view(at[1]);
  }
  return std::nullopt;
}

void visit_part(const XlsxPackage& package, const std::string& part, std::uint64_t max_bytes,
                const std::function<void(const XmlElement&)>& visit) {
  PartReader reader(package, part, max_bytes);
  PartVisitor visitor(part, visit);
  visitor.parse(reader);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; a part in the root folder gives a name
// starting with "_rels/".
std::string relationships_part(const std::string& part) {
  const std::string folder = parent_folder(part);
  const std::string name = part.substr(folder.empty() ? 0 : folder.size() + 1);
  return (folder.empty() ? "" : folder + "/") + "_rels/" + name + ".rels";
}

std::vector<Relationship> read_relationships(const XlsxPackage& package, const std::string& part) {
  std::vector<Relationship> relationships;
  const std::string rels = relationships_part(part);
  // A part without relationships is normal and gives an empty list; a caller that needs them has
  // to check for itself.
  if (!package.has_part(rels)) return relationships;
  // Targets are relative to the folder of the owning part, not to the "_rels" folder they are
  // written in.
  const std::string owner_folder = parent_folder(part);
  visit_part(package, rels, XLSX_MAX_SMALL_PART_BYTES, [&](const XmlElement& element) {
    if (element.depth != 2 || element.name != "Relationship") return;
    Relationship relationship;
    relationship.id = element.attribute("Id").value_or("");
    relationship.type = element.attribute("Type").value_or("");
    relationship.target = element.attribute("Target").value_or("");
    // An external target is an address outside the package, and normalising it would collapse its
    // double slash.
    if (element.attribute("TargetMode").value_or("") != "External") {
      relationship.target = resolve_target(owner_folder, relationship.target);
    }
    relationships.push_back(std::move(relationship));
  });
  return relationships;
}

// The first match wins. The pointer leads into the given vector and lasts only while that is alive
// and unchanged.
const Relationship* find_relationship(const std::vector<Relationship>& relationships, std::string_view id) {
  for (const auto& relationship : relationships) {
    if (relationship.id == id) return &relationship;
  }
  return nullptr;
}

// Works in two passes: the parse collects the sheet entries as written, then each is resolved
// through the relationships, in workbook order.
WorkbookInfo read_workbook_info(const XlsxPackage& package) {
  const ContentTypes types = read_content_types(package);
  const std::string part = workbook_part(types);
  WorkbookInfo info;
  if (auto strings = find_override(types, SHARED_STRINGS_TYPE)) info.shared_strings_part = *strings;

  std::vector<SheetRecord> records;
  visit_part(package, part, XLSX_MAX_SMALL_PART_BYTES, [&](const XmlElement& element) {
    if (element.depth == 2 && element.name == "workbookPr") {
      info.date1904 = attribute_flag(element.attribute("date1904").value_or(""));
    } else if (element.depth == 3 && element.name == "sheet" && element.parent == "sheets") {
      // Tested before the entry is added, so 1024 entries pass and the next one fails. Entries
      // dropped later count too.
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

  std::vector<Relationship> relationships;
  // Relationships are demanded only when some entry refers to one, so a workbook without such
  // entries does not fail over a missing part.
  if (std::any_of(records.begin(), records.end(), [](const auto& r) { return r.id.has_value(); })) {
    const std::string rels = relationships_part(part);
    if (!package.has_part(rels)) fail(SourceFailure::DAMAGED_WORKBOOK, "the workbook lacks its part " + rels);
    relationships = read_relationships(package, part);
  }
  std::vector<std::string> titles;
  for (const auto& record : records) {
    if (!record.id) continue;  // openpyxl drops a sheet entry without a relationship
    const Relationship* relationship = find_relationship(relationships, *record.id);
    if (!relationship) fail(SourceFailure::DAMAGED_WORKBOOK, "sheet " + record.name + " has no relationship");
    // An entry whose part is absent is skipped before its title is checked or counted as taken.
    if (!package.has_part(relationship->target)) continue;
    if (is_invalid_title(record.name)) fail(SourceFailure::DAMAGED_WORKBOOK, "invalid sheet title " + record.name);
    // Comes before the chart sheet test on purpose: a chart sheet is not returned, but its title
    // is taken, so a later worksheet of the same name gets a number.
    titles.push_back(unique_title(titles, record.name));
    if (relationship->type.find("chartsheet") != std::string::npos) continue;
    // Any state other than "visible" counts as hidden; a missing state was already read as
    // "visible".
    info.worksheets.push_back({titles.back(), relationship->target, record.state != "visible"});
  }
  return info;
}

}  // namespace probe::xlsx_internal
