/*
 * Checks how paths, sheet names, column headers and whole scan results are redacted, and which
 * documents the artifact loader accepts. Expected values come from a Python model of the path
 * rule, from fixed hashes and from small hand-written findings. The later tests run a real scan
 * over a temporary tree and compare its plain findings with the redacted form. The
 * RedactedFindings tests share a single scan through static pointers, so they must treat its
 * results as read-only and copy a document before changing it.
 */
#include "probe/redaction.h"

#include <set>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/text.h"
#include "probe/pipeline.h"
#include "probe/tree.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using core::PathFlavour;
using testing_support::python;
using testing_support::TempDir;
using testing_support::write_file;

// The redaction rule written out in Python over pathlib's own component split.
std::string python_redaction(const std::string& path, const char* path_type) {
  return python(std::string(R"(
import hashlib, pathlib, sys
p = sys.stdin.read()
parts = [c for c in pathlib.)") +
                    path_type + R"((p).parts if c not in ('/', '\\')]
h = lambda s: hashlib.sha256(s.lower().encode()).hexdigest()[:12]
if not parts:
    sys.stdout.write('<path:empty>')
else:
    last = parts[-1]
    dot = last.rfind('.')
    ext = last[dot:].lower() if 0 < dot < len(last) - 1 else ''
    sys.stdout.write('/'.join('<path:' + h(c) + '>' for c in parts) + ext)
)",
                path);
}

// The label is the first 12 hex digits, that is 6 bytes, of the digest. The second input shows
// that the UTF-8 bytes are what gets hashed, since C3 A9 is é.
TEST(Redaction, StableHashIsTheShortSha256) {
  EXPECT_EQ(probe::stable_hash("abc"), "ba7816bf8f01");
  EXPECT_EQ(probe::stable_hash("caf\xC3\xA9"),
            python("import hashlib; print(hashlib.sha256('café'.encode()).hexdigest()[:12], end='')"));
}

// The published SHA-256 test vectors, for the builds that hash with the system's own provider.
TEST(Redaction, StableHashAgreesWithTheStandardVectors) {
  EXPECT_EQ(probe::stable_hash(""), "e3b0c44298fc");
  // This input is 56 bytes long, so the padding and the 8-byte length no longer fit in its 64-byte
  // block and a second block is needed. The million-byte input below fills exactly 15625 blocks,
  // which puts the padding in a block of its own.
  EXPECT_EQ(probe::stable_hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "248d6a61d206");
  EXPECT_EQ(probe::stable_hash(std::string(1000000, 'a')), "cdc76e5c9914");
}

TEST(Redaction, RedactsEveryComponentInBothPathFlavours) {
  const char* posix[] = {"/home/user/Documents/Invoices.XLSX",
                         "/home/user/v1.2",
                         "/home/user/.bashrc",
                         "relative/notes.tar.gz",
                         "/home/user/report.",
                         "",
                         ".",
                         "/",
                         "../up/\xC4\xB0NV.csv"};
  const char* windows[] = {"C:\\Users\\Ann\\Invoices.XLSX", "c:/users/ann/invoices.xlsx", "\\\\server\\share\\Q1.csv",
                           "D:\\", "\\"};
  for (const char* path : posix) {
    SCOPED_TRACE(path);
    EXPECT_EQ(probe::redact_path(path, PathFlavour::POSIX), python_redaction(path, "PurePosixPath"));
  }
  for (const char* path : windows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(probe::redact_path(path, PathFlavour::WINDOWS), python_redaction(path, "PureWindowsPath"));
  }
}

// Lowering happens before hashing, so a reader can still match two mentions of one file or sheet
// that differ in case. The extension is lowered too, which is why .CSV comes out as .csv.
TEST(Redaction, SameComponentSameLabelWhateverTheCase) {
  const auto upper = probe::redact_path("/HOME/user/Q1.CSV", PathFlavour::POSIX);
  EXPECT_EQ(upper, probe::redact_path("/home/USER/q1.csv", PathFlavour::POSIX));
  EXPECT_TRUE(upper.ends_with(">.csv"));
  EXPECT_EQ(probe::sheet_label("Sheet1"), probe::sheet_label("SHEET1"));
  EXPECT_EQ(probe::sheet_label("Sheet1"), "<sheet:" + probe::stable_hash("sheet1") + ">");
}

// Works on the typed inventory, not on JSON. Here an entry's modification time survives, unlike in
// redacted_payload, where the tree entries have it set to null.
TEST(Redaction, RedactInventoryHashesPathsAndKeepsEverythingElse) {
  core::ProbeDirectoryInventory inventory;
  inventory.root = "/home/ann/Acme";
  inventory.entries = {{"/home/ann/Acme/v1.2", "dir", 1, "", 0, std::nullopt},
                       {"/home/ann/Acme/Q1.CSV", "file", 1, ".csv", 42, core::DateTime{}}};
  inventory.skipped = {{"/home/ann/Acme/.git", "excluded_directory"}};
  inventory.total_files = 1;
  inventory.total_dirs = 1;
  inventory.extension_counts = {{".csv", 1}};
  inventory.size_buckets = {{"0-10KB", 1}, {"10KB-1MB", 0}};

  const auto redacted = probe::redact_inventory(inventory);

  // Starting from a full copy means that a change to a member not listed below, such as a size, a
  // count or a time, breaks the equality.
  auto expected = inventory;
  expected.redacted = true;
  expected.root = probe::redact_path("/home/ann/Acme");
  expected.entries[0].path = probe::redact_path("/home/ann/Acme/v1.2");
  expected.entries[1].path = probe::redact_path("/home/ann/Acme/Q1.CSV");
  expected.skipped[0].path = probe::redact_path("/home/ann/Acme/.git");
  EXPECT_EQ(redacted, expected);
  // The suffix is decided by the name alone, not by the entry type: the directory v1.2 still shows
  // .2, while .git has only a leading dot and ends at the closing bracket.
  EXPECT_TRUE(redacted.entries[0].path.ends_with(">.2"));
  EXPECT_TRUE(redacted.skipped[0].path.ends_with(">"));
}

TEST(Redaction, RedactedDirectoryInventoryIsTheRedactedBuild) {
  TempDir root;
  write_file(root / "Acme Secret Client" / "invoice_march.csv", "a,b\n1,2\n");
  const auto plain = probe::build_directory_inventory(root.path());
  const auto redacted = probe::build_redacted_directory_inventory(root.path());
  // One entry is the client folder and the other is the file in it; the scanned root is not listed
  // as an entry.
  ASSERT_EQ(redacted.entries.size(), 2u);
  EXPECT_EQ(redacted, probe::redact_inventory(plain));
}

TEST(Redaction, RedactRankedSourcesHasExactlyTheSixMembers) {
  const core::ProbeRankedSource source{"/srv/Acme/invoices.xlsx", "xlsx", "invoice", 0.5, "ready", {"has totals"}};
  const Json out = probe::redact_ranked_sources({source});
  // Comparing encoded text rather than values also pins the order of the members and the way the
  // score is written.
  EXPECT_EQ(core::encode_json(out, core::JSON_COMPACT),
            R"([{"path":")" + probe::redact_path("/srv/Acme/invoices.xlsx") +
                R"(","file_type":"xlsx","role":"invoice","score":0.5,"readiness":"ready","reasons":["has totals"]}])");
}

// Whatever shape the findings arrive in, the redacted document is built: lists keep their object
// items only, and missing members become empty text, 0 or empty lists.
TEST(Redaction, RedactedPayloadFallsBackOnMalformedFindings) {
  // Each member breaks the expected shape in its own way: a string where an object belongs, a
  // string where a list belongs, and numbers, null or arrays mixed in among the objects.
  const Json findings = Json::parse(R"({
    "root": "/home/ann",
    "tree": "not an object",
    "data_sources": [1, "x", {"size_bytes": 3}],
    "logo_files": "not a list",
    "template_placeholders": [{"name": "CUSTOMER", "context": "Dear Mr Secretname"}, ["x"]],
    "source_profiles": [{"sheets": "not a list"}, {"path": "/a/B.xlsx", "sheets": [{"name": "Sheet1", "hidden": false}, 7]}],
    "ranked_sources": [{"score": 2, "reasons": [1, "a"]}, null],
    "opportunities": [{"workflow": "reporting", "source_path": null}, {"source_path": ""}, {"source_path": "/a/B.xlsx"}]
  })");
  const Json out = probe::redacted_payload(findings);
  const std::string empty = "<path:empty>";
  // A tree that is not an object is replaced by a default inventory, whose root is the empty-path
  // label and which is already marked as redacted.
  core::ProbeDirectoryInventory empty_tree;
  empty_tree.root = empty;
  empty_tree.redacted = true;
  const Json expected_tree = core::to_jsonable(empty_tree);
  EXPECT_EQ(out["tree"], expected_tree);
  EXPECT_EQ(out["root"], probe::redact_path("/home/ann"));
  // The number and the string are dropped, and the remaining object gains the label of an empty
  // path because it had none.
  EXPECT_EQ(out["data_sources"], Json::parse(R"([{"size_bytes": 3, "path": "<path:empty>"}])"));
  EXPECT_EQ(out["logo_files"], Json::array());
  // The context is blanked because it quotes the text around the placeholder, here a person's
  // name. The placeholder's own name is kept.
  EXPECT_EQ(out["template_placeholders"], Json::parse(R"([{"name": "CUSTOMER", "context": ""}])"));
  EXPECT_EQ(out["source_profiles"][0], Json::parse(R"({"sheets": [], "path": "<path:empty>"})"));
  // The expected label is built from lower-case sheet1 although the input says Sheet1, so this
  // also relies on the case folding in sheet_label.
  EXPECT_EQ(out["source_profiles"][1]["sheets"],
            Json::array({{{"name", probe::sheet_label("sheet1")}, {"hidden", false}}}));
  // Ranked sources are rebuilt with all six members: the integer score 2 becomes 2.0, the numeric
  // reason 1 becomes text, and absent strings become empty.
  EXPECT_EQ(core::encode_json(out["ranked_sources"], core::JSON_COMPACT),
            R"([{"path":"<path:empty>","file_type":"","role":"","score":2.0,"readiness":"","reasons":["1","a"]}])");
  // Null and the empty string pass through unchanged here, where other path members would turn
  // into <path:empty>. A source path is hashed only when it holds text.
  EXPECT_EQ(out["opportunities"][0]["source_path"], nullptr);
  EXPECT_EQ(out["opportunities"][1]["source_path"], "");
  EXPECT_EQ(out["opportunities"][2]["source_path"], probe::redact_path("/a/B.xlsx"));
  EXPECT_EQ(out["findings"], Json::array());
  EXPECT_EQ(out["total_scanned"], 0);
  EXPECT_EQ(out["redacted"], true);
  EXPECT_EQ(out["source_policy"], "Structure metadata only; raw rows and identifying paths excluded.");
}

// Headers are kept only when plainly headers; a withheld one becomes "<column:N>", N its position in
// the sheet, or in a schema comparison its place among the comparison's withheld names.
TEST(Redaction, WithholdsHeadersThatLookLikeValues) {
  const Json findings = Json::parse(R"({
    "columns": {
      "Jane Doe": {"index": 0, "header": "Jane Doe", "detected_type": "string"},
      "Amount": {"index": 1, "header": "Amount", "detected_type": "number"},
      "col_2": {"index": 2, "header": null},
      "jane@example.com": {"index": 3, "header": "jane@example.com"},
      "col_4": {"index": 4, "header": "col_4"}
    },
    "source_profiles": [{"path": "/a/b.csv", "sheets": [{"name": "b", "columns": [
      {"index": 0, "header": "INV-20417", "null_count": 0},
      {"index": 1, "header": "Due Date"},
      {"index": 2},
      "not a column"
    ]}]}],
    "schema_comparisons": [
      {"comparison_id": "source_family_1", "source_count": 2,
       "shared_columns": ["$1,250.00", "Date", "Maria Gonzalez"],
       "variants": [{"column": "4111 1111 1111 1111", "present_in": ["Source 1"], "missing_from": ["Source 2"]},
                    {"column": "Maria Gonzalez", "present_in": ["Source 2"], "missing_from": ["Source 1"]},
                    {"column": "Memo", "present_in": ["Source 1"], "missing_from": ["Source 2"]}, 3]},
      {"comparison_id": "source_family_2", "source_count": 2, "shared_columns": ["1428 Elm Street"],
       "variants": []}
    ]
  })");
  const Json out = probe::redacted_payload(findings);
  // The key and the header member change together, and N is the column's index. A null header
  // leaves col_2 alone, but a cell that literally reads col_4 is withheld like any other doubtful
  // header.
  EXPECT_EQ(out["columns"], Json::parse(R"({
      "<column:0>": {"index": 0, "header": "<column:0>", "detected_type": "string"},
      "Amount": {"index": 1, "header": "Amount", "detected_type": "number"},
      "col_2": {"index": 2, "header": null},
      "<column:3>": {"index": 3, "header": "<column:3>"},
      "<column:4>": {"index": 4, "header": "<column:4>"}
    })"));
  // A column without a header member stays without one, and the item that is not an object is
  // dropped.
  EXPECT_EQ(out["source_profiles"][0]["sheets"][0]["columns"], Json::parse(R"([
      {"index": 0, "header": "<column:0>", "null_count": 0},
      {"index": 1, "header": "Due Date"},
      {"index": 2}
    ])"));
  // Numbers follow first appearance within one comparison, shared columns before variants: the
  // amount gets 0, Maria Gonzalez 1 and the card number 2. The variant naming Maria Gonzalez
  // reuses 1, so a reader can tell it is the same column. The second comparison starts again at 0.
  EXPECT_EQ(out["schema_comparisons"], Json::parse(R"([
      {"comparison_id": "source_family_1", "source_count": 2,
       "shared_columns": ["<column:0>", "Date", "<column:1>"],
       "variants": [{"column": "<column:2>", "present_in": ["Source 1"], "missing_from": ["Source 2"]},
                    {"column": "<column:1>", "present_in": ["Source 2"], "missing_from": ["Source 1"]},
                    {"column": "Memo", "present_in": ["Source 1"], "missing_from": ["Source 2"]}]},
      {"comparison_id": "source_family_2", "source_count": 2, "shared_columns": ["<column:0>"], "variants": []}
    ])"));
}

// Sheets saved without a header row, as bank exports and invoice lists often are: the scan takes a
// row of customer data for the headers. The findings stay local and may show it; the redacted twin
// the scan writes (member by member, not through redacted_payload) must not.
TEST(Redaction, HeaderlessSheetsLeaveNoCellInTheWrittenTwin) {
  TempDir dir;
  const fs::path root = dir / "Books";
  const std::string rows =
      "Jane Doe,jane.doe@example.com,INV-20417,\"$1,250.00\",03/15/2024,(555) 201-3344\n"
      "Rose Garden Supply,billing@rosegarden.example,INV-20418,$980.00,03/22/2024,(555) 201-7788\n";
  // Both files hold identical rows, so their supposed headers match and the scan produces the
  // single schema comparison asserted at the end. These writes also create the folder that the
  // workbook is saved into next.
  write_file(root / "invoices-2024-03.csv", rows);
  write_file(root / "invoices-2024-04.csv", rows);
  python(
      "import openpyxl, sys\n"
      "wb = openpyxl.Workbook(); ws = wb.active\n"
      "ws.append(['Maria Gonzalez', '4111 1111 1111 1111', '1428 Elm Street', 412.75])\n"
      "ws.append(['Tom Baker', '5500 0000 0000 0004', '77 Harbor Road', 99.5])\n"
      "wb.save(sys.stdin.read())\n",
      (root / "card-payments.xlsx").string());
  // Output goes beside the scanned folder, not inside it, so the scan's own files do not become
  // part of its input.
  const auto artifacts = probe::run_probe_assessment(root, dir / "out");

  const std::string plain = core::encode_json(artifacts.findings.get());
  // The twin is read back from disk, because the written bytes are what would be shared.
  const std::string shared = testing_support::read_file(artifacts.redacted_findings_path);
  for (const char* cell : {"Jane Doe", "jane.doe@example.com", "INV-20417", "$1,250.00", "03/15/2024", "(555) 201-3344",
                           "Maria Gonzalez", "4111 1111 1111 1111", "1428 Elm Street", "412.75"}) {
    SCOPED_TRACE(cell);
    // Finding the cell in the plain findings first gives the next check its meaning; a cell the
    // scan never picked up would be absent from the twin for the wrong reason.
    EXPECT_NE(plain.find(cell), std::string::npos) << "the fixture should put it where a header goes";
    EXPECT_EQ(shared.find(cell), std::string::npos);
  }
  // Ties the two routes together: the twin built during the scan must equal redacted_payload
  // applied to the finished findings, so a change to one route has to be made in the other.
  EXPECT_EQ(artifacts.redacted_findings.get(), probe::redacted_payload(artifacts.findings.get()));
  ASSERT_EQ(artifacts.redacted_findings.get()["schema_comparisons"].size(), 1u);
  EXPECT_EQ(artifacts.redacted_findings.get()["schema_comparisons"][0]["shared_columns"][0], "<column:0>");
}

// One assessment of a small tree whose every name is something a customer would not share.
class RedactedFindings : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path root = *dir_ / "Acme Secret Client";
    write_file(root / "invoice_march.csv", "Invoice Number,Amount,Due Date\nINV-001,100.00,2024-05-01\n");
    // Python saves the workbook itself and does not create parent folders, so this one has to
    // exist beforehand.
    fs::create_directories(root / "Ledgers");
    python(
        "import openpyxl, sys\n"
        "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Payroll Private'\n"
        "ws.append(['Date', 'Amount'])\n"
        "ws.append(['2024-05-01', 12.5])\n"
        "wb.save(sys.stdin.read())\n",
        (root / "Ledgers" / "billing_ledger.xlsx").string());
    write_file(root / "Letters" / "acme_letter_template.html",
               "<html><body><p>Dear Mr Secretname {{CUSTOMER_NAME}}</p></body></html>");
    artifacts_ = new probe::ProbeAssessmentArtifacts(probe::run_probe_assessment(root, *dir_ / "out"));
    redacted_ = new Json(probe::redacted_payload(artifacts_->findings));
  }
  static void TearDownTestSuite() {
    // Released in the reverse of the order in which they were made, with the temporary directory
    // last.
    delete redacted_;
    delete artifacts_;
    delete dir_;
  }
  static const Json& findings() { return artifacts_->findings; }
  static const Json& redacted() { return *redacted_; }

  static inline TempDir* dir_ = nullptr;
  static inline probe::ProbeAssessmentArtifacts* artifacts_ = nullptr;
  static inline Json* redacted_ = nullptr;
};

TEST_F(RedactedFindings, NoNameOfTheTreeSurvives) {
  const std::string plain = core::encode_json(findings());
  const std::string text = core::encode_json(redacted());
  // Holds the temporary directory's own name as well, which appears in absolute paths. Bare stems
  // are listed beside full names so that a name with its extension cut off is also caught.
  const std::vector<std::string> secrets = {dir_->path().filename().string(),
                                            "Acme Secret Client",
                                            "invoice_march.csv",
                                            "invoice_march",
                                            "Ledgers",
                                            "billing_ledger.xlsx",
                                            "billing_ledger",
                                            "Letters",
                                            "acme_letter_template.html",
                                            "acme_letter_template",
                                            "Payroll Private",
                                            "Secretname"};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_NE(plain.find(secret), std::string::npos) << "the fixture should expose it unredacted";
    EXPECT_EQ(text.find(secret), std::string::npos);
    // Labels are made from lowered text, so a lower-case form leaking through would slip past the
    // exact search above.
    EXPECT_EQ(text.find(core::lower(secret)), std::string::npos);
  }
  // Placeholder names belong to the template's structure and are meant to survive.
  EXPECT_NE(text.find("CUSTOMER_NAME"), std::string::npos);
}

TEST_F(RedactedFindings, KeepsTheMembersInOrderAndHashesEachPath) {
  std::vector<std::string> plain_keys, redacted_keys;
  for (const auto& [key, value] : findings().items()) plain_keys.push_back(key);
  for (const auto& [key, value] : redacted().items()) redacted_keys.push_back(key);
  // Equal key lists mean that redaction changes values without adding, dropping or moving a
  // top-level member. The plain findings therefore carry a redacted member of their own.
  EXPECT_EQ(redacted_keys, plain_keys);
  // Columns and schema comparisons can be compared unchanged only because this fixture's headers,
  // such as Amount and Due Date, plainly read as headers. A fixture header that looked like a
  // value would be replaced and fail here.
  for (const char* key : {"schema", "schema_version", "status", "scanned_at", "columns", "schema_comparisons",
                          "findings", "warnings", "errors", "total_scanned"}) {
    EXPECT_EQ(redacted()[key], findings()[key]) << key;
  }
  EXPECT_EQ(redacted()["root"], probe::redact_path(findings()["root"].get<std::string>()));

  ASSERT_EQ(redacted()["data_sources"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& plain = findings()["data_sources"][i];
    const Json& source = redacted()["data_sources"][i];
    EXPECT_EQ(source["path"], probe::redact_path(plain["path"].get<std::string>()));
    EXPECT_EQ(source["modified_at"], plain["modified_at"]);
    // Guards the equality above, which would also hold if both times were null. Data sources keep
    // their times although tree entries lose them.
    EXPECT_TRUE(source["modified_at"].is_string());
  }
  const Json& profiles = redacted()["source_profiles"];
  // Names from all profiles are pooled, so the check does not depend on which profile comes first.
  std::set<std::string> sheet_names;
  for (const auto& profile : profiles) {
    for (const auto& sheet : profile["sheets"]) sheet_names.insert(sheet["name"].get<std::string>());
  }
  EXPECT_TRUE(sheet_names.contains(probe::sheet_label("payroll private")));

  ASSERT_FALSE(redacted()["ranked_sources"].empty());
  for (const auto& source : redacted()["ranked_sources"]) EXPECT_TRUE(source["score"].is_number_float());
  EXPECT_EQ(redacted()["template_placeholders"], Json::parse(R"([{"name": "CUSTOMER_NAME", "context": ""}])"));
}

TEST_F(RedactedFindings, TreeEntriesLoseTheirTimes) {
  const Json& plain = findings()["tree"];
  const Json& tree = redacted()["tree"];
  EXPECT_EQ(tree["redacted"], true);
  EXPECT_EQ(tree["root"], probe::redact_path(plain["root"].get<std::string>()));
  ASSERT_EQ(tree["entries"].size(), plain["entries"].size());
  // Without this, an empty tree would let the loop below pass without comparing anything.
  ASSERT_FALSE(tree["entries"].empty());
  for (std::size_t i = 0; i < tree["entries"].size(); ++i) {
    // The expected entry is the plain one with just its path and time replaced, so type, depth,
    // extension and size must come through untouched.
    Json expected = plain["entries"][i];
    expected["path"] = probe::redact_path(expected["path"].get<std::string>());
    expected["modified_at"] = nullptr;
    EXPECT_EQ(tree["entries"][i], expected);
  }
  for (const char* key : {"total_files", "total_dirs", "extension_counts", "size_buckets"}) {
    EXPECT_EQ(tree[key], plain[key]) << key;
  }
}

TEST_F(RedactedFindings, OnlyOpportunitiesWithASourceGetAHashedPath) {
  const Json& plain = findings()["opportunities"];
  const Json& out = redacted()["opportunities"];
  ASSERT_EQ(out.size(), plain.size());
  // Records that the null branch was really taken; otherwise the test could pass without covering
  // an opportunity that has no source.
  bool saw_null = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    Json expected = plain[i];
    if (expected["source_path"].is_null()) {
      saw_null = true;
    } else {
      expected["source_path"] = probe::redact_path(expected["source_path"].get<std::string>());
    }
    EXPECT_EQ(out[i], expected);
  }
  EXPECT_TRUE(saw_null) << "the reporting opportunity has no source";
}

TEST_F(RedactedFindings, LoaderAcceptsTheRedactedDocumentAndRefusesTheRest) {
  const fs::path file = *dir_ / "artifact.json";
  write_file(file, core::encode_json(redacted()));
  EXPECT_EQ(probe::load_redacted_probe_artifact(file), redacted());

  // The document is taken by value, so each variant starts from a fresh copy and the suite's
  // shared redacted document stays intact.
  auto with = [](Json document, const char* key, Json value) {
    document[key] = std::move(value);
    return core::encode_json(document);
  };
  Json without_tree = redacted();
  without_tree.erase("tree");
  Json plain_tree = redacted();
  plain_tree["tree"]["redacted"] = false;
  // A message ending in a colon and a space is matched as a prefix, because the parser's own
  // reason follows it; other messages must match in full.
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases cover text that does not parse, including an otherwise valid object behind a byte
  // order mark, then a non-object, a wrong schema, and missing redaction marks. The string "true"
  // does not count as the boolean. The tree needs its own mark, and a null or absent tree is
  // refused with the same message as an unredacted one.
  const std::vector<Case> refused = {
      {"{\"schema\": ", "Probe artifact is invalid JSON: "},
      {"\xEF\xBB\xBF{}", "Probe artifact is invalid JSON: "},
      {"[1, 2]", "Probe artifact must contain a JSON object."},
      {with(redacted(), "schema", "OskelProbeFindingsV1"), "Probe artifact must use OskelProbeFindingsV2 schema."},
      {core::encode_json(findings()), "Probe artifact must be redacted before support upload."},
      {with(redacted(), "redacted", "true"), "Probe artifact must be redacted before support upload."},
      {core::encode_json(plain_tree), "Probe tree must be redacted before support upload."},
      {with(redacted(), "tree", nullptr), "Probe tree must be redacted before support upload."},
      {core::encode_json(without_tree), "Probe tree must be redacted before support upload."},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text.substr(0, 40));
    write_file(file, text);
    try {
      probe::load_redacted_probe_artifact(file);
      // Reached only when the loader returns normally. An exception of another type is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << "accepted";
    } catch (const core::ProbeArtifactError& error) {
      const std::string what = error.what();
      if (message.ends_with(": ")) {
        EXPECT_TRUE(what.starts_with(message)) << what;
        EXPECT_GT(what.size(), message.size()) << "the parser's reason follows";
      } else {
        EXPECT_EQ(what, message);
      }
    }
  }

  // A tree that is there but no object is not checked.
  write_file(file, with(redacted(), "tree", "flat"));
  EXPECT_NO_THROW(probe::load_redacted_probe_artifact(file));
}

TEST(Redaction, LoaderLetsReadFailuresThrough) {
  TempDir dir;
  EXPECT_THROW(probe::load_redacted_probe_artifact(dir / "missing.json"), fs::filesystem_error);
  // The lone byte E9 is é in Latin-1 but begins a three-byte sequence in UTF-8, and the quote
  // after it cannot continue that sequence, so the text cannot be decoded.
  write_file(dir / "latin1.json", "{\"schema\": \"caf\xE9\"}");
  try {
    probe::load_redacted_probe_artifact(dir / "latin1.json");
    // The handler for ProbeArtifactError has to stand before the general one below, which accepts
    // whatever other standard exception the read raises.
    ADD_FAILURE() << "accepted";
  } catch (const core::ProbeArtifactError&) {
    ADD_FAILURE() << "undecodable text is a read failure, not a refusal";
  } catch (const std::exception&) {}
}

}  // namespace
