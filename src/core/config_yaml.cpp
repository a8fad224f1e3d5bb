// Reading and writing "customer_config.yaml".
#include "core/config_yaml.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

#include "core/errors.h"
#include "core/json.h"
#include "core/storage.h"
#include "core/text.h"

namespace core {
namespace config_yaml {
namespace {

namespace fs = std::filesystem;

// ---- text ----

// The offset of the first byte that does not belong to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF), or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  // Walks one sequence at a time: the lead byte fixes the length and the range of the second byte,
  // and later bytes need only be 0x80..0xBF. E2 82 AC (the euro sign) takes length 3, passes both
  // continuation checks and moves i on by 3.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // low and high bound the second byte only; the lead bytes that need a narrower range change
    // one of them below.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 are left out because they could only start overlong forms of ASCII, so they fall
    // through to the final else.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
      // encode a surrogate (U+D800..U+DFFF).
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      // The same idea for four bytes: F0 needs at least 90 to avoid an overlong form, and F4 at
      // most 8F to stay within U+10FFFF.
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, as is one with a bad
    // continuation byte below.
    if (i + length > text.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// What YAML allows in a stream (PyYAML refuses the rest): tab, line breaks, printable ASCII, NEL
// and the printable planes.
bool is_yaml_printable(std::uint32_t cp) {
  // DEL and the C1 controls other than NEL fall in the gaps between these ranges, and so do the
  // surrogates, U+FFFE and U+FFFF.
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Fills the digits from the right and pads with zeros, so hex(0x1B, 4) is "001b". Higher digits
// that do not fit are dropped, so the caller must pick a width that holds the value.
std::string hex(std::uint32_t value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = HEX[value & 0xF];
  return out;
}

// yaml-cpp counts lines and columns from 0, while messages count from 1.
std::string position(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// Columns count code points, not bytes, and only a line feed starts a new line. The position is
// the one reached when the first bad character turns up.
void check_printable(std::string_view text) {
  int line = 1;
  int column = 1;
  std::string bad;
  for_each_code_point(text, [&](std::uint32_t cp) {
    // The callback cannot end the walk, so after the first bad character the remaining ones are
    // ignored; otherwise line and column would move past it.
    if (!bad.empty()) return;
    if (!is_yaml_printable(cp)) {
      // Four digits are enough, since every code point from U+10000 up is accepted.
      bad = "#x" + hex(cp, 4);
      return;
    }
    if (cp == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  });
  if (!bad.empty()) {
    throw YamlSyntaxError("unacceptable character " + bad + ": special characters are not allowed (line " +
                          std::to_string(line) + ", column " + std::to_string(column) + ")");
  }
}

// ---- parsing ----

bool is_plain_data_tag(const std::string& tag) {
  static constexpr std::string_view CORE = "tag:yaml.org,2002:";
  static constexpr std::string_view KNOWN[] = {"null", "bool",  "int", "float", "binary", "timestamp",
                                               "omap", "pairs", "set", "str",   "seq",    "map"};
  // yaml-cpp gives "?" for an untagged plain scalar or collection and "!" for a quoted scalar, so
  // neither of them names a type to be checked.
  if (tag.empty() || tag == "?" || tag == "!") return true;
  if (!tag.starts_with(CORE)) return false;
  const std::string_view name = std::string_view(tag).substr(CORE.size());
  return std::find(std::begin(KNOWN), std::end(KNOWN), name) != std::end(KNOWN);
}

// Refuses what plain data does not allow and counts the documents, before any node is built.
class PlainDataCheck : public YAML::EventHandler {
 public:
  int documents = 0;
  void OnDocumentStart(const YAML::Mark& mark) override {
    // Counting at the start of a document refuses a second one as soon as it opens, whatever it
    // holds.
    if (++documents > 1) {
      throw YamlSyntaxError("expected a single document in the stream, but found another document (" + position(mark) +
                            ")");
    }
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  // An alias has no tag of its own, and the node it refers to was checked where it was defined.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string&) override {
    check(mark, tag);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    check(mark, tag);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
    check(mark, tag);
  }
  void OnMapEnd() override {}

 private:
  static void check(const YAML::Mark& mark, const std::string& tag) {
    if (!is_plain_data_tag(tag)) {
      throw YamlSyntaxError("could not determine a constructor for the tag '" + tag + "' (" + position(mark) + ")");
    }
  }
};

// ---- plain scalars: what PyYAML would read them as ----

const char* plain_scalar_kind(const std::string& text) {
  if (text.size() > 64) return "text";  // keeps the patterns' backtracking cheap; no long scalar is a number
  // The patterns are compiled once, on first use, and shared by later calls.
  static const std::regex BOOL("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const std::regex INT(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+");
  static const std::regex FLOAT(
      "[-+]?([0-9][0-9_]*)\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9][0-9_]*([eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  static const std::regex DATE(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}"
      "(\\.[0-9]*)?([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?");
  // Each pattern must match the whole text. "12:30" is a whole number (YAML 1.1 base 60) and "1.5"
  // a number, but "1e5" is text because the float pattern needs a point. "2024-01-05" is a date,
  // while "2024-1-5" is text, since the short form needs a time after it.
  if (std::regex_match(text, BOOL)) return "a boolean";
  if (std::regex_match(text, INT)) return "a whole number";
  if (std::regex_match(text, FLOAT)) return "a number";
  if (std::regex_match(text, DATE)) return "a date";
  return "text";
}

// ---- building the record ----

std::string_view trim_python(std::string_view text) {
  // One forward pass keeps the start of the first non-space character and the end of the last one.
  // For " ab " that gives begin 1 and end 3. When nothing but spaces is found, begin stays at the
  // size and end at 0, which yields an empty view. The result points into the argument's storage
  // and must not outlive it.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto b = static_cast<unsigned char>(text[pos]);
    // Both branches move pos past the character, so end, taken from pos below, lies just after it
    // even when it is several bytes long.
    const std::uint32_t cp = b < 0x80 ? (++pos, b) : detail::next_code_point(text, pos);
    if (!is_python_space(cp)) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

// The whole trimmed text has to be one decimal number: " 42 " gives 42, while "12abc", "1_000" and
// "0x1F" stop early and give nothing. A number beyond 64 bits gives nothing too, instead of
// wrapping.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  text = trim_python(text);
  // std::from_chars takes a leading minus but not a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string single_quoted(std::string_view text) { return "'" + escape_control_characters(text) + "'"; }

// The label comes first so that the message reads as a sentence about the field, such as
// "invoice_number_width must be from 1 to 12, got 20".
[[noreturn]] void refuse(const std::string& label, const std::string& problem) {
  throw SettingsValidationError(label + " " + problem);
}

// yaml-cpp 0.7 gives the escapes \N and \_ as the single bytes 0x85 and 0xA0 instead of their
// UTF-8 forms. The file was checked to be UTF-8, so a stray byte of either value comes from them.
std::string checked_text(std::string text, const std::string& label) {
  std::size_t from = 0;
  while (from < text.size()) {
    // The search restarts after the last repair, so the offset found is relative to `from`.
    const std::size_t bad = first_invalid_utf8(std::string_view(text).substr(from));
    if (bad == std::string_view::npos) break;
    const std::size_t at = from + bad;
    const auto byte = static_cast<unsigned char>(text[at]);
    // Environment values pass through here as well, so another stray byte is possible and is
    // refused.
    if (byte != 0x85 && byte != 0xA0) refuse(label, "must be text of Unicode characters");
    // C2 in front turns the byte into its two-byte form: "a", 85, "b" becomes "a", C2 85, "b",
    // which holds U+0085. The search then goes on behind the pair, at offset 3.
    text.insert(at, 1, '\xC2');
    from = at + 2;
  }
  return text;
}

// A scalar is taken as it is spelled, whatever type YAML would give it, so an unquoted 123 becomes
// the text "123". Null is not a scalar, so a key with nothing after it is refused.
std::string text_value(const YAML::Node& node, const std::string& label) {
  if (!node.IsScalar()) refuse(label, "must be text, got " + kind_of(node));
  return checked_text(node.Scalar(), label);
}

// Both overloads end here, so a number in the file and one in an environment variable follow the
// same rules and fail with the same wording.
std::int64_t whole_value(std::string_view text, const std::string& label) {
  const auto value = parse_whole(text);
  if (!value) refuse(label, "must be a whole number, got " + single_quoted(text));
  return *value;
}

// Quoting does not matter: "5" and 5 are both scalars with the same text.
std::int64_t whole_value(const YAML::Node& node, const std::string& label) {
  if (!node.IsScalar()) refuse(label, "must be a whole number, got " + kind_of(node));
  return whole_value(node.Scalar(), label);
}

// A mapping of texts; a null value reads as empty text, which the configuration check reports.
TextMap map_value(const YAML::Node& node, const std::string& label) {
  if (!node.IsMap()) refuse(label, "must be a mapping of texts, got " + kind_of(node));
  TextMap map;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar() && !entry.first.IsNull())
      refuse(label, "keys must be texts, got " + kind_of(entry.first));
    // A null key becomes the empty text, like a null value.
    std::string key = entry.first.IsScalar() ? checked_text(entry.first.Scalar(), label) : std::string();
    // The entry's key joins the label, so a bad value is reported as, say, "columns.email".
    std::string value = entry.second.IsNull() ? std::string() : text_value(entry.second, label + "." + key);
    // For a repeated key the later value wins but keeps the place of the first.
    map.set(std::move(key), std::move(value));
  }
  return map;
}

TextMap map_value(const std::string& json_text, const std::string& label) {
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object, so it
  // meets the same refusal as a list or a number.
  const Json parsed = Json::parse(json_text, nullptr, false);
  if (!parsed.is_object()) refuse(label, "must be a JSON object of texts");
  TextMap map;
  for (const auto& [key, value] : parsed.items()) {
    // Other JSON types are not converted: {"amount": 3} is refused, {"amount": "3"} accepted.
    if (!value.is_string()) refuse(label, "must be a JSON object of texts");
    map.set(key, value.get<std::string>());
  }
  return map;
}

// Where a field's value comes from: its key in the file, else the environment variable of its name.
struct FieldSource {
  // At most one of node and variable is set; with neither, the field keeps its default. The
  // pointer refers to a node owned by the builder's map and is valid only as long as that map.
  const YAML::Node* node = nullptr;
  std::optional<Environment::Variable> variable;
  // What error messages call the field: its own name, or the variable's name followed by
  // "(environment)".
  std::string label;
};

// Normalises the record in place and then checks the result, so the rules hold for values from the
// file, from the environment and from the defaults alike. The first broken rule throws.
void apply_rules(CustomerConfig& config) {
  // Column letters are kept as the reader checks them: upper case, trimmed.
  for (auto& [field, column] : config.columns.entries) {
    for (char& c : column) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    column = std::string(trim_python(column));
  }
  // Trimming comes before the checks: a prefix of blanks counts as empty, and "INV" with a line
  // break at its end becomes plain "INV", while a break or comma inside is refused.
  config.invoice_number_prefix = std::string(trim_python(config.invoice_number_prefix));
  if (config.invoice_number_prefix.empty()) throw SettingsValidationError("invoice_number_prefix cannot be empty");
  if (config.invoice_number_prefix.find_first_of(",\n") != std::string::npos) {
    throw SettingsValidationError("invoice_number_prefix cannot contain commas or newlines");
  }
  if (config.invoice_number_width < 1 || config.invoice_number_width > 12) {
    refuse("invoice_number_width", "must be from 1 to 12, got " + std::to_string(config.invoice_number_width));
  }
  if (config.invoice_number_start < 1) {
    refuse("invoice_number_start", "must be at least 1, got " + std::to_string(config.invoice_number_start));
  }
  // " Retail " is stored as "retail", so later comparisons can be exact. The empty text is in the
  // list because it stands for the standard layout.
  config.layout = ascii_lower(trim_python(config.layout));
  static constexpr std::string_view LAYOUTS[] = {"", "standard", "construction", "professional", "retail"};
  if (std::find(std::begin(LAYOUTS), std::end(LAYOUTS), config.layout) == std::end(LAYOUTS)) {
    refuse("layout", "must be standard, construction, professional or retail, got " + single_quoted(config.layout));
  }
}

// ---- writing ----

bool is_reserved_word(std::string_view text) {
  static constexpr std::string_view WORDS[] = {"null", "true", "false", "yes", "no",  "on",
                                               "off",  "y",    "n",     "nan", "inf", "none"};
  // Only the whole text is compared, in any case: "No" is reserved but "no reply" is not.
  const std::string lowered = ascii_lower(text);
  return std::find(std::begin(WORDS), std::end(WORDS), lowered) != std::end(WORDS);
}

// Text that every YAML reader takes as this very text when written bare: a letter or "_" first, then
// letters, digits and "_.@/+-", with single blanks between words, and no word that names a value.
bool is_plain_safe(std::string_view text) {
  // "INV" and "customer_name" can stay bare. "*.xlsx" is quoted for its first character, "12"
  // because a leading digit could make it a number, and "a: b" because a colon is not in the set.
  static const std::regex SAFE("[A-Za-z_][A-Za-z0-9_.@/+-]*( [A-Za-z0-9_.@/+-]+)*");
  // The length test runs before the pattern, so very long text never reaches the regex and is
  // simply quoted.
  return !text.empty() && text.size() <= 200 && !is_reserved_word(text) &&
         std::regex_match(text.begin(), text.end(), SAFE);
}

std::string double_quoted(std::string_view text, std::string_view field) {
  // Checked before the walk below, which decodes the text into code points. The field name serves
  // only this message.
  if (first_invalid_utf8(text) != std::string_view::npos) {
    throw InvalidConfigurationError("Cannot write " + std::string(field) + ": its text is not valid UTF-8");
  }
  std::string out = "\"";
  for_each_code_point(text, [&](std::uint32_t cp) {
    // A return in this switch ends the work on one character, not the whole function; the others
    // go on to the ranges below.
    switch (cp) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case 0x00:
        out += "\\0";
        return;
      case 0x07:
        out += "\\a";
        return;
      case 0x08:
        out += "\\b";
        return;
      case 0x09:
        out += "\\t";
        return;
      case 0x0A:
        out += "\\n";
        return;
      case 0x0B:
        out += "\\v";
        return;
      case 0x0C:
        out += "\\f";
        return;
      case 0x0D:
        out += "\\r";
        return;
      case 0x1B:
        out += "\\e";
        return;
      default:
        break;
    }
    // Control characters without a short escape take two digits, so U+0001 becomes \x01.
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x" + hex(cp, 2);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      out += "\\u" + hex(cp, 4);
    } else {
      out += "\\U" + hex(cp, 8);
    }
  });
  return out + "\"";
}

std::string yaml_text(std::string_view text, std::string_view field) {
  return is_plain_safe(text) ? std::string(text) : double_quoted(text, field);
}

void emit_map(std::string& out, std::string_view name, const TextMap& map) {
  out += std::string(name) + ":";
  // An empty map needs the explicit {}: a bare "columns:" would read back as null, which map_value
  // refuses.
  if (map.empty()) {
    out += " {}\n";
    return;
  }
  out += "\n";
  // A copy is sorted, so the record being written keeps its own order.
  auto entries = map.entries;
  std::sort(entries.begin(), entries.end());  // byte order of UTF-8 is code-point order
  for (const auto& [key, value] : entries) {
    const std::string label = std::string(name) + "." + key;
    out += "  " + yaml_text(key, label) + ": " + yaml_text(value, label) + "\n";
  }
}

}  // namespace

// ---- interface ----

std::string read_utf8_file(const fs::path& path) {
  // The error_code form does not throw for a missing file; that case goes on to the open below,
  // which reports the system's reason. A folder is refused here because some systems let it be
  // opened and fail only on reading.
  std::error_code error;
  if (fs::is_directory(path, error)) {
    throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::is_a_directory));
  }
#ifdef _WIN32
  std::FILE* file = ::_wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
  if (file == nullptr)
    throw fs::filesystem_error("cannot read file", path, std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  // errno is saved before fclose, which may change it.
  const int read_error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (read_error != 0) {
    throw fs::filesystem_error("cannot read file", path, std::error_code(read_error, std::generic_category()));
  }
  // The check covers the file as it stands on disk, so the offset in the message counts from its
  // first byte, including a byte-order mark.
  if (const auto bad = first_invalid_utf8(text); bad != std::string::npos) {
    throw TextDecodeError("Cannot read " + path.string() + ": not valid UTF-8 (byte 0x" +
                          hex(static_cast<unsigned char>(text[bad]), 2) + " at offset " + std::to_string(bad) + ")");
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// Goes over the text twice: first as events, to refuse foreign tags and extra documents, then to
// build the nodes. Problems found by yaml-cpp leave as YamlSyntaxError with a position counted
// from 1.
YAML::Node parse_yaml(std::string_view text) {
  check_printable(text);
  const std::string copy(text);
  try {
    std::istringstream stream(copy);
    YAML::Parser parser(stream);
    PlainDataCheck check;
    // Reads to the end of the stream, since YAML::Load below builds just the first document and
    // would not notice a second.
    while (parser.HandleNextDocument(check)) {}
    // Text that is empty or holds nothing but comments starts no document; the null node lets the
    // caller report it as a wrong type.
    if (check.documents == 0) return YAML::Node(YAML::NodeType::Null);
    return YAML::Load(copy);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so it has to be caught first to get its own
    // message.
    throw YamlSyntaxError("nesting too deep (" + position(e.mark) + ")");
  } catch (const YAML::Exception& e) {
    throw YamlSyntaxError(e.msg + " (" + position(e.mark) + ")");
  }
}

// Names a node's type for error messages. Only an untagged plain scalar is judged by its spelling:
// 5 is "a whole number", while "5" in quotes carries the tag "!" and is "text".
std::string kind_of(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
      return "nothing";
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = node.Tag();
  if (tag == "?") return plain_scalar_kind(node.Scalar());
  if (tag == "tag:yaml.org,2002:bool") return "a boolean";
  if (tag == "tag:yaml.org,2002:int") return "a whole number";
  if (tag == "tag:yaml.org,2002:float") return "a number";
  if (tag == "tag:yaml.org,2002:timestamp") return "a date";
  return "text";
}

CustomerConfig build_customer_config(const YAML::Node& mapping, const Environment& env) {
  // The keys are the views from FIELD_NAMES, not views of the document's own key texts. Keys that
  // match no field name are passed over.
  std::map<std::string_view, YAML::Node> given;
  for (const auto& entry : mapping) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    for (std::string_view name : FIELD_NAMES) {
      if (key == name) given[name] = entry.second;  // the last of a repeated key counts
    }
  }
  // Decides where a field comes from. A key in the file hides the variable even when its value is
  // null, so an empty entry is refused by the readers and does not fall back to the environment.
  const auto source = [&](std::string_view name) {
    FieldSource field;
    field.label = std::string(name);
    if (auto it = given.find(name); it != given.end()) {
      field.node = &it->second;
    } else if ((field.variable = env.find(name))) {
      // Uses the spelling the variable was set with, so the user can find it in their environment.
      field.label = field.variable->name + " (environment)";
    }
    return field;
  };
  // Like the two readers below, it leaves `out` alone when there is no source, and that is how the
  // record's default survives.
  const auto text = [&](std::string_view name, std::string& out) {
    const FieldSource field = source(name);
    if (field.node != nullptr) out = text_value(*field.node, field.label);
    if (field.variable) out = checked_text(field.variable->value, field.label);
  };
  const auto whole = [&](std::string_view name, std::int64_t& out) {
    const FieldSource field = source(name);
    if (field.node != nullptr) out = whole_value(*field.node, field.label);
    if (field.variable) out = whole_value(field.variable->value, field.label);
  };
  // A given map replaces the default one as a whole: a file whose columns name only email leaves
  // no default for amount or the others.
  const auto map = [&](std::string_view name, TextMap& out) {
    const FieldSource field = source(name);
    if (field.node != nullptr) out = map_value(*field.node, field.label);
    if (field.variable) out = map_value(field.variable->value, field.label);
  };

  // Starts from the defaults and reads the fields in this order. The first bad one throws, so one
  // message comes at a time; the rules run last, once every field has its final value.
  CustomerConfig config;
  text("business_name", config.business_name);
  text("watch_folder", config.watch_folder);
  text("file_pattern", config.file_pattern);
  text("smtp_from_email", config.smtp_from_email);
  text("invoice_number_prefix", config.invoice_number_prefix);
  whole("invoice_number_width", config.invoice_number_width);
  whole("invoice_number_start", config.invoice_number_start);
  map("columns", config.columns);
  text("template_path", config.template_path);
  text("template_dir", config.template_dir);
  map("placeholders", config.placeholders);
  text("layout", config.layout);
  apply_rules(config);
  return config;
}

}  // namespace config_yaml

namespace {

using config_yaml::FIELD_NAMES;

// The value of the last `key` of the mapping, or an undefined node.
YAML::Node last_value(const YAML::Node& mapping, std::string_view key) {
  YAML::Node found;
  bool seen = false;
  for (const auto& entry : mapping) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) {
      found = entry.second;
      seen = true;
    }
  }
  // A default-constructed node counts as null, so absence needs its own undefined node. The
  // callers' IsMap and IsScalar tests are then false without a separate check.
  return seen ? found : YAML::Node(YAML::NodeType::Undefined);
}

// Gathers the unknown keys into one warning, each listed once in the order first met. A key that
// is not a scalar is listed by its kind, such as "a list".
void warn_unknown_keys(const YAML::Node& mapping, const std::filesystem::path& path, const WarningSink& warn) {
  std::vector<std::string> unknown;
  for (const auto& entry : mapping) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : config_yaml::kind_of(entry.first);
    const bool known = std::find(std::begin(FIELD_NAMES), std::end(FIELD_NAMES), key) != std::end(FIELD_NAMES);
    if (!known && std::find(unknown.begin(), unknown.end(), key) == unknown.end()) unknown.push_back(key);
  }
  if (unknown.empty()) return;
  std::string joined;
  for (const auto& key : unknown) joined += (joined.empty() ? "" : ", ") + key;
  warn("Unknown config key(s) in " + path.string() + ": " + joined);
}

// Expects text already trimmed and upper-cased. "C" and "12" pass, "AA" and "A1" do not. Empty
// text passes as well.
bool is_column_reference(std::string_view value) {
  if (value.empty()) return true;
  if (value.size() == 1 && value[0] >= 'A' && value[0] <= 'Z') return true;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Works on the raw document before the record is built, so that all bad columns can be listed in
// one error instead of stopping at the first.
void check_column_letters(const YAML::Node& mapping, const std::filesystem::path& path) {
  const YAML::Node columns = last_value(mapping, "columns");
  if (!columns.IsMap()) return;  // a wrong type is the record's to refuse
  std::string lines;
  for (const auto& entry : columns) {
    // A null value will read as empty text, and a list or mapping is left for map_value to refuse
    // with its own message.
    if (!entry.second.IsScalar()) continue;
    const std::string given = entry.second.Scalar();
    // The check uses an upper-cased copy, while the message shows the text as the user wrote it.
    std::string upper = given;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (is_column_reference(config_yaml::trim_python(upper))) continue;
    const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    lines += "\n  '" + name + "': '" + given + "' is not a valid column letter (A..Z)";
  }
  if (!lines.empty()) throw ConfigurationError("Invalid column mappings in " + path.string() + ":" + lines);
}

void warn_missing_template_paths(const YAML::Node& mapping, const WarningSink& warn) {
  for (const char* key : {"template_path", "template_dir"}) {
    const YAML::Node value = last_value(mapping, key);
    // Empty text means no path was chosen, so there is nothing to look for.
    if (!value.IsScalar() || value.Scalar().empty()) continue;
    std::error_code error;
    // With the error_code form, a path that cannot be examined counts as not existing and gives a
    // warning instead of an exception.
    if (!std::filesystem::exists(path_from_text(value.Scalar()), error)) {
      warn(std::string("Config key '") + key + "' points to non-existent path: " + value.Scalar());
    }
  }
}

}  // namespace

// Unknown keys are reported before the steps that can throw on field values, so a misspelled name
// is still seen when another field stops the reading. The column check also precedes the build, to
// give its full list before a single field's error can end the work.
CustomerConfig CustomerConfig::from_yaml(const std::filesystem::path& path, const WarningSink& warn) {
  const std::string text = config_yaml::read_utf8_file(path);
  YAML::Node document;
  try {
    document = config_yaml::parse_yaml(text);
  } catch (const config_yaml::YamlSyntaxError& e) {
    throw ConfigurationError("Cannot parse YAML in " + path.string() + ": " + e.what());
  }
  // An empty file arrives here as a null node and is refused with "got null".
  if (!document.IsMap()) {
    throw ConfigurationError("Config file " + path.string() + " must contain a YAML mapping, got " +
                             config_yaml::kind_of(document));
  }
  warn_unknown_keys(document, path, warn);
  check_column_letters(document, path);
  warn_missing_template_paths(document, warn);
  try {
    // The environment is captured once, so all fields are looked up in the same snapshot.
    return config_yaml::build_customer_config(document, Environment::current());
  } catch (const SettingsValidationError& e) {
    // Thrown again as the same type with the path in front, since the builder knows field names
    // but not the file.
    throw SettingsValidationError("Invalid config file " + path.string() + ": " + e.what());
  }
}

std::string customer_config_yaml(const CustomerConfig& config) {
  using config_yaml::yaml_text;
  std::string out;
  // The field name serves both as the key written and as the name used when its text cannot be
  // written.
  const auto text = [&](std::string_view name, const std::string& value) {
    out += std::string(name) + ": " + yaml_text(value, name) + "\n";
  };
  const auto whole = [&](std::string_view name, std::int64_t value) {
    out += std::string(name) + ": " + std::to_string(value) + "\n";
  };
  // Field names in alphabetical order.
  text("business_name", config.business_name);
  config_yaml::emit_map(out, "columns", config.columns);
  text("file_pattern", config.file_pattern);
  text("invoice_number_prefix", config.invoice_number_prefix);
  whole("invoice_number_start", config.invoice_number_start);
  whole("invoice_number_width", config.invoice_number_width);
  if (!config.layout.empty()) text("layout", config.layout);  // left out for the standard layout
  config_yaml::emit_map(out, "placeholders", config.placeholders);
  text("smtp_from_email", config.smtp_from_email);
  text("template_dir", config.template_dir);
  text("template_path", config.template_path);
  text("watch_folder", config.watch_folder);
  return out;
}

void CustomerConfig::to_yaml(const std::filesystem::path& path) const {
  // The whole text is built before the write starts, so a field that is not valid UTF-8 throws
  // while the file at `path` is still untouched.
  atomic_write_text(path, customer_config_yaml(*this));
}

}  // namespace core
