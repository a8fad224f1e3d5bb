// Building the upload payload from a finished scan, and the rules it must pass before it may leave.
#include "funnel/upload.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/settings.h"
#include "core/text.h"
#include "funnel/upload_internal.h"
#include "probe/html_safety.h"

namespace funnel {
namespace detail {

std::string python_text(const core::Json& value) {
  return value.is_string() ? value.get<std::string>() : core::python_literal(value);
}

const core::Json& member(const core::Json& object, std::string_view key) {
  static const core::Json absent;
  if (!object.is_object()) return absent;
  const auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

std::string text_member(const core::Json& object, std::string_view key, std::string_view fallback) {
  const core::Json& value = member(object, key);
  return value.is_null() ? std::string(fallback) : python_text(value);
}

bool is_utf8(std::string_view bytes) {
  bool valid = true;
  core::for_each_code_point(bytes, [&](std::uint32_t cp) { valid = valid && (cp < 0xD800 || cp > 0xDFFF); });
  return valid;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using core::HostedReportPayloadError;
using core::Json;
using detail::member;
using detail::text_member;

constexpr std::size_t MAX_LISTED_ACTIONS = 6;
constexpr std::size_t MAX_LISTED_FINDING_CODES = 8;
constexpr std::size_t UNLIMITED = static_cast<std::size_t>(-1);
constexpr std::size_t MIN_CARD_DIGITS = 13;
constexpr std::size_t MAX_CARD_DIGITS = 19;

// Python's truth value of a JSON value: empty, zero, false and null are false.
bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

// A score as a real number: 0.0 when it is missing or false-like; text is read as a number.
double float_member(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!is_truthy(value)) return 0.0;
  if (value.is_boolean()) return 1.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && core::is_python_blank(std::string_view(end))) return number;
  }
  throw std::invalid_argument("Score is not a number: " + detail::python_text(value));
}

// The text of every item of a list, blank ones dropped, then at most `limit` of them.
Json string_list(const Json& value, std::size_t limit = UNLIMITED) {
  Json list = Json::array();
  if (!value.is_array()) return list;
  for (const auto& item : value) {
    if (list.size() >= limit) break;
    std::string text = detail::python_text(item);
    if (!core::is_python_blank(text)) list.push_back(std::move(text));
  }
  return list;
}

// Only what the intake needs to quote: no path, fact, estimate or assumption.
Json public_opportunity(const Json& opportunity) {
  return core::JsonObjectBuilder(5)
      .add("workflow", text_member(opportunity, "workflow", ""))
      .add("readiness", text_member(opportunity, "readiness", ""))
      .add("score", float_member(opportunity, "score"))
      .add("finding_codes", string_list(member(opportunity, "finding_codes"), MAX_LISTED_FINDING_CODES))
      .add("next_actions", string_list(member(opportunity, "next_actions"), MAX_LISTED_ACTIONS))
      .take();
}

Json opportunities(const Json& assessment) {
  Json list = Json::array();
  const Json& items = member(assessment, "opportunities");
  if (!items.is_array()) return list;
  for (const auto& item : items) {
    if (item.is_object()) list.push_back(public_opportunity(item));
  }
  return list;
}

// The decision is copied member by member so that its internal parts (the operator's commands) stay home.
Json public_report_summary(const Json& assessment) {
  const Json& decision = member(assessment, "deployment_decision");
  return core::JsonObjectBuilder(9)
      .add("status", text_member(decision, "status", "needs_review"))
      .add("primary_workflow", text_member(decision, "primary_workflow", ""))
      .add("readiness", text_member(decision, "readiness", ""))
      .add("score", float_member(decision, "score"))
      .add("reason", text_member(decision, "reason", ""))
      .add("finding_codes", string_list(member(decision, "finding_codes")))
      .add("next_actions", string_list(member(decision, "next_actions"), MAX_LISTED_ACTIONS))
      .add("customer_questions", string_list(member(decision, "customer_questions"), MAX_LISTED_ACTIONS))
      .add("opportunities", opportunities(assessment))
      .take();
}

// The file's bytes, refused by its size on disk before anything is read. Messages name the file only,
// never its folder, which is a local path.
std::string bounded_bytes(const fs::path& file, std::size_t limit) {
  const std::string name = core::path_text(file.filename());
  if (fs::file_size(file) > limit) throw HostedReportPayloadError("Report artifact is too large: " + name);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read report artifact: " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-8 text with every line end as a line feed.
std::string bounded_text(const fs::path& file, std::size_t limit) {
  const std::string bytes = bounded_bytes(file, limit);
  if (!detail::is_utf8(bytes)) {
    throw std::runtime_error("Report artifact is not UTF-8 text: " + core::path_text(file.filename()));
  }
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      text += bytes[i];
    } else {
      text += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
  }
  return text;
}

Json bounded_json(const fs::path& file, std::size_t limit) {
  const std::string name = core::path_text(file.filename());
  const auto document = detail::parse_json_text(bounded_text(file, limit));
  if (!document) throw HostedReportPayloadError("Report artifact is invalid JSON: " + name);
  if (!document->is_object()) throw HostedReportPayloadError("Report artifact must be a JSON object: " + name);
  return *document;
}

void reject_unsafe_html(const std::string& html) {
  const auto findings =
      probe::scan_customer_html_text(html, probe::REQUIRED_CUSTOMER_HTML_PHRASES, UNSAFE_PAYLOAD_TERMS);
  if (findings.empty()) return;
  std::string listed;
  for (const auto& finding : findings) {
    if (!listed.empty()) listed += ", ";
    listed += finding.code + ":" + finding.detail;
  }
  throw HostedReportPayloadError("Unsafe customer report HTML: " + listed);
}

// Member names that mark data which must never leave, wherever they sit. Text values are not parsed.
void reject_unsafe_structured_fields(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      if (key == "raw_rows") throw HostedReportPayloadError("Report upload contains raw rows.");
      if (key == "sample_values" && is_truthy(child)) {
        throw HostedReportPayloadError("Report upload contains sample values.");
      }
      reject_unsafe_structured_fields(child);
    }
  } else if (value.is_array()) {
    for (const auto& child : value) reject_unsafe_structured_fields(child);
  }
}

// The payload as the intake would see it re-encoded (sorted keys, ASCII escapes), so that a search
// covers keys, values and the page alike; a backslash shows doubled there, which still holds "C:\".
std::string search_text(const Json& payload) {
  static constexpr core::JsonStyle SEARCH_STYLE{std::nullopt, ", ", ": ", true};
  return core::encode_json(payload, SEARCH_STYLE);
}

void reject_unsafe_json(const std::string& encoded) {
  for (const auto term : UNSAFE_PAYLOAD_TERMS) {
    if (encoded.find(term) != std::string::npos) {
      throw HostedReportPayloadError("Report upload contains unsafe term: " + std::string(term));
    }
  }
  if (encoded.find("\"recommended_commands\"") != std::string::npos) {
    throw HostedReportPayloadError("Report upload contains internal assessment fields.");
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_local_part_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }

// Whether the text holds an e-mail-shaped token (a local part, an at sign, and a domain with a dot
// inside it) other than the support contact, which every customer page carries.
bool carries_email_address(std::string_view text) {
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && is_local_part_char(text[begin - 1])) --begin;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_char(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;  // a sentence's full stop
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const std::size_t dot = domain.rfind('.');
    if (begin == at || dot == std::string_view::npos || dot == 0) continue;
    if (core::ascii_lower(text.substr(begin, end - begin)) == core::ascii_lower(core::SUPPORT_EMAIL)) continue;
    return true;
  }
  return false;
}

bool passes_luhn(std::string_view digits) {
  int sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, doubled = !doubled) {
    int digit = *it - '0';
    if (doubled) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
  }
  return sum % 10 == 0;
}

// Whether consecutive digit groups read as a card number: 13 to 19 digits passing the Luhn check,
// written whole or in the groups cards are printed in (four digits first, then four to six, the
// last one to six), which keeps number lists such as "0 0 24 24" from looking like one.
bool is_card_like(const std::vector<std::string_view>& groups) {
  std::string digits;
  for (const auto group : groups) digits += group;
  if (digits.size() < MIN_CARD_DIGITS || digits.size() > MAX_CARD_DIGITS) return false;
  if (groups.size() > 1) {
    if (groups.front().size() != 4) return false;
    for (std::size_t i = 1; i < groups.size(); ++i) {
      const bool last = i + 1 == groups.size();
      if (groups[i].size() > 6 || groups[i].size() < (last ? 1u : 4u)) return false;
    }
  }
  return passes_luhn(digits);
}

// Whether any run of consecutive groups of a sequence is card-like. A run stops growing past 19
// digits, so a long list of numbers costs no more than a short one per group.
bool has_card_like_run(const std::vector<std::string_view>& groups) {
  for (std::size_t first = 0; first < groups.size(); ++first) {
    std::size_t digits = 0;
    for (std::size_t last = first; last < groups.size() && digits <= MAX_CARD_DIGITS; ++last) {
      digits += groups[last].size();
      if (is_card_like({groups.begin() + first, groups.begin() + last + 1})) return true;
    }
  }
  return false;
}

// Whether the text holds a card-like digit run. Digits are read in sequences of groups joined by a
// single blank or hyphen; a group that is the fraction or the whole part of a decimal number
// (0.6666666666666666, 4111111111111111.5) takes no part, and a group of more than 19 digits is a
// longer number, not a card.
bool carries_card_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::vector<std::string_view> groups;
    const bool starts_as_fraction = i >= 2 && text[i - 1] == '.' && is_ascii_digit(text[i - 2]);
    while (true) {
      const std::size_t begin = i;
      while (i < text.size() && is_ascii_digit(text[i])) ++i;
      groups.push_back(text.substr(begin, i - begin));
      const bool joined = i + 1 < text.size() && (text[i] == ' ' || text[i] == '-') && is_ascii_digit(text[i + 1]);
      if (!joined) break;
      ++i;
    }
    const bool ends_as_whole_part = i + 1 < text.size() && text[i] == '.' && is_ascii_digit(text[i + 1]);
    if (starts_as_fraction) groups.erase(groups.begin());
    if (ends_as_whole_part && !groups.empty()) groups.pop_back();
    if (has_card_like_run(groups)) return true;
  }
  return false;
}

// What a cell could still carry past redaction: the shareable documents show no cell value, so an
// e-mail address or a card number in the payload means one slipped through.
void reject_personal_data(const std::string& encoded) {
  if (carries_email_address(encoded)) throw HostedReportPayloadError("Report upload contains an e-mail address.");
  if (carries_card_number(encoded)) throw HostedReportPayloadError("Report upload contains a card-like number.");
}

void validate_findings_redacted(const Json& findings) {
  if (!findings.is_object()) throw HostedReportPayloadError("Report upload requires redacted findings.");
  if (member(findings, "redacted") != Json(true)) {
    throw HostedReportPayloadError("Report upload findings must be redacted.");
  }
  const Json& tree = member(findings, "tree");
  if (tree.is_object() && member(tree, "redacted") != Json(true)) {
    throw HostedReportPayloadError("Report upload tree must be redacted.");
  }
}

}  // namespace

namespace detail {

std::optional<Json> parse_json_text(std::string_view text) {
  // Python's json.loads refuses a byte-order mark, which the parser here would skip.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return core::try_parse_json(text);
}

}  // namespace detail

Json build_report_upload_payload(std::string_view intake_id, const probe::ProbeAssessmentArtifacts& artifacts) {
  Json payload = core::JsonObjectBuilder(6)
                     .add("schema", REPORT_UPLOAD_SCHEMA)
                     .add("intake_id", intake_id)
                     .add("generated_at", text_member(artifacts.assessment, "generated_at", ""))
                     .add("automation_surface_report_html",
                          bounded_text(artifacts.automation_surface_report_path, MAX_REPORT_HTML_BYTES))
                     .add("redacted_findings", bounded_json(artifacts.redacted_findings_path, MAX_REDACTED_JSON_BYTES))
                     .add("report_summary", public_report_summary(artifacts.assessment))
                     .take();
  validate_report_upload_payload(payload);
  return payload;
}

void validate_report_upload_payload(const Json& payload) {
  if (member(payload, "schema") != Json(REPORT_UPLOAD_SCHEMA)) {
    throw HostedReportPayloadError("Unsupported hosted report upload schema.");
  }
  if (core::is_python_blank(text_member(payload, "intake_id", ""))) {
    throw HostedReportPayloadError("Report upload requires intake_id.");
  }
  const Json& html = member(payload, "automation_surface_report_html");
  if (!html.is_string() || core::is_python_blank(html.get_ref<const std::string&>())) {
    throw HostedReportPayloadError("Report upload requires HTML report text.");
  }
  reject_unsafe_html(html.get_ref<const std::string&>());
  validate_findings_redacted(member(payload, "redacted_findings"));
  reject_unsafe_structured_fields(payload);
  const std::string encoded = search_text(payload);
  reject_unsafe_json(encoded);
  reject_personal_data(encoded);
}

}  // namespace funnel
