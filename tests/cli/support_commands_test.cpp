// `oskel support bundle` and `oskel pilot readiness` on the documents a real `oskel probe assess` writes,
// with real customer folders, settings and state files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::CommandResult;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::UNSET;

CommandResult oskel(std::vector<std::string> args, const fs::path& cwd, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), OSKEL_EXE);
  env.try_emplace("HOME", cwd.string());
  env.try_emplace("NO_COLOR", UNSET);
  env.try_emplace("DBUS_SESSION_BUS_ADDRESS", UNSET);  // no keychain: passwords come from SMTP_PASSWORD
  return testing_support::run_command(args, "", env, cwd);
}

// One real assessment of a folder with a complete invoice spreadsheet, shared by every test.
class Assessed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scan_ = std::make_unique<TempDir>();
    const fs::path root = scan_->path() / "Acme Books";
    write_file(root / "Invoices" / "invoices_2024.csv",
               "Customer,Email,Amount,Due Date,Invoice Number\nAcme,ap@acme.example,120.50,2024-01-05,INV-1\n"
               "Beta,ap@beta.example,80,2024-02-05,INV-2\n");
    const auto result = oskel({"probe", "assess", "--root", root.string(), "--out-dir", "report", "--json"},
                              scan_->path(), {{"OSKEL_DATA_DIR", (scan_->path() / "data").string()}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  static void TearDownTestSuite() { scan_.reset(); }

  static fs::path redacted() { return scan_->path() / "report" / "redacted-findings.json"; }
  static fs::path findings() { return scan_->path() / "report" / "findings.json"; }
  static std::string scan_root() { return (scan_->path() / "Acme Books").string(); }

  // A copy of the redacted findings with `change` applied.
  fs::path edited_redacted(const std::function<void(core::Json&)>& change) const {
    core::Json document = core::parse_json(testing_support::read_file(redacted()));
    change(document);
    fs::path copy = dir_ / "edited.json";
    write_file(copy, core::encode_json(document));
    return copy;
  }

  static std::unique_ptr<TempDir> scan_;
  TempDir dir_;
};
std::unique_ptr<TempDir> Assessed::scan_;

// Every member of the zip by name, in archive order, as Python's zipfile reads it.
core::Json zip_members(const fs::path& zip) {
  return core::parse_json(
      testing_support::python("import json, sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.stdin.read())\n"
                              "assert z.testzip() is None\n"
                              "print(json.dumps({n: z.read(n).decode() for n in z.namelist()}))",
                              zip.string()));
}

using SupportBundle = Assessed;

TEST_F(SupportBundle, HoldsTheRedactedFindingsTheVersionAndAManifestOfThem) {
  const auto result =
      oskel({"support", "bundle", "--probe-artifact", redacted().string(), "--out", "out/b.zip"}, dir_.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("OK Support bundle written to out/b.zip\n"));

  const core::Json members = zip_members(dir_ / "out" / "b.zip");
  std::vector<std::string> names;
  for (const auto& [name, text] : members.items()) names.push_back(name);
  EXPECT_THAT(names, testing::ElementsAre("redacted-findings.json", "VERSION.txt", "manifest.json"));
  EXPECT_EQ(core::parse_json(members["redacted-findings.json"].get<std::string>()),
            core::parse_json(testing_support::read_file(redacted())));
  const std::string version = oskel({"--version"}, dir_.path()).out;
  EXPECT_EQ(members["VERSION.txt"], version);

  const core::Json manifest = core::parse_json(members["manifest.json"].get<std::string>());
  EXPECT_EQ(manifest["redacted"], true);
  EXPECT_EQ(manifest["findings_schema"], "OskelProbeFindingsV2");
  ASSERT_EQ(manifest["members"].size(), 2U);
  for (const auto& listed : manifest["members"]) {
    const std::string text = members[listed["file"].get<std::string>()].get<std::string>();
    EXPECT_EQ(listed["bytes"], text.size());
    EXPECT_EQ(listed["sha256"],
              testing_support::python("import hashlib, sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest(), "
                                      "end='')",
                                      text));
  }
  // Nothing names the customer's folders.
  for (const auto& [name, text] : members.items()) {
    EXPECT_THAT(text.get<std::string>(), Not(HasSubstr("Acme Books"))) << name;
    EXPECT_THAT(text.get<std::string>(), Not(HasSubstr(dir_.path().string()))) << name;
  }

  // Replaced only when asked to.
  const auto again =
      oskel({"support", "bundle", "--probe-artifact", redacted().string(), "--out", "out/b.zip"}, dir_.path());
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_THAT(again.err, HasSubstr("out/b.zip already exists; pass --force to replace it."));
  const auto forced = oskel(
      {"support", "bundle", "--probe-artifact", redacted().string(), "--out", "out/b.zip", "--force"}, dir_.path());
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(zip_members(dir_ / "out" / "b.zip").size(), 3U);
}

TEST_F(SupportBundle, RefusesWhatIsNotFitToShareAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<fs::path()> artifact;
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"local findings", [] { return findings(); }, 1, "Probe artifact must be redacted before support upload."},
      {"tree not redacted", [&] { return edited_redacted([](core::Json& d) { d["tree"]["redacted"] = false; }); }, 1,
       "Probe tree must be redacted before support upload."},
      {"redacted as text", [&] { return edited_redacted([](core::Json& d) { d["redacted"] = "true"; }); }, 1,
       "Probe artifact must be redacted"},
      {"not JSON",
       [&] {
         write_file(dir_ / "broken.json", "{\"schema\": ");
         return dir_ / "broken.json";
       },
       1, "Probe artifact is invalid JSON: "},
      // Redacted, yet carrying what the customer safety check refuses.
      {"credential name",
       [&] {
         return edited_redacted([](core::Json& d) {
           d["template_placeholders"] = core::Json::array({{{"name", "smtp_password"}, {"context", ""}}});
         });
       },
       1, "redacted-findings.json: unsafe_term (smtp_password)"},
      {"home path",
       [&] {
         return edited_redacted([](core::Json& d) { d["warnings"].push_back("cannot read /home/alice/x.xlsx"); });
       },
       1, "redacted-findings.json: unsafe_absolute_path"},
      {"missing", [&] { return dir_ / "nowhere.json"; }, 2, "no findings file at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        oskel({"support", "bundle", "--probe-artifact", c.artifact().string(), "--out", "b.zip"}, dir_.path());
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_THAT(result.err, HasSubstr(c.err));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(dir_ / "b.zip"));
  }
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".partial")));
  }
}

// A customer folder ready for a pilot, and the settings of the shell the operator runs in.
struct PilotSetup {
  TempDir dir;
  fs::path root = dir / "customer";
  fs::path data = dir / "data";
  fs::path artifact;
  std::map<std::string, std::string> env;

  explicit PilotSetup(fs::path redacted_findings) : artifact(std::move(redacted_findings)) {
    for (const char* folder : {"Inbox", "Output", "Archive", "Errors"}) fs::create_directories(data / folder);
    write_config("business_name: Acme Books\nwatch_folder: " + (data / "Inbox").string() + "\n");
    write_state(days_ago(3), "\"2026-01-02T09:30:00\"", true);
    env = {{"OSKEL_DATA_DIR", data.string()},
           {"SMTP_USERNAME", "alice@acme.example"},
           {"SMTP_PASSWORD", "s3cret"},
           {"SMTP_FROM_EMAIL", "billing@acme.example"},
           {"SMTP_STATE_DIR", UNSET},
           {"SMTP_AUTH_METHOD", UNSET},
           {"SMTP_HOST", UNSET}};
  }

  void write_config(const std::string& yaml) const { write_file(root / "customer_config.yaml", yaml); }

  void write_state(const std::string& password_set_at, const std::string& last_test_at, bool ok) const {
    write_file(dir / ".oskel" / "smtp_state.json",
               R"({"password_set_at": )" + password_set_at + R"(, "last_test_at": )" + last_test_at +
                   R"(, "last_test_ok": )" + (ok ? "true" : "false") + R"(, "last_error": )" +
                   (ok ? R"("")" : R"("Authentication failed after 0.1s")") + R"(, "consecutive_failures": )" +
                   (ok ? "0" : "1") +
                   R"(, "auth_method": "basic", "credential_source": "", "token_expires_at": null,)"
                   R"( "updated_at": "2026-01-02T09:30:00", "schema_version": 1})");
  }

  static std::string days_ago(int days) {
    return "\"" +
           testing_support::python("import datetime; print(datetime.date.today() - datetime.timedelta(days=" +
                                   std::to_string(days) + "), end='')") +
           "\"";
  }

  CommandResult readiness(bool json) const {
    std::vector<std::string> args{"pilot", "readiness", "--root", root.string(), "--probe-artifact", artifact.string()};
    if (json) args.emplace_back("--json");
    return oskel(args, dir.path(), env);
  }
};

using PilotReadiness = Assessed;

TEST_F(PilotReadiness, AReadyFolderPassesEveryItem) {
  const PilotSetup setup(redacted());
  const auto human = setup.readiness(false);
  EXPECT_EQ(human.exit_code, 0) << human.out << human.err;
  for (const char* title : {"Redacted findings", "Deployment decision", "Customer configuration", "Watch folder",
                            "Output folders", "Mail settings", "SMTP health"}) {
    EXPECT_THAT(human.out, HasSubstr(std::string("   PASS  ") + title)) << title;
  }
  EXPECT_THAT(human.out, testing::EndsWith("\nReady for a pilot.\n"));
  EXPECT_THAT(human.out, Not(HasSubstr("s3cret")));

  const auto json = setup.readiness(true);
  EXPECT_EQ(json.exit_code, 0);
  const core::Json envelope = core::parse_json(json.out);
  EXPECT_EQ(envelope["status"], "ok");
  EXPECT_EQ(envelope["data"]["ready"], true);
  EXPECT_EQ(envelope["data"]["checks"].size(), 7U);
  EXPECT_TRUE(envelope["findings"].empty());
}

TEST_F(PilotReadiness, NamesEachFailingItemAndWhatToDo) {
  struct Case {
    const char* name;
    std::function<void(PilotSetup&)> change;
    std::vector<std::string> failing;  // the codes of the failing items, in checklist order
    const char* detail;                // in a failing item's message
    const char* fix;                   // in a failing item's hint
  };
  const Case cases[] = {
      {"local findings",
       [](PilotSetup& s) { s.artifact = findings(); },
       {"redacted_findings", "deployment_decision"},
       "Probe artifact must be redacted before support upload.",
       "oskel probe assess"},
      {"no invoice opportunity",
       [&](PilotSetup& s) {
         s.artifact = edited_redacted([](core::Json& d) { d["opportunities"] = core::Json::array(); });
       },
       {"deployment_decision"},
       "blocked: No invoice-generation opportunity was detected.",
       "Collect one representative invoice spreadsheet or CSV."},
      {"no configuration",
       [](PilotSetup& s) { fs::remove(s.root / "customer_config.yaml"); },
       {"customer_config"},
       "no customer_config.yaml in ",
       "oskel config build <findings.json> --out "},
      {"configuration with errors",
       [](PilotSetup& s) {
         s.write_config("watch_folder: " + (s.data / "Inbox").string() + "\ncolumns:\n  amount: AA\n");
       },
       {"customer_config"},
       "1 error(s)",
       "oskel probe validate "},
      // The configuration's check refuses a watch folder that does not exist as well.
      {"no watch folder",
       [](PilotSetup& s) { fs::remove(s.data / "Inbox"); },
       {"customer_config", "watch_folder"},
       "Inbox does not exist",
       "Create "},
      {"no archive folder",
       [](PilotSetup& s) { fs::remove(s.data / "Archive"); },
       {"output_folders"},
       "Archive does not exist",
       "OSKEL_DATA_DIR"},
      // The configuration takes its sender from the same variable, so it fails too.
      {"no sender",
       [](PilotSetup& s) { s.env["SMTP_FROM_EMAIL"] = UNSET; },
       {"customer_config", "mail_settings"},
       "missing SMTP_FROM_EMAIL",
       ".env"},
      {"no password",
       [](PilotSetup& s) { s.env["SMTP_PASSWORD"] = UNSET; },
       {"mail_settings"},
       "the SMTP password",
       ".env"},
      {"password past rotation",
       [](PilotSetup& s) { s.write_state(PilotSetup::days_ago(95), "\"2026-01-02T09:30:00\"", true); },
       {"smtp_health"},
       "5 days past the 90-day rotation mark",
       "oskel smtp set-password"},
      {"never tested",
       [](PilotSetup& s) { s.write_state(PilotSetup::days_ago(3), "null", true); },
       {"smtp_health"},
       "no connection test recorded",
       "oskel smtp test"},
      {"last test failed",
       [](PilotSetup& s) { s.write_state(PilotSetup::days_ago(3), "\"2026-01-02T09:30:00\"", false); },
       {"smtp_health"},
       "the last connection test failed: Authentication failed",
       "oskel smtp test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PilotSetup setup(redacted());
    c.change(setup);

    const auto json = setup.readiness(true);
    EXPECT_EQ(json.exit_code, 1) << json.err;
    const core::Json envelope = core::parse_json(json.out);
    EXPECT_EQ(envelope["status"], "not_ready");
    EXPECT_EQ(envelope["data"]["ready"], false);
    std::vector<std::string> failing;
    for (const auto& finding : envelope["findings"]) failing.push_back(finding["code"]);
    EXPECT_EQ(failing, c.failing);
    std::string messages;
    std::string hints;
    for (const auto& finding : envelope["findings"]) {
      messages += finding["message"].get<std::string>() + "\n";
      hints += finding["hint"].get<std::string>() + "\n";
    }
    EXPECT_THAT(messages, HasSubstr(c.detail));
    EXPECT_THAT(hints, HasSubstr(c.fix));

    const auto human = setup.readiness(false);
    EXPECT_EQ(human.exit_code, 1);
    EXPECT_THAT(human.out, HasSubstr(c.detail));
    EXPECT_THAT(human.out, HasSubstr("\n         -> "));
    EXPECT_THAT(human.out, HasSubstr(c.fix));
    EXPECT_THAT(human.out,
                testing::EndsWith("Not ready for a pilot: " + std::to_string(c.failing.size()) + " item(s) to fix.\n"));
  }
}

TEST_F(PilotReadiness, ARootThatIsNoFolderIsAUsageError) {
  const auto result =
      oskel({"pilot", "readiness", "--root", (dir_ / "nowhere").string(), "--probe-artifact", redacted().string()},
            dir_.path());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("is not a folder."));
  EXPECT_EQ(oskel({"pilot", "readiness", "--root", dir_.path().string()}, dir_.path()).exit_code, 2);
}

TEST(OskelHelp, ListsEveryGroupAndTheVersion) {
  const TempDir dir;
  const auto help = oskel({"--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  for (const char* group : {"probe", "smtp", "support", "pilot"}) {
    EXPECT_THAT(help.out, testing::ContainsRegex(std::string("\n  ") + group + " +[A-Z]")) << group;
  }
  const auto version = oskel({"--version"}, dir.path());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, testing::MatchesRegex("oskel [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

}  // namespace
