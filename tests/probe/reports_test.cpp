#include "probe/reports.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::read_file;
using testing_support::TempDir;

core::DiscoveredFile source(const char* path, int day) {
  return core::DiscoveredFile{path, "csv", "data_source", 10, core::DateTime{2024, 1, day, 0, 0, 0, 0, std::nullopt}};
}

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
  core::ProbeOpportunity ready = blocked;
  ready.readiness = "ready";
  core::ProbeOpportunity review;
  review.workflow = "dunning";
  review.readiness = "needs_review";
  review.finding_codes = {"missing_due_date"};

  EXPECT_EQ(core::encode_json(probe::findings_from_opportunities({ready, blocked, review}), core::JSON_COMPACT),
            R"([{"code":"PROBE-MISSING-CUSTOMER-NAME","message":"invoice_generation is blocked.",)"
            R"("hint":"Add a customer column; Pick one source"},)"
            R"({"code":"PROBE-DUPLICATE-INVOICE-SOURCES","message":"invoice_generation is blocked.",)"
            R"("hint":"Add a customer column; Pick one source"},)"
            R"({"code":"PROBE-MISSING-DUE-DATE","message":"dunning is needs_review.","hint":""}])");

  review.finding_codes.clear();
  EXPECT_EQ(core::encode_json(probe::findings_from_opportunities({ready, review}), core::JSON_COMPACT),
            R"([{"code":"PROBE-READY","message":"Probe found at least one ready automation path."}])");
}

TEST(Reports, GuardrailWarningsOncePerLimitEntriesFirst) {
  core::ProbeDirectoryInventory inventory;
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
  std::vector<std::string> keys;
  for (const auto& item : findings.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "schema_version", "status", "scanned_at", "redacted",
                                            "source_policy", "root", "tree", "data_sources", "invoice_templates",
                                            "logo_files", "business_artifacts", "columns", "template_placeholders",
                                            "source_profiles", "schema_comparisons", "ranked_sources",
                                            "opportunities", "findings", "warnings", "errors", "total_scanned"}));
  EXPECT_EQ(findings["schema"], "OskelProbeFindingsV2");
  EXPECT_EQ(findings["status"], "partial");
  EXPECT_EQ(findings["columns"], Json::object());
  EXPECT_EQ(findings["root"], fs::canonical(dir / "root").string());
  EXPECT_TRUE(std::string(findings["scanned_at"]).ends_with("+00:00"));
  // The files on disk are the in-memory documents, encoded once.
  EXPECT_EQ(read_file(artifacts.findings_path), core::encode_json(artifacts.findings));
  EXPECT_EQ(read_file(artifacts.tree_path), core::encode_json(core::to_jsonable(artifacts.tree)));
  EXPECT_EQ(artifacts.to_dict()["automation_surface_report"], (dir / "out" / "AUTOMATION_SURFACE_REPORT.html").string());
  // The operator summary of an empty scan, whole: the blocked invoice decision, the seven
  // opportunities, no optional blocks.
  EXPECT_EQ(read_file(artifacts.summary_markdown_path), read_file(testing_support::fixture("empty_scan_summary.md")));
}

}  // namespace
