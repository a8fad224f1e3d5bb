/*
 * Checks the helpers that shape the probe's reports, then whole assessments that write them to
 * disk. The helper tests pass hand-built structs and compare order, wording or compact JSON. The
 * assessment tests scan a temporary folder, read the files back and hold them against the
 * in-memory artifacts and against each other. The output folder sits beside the scanned root, not
 * inside it, so reports cannot turn up as input.
 */
#include "probe/reports.h"

#include <gtest/gtest.h>

#include "probe/redaction.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Path and day are the only things that vary, so an expected order can come only from the ranking,
// the date, the path or the input position.
core::DiscoveredFile source(const char* path, int day) {
  return core::DiscoveredFile{path, "csv", "data_source", 10, core::DateTime{2024, 1, day, 0, 0, 0, 0, std::nullopt}};
}

// Rank beats both date and input position: a.csv is ranked first although b.csv is older and was
// discovered earlier. The unranked files follow by day, 1, 1, then 9. For the two files of day 1,
// input order and path order agree.
TEST(Reports, DataSourcesFollowRankThenUnrankedOldestFirst) {
  const std::vector<core::DiscoveredFile> discovered = {source("/r/new-failed.csv", 9), source("/r/b.csv", 5),
                                                        source("/r/old-failed.csv", 1), source("/r/a.csv", 7),
                                                        source("/r/same-day-failed.csv", 1)};
  std::vector<core::ProbeRankedSource> ranked(2);
  ranked[0].path = "/r/a.csv";
  ranked[1].path = "/r/b.csv";
  std::vector<std::string> order;
  for (const auto* file : probe::ordered_data_sources(discovered, ranked)) order.push_back(file->path.string());
  EXPECT_EQ(order, (std::vector<std::string>{"/r/a.csv", "/r/b.csv", "/r/old-failed.csv", "/r/same-day-failed.csv",
                                             "/r/new-failed.csv"}));
}

TEST(Reports, FindingsComeFromOpportunitiesThatAreNotReady) {
  core::ProbeOpportunity blocked;
  blocked.workflow = "invoice_generation";
  blocked.readiness = "blocked";
  blocked.finding_codes = {"missing_customer_name", "duplicate_invoice_sources"};
  blocked.next_actions = {"Add a customer column", "Pick one source"};
  // The copy keeps its finding codes, so their absence from the output shows that readiness
  // filters them out, not a lack of codes.
  core::ProbeOpportunity ready = blocked;
  ready.readiness = "ready";
  core::ProbeOpportunity review;
  review.workflow = "dunning";
  review.readiness = "needs_review";
  review.finding_codes = {"missing_due_date"};

  // Each code gives its own finding, upper-cased with dashes for underscores, and repeats the
  // message and hint of its opportunity. Two next actions are joined with a semicolon; with no
  // actions the hint stays as an empty string.
  EXPECT_EQ(core::encode_json(probe::findings_from_opportunities({ready, blocked, review}), core::JSON_COMPACT),
            R"([{"code":"PROBE-MISSING-CUSTOMER-NAME","message":"invoice_generation is blocked.",)"
            R"("hint":"Add a customer column; Pick one source"},)"
            R"({"code":"PROBE-DUPLICATE-INVOICE-SOURCES","message":"invoice_generation is blocked.",)"
            R"("hint":"Add a customer column; Pick one source"},)"
            R"({"code":"PROBE-MISSING-DUE-DATE","message":"dunning is needs_review.","hint":""}])");

  // Without codes the reviewed opportunity yields nothing, so the list falls back to the single
  // ready finding, which has no hint key at all.
  review.finding_codes.clear();
  EXPECT_EQ(core::encode_json(probe::findings_from_opportunities({ready, review}), core::JSON_COMPACT),
            R"([{"code":"PROBE-READY","message":"Probe found at least one ready automation path."}])");
}

TEST(Reports, GuardrailWarningsOncePerLimitEntriesFirst) {
  core::ProbeDirectoryInventory inventory;
  // The depth limit occurs twice but is reported once, and it comes second although it was met
  // first. An excluded directory is no limit and gives no warning.
  inventory.skipped = {{"/a", "max_depth_exceeded"},
                       {"/b", "max_entries_exceeded"},
                       {"/c", "max_depth_exceeded"},
                       {"/d", "excluded_directory"}};
  EXPECT_EQ(probe::tree_guardrail_warnings(inventory),
            (std::vector<std::string>{
                "Directory inventory hit max_entries_exceeded; narrow --root or raise --max-tree-entries.",
                "Directory inventory hit max_depth_exceeded; narrow --root or raise --max-depth."}));
}

TEST(Reports, EmptyRootGivesAPartialFindingsDocumentWithEveryKey) {
  TempDir dir;
  fs::create_directories(dir / "root");
  const auto artifacts = probe::run_probe_assessment(dir / "root", dir / "out");
  const auto findings = Json::parse(read_file(artifacts.findings_path));
  // Keys are compared in the order of the text, so moving a key in the document fails here as much
  // as dropping one.
  std::vector<std::string> keys;
  for (const auto& item : findings.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema",
                                            "schema_version",
                                            "status",
                                            "scanned_at",
                                            "redacted",
                                            "source_policy",
                                            "root",
                                            "tree",
                                            "data_sources",
                                            "invoice_templates",
                                            "logo_files",
                                            "business_artifacts",
                                            "columns",
                                            "template_placeholders",
                                            "source_profiles",
                                            "schema_comparisons",
                                            "ranked_sources",
                                            "opportunities",
                                            "findings",
                                            "warnings",
                                            "errors",
                                            "total_scanned"}));
  EXPECT_EQ(findings["schema"], "OskelProbeFindingsV2");
  EXPECT_EQ(findings["status"], "partial");
  // With no columns found, the value is still an object, so a reader can look keys up without
  // testing for null.
  EXPECT_EQ(findings["columns"], Json::object());
  // The root is recorded in canonical form, so a temporary directory reached through a symbolic
  // link must be resolved before comparing.
  EXPECT_EQ(findings["root"], fs::canonical(dir / "root").string());
  EXPECT_TRUE(std::string(findings["scanned_at"]).ends_with("+00:00"));
  // The files on disk are the in-memory documents, encoded once.
  EXPECT_EQ(read_file(artifacts.findings_path), core::encode_json(artifacts.findings));
  EXPECT_EQ(read_file(artifacts.tree_path), core::encode_json(core::to_jsonable(artifacts.tree)));
  // The output path, unlike the root, is expected as the caller gave it.
  EXPECT_EQ(artifacts.to_dict()["automation_surface_report"],
            (dir / "out" / "AUTOMATION_SURFACE_REPORT.html").string());
  // The operator summary of an empty scan, whole: the blocked invoice decision, the seven
  // opportunities, no optional blocks.
  EXPECT_EQ(read_file(artifacts.summary_markdown_path), read_file(testing_support::fixture("empty_scan_summary.md")));
}

// The findings and their redacted twin are written as text a piece at a time; each file must be
// exactly the encoding of its document, the twin exactly the redaction of the findings, and the tree
// file exactly the findings' tree.
TEST(Reports, WrittenDocumentsAreTheEncodedFindingsAndTheirRedaction) {
  TempDir dir;
  const fs::path root = dir / "Client Files";
  write_file(root / "invoice_march.csv", "Invoice Number,Customer,Amount\nINV-001,Acme \"Q\"\n Ltd,100.00\n");
  write_file(root / "2024" / "bank_statement.csv", "Date,Amount\n2024-05-01,12.5\n2024-05-02,-3\n");
  // This workbook cannot be opened, yet it stays listed as a data source: three sources are
  // expected below, but only two profiles.
  write_file(root / "2024" / "broken_invoice.xlsx", "not a zip archive");
  write_file(root / "notes.txt", "plain");
  const auto artifacts = probe::run_probe_assessment(root, dir / "out");

  const std::string findings_text = read_file(artifacts.findings_path);
  const Json findings = Json::parse(findings_text);
  ASSERT_EQ(findings["source_profiles"].size(), 2u);
  ASSERT_EQ(findings["data_sources"].size(), 3u);
  ASSERT_EQ(findings["logo_files"], Json::array());
  // Parsing and encoding again must give back the same bytes, which catches a slip in spacing, key
  // order, escaping or number format in the text written piece by piece.
  EXPECT_EQ(findings_text, core::encode_json(findings));
  // The redaction is applied to the parsed file, so the two files are tied to each other and not
  // merely to the same in-memory object.
  EXPECT_EQ(read_file(artifacts.redacted_findings_path), core::encode_json(probe::redacted_payload(findings)));
  EXPECT_EQ(read_file(artifacts.tree_path), core::encode_json(findings["tree"]));
  EXPECT_EQ(static_cast<const Json&>(artifacts.findings), findings);
}

}  // namespace
