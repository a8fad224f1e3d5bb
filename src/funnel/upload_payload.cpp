// Building the upload payload from a finished scan, and the rules it must pass before it may leave.
#include "funnel/upload.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "core/logger.h"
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

// Searches the payload as the intake would see it re-encoded (sorted keys, ASCII escapes), so keys,
// values and the page are all covered; a backslash shows doubled there, which still holds "C:\".
void reject_unsafe_json(const Json& payload) {
  static constexpr core::JsonStyle SEARCH_STYLE{std::nullopt, ", ", ": ", true};
  const std::string encoded = core::encode_json(payload, SEARCH_STYLE);
  for (const auto term : UNSAFE_PAYLOAD_TERMS) {
    if (encoded.find(term) != std::string::npos) {
      throw HostedReportPayloadError("Report upload contains unsafe term: " + std::string(term));
    }
  }
  if (encoded.find("\"recommended_commands\"") != std::string::npos) {
    throw HostedReportPayloadError("Report upload contains internal assessment fields.");
  }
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
  reject_unsafe_json(payload);
}

}  // namespace funnel
