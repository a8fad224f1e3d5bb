#include "probe/findings_document.h"

#include <algorithm>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "probe/pipeline.h"
#include "probe/readers/regular_file.h"
#include "probe/redaction.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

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
  EXPECT_EQ(findings["columns"], Json::object());
  EXPECT_EQ(findings["root"], fs::canonical(dir / "root").string());
  EXPECT_TRUE(std::string(findings["scanned_at"]).ends_with("+00:00"));
  // The files on disk are the in-memory documents, encoded once.
  EXPECT_EQ(read_file(artifacts.findings_path), core::encode_json(artifacts.findings));
  EXPECT_EQ(read_file(artifacts.tree_path), core::encode_json(core::to_jsonable(artifacts.tree)));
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
  write_file(root / "2024" / "broken_invoice.xlsx", "not a zip archive");
  write_file(root / "notes.txt", "plain");
  const auto artifacts = probe::run_probe_assessment(root, dir / "out");

  const std::string findings_text = read_file(artifacts.findings_path);
  const Json findings = Json::parse(findings_text);
  ASSERT_EQ(findings["source_profiles"].size(), 2u);
  ASSERT_EQ(findings["data_sources"].size(), 3u);
  ASSERT_EQ(findings["logo_files"], Json::array());
  EXPECT_EQ(findings_text, core::encode_json(findings));
  EXPECT_EQ(read_file(artifacts.redacted_findings_path), core::encode_json(probe::redacted_payload(findings)));
  EXPECT_EQ(read_file(artifacts.tree_path), core::encode_json(findings["tree"]));
  EXPECT_EQ(static_cast<const Json&>(artifacts.findings), findings);
}

// A report folder inside the root is not scanned, so a second scan sees what the first one saw.
TEST(Reports, LeavesTheReportFolderOutOfTheScan) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "home";
  write_file(root / "invoices.csv", "Customer,Amount\nAcme,1\n");
  write_file(root / "OskelReport" / "invoices-copy.csv", "Customer,Amount\nAcme,1\n");
  const auto first = probe::run_probe_assessment(root, root / "OskelReport");
  const auto second = probe::run_probe_assessment(root, root / "OskelReport");
  for (const auto* artifacts : {&first, &second}) {
    EXPECT_EQ(artifacts->tree.total_files, 1);
    EXPECT_EQ(artifacts->tree.total_dirs, 0);
    ASSERT_EQ(artifacts->tree.skipped.size(), 1u);
    EXPECT_EQ(artifacts->tree.skipped[0].reason, "report_folder_excluded");
    const Json& findings = artifacts->findings;
    EXPECT_EQ(findings["total_scanned"], 1);
    EXPECT_EQ(findings["data_sources"].size(), 1u);
  }
}

// The root is resolved once, so the findings and the tree name the same root, also when a ".."
// follows a broken link (it leaves the link's target) and what comes after is a link again.
TEST(Reports, FindingsAndTreeNameOneResolvedRoot) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "real" / "invoices.csv", "Customer,Amount\nAcme,1\n");
  fs::create_directories(base / "a");
  fs::create_directory_symlink(base / "real", base / "a" / "b");
  fs::create_symlink("nothing", base / "a" / "broken");
  const auto artifacts = probe::run_probe_assessment(base / "a" / "broken" / ".." / "b", dir / "out");
  const Json& findings = artifacts.findings;
  EXPECT_EQ(findings["root"], (base / "real").string());
  EXPECT_EQ(findings["data_sources"].size(), 1u);
  EXPECT_EQ(findings["tree"]["root"], findings["root"]);
  EXPECT_EQ(Json::parse(read_file(artifacts.tree_path))["root"], findings["root"]);
}

// ---- the shareable twin within the upload bound ----

// A list of the twin cut to fit the bound, as its note in the warnings names it.
struct NotedCut {
  std::size_t kept = 0;
  std::size_t total = 0;
};

// The cuts the warnings name, keyed "entries" for the tree's entries and by member name otherwise.
std::map<std::string, NotedCut> noted_cuts(const Json& warnings) {
  static const std::regex note(
      R"(Redacted (inventory|findings) cut to (\d+) of (\d+) (\w+) to fit the upload bound\.)");
  std::map<std::string, NotedCut> cuts;
  for (const auto& warning : warnings) {
    std::smatch match;
    const std::string text = warning.get<std::string>();
    if (std::regex_match(text, match, note)) {
      cuts[match[4]] = {std::stoul(match[2]), std::stoul(match[3])};
    }
  }
  return cuts;
}

Json first_items(const Json& list, std::size_t count) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(list.at(i));
  return out;
}

// The written twin of a run is the whole redaction of its findings, but for the lists that its
// notes name: each of those is the first part of the whole list, and a cut of the tree's entries is
// marked as the inventory marks its own cap. Returns the cuts.
std::map<std::string, NotedCut> expect_twin_is_the_redaction_cut_as_noted(const probe::ProbeAssessmentArtifacts& run) {
  const std::string text = read_file(run.redacted_findings_path);
  EXPECT_LE(text.size(), probe::REDACTED_FINDINGS_MAX_BYTES);
  const Json twin = Json::parse(text);
  const Json& findings = run.findings;
  const Json whole = probe::redacted_payload(findings);
  const auto cuts = noted_cuts(findings["warnings"]);
  EXPECT_EQ(noted_cuts(twin["warnings"]).size(), cuts.size());
  for (const auto& [key, value] : whole.items()) {
    SCOPED_TRACE(key);
    const auto cut = cuts.find(key);
    if (key == "tree") {
      const auto entries = cuts.find("entries");
      for (const auto& [member, part] : value.items()) {
        if (member == "entries" && entries != cuts.end()) {
          EXPECT_EQ(entries->second.total, part.size());
          EXPECT_EQ(twin[key][member], first_items(part, entries->second.kept));
        } else if (member == "skipped" && entries != cuts.end()) {
          // The whole list with one more skip, in the order of reasons.
          const Json mark = {{"path", probe::redact_path(findings["root"].get<std::string>())},
                             {"reason", "max_entries_exceeded"}};
          Json unmarked = Json::array();
          for (const auto& skip : twin[key][member]) {
            if (skip != mark) unmarked.push_back(skip);
          }
          EXPECT_EQ(unmarked, part);
          EXPECT_EQ(twin[key][member].size(), part.size() + 1);
          EXPECT_TRUE(std::is_sorted(twin[key][member].begin(), twin[key][member].end(),
                                     [](const Json& a, const Json& b) { return a["reason"] < b["reason"]; }));
        } else {
          EXPECT_EQ(twin[key][member], part);  // the counts stay whole
        }
      }
    } else if (cut != cuts.end()) {
      EXPECT_EQ(cut->second.total, value.size());
      EXPECT_EQ(twin[key], first_items(value, cut->second.kept));
    } else {
      EXPECT_EQ(twin[key], value);
    }
  }
  return cuts;
}

// A home of real size: the local reports keep every entry; the shareable twin keeps the shallowest
// entries that fit, says so in both documents, and marks its tree as capped.
TEST(Reports, TheShareableTwinOfALargeTreeFitsTheUploadBound) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "home";
  for (int folder = 0; folder < 40; ++folder) {
    for (int file = 0; file < 100; ++file) {
      write_file(root / ("Project " + std::to_string(folder)) / ("notes-" + std::to_string(file) + ".txt"));
    }
  }
  fs::create_directories(root / ".git");  // skipped before the mark,
  write_file(root / "Thumbs.db");         // and after it
  const auto run = probe::run_probe_assessment(root, dir / "out");
  EXPECT_EQ(Json::parse(read_file(run.tree_path))["entries"].size(), 4040u);
  const auto cuts = expect_twin_is_the_redaction_cut_as_noted(run);
  ASSERT_EQ(cuts.size(), 1u);
  ASSERT_EQ(cuts.count("entries"), 1u);
  EXPECT_EQ(cuts.at("entries").total, 4040u);
  EXPECT_GT(cuts.at("entries").kept, 40u);  // every folder, and files besides
  // The room goes to the entries: the twin comes close to the bound.
  EXPECT_GT(fs::file_size(run.redacted_findings_path), probe::REDACTED_FINDINGS_MAX_BYTES - 8000);
}

// Hundreds of sources outgrow the bound as well: their lists share the room with the tree's, each
// keeping its first items, and what is short stays whole.
TEST(Reports, ManySourcesShareTheBoundWithTheTree) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "home";
  std::string header = "Invoice #,Customer,Email,Amount,Due Date";
  for (int column = 0; column < 25; ++column) header += ",Note " + std::to_string(column);
  for (int i = 0; i < 300; ++i) {
    write_file(root / ("Client " + std::to_string(i % 30)) / ("invoices-" + std::to_string(i) + ".csv"),
               header + "\nINV-" + std::to_string(i) + ",Acme,a@example.com,12.50,2024-05-01\n");
  }
  for (int i = 0; i < 1500; ++i) write_file(root / "Photos" / ("img-" + std::to_string(i) + ".jpg"));
  const auto run = probe::run_probe_assessment(root, dir / "out");
  const auto cuts = expect_twin_is_the_redaction_cut_as_noted(run);
  for (const char* key : {"entries", "source_profiles"}) EXPECT_EQ(cuts.count(key), 1u) << key;
  EXPECT_EQ(cuts.count("opportunities"), 0u);
  const Json twin = Json::parse(read_file(run.redacted_findings_path));
  EXPECT_EQ(twin["opportunities"].size(), 7u);
}

// Profiling runs on helper threads, and each reads no more than the thread that started it may:
// a source that leads out of the root, wherever it lands, becomes a warning and is not read.
TEST(Reports, ProfilingReadsNothingOutsideTheRootOnAnyThread) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "home";
  write_file(dir / "elsewhere" / "secret.csv", "Customer,Amount\nMARKER-7f3a,1\n");
  std::vector<core::DiscoveredFile> sources;
  for (int i = 0; i < 16; ++i) {
    const fs::path path = root / ("invoices-" + std::to_string(i) + ".csv");
    if (i % 2 == 0) {
      write_file(path, "Customer,Amount\nAcme,1\n");
    } else {
      fs::create_directories(root);
      fs::create_symlink(dir / "elsewhere" / "secret.csv", path);
    }
    sources.push_back({path, "csv", "data_source", 10, core::DateTime{2024, 1, 1, 0, 0, 0, 0, std::nullopt}});
  }
  const probe::ReadRoot reading(root);
  const auto outcome = probe::profile_sources(sources);
  EXPECT_EQ(outcome.profiles.size(), 8u);
  ASSERT_EQ(outcome.warnings.size(), 8u);
  for (const auto& warning : outcome.warnings) EXPECT_EQ(warning.rfind("source_outside_root: source=<path:", 0), 0u);
}

}  // namespace
