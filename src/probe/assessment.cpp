/*
 * Turns a findings document into a deployment decision for invoice generation, an assessment that
 * wraps the decision, and a manifest of the report files. The decision takes the first invoice
 * opportunity, picks a rule from its readiness and the profiling warnings, and merges rule and
 * opportunity into one JSON object. The manifest takes its time from a finished assessment, so the
 * assessment has to be built first. Everything here works on values in memory; no report file is
 * read or written.
 */
#include "probe/assessment.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/json_read.h"
#include "core/settings.h"
#include "core/text.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::json_member;
using core::json_string_list;
using core::json_text_member;

constexpr std::string_view INVOICE_GENERATION = "invoice_generation";

// The items of a warning list (as text) that report a source that could not be profiled.
std::vector<std::string> profile_failure_warnings(const Json& warnings) {
  std::vector<std::string> failures;
  for (auto& warning : json_string_list(warnings)) {
    // Matches the marker anywhere in the text, so a warning may carry a path or details around it.
    // Moving the item out is fine because the list is a temporary of this loop.
    if (warning.find("source_profile_failed") != std::string::npos) failures.push_back(std::move(warning));
  }
  return failures;
}

Json list_member(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  // Anything but an array under the key counts as an empty list, so callers can loop over the
  // result and the output always holds an array. The result is a copy that does not depend on the
  // findings.
  return value.is_array() ? value : Json::array();
}

std::size_t item_count(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  return value.is_array() ? value.size() : 0;
}

bool is_text(const Json& value, std::string_view text) {
  // The type is tested first because get_ref throws on a value that is not a string.
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

double score_member(const Json& object) {
  const Json& value = json_member(object, "score");
  return value.is_number() ? value.get<double>() : 0.0;
}

Json text_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// The first invoice-generation opportunity that is a JSON object, if any.
std::optional<Json> invoice_opportunity(const Json& findings) {
  // Order in the findings decides: a blocked invoice opportunity listed first is chosen even when
  // a ready one follows.
  for (const auto& opportunity : list_member(findings, "opportunities")) {
    if (opportunity.is_object() && is_text(json_member(opportunity, "workflow"), INVOICE_GENERATION))
      return opportunity;
  }
  return std::nullopt;
}

// The real source path never goes into a command; only whether one was approved shows.
Json recommended_commands(bool has_source_path) {
  const std::string source = has_source_path ? "<approved-invoice-source>" : "<invoice-source>";
  return Json{
      {"config_build", "oskel config build <findings.json> --out customer_config.yaml"},
      {"dry_run", "oskel process file " + source + " --config customer_config.yaml --dry-run"},
      {"pilot_readiness",
       "oskel pilot readiness --root <customer-folder> --probe-artifact <redacted-findings.json> --json"},
      {"support_bundle", "oskel support bundle --probe-artifact <redacted-findings.json> --out support-bundle.zip"},
  };
}

// The part of a decision that depends on the chosen case. decision_payload adds the part that
// comes from the opportunity itself, such as the score and the source path.
struct DecisionRule {
  std::string status;
  std::string reason;
  std::vector<std::string> next_actions;
  std::vector<std::string> customer_questions;
  std::optional<std::vector<std::string>> finding_codes;  // replaces the opportunity's own codes
};

// Merges a rule with an opportunity, with a default for each field taken from the opportunity. An
// empty object is therefore valid input and gives workflow invoice_generation, readiness blocked,
// score 0 and an empty source path.
Json decision_payload(const DecisionRule& rule, const Json& opportunity) {
  const std::string source_path = json_text_member(opportunity, "source_path", "");
  // A list set in the rule wins even over codes the opportunity has; without one, the
  // opportunity's codes pass through unchanged.
  const auto finding_codes = rule.finding_codes.value_or(json_string_list(json_member(opportunity, "finding_codes")));
  return Json{
      {"status", rule.status},
      {"primary_workflow", json_text_member(opportunity, "workflow", INVOICE_GENERATION)},
      {"readiness", json_text_member(opportunity, "readiness", "blocked")},
      {"score", score_member(opportunity)},
      {"source_path", source_path},
      {"reason", rule.reason},
      {"finding_codes", text_list(finding_codes)},
      {"next_actions", text_list(rule.next_actions)},
      {"customer_questions", text_list(rule.customer_questions)},
      {"recommended_commands", recommended_commands(!source_path.empty())},
  };
}

std::vector<std::string> actions_or(const Json& opportunity, std::string fallback) {
  auto actions = json_string_list(json_member(opportunity, "next_actions"));
  // The fallback is used only when the opportunity names no action of its own, so the decision
  // never has an empty list of next steps.
  if (actions.empty()) actions.push_back(std::move(fallback));
  return actions;
}

// An opportunity's own outcome by its readiness, with questions from its finding codes.
DecisionRule readiness_rule(const Json& opportunity, const std::string& readiness) {
  const auto codes = json_string_list(json_member(opportunity, "finding_codes"));
  if (readiness == "ready") {
    // The ready case has fixed next steps and does not use the opportunity's own, unlike the two
    // cases below.
    return {"ready_for_dry_run",
            "Invoice generation has a ready source with required fields.",
            {"Build the customer config from local findings.",
             "Run a non-destructive invoice dry run and review the generated PDFs.",
             "Create a redacted support bundle before scheduling."},
            customer_questions("ready_for_dry_run", codes),
            std::nullopt};
  }
  if (readiness == "needs_review") {
    return {"needs_review", "Invoice generation is possible but needs an operator decision first.",
            actions_or(opportunity, "Resolve the probe review findings before generating config."),
            customer_questions("needs_review", codes), std::nullopt};
  }
  return {"blocked", "Invoice generation is blocked until required source fields are available.",
          actions_or(opportunity, "Collect or map an invoice source with customer name, email, and amount."),
          customer_questions("blocked", codes), std::nullopt};
}

// A source that failed to profile only explains a blocked invoice opportunity; a ready or
// needs-review one keeps its own outcome.
DecisionRule decision_rule(const Json& opportunity, const Json& findings) {
  const std::string readiness = json_text_member(opportunity, "readiness", "blocked");
  // The readiness must be exactly "blocked" for a profiling failure to count. An unknown value
  // also ends as blocked, but through readiness_rule and with the opportunity's own actions and
  // codes.
  if (readiness != "blocked" || profile_failure_warnings(json_member(findings, "warnings")).empty()) {
    return readiness_rule(opportunity, readiness);
  }
  // The code list is replaced by the single profiling code, since fields reported missing would
  // mislead when the source's structure could not be inspected. Readiness, score and source path
  // in the payload still come from the opportunity.
  return {"blocked",
          "Probe found a spreadsheet-like source but could not inspect its structure.",
          {"Ask the customer to export the invoice source as .xlsx or CSV.",
           "Rerun Probe after the converted source is available."},
          {"Can the customer export the invoice source as .xlsx or CSV from the accounting system?"},
          std::vector<std::string>{"source_profile_failed"}};
}

// Makes a finding code readable: "missing_customer_email" becomes "customer email".
std::string missing_field_name(std::string code) {
  static constexpr std::string_view PREFIX = "missing_";
  // The search resumes where the prefix was erased, so a repeated prefix goes too:
  // "missing_missing_amount" gives "amount".
  for (auto at = code.find(PREFIX); at != std::string::npos; at = code.find(PREFIX, at)) code.erase(at, PREFIX.size());
  for (auto& c : code) {
    if (c == '_') c = ' ';
  }
  return code;
}

std::string file_name(const fs::path& path) { return core::path_text(path.filename()); }

// Lists the pages meant for the customer. Exactly one has open_first set, and it is the same file
// that the manifest names as its entrypoint, so the two must be changed together.
Json customer_facing(const ProbeAssessmentArtifacts& artifacts) {
  const auto page = [](const fs::path& path, const char* title, const char* role, bool open_first) {
    return Json{{"file", file_name(path)},
                {"title", title},
                {"role", role},
                {"open_first", open_first},
                {"review_before_delivery", true}};
  };
  return Json::array({
      page(artifacts.view_discovery_path, "Oskel Discovery Pack", "entrypoint", true),
      page(artifacts.automation_surface_report_path, "Oskel Automation Surface Report", "opportunity_value_model",
           false),
      page(artifacts.summary_html_path, "Oskel Discovery Summary", "owner_go_no_go_review", false),
  });
}

// Kept apart from the customer pages because this dashboard is for the operator and is not handed
// over by default.
Json supporting_report_pages(const ProbeAssessmentArtifacts& artifacts) {
  return Json::array({Json{{"file", file_name(artifacts.presentation_html_path)},
                           {"title", "Oskel Discovery Value Dashboard"},
                           {"role", "operator_working_value_model"},
                           {"default_customer_handoff", false}}});
}

Json operator_support_artifacts(const ProbeAssessmentArtifacts& artifacts) {
  // The entries point at the paths inside the artifacts instead of copying them, which holds
  // because the table is used up before this returns.
  const std::pair<const fs::path*, const char*> entries[] = {
      {&artifacts.findings_path, "Local unredacted discovery findings for operator config work."},
      {&artifacts.assessment_path, "Local deployment decision, commands, and workflow readiness."},
      {&artifacts.tree_path, "Local directory inventory for operator troubleshooting."},
      {&artifacts.benchmark_aggregate_path, "Local anonymized counts and hours for future aggregate benchmarks."},
      {&artifacts.redacted_findings_path, "Support-safe structure metadata for approved support workflows."},
      {&artifacts.summary_markdown_path, "Operator Markdown summary and command reference."},
      {&artifacts.discovery_pack_manifest_path,
       "Delivery manifest separating customer-facing files from operator artifacts."},
  };
  Json list = Json::array();
  for (const auto& [path, purpose] : entries) {
    // Sharing is off for every entry, the redacted findings included, so passing one on has to be
    // a deliberate choice.
    list.push_back(Json{{"file", file_name(*path)}, {"purpose", purpose}, {"share_by_default", false}});
  }
  return list;
}

// The same phrases, in the same order, that the customer-page check requires.
Json customer_safety_requirements() {
  return Json{
      {"must_include", Json::array({"Prepared by Oskel Automation", "Generated ", "Local-first privacy note",
                                    "Local automation that stays on your machine", core::SUPPORT_EMAIL})},
      {"must_not_include",
       Json::array({"raw invoice rows", "SMTP credentials", "OAuth tokens", "generated PDF contents",
                    "unredacted local paths", "legacy entry-file language"})},
  };
}

// Covers every workflow, not just invoices. Order and duplicates are kept, so two ready
// opportunities of one workflow list it twice.
Json ready_workflows(const Json& opportunities) {
  Json workflows = Json::array();
  for (const auto& opportunity : opportunities) {
    if (is_text(json_member(opportunity, "readiness"), "ready"))
      workflows.push_back(json_text_member(opportunity, "workflow", ""));
  }
  return workflows;
}

}  // namespace

// Collects questions in a fixed order: duplicate sources, missing fields, then those of the dry
// run. A status of blocked or needs_review adds none of its own, so its questions come from the
// codes or from the fallback at the end.
std::vector<std::string> customer_questions(std::string_view status, const std::vector<std::string>& finding_codes) {
  std::vector<std::string> questions;
  if (std::find(finding_codes.begin(), finding_codes.end(), "duplicate_invoice_sources") != finding_codes.end()) {
    questions.push_back("Which file is the canonical invoice source for the pilot?");
    questions.push_back("Are the other invoice-looking files duplicates or separate workflows?");
  }
  std::string missing;
  for (const auto& code : finding_codes) {
    // Only codes that begin with the prefix name a field; others are passed over here.
    if (!code.starts_with("missing_")) continue;
    // All missing fields share one question: "missing_customer_email" and "missing_amount" give
    // "customer email, amount".
    missing += (missing.empty() ? "" : ", ") + missing_field_name(code);
  }
  if (!missing.empty()) {
    questions.push_back("Can the customer provide or map these required invoice fields: " + missing + "?");
  }
  if (status == "ready_for_dry_run") {
    questions.push_back("Is this the approved invoice source for the first pilot dry run?");
    questions.push_back("Who reviews generated PDFs before live email sends are enabled?");
    questions.push_back("What manual fallback should stay available during the pilot?");
  }
  // Guarantees at least one question. A ready status never gets here with an empty list, as it has
  // just added three.
  if (questions.empty()) questions.push_back("What decision is needed before the first pilot dry run?");
  return questions;
}

Json deployment_decision(const Json& findings, const fs::path& /*findings_path*/,
                         const fs::path& /*redacted_findings_path*/) {
  const auto opportunity = invoice_opportunity(findings);
  // Without an invoice opportunity the profiling warnings are not consulted: the result is blocked
  // with this fixed advice, whatever the scan warned about.
  if (!opportunity) {
    const DecisionRule none{"blocked",
                            "No invoice-generation opportunity was detected.",
                            {"Collect one representative invoice spreadsheet or CSV."},
                            {"Which file currently starts the invoice process?",
                             "Can the customer provide one approved invoice source and expected output?"},
                            std::nullopt};
    // The empty object makes decision_payload fall back to its defaults, so this decision has the
    // same fields as any other.
    return decision_payload(none, Json::object());
  }
  return decision_payload(decision_rule(*opportunity, findings), *opportunity);
}

Json assessment_payload(const Json& findings, const fs::path& findings_path, const fs::path& redacted_findings_path) {
  Json opportunities = list_member(findings, "opportunities");
  // Must be built before the document below, because ready_workflows reads the opportunities and
  // they are moved from there.
  Json summary{
      {"data_source_count", item_count(findings, "data_sources")},
      {"template_count", item_count(findings, "invoice_templates")},
      {"ready_workflows", ready_workflows(opportunities)},
  };
  return Json{
      {"schema", ASSESSMENT_SCHEMA},
      {"generated_at", json_member(findings, "scanned_at")},
      {"root", json_member(findings, "root")},
      {"opportunities", std::move(opportunities)},
      {"schema_comparisons", list_member(findings, "schema_comparisons")},
      {"business_artifacts", list_member(findings, "business_artifacts")},
      {"findings", list_member(findings, "findings")},
      {"warnings", list_member(findings, "warnings")},
      {"deployment_decision", deployment_decision(findings, findings_path, redacted_findings_path)},
      {"summary", std::move(summary)},
  };
}

// Refers to files by name alone, without the report folder, so the manifest stays correct when the
// folder is renamed or moved, and no local path gets into it.
Json discovery_pack_manifest(const Json& assessment, const ProbeAssessmentArtifacts& artifacts) {
  return Json{
      {"schema", DISCOVERY_PACK_MANIFEST_SCHEMA},
      {"generated_at", json_text_member(assessment, "generated_at", "")},
      {"entrypoint", file_name(artifacts.view_discovery_path)},
      {"delivery_folder_naming", "Oskel_Discovery_<Customer>_<YYYY-MM-DD>"},
      {"customer_facing", customer_facing(artifacts)},
      {"supporting_report_pages", supporting_report_pages(artifacts)},
      {"operator_support_artifacts", operator_support_artifacts(artifacts)},
      {"customer_safety_requirements", customer_safety_requirements()},
      {"portal_position",
       "No hosted customer portal is included in this pilot handoff. Use the static Discovery Pack unless pilot "
       "evidence proves a portal is needed."},
  };
}

}  // namespace probe
