/*
 * Feeds findings documents, written as JSON text, to the decision, question, payload and manifest
 * functions and compares the results with literal expectations. The table tests hold one shape of
 * findings in each row, so the order in which the rules win can be read from the rows, while the
 * other tests look at one result in depth. assessment_payload embeds what deployment_decision
 * returns, and discovery_pack_manifest takes that payload in turn, so the later tests rest on
 * behaviour the earlier ones fix. Expected sentences are spelled out in full, so a change of
 * wording in the library has to be repeated here.
 */
#include "probe/assessment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"

namespace {

using core::Json;
using Strings = std::vector<std::string>;

// Holds the two artifact paths constant so that a test varies the findings alone. Neither path
// shows up in the expected commands, which print placeholders such as <findings.json> instead.
Json decide(const std::string& findings_json) {
  return probe::deployment_decision(Json::parse(findings_json), "out/findings.json", "out/redacted-findings.json");
}

// Gives the member names in iteration order, unsorted, so comparing with a list checks the order
// of the members as well as their presence. The expected lists are not alphabetical and match only
// while Json keeps insertion order.
Strings keys_of(const Json& object) {
  Strings keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

Strings texts(const Json& list) { return list.get<Strings>(); }

// A complete JSON string with its quotes included, so it can be spliced straight into an array.
// The text begins with source_profile_failed, the same code the decision then reports.
const char* const PROFILE_FAILED = R"("source_profile_failed: source=~/<redacted>.csv file_type=.csv error=X")";

// The order of the rules shows where two rows share an opportunity. Blocked with three missing
// fields asks for those fields; the same opportunity with a profiling failure asks for an export
// instead, and the opportunity's own action and codes disappear from the decision. Ready and
// needs_review findings carry the same failure and are not changed by it.
TEST(Assessment, DecisionFollowsTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::string findings;
    // Not simply a copy of the readiness: "ready" becomes ready_for_dry_run, and the unknown
    // "partial" becomes blocked.
    const char* status;
    const char* reason;
    // Order counts, since the lists are compared as vectors. A ready opportunity gets three fixed
    // steps and its own action "ignored" is dropped, whereas blocked and needs_review keep their
    // own actions and use a default sentence when there are none.
    Strings next_actions;
    Strings questions;
    // Can differ from the codes of the opportunity: a profiling failure replaces the three
    // missing_ codes with source_profile_failed alone.
    Strings finding_codes;
  };
  // Starts with a comma and closes only the array, so it must follow a member of an object that is
  // still open. The unrelated "other" stands first, so the failure is found only by looking past
  // the first warning.
  const std::string failed_warning = std::string(R"(,"warnings":["other", )") + PROFILE_FAILED + "]";
  // Lacks the final brace of the document on purpose: a row either closes it at once or appends
  // failed_warning before closing. The codes reach the customer as "amount, customer name, email",
  // with the prefix removed and underscores turned into spaces.
  const std::string blocked_missing =
      R"({"opportunities":[{"workflow":"invoice_generation","readiness":"blocked","score":0.5,)"
      R"("source_path":null,"finding_codes":["missing_amount","missing_customer_name","missing_email"],)"
      R"("next_actions":["Add an amount column."]}])";
  // The question about what decision is needed is a fallback and appears only in rows where the
  // codes and the status yield no other question. In the ready row both sources contribute: the
  // duplicate code gives the first two questions and the status the last three.
  const Case cases[] = {
      {"no invoice opportunity",
       R"({"opportunities":["invoice_generation",{"workflow":"dunning","readiness":"ready"}]})",
       "blocked",
       "No invoice-generation opportunity was detected.",
       {"Collect one representative invoice spreadsheet or CSV."},
       {"Which file currently starts the invoice process?",
        "Can the customer provide one approved invoice source and expected output?"},
       {}},
      {"blocked by missing fields",
       blocked_missing + "}",
       "blocked",
       "Invoice generation is blocked until required source fields are available.",
       {"Add an amount column."},
       {"Can the customer provide or map these required invoice fields: amount, customer name, email?"},
       {"missing_amount", "missing_customer_name", "missing_email"}},
      {"blocked with a profiling failure",
       blocked_missing + failed_warning + "}",
       "blocked",
       "Probe found a spreadsheet-like source but could not inspect its structure.",
       {"Ask the customer to export the invoice source as .xlsx or CSV.",
        "Rerun Probe after the converted source is available."},
       {"Can the customer export the invoice source as .xlsx or CSV from the accounting system?"},
       {"source_profile_failed"}},
      // An absent readiness reads as blocked, so the profiling failure explains it.
      {"no readiness with a profiling failure",
       R"({"opportunities":[{"workflow":"invoice_generation"}])" + failed_warning + "}",
       "blocked",
       "Probe found a spreadsheet-like source but could not inspect its structure.",
       {"Ask the customer to export the invoice source as .xlsx or CSV.",
        "Rerun Probe after the converted source is available."},
       {"Can the customer export the invoice source as .xlsx or CSV from the accounting system?"},
       {"source_profile_failed"}},
      // A profiling failure leaves a ready opportunity alone.
      {"ready",
       R"({"opportunities":[{"workflow":"invoice_generation","readiness":"ready","source_path":"/c/inv.csv",)"
       R"("finding_codes":["duplicate_invoice_sources"],"next_actions":["ignored"]}])" +
           failed_warning + "}",
       "ready_for_dry_run",
       "Invoice generation has a ready source with required fields.",
       {"Build the customer config from local findings.",
        "Run a non-destructive invoice dry run and review the generated PDFs.",
        "Create a redacted support bundle before scheduling."},
       {"Which file is the canonical invoice source for the pilot?",
        "Are the other invoice-looking files duplicates or separate workflows?",
        "Is this the approved invoice source for the first pilot dry run?",
        "Who reviews generated PDFs before live email sends are enabled?",
        "What manual fallback should stay available during the pilot?"},
       {"duplicate_invoice_sources"}},
      {"needs review without next actions",
       R"({"opportunities":[{"workflow":"invoice_generation","readiness":"needs_review",)"
       R"("finding_codes":["duplicate_invoice_sources"],"next_actions":[]}])" +
           failed_warning + "}",
       "needs_review",
       "Invoice generation is possible but needs an operator decision first.",
       {"Resolve the probe review findings before generating config."},
       {"Which file is the canonical invoice source for the pilot?",
        "Are the other invoice-looking files duplicates or separate workflows?"},
       {"duplicate_invoice_sources"}},
      {"needs review keeps its own next actions",
       R"({"opportunities":[{"workflow":"invoice_generation","readiness":"needs_review",)"
       R"("next_actions":["Pick one sheet."]}]})",
       "needs_review",
       "Invoice generation is possible but needs an operator decision first.",
       {"Pick one sheet."},
       {"What decision is needed before the first pilot dry run?"},
       {}},
      {"blocked without codes or next actions",
       R"({"opportunities":[{"workflow":"invoice_generation","readiness":"blocked"}]})",
       "blocked",
       "Invoice generation is blocked until required source fields are available.",
       {"Collect or map an invoice source with customer name, email, and amount."},
       {"What decision is needed before the first pilot dry run?"},
       {}},
      // Only the first invoice opportunity counts; an unknown readiness is blocked.
      {"first invoice opportunity chosen",
       R"({"opportunities":[{"workflow":"dunning","readiness":"ready"},)"
       R"({"workflow":"invoice_generation","readiness":"partial"},)"
       R"({"workflow":"invoice_generation","readiness":"ready"}]})",
       "blocked",
       "Invoice generation is blocked until required source fields are available.",
       {"Collect or map an invoice source with customer name, email, and amount."},
       {"What decision is needed before the first pilot dry run?"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json decision = decide(c.findings);
    // EXPECT rather than ASSERT, so one wrong member hides neither the rest of the row nor the
    // rows after it.
    EXPECT_EQ(decision["status"], c.status);
    EXPECT_EQ(decision["reason"], c.reason);
    EXPECT_EQ(texts(decision["next_actions"]), c.next_actions);
    EXPECT_EQ(texts(decision["customer_questions"]), c.questions);
    EXPECT_EQ(texts(decision["finding_codes"]), c.finding_codes);
  }
}

// Checks the shape of the decision: the same members with the same types whether or not an
// opportunity was found, so that a reader of the JSON needs no special case.
TEST(Assessment, DecisionObjectDescribesTheChosenOpportunity) {
  const Json decision = decide(R"({"opportunities":[{"workflow":"invoice_generation","readiness":"ready","score":7,)"
                               R"("source_path":"/home/a/Invoices.xlsx"}]})");
  EXPECT_EQ(keys_of(decision),
            (Strings{"status", "primary_workflow", "readiness", "score", "source_path", "reason", "finding_codes",
                     "next_actions", "customer_questions", "recommended_commands"}));
  EXPECT_EQ(decision["primary_workflow"], "invoice_generation");
  EXPECT_EQ(decision["readiness"], "ready");
  // The findings give the integer 7, yet the decision must hold a floating-point number. The type
  // is tested apart because an integer 7 would pass the comparison of values below.
  EXPECT_TRUE(decision["score"].is_number_float());
  EXPECT_EQ(decision["score"].get<double>(), 7.0);
  EXPECT_EQ(decision["source_path"], "/home/a/Invoices.xlsx");

  // With an empty list there is no opportunity to describe, so the members take defaults: the
  // workflow that was looked for, blocked, 0.0 and an empty path.
  const Json none = decide(R"({"opportunities":[]})");
  EXPECT_EQ(none["primary_workflow"], "invoice_generation");
  EXPECT_EQ(none["readiness"], "blocked");
  EXPECT_TRUE(none["score"].is_number_float());
  EXPECT_EQ(none["score"].get<double>(), 0.0);
  // Empty text, not null, so the member can be read as a string in both cases.
  EXPECT_EQ(none["source_path"], "");
}

// The commands are templates in which angle brackets mark what the operator fills in. The path
// from the findings affects at most which placeholder is printed.
TEST(Assessment, RecommendedCommandsNeverCarryTheRealSourcePath) {
  const Json ready = decide(
      R"({"opportunities":[{"workflow":"invoice_generation","readiness":"ready","source_path":"/home/a/Inv.xlsx"}]})");
  const Json commands = ready["recommended_commands"];
  EXPECT_EQ(keys_of(commands), (Strings{"config_build", "dry_run", "pilot_readiness", "support_bundle"}));
  EXPECT_EQ(commands["config_build"], "oskel config build <findings.json> --out customer_config.yaml");
  // With a ready opportunity that has a path the placeholder is <approved-invoice-source>. The
  // loop below, without a usable path or a readiness, expects <invoice-source>.
  EXPECT_EQ(commands["dry_run"],
            "oskel process file <approved-invoice-source> --config customer_config.yaml --dry-run");
  EXPECT_EQ(commands["pilot_readiness"],
            "oskel pilot readiness --root <customer-folder> --probe-artifact <redacted-findings.json> --json");
  EXPECT_EQ(commands["support_bundle"],
            "oskel support bundle --probe-artifact <redacted-findings.json> --out support-bundle.zip");
  // Searching the encoded text covers every command at once, including one added later. The bare
  // file name is enough, since the full path would contain it too.
  EXPECT_EQ(core::encode_json(commands).find("Inv.xlsx"), std::string::npos);

  // These are pieces of JSON text, not C++ values: the word null and a pair of quotes, each
  // inserted after the colon. Both must count as having no path.
  for (const char* source_path : {"null", R"("")"}) {
    SCOPED_TRACE(source_path);
    const Json blocked = decide(std::string(R"({"opportunities":[{"workflow":"invoice_generation","source_path":)") +
                                source_path + "}]}");
    EXPECT_EQ(blocked["recommended_commands"]["dry_run"],
              "oskel process file <invoice-source> --config customer_config.yaml --dry-run");
  }
}

// Fixes the order in which questions are collected: duplicates, then missing fields, then those of
// a ready status. The order of the codes does not matter, as the first row shows: missing_due_date
// comes first there, yet the duplicate questions lead.
TEST(Assessment, CustomerQuestionsCollectInOrder) {
  struct Case {
    const char* status;
    Strings codes;
    Strings questions;
  };
  // In the second row missing_missing_tax_id is reduced to tax_id and printed as "tax id", while
  // stale_missing_rows adds nothing. In the last row stale_source matches no rule, so the list
  // would be empty and the fallback question fills it.
  const Case cases[] = {
      {"ready_for_dry_run",
       {"missing_due_date", "duplicate_invoice_sources"},
       {"Which file is the canonical invoice source for the pilot?",
        "Are the other invoice-looking files duplicates or separate workflows?",
        "Can the customer provide or map these required invoice fields: due date?",
        "Is this the approved invoice source for the first pilot dry run?",
        "Who reviews generated PDFs before live email sends are enabled?",
        "What manual fallback should stay available during the pilot?"}},
      // Only codes that begin with the prefix count, and every occurrence of it goes.
      {"blocked",
       {"stale_missing_rows", "missing_amount", "missing_missing_tax_id"},
       {"Can the customer provide or map these required invoice fields: amount, tax id?"}},
      {"ready_for_dry_run",
       {},
       {"Is this the approved invoice source for the first pilot dry run?",
        "Who reviews generated PDFs before live email sends are enabled?",
        "What manual fallback should stay available during the pilot?"}},
      {"needs_review", {"stale_source"}, {"What decision is needed before the first pilot dry run?"}},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the printed codes identify a failing one; the row without codes
    // shows as {}.
    SCOPED_TRACE(testing::PrintToString(c.codes));
    EXPECT_EQ(probe::customer_questions(c.status, c.codes), c.questions);
  }
}

// Covers the split between what the payload copies from the findings, what it only counts and what
// it works out.
TEST(Assessment, PayloadRestatesFindingsAndSummarizes) {
  // The two invoice_generation entries disagree on purpose. The decision follows the first and is
  // blocked, while the summary looks at each opportunity and still lists invoice_generation as
  // ready because of the second.
  const Json findings = Json::parse(R"({
    "schema": "OskelProbeFindingsV2", "scanned_at": "2026-12-15T06:00:00.5+00:00", "root": "/home/a",
    "data_sources": [{}, {}, {}], "invoice_templates": [{}],
    "business_artifacts": [{"path": "/home/a/q.docx"}], "schema_comparisons": [{"left": 1}],
    "opportunities": [
      {"workflow": "dunning", "readiness": "ready"},
      {"workflow": "invoice_generation", "readiness": "blocked"},
      {"workflow": "invoice_generation", "readiness": "ready"}],
    "findings": [{"code": "PROBE-READY"}], "warnings": ["w"]})");
  const Json assessment = probe::assessment_payload(findings, "f.json", "r.json");
  // data_sources and invoice_templates are absent here: the payload carries only their counts,
  // inside summary.
  EXPECT_EQ(keys_of(assessment),
            (Strings{"schema", "generated_at", "root", "opportunities", "schema_comparisons", "business_artifacts",
                     "findings", "warnings", "deployment_decision", "summary"}));
  EXPECT_EQ(assessment["schema"], "OskelProbeAssessmentV1");
  // The time is that of the scan, taken over as text with its fraction of a second, not the time
  // of the call.
  EXPECT_EQ(assessment["generated_at"], findings["scanned_at"]);
  EXPECT_EQ(assessment["root"], "/home/a");
  for (const char* key : {"opportunities", "schema_comparisons", "business_artifacts", "findings", "warnings"}) {
    EXPECT_EQ(assessment[key], findings[key]) << key;
  }
  // Equality with a direct call on the same arguments shows that the payload embeds the decision
  // unaltered.
  EXPECT_EQ(assessment["deployment_decision"], probe::deployment_decision(findings, "f.json", "r.json"));
  // The compact text fixes member order and whole-number counts in one comparison. Three empty
  // objects count as three data sources, so the content of an entry has no effect on the count.
  EXPECT_EQ(core::encode_json(assessment["summary"], core::JSON_COMPACT),
            R"({"data_source_count":3,"template_count":1,"ready_workflows":["dunning","invoice_generation"]})");
}

// Findings may have any JSON shape. A part of the wrong type is treated as if it were absent or is
// read as text, and the result stays complete enough for the manifest to be built from it.
TEST(Assessment, MalformedFindingsFallBackInsteadOfThrowing) {
  // Each text is valid JSON; only the shape is wrong. The first three are not objects at all, the
  // fourth has no members, the fifth has the wrong type for each list, and the last has proper
  // lists whose entries or members are wrong.
  const char* const documents[] = {
      "null",
      "[1, 2]",
      R"("findings")",
      "{}",
      R"({"opportunities": "invoice_generation", "data_sources": 4, "invoice_templates": {"a": 1},
          "warnings": "source_profile_failed", "findings": null, "scanned_at": 17})",
      R"({"opportunities": [null, 3, "x", {"workflow": "invoice_generation", "readiness": 5, "score": "high",
          "source_path": 9, "finding_codes": "missing_amount", "next_actions": {"a": "b"}}],
          "warnings": [true, {"source_profile_failed": 1}]})",
  };
  const auto artifacts = probe::artifact_paths("out");
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    // Declared before the macro because the assignment runs in a block of its own, and the result
    // is needed after it.
    Json assessment;
    // ASSERT, because after an exception the checks below would run on an unassigned value. It
    // ends the whole test, so the remaining documents are not tried.
    ASSERT_NO_THROW(assessment = probe::assessment_payload(Json::parse(document), "f.json", "r.json"));
    EXPECT_EQ(assessment["summary"]["data_source_count"], 0);
    // In the fifth document invoice_templates is an object with one member; that counts as 0, not
    // 1, since only a list is counted.
    EXPECT_EQ(assessment["summary"]["template_count"], 0);
    // Holds even where the findings give a plain string: the payload puts a list in its place
    // instead of restating it.
    EXPECT_TRUE(assessment["warnings"].is_array());
    const Json& decision = assessment["deployment_decision"];
    EXPECT_EQ(decision["status"], "blocked");
    EXPECT_TRUE(decision["score"].is_number_float());
    // Even the emptiest findings leave the customer with something to answer.
    EXPECT_FALSE(decision["customer_questions"].empty());
    // Only the absence of an exception matters here; the content of the manifest has its own test.
    ASSERT_NO_THROW(probe::discovery_pack_manifest(assessment, artifacts));
  }
  // Wrongly typed members of the chosen opportunity read as text or fall back to their defaults.
  const Json decision = decide(
      R"({"opportunities": [{"workflow": "invoice_generation", "readiness": 5, "score": "high", "source_path": 9,
          "next_actions": {"a": "b"}}]})");
  // The number 5 turns into the text "5". That is no known readiness, so a decision on it is
  // blocked, as for "partial" in the first table.
  EXPECT_EQ(decision["readiness"], "5");
  EXPECT_EQ(decision["score"].get<double>(), 0.0);
  EXPECT_EQ(decision["source_path"], "9");
  // An object is not a list, so its "b" is not picked up and the default action for a blocked
  // opportunity appears.
  EXPECT_EQ(texts(decision["next_actions"]),
            Strings{"Collect or map an invoice source with customer name, email, and amount."});
  // An array in place of an assessment has no time to pass on, which gives empty text rather than
  // an exception.
  EXPECT_EQ(probe::discovery_pack_manifest(Json::parse("[]"), artifacts)["generated_at"], "");
}

// Compares the whole manifest, so a page or artifact added to the pack must be added here with its
// flags. One page alone is opened first, each customer page needs a review before delivery, and no
// operator artifact is shared by default.
TEST(Assessment, ManifestSeparatesCustomerPagesFromOperatorArtifacts) {
  const Json findings = Json::parse(R"({"scanned_at": "2026-12-15T06:00:00+00:00", "opportunities": []})");
  const Json assessment = probe::assessment_payload(findings, "f.json", "r.json");
  // The folder is absolute so that the last check can tell whether any part of it leaks into the
  // manifest.
  const Json manifest = probe::discovery_pack_manifest(assessment, probe::artifact_paths("/tmp/reports/OskelReport"));
  // Not const, because one entry is appended after parsing.
  Json expected = Json::parse(R"({
    "schema": "OskelDiscoveryPackManifestV1",
    "generated_at": "2026-12-15T06:00:00+00:00",
    "entrypoint": "VIEW_DISCOVERY.html",
    "delivery_folder_naming": "Oskel_Discovery_<Customer>_<YYYY-MM-DD>",
    "customer_facing": [
      {"file": "VIEW_DISCOVERY.html", "title": "Oskel Discovery Pack", "role": "entrypoint",
       "open_first": true, "review_before_delivery": true},
      {"file": "AUTOMATION_SURFACE_REPORT.html", "title": "Oskel Automation Surface Report",
       "role": "opportunity_value_model", "open_first": false, "review_before_delivery": true},
      {"file": "DISCOVERY_SUMMARY.html", "title": "Oskel Discovery Summary", "role": "owner_go_no_go_review",
       "open_first": false, "review_before_delivery": true}],
    "supporting_report_pages": [
      {"file": "DISCOVERY_PRESENTATION.html", "title": "Oskel Discovery Value Dashboard",
       "role": "operator_working_value_model", "default_customer_handoff": false}],
    "operator_support_artifacts": [
      {"file": "findings.json", "purpose": "Local unredacted discovery findings for operator config work.",
       "share_by_default": false},
      {"file": "assessment.json", "purpose": "Local deployment decision, commands, and workflow readiness.",
       "share_by_default": false},
      {"file": "tree.json", "purpose": "Local directory inventory for operator troubleshooting.",
       "share_by_default": false},
      {"file": "benchmark-aggregate.json",
       "purpose": "Local anonymized counts and hours for future aggregate benchmarks.", "share_by_default": false},
      {"file": "redacted-findings.json",
       "purpose": "Support-safe structure metadata for approved support workflows.", "share_by_default": false},
      {"file": "DISCOVERY_SUMMARY.md", "purpose": "Operator Markdown summary and command reference.",
       "share_by_default": false},
      {"file": "discovery-pack-manifest.json",
       "purpose": "Delivery manifest separating customer-facing files from operator artifacts.",
       "share_by_default": false}],
    "customer_safety_requirements": {
      "must_include": ["Prepared by Oskel Automation", "Generated ", "Local-first privacy note",
                       "Local automation that stays on your machine"],
      "must_not_include": ["raw invoice rows", "SMTP credentials", "OAuth tokens", "generated PDF contents",
                           "unredacted local paths", "legacy entry-file language"]},
    "portal_position": "No hosted customer portal is included in this pilot handoff. Use the static Discovery Pack unless pilot evidence proves a portal is needed."
  })");
  // Taken from the shared constant instead of being written into the text above. push_back puts it
  // at the end, so the manifest has to list it last as well.
  expected["customer_safety_requirements"]["must_include"].push_back(std::string(core::SUPPORT_EMAIL));
  // Compared as encoded text so that the key order counts too.
  EXPECT_EQ(core::encode_json(manifest), core::encode_json(expected));
  EXPECT_EQ(manifest["generated_at"], assessment["generated_at"]);
  // Files are named without their folder, so the directory of the operator's machine stays out of
  // the manifest.
  EXPECT_EQ(core::encode_json(manifest).find("/tmp/reports"), std::string::npos);
}

}  // namespace
