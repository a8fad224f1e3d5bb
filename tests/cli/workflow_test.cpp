// The whole road a business owner takes: the scan of a small home folder, then literally the commands
// its assessment recommends, then the mail-server set-up its messages name, ending with invoices in the
// inbox of a real loopback mail server. Runs inside tests/dispatch/with_session_keychain.sh, because
// `oskel smtp set-password` keeps the password in the keychain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/json.h"
#include "dispatch/smtp_test_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::CommandResult;
using testing_support::files_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::UNSET;
using testing_support::write_file;

// Splits on whitespace alone and knows nothing of shell quoting, so a filled-in path holding a
// space would come apart into two arguments.
std::vector<std::string> words(const std::string& command) {
  std::vector<std::string> out;
  std::istringstream in(command);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A PDF's bytes with the second it was made blanked out.
std::string without_creation_date(std::string pdf) {
  // Two runs draw the same invoice at different seconds, so /CreationDate (D:20261102101500Z)
  // becomes /CreationDate () and only the rest is compared.
  static const std::regex stamp(R"(/CreationDate \(D:[0-9Z+'-]*\))");
  return std::regex_replace(pdf, stamp, "/CreationDate ()");
}

// The empty end keeps Python's newline out of the result, which is later compared whole with the
// date in smtp_state.json.
std::string today() {
  return testing_support::python("import datetime; print(datetime.date.today().isoformat(), end='')");
}

class Workflow : public testing::Test {
 protected:
  // Everything lies under the one temporary folder, and report, customer and data sit beside home,
  // so the scan of home does not come across them.
  fs::path home() const { return dir_ / "home"; }
  fs::path billing() const { return home() / "Documents" / "Billing"; }
  fs::path report() const { return dir_ / "report"; }
  fs::path customer() const { return dir_ / "customer"; }
  fs::path data() const { return dir_ / "data"; }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no password is stored when the
    // wrapper's variable is absent.
    if (std::getenv("OSKEL_TEST_SESSION_KEYCHAIN") == nullptr) GTEST_SKIP() << "needs the session keychain wrapper";
  }

  // A small business: this month's invoice workbook, an expense sheet, and an invoice template.
  void make_home(const std::string& second_email) const {
    // The path and address travel as JSON on standard input, so neither needs escaping inside the
    // script. The second address decides whether both invoices can be delivered; the amounts
    // 1200.5 and 300 give the total of 1,500.50 that the dry run must print.
    testing_support::python(
        R"(
import json, os, sys, openpyxl
job = json.load(sys.stdin)
os.makedirs(os.path.dirname(job["path"]), exist_ok=True)
wb = openpyxl.Workbook()
sheet = wb.active
sheet.title = "Invoices"
sheet.append(["Customer", "Email", "Description", "Amount", "Due Date"])
sheet.append(["Acme Ltd", "acme@example.com", "Consulting, November", 1200.5, "2026-12-28"])
sheet.append(["Beta Co", job["second"], "Design work", 300, "2026-12-30"])
wb.save(job["path"])
)",
        core::Json{{"path", (billing() / "Invoices_2026_11.xlsx").string()}, {"second", second_email}}.dump());
    write_file(home() / "Documents" / "expenses.csv", "Date,Vendor,Cost\n2026-11-02,Paper Co,12.00\n");
    write_file(home() / "Templates" / "invoice_template.html",
               "<p>{{ CUSTOMER_NAME }} owes {{ AMOUNT }} on invoice {{ INVOICE_NO }}</p>");
  }

  // Variables already set win over the .env file, so mail settings inherited from the shell have
  // to go, or they would override what write_settings puts there. HOME and OSKEL_DATA_DIR point
  // into the temporary folder, and SSL_CERT_FILE names the test certificate authority for the TLS
  // connection to the loopback server.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()}, {"OSKEL_DATA_DIR", data().string()},
            {"NO_COLOR", "1"},         {"SSL_CERT_FILE", smtp_test::certificates().cert("ca").string()},
            {"OSKEL_NAME", UNSET},     {"SMTP_HOST", UNSET},
            {"SMTP_PORT", UNSET},      {"SMTP_USERNAME", UNSET},
            {"SMTP_PASSWORD", UNSET},  {"SMTP_FROM_EMAIL", UNSET},
            {"SMTP_STATE_DIR", UNSET}, {"SMTP_AUTH_METHOD", UNSET}};
  }

  // Runs `oskel ...` (or `oskel-scan ...`) in the customer's folder, as the owner would.
  CommandResult run(std::vector<std::string> args, const std::string& input = "") const {
    // The recommended commands start with the bare program name, which is swapped here for the
    // built executable.
    if (args.at(0) == "oskel") args[0] = OSKEL_EXE;
    if (args.at(0) == "oskel-scan") args[0] = OSKEL_SCAN_EXE;
    return testing_support::run_command(args, input, environment(), customer());
  }

  // The scan, then the recommended commands with their placeholders filled in.
  void scan_and_read_the_recommendations() {
    // run uses this folder as its working directory, so it has to exist before the first command.
    fs::create_directories(customer());
    const auto scan = run({"oskel-scan", "--root", home().string(), "--out-dir", report().string(), "--no-open"});
    // An ASSERT here only leaves this helper, so the tests call it inside ASSERT_NO_FATAL_FAILURE
    // to stop there too.
    ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;
    const auto assessment = core::parse_json(read_file(report() / "assessment.json"));
    decision_ = assessment["deployment_decision"];
    ASSERT_EQ(decision_["status"], "ready_for_dry_run") << decision_.dump(2);
    source_ = decision_["source_path"].get<std::string>();
    // Shows that the scan chose the invoice workbook and not expenses.csv, which lies one folder
    // higher.
    ASSERT_EQ(fs::path(source_).parent_path(), billing());
  }

  std::vector<std::string> recommended(const std::string& key) const {
    std::string command = decision_["recommended_commands"][key].get<std::string>();
    const std::vector<std::pair<std::string, std::string>> fills{
        {"<findings.json>", (report() / "findings.json").string()},
        {"<approved-invoice-source>", source_},
        {"<customer-folder>", customer().string()},
        {"<redacted-findings.json>", (report() / "redacted-findings.json").string()}};
    for (const auto& [placeholder, value] : fills) {
      // The search begins again at the front after each replacement, so a placeholder used twice
      // is filled twice; a value containing its own placeholder would never let the loop end.
      for (auto at = command.find(placeholder); at != std::string::npos; at = command.find(placeholder)) {
        command.replace(at, placeholder.size(), value);
      }
    }
    // A bracket left over means the assessment used a placeholder that fills does not know. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_THAT(command, Not(HasSubstr("<"))) << command;
    return words(command);
  }

  // The business's name and mail settings in the customer folder's .env; no password there.
  void write_settings(const smtp_test::SmtpServer& server) const {
    // The port is known only once the server runs, so the server is created before this is called.
    write_file(customer() / ".env",
               "OSKEL_NAME=Acme Services\nSMTP_FROM_EMAIL=billing@acme.test\n"
               "SMTP_HOST=localhost\nSMTP_PORT=" +
                   std::to_string(server.port()) + "\nSMTP_USERNAME=alice\n");
  }

  // The password goes into the keychain, typed (here piped) as the mail-server messages ask.
  void store_password_and_test() const {
    // Needs write_settings first, because the mail test takes its host, port and user from the
    // .env file.
    const auto stored = run({"oskel", "smtp", "set-password", "--username", "alice"}, "s3cret\n");
    ASSERT_EQ(stored.exit_code, 0) << stored.out << stored.err;
    const auto tested = run({"oskel", "smtp", "test"});
    ASSERT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  }

  // The dry-run command as recommended, run for real: the same words without --dry-run.
  std::vector<std::string> real_run(std::vector<std::string> args) const {
    std::erase(args, "--dry-run");
    return args;
  }

  TempDir dir_;
  core::Json decision_;
  std::string source_;
};

// The order matters: readiness is asked before and after the password is stored, and the dry run
// comes before the real one so that its PDFs can be compared.
TEST_F(Workflow, FromTheScanThroughTheRecommendedCommandsToInvoicesInTheInbox) {
  make_home("beta@example.org");
  ASSERT_NO_FATAL_FAILURE(scan_and_read_the_recommendations());
  // Taken before any invoice command, so it can show that the dry run left the sheet alone and
  // that the archive holds it unchanged.
  const std::string sheet_bytes = read_file(source_);
  const smtp_test::SmtpServer server("starttls");
  write_settings(server);

  const auto built = run(recommended("config_build"));
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_TRUE(fs::exists(customer() / "customer_config.yaml"));

  // The dry run draws the invoices, sends nothing, moves nothing; keep its PDFs to compare.
  const auto dry = run(recommended("dry_run"));
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("INV-00001  Acme Ltd  1,200.50"));
  EXPECT_THAT(dry.out, HasSubstr("INV-00002  Beta Co   300.00"));
  EXPECT_THAT(dry.out, HasSubstr("Invoices: 2  Total: 1,500.50  Ignored: 0  Rejected: 0"));
  EXPECT_EQ(read_file(source_), sheet_bytes);
  const fs::path output = data() / "Output";
  std::map<std::string, std::string> dry_pdfs;
  // The bytes are read now because the real run writes its PDFs under the same names.
  for (const auto& pdf : files_in(output, ".pdf")) dry_pdfs[pdf.filename().string()] = read_file(pdf);
  ASSERT_EQ(dry_pdfs.size(), 2u);

  const auto bundle = run(recommended("support_bundle"));
  ASSERT_EQ(bundle.exit_code, 0) << bundle.out << bundle.err;
  EXPECT_TRUE(fs::exists(customer() / "support-bundle.zip"));

  // Not ready before the mail server is set up; each failing item says what to do.
  const auto not_ready = run(recommended("pilot_readiness"));
  // Exit code 1 still comes with a full JSON answer on standard output, so it can be parsed.
  EXPECT_EQ(not_ready.exit_code, 1) << not_ready.out << not_ready.err;
  const auto not_ready_json = core::parse_json(not_ready.out);
  EXPECT_EQ(not_ready_json["data"]["ready"], false);

  ASSERT_NO_FATAL_FAILURE(store_password_and_test());
  for (const char* folder : {"Output", "Archive", "Errors"}) fs::create_directories(data() / folder);
  const auto ready = run(recommended("pilot_readiness"));
  ASSERT_EQ(ready.exit_code, 0) << ready.out << ready.err;
  EXPECT_EQ(core::parse_json(ready.out)["data"]["ready"], true);

  const auto sent = run(real_run(recommended("dry_run")));
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  EXPECT_THAT(sent.out, HasSubstr("Sent: 2  Failed: 0"));
  // The numbers begin at INV-00001 again, so the dry run used none up.
  EXPECT_EQ(smtp_test::received_attachments(server.out(), output),
            (std::vector<std::string>{"acme@example.com invoice_Acme_Ltd_INV-00001.pdf same",
                                      "beta@example.org invoice_Beta_Co_INV-00002.pdf same"}));
  // The dry run drew the very invoices the real run sent, to the second they were drawn.
  for (const auto& [name, bytes] : dry_pdfs) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole PDFs; only the file
    // name is shown.
    EXPECT_TRUE(without_creation_date(read_file(output / name)) == without_creation_date(bytes)) << name;
  }

  EXPECT_FALSE(fs::exists(source_));
  // The archived file carries something before the original name, so the search goes by the ending
  // _Invoices_2026_11.xlsx.
  const std::string archived_name = "_" + fs::path(source_).filename().string();
  const auto archived = files_in(data() / "Archive", archived_name);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(read_file(archived[0]), sheet_bytes);
  EXPECT_EQ(files_in(data() / "Archive", "_manifest.txt").size(), 1u);
  EXPECT_TRUE(files_in(data() / "Errors").empty());

  const auto state = core::parse_json(read_file(home() / ".oskel" / "smtp_state.json"));
  EXPECT_EQ(state["password_set_at"], today());
  EXPECT_EQ(state["credential_source"], "keyring");
  EXPECT_EQ(state["last_test_ok"], true);
  EXPECT_EQ(state["consecutive_failures"], 0);
  for (const auto* text : {&built.out, &dry.out, &ready.out, &sent.out, &sent.err}) {
    EXPECT_THAT(*text, Not(HasSubstr("s3cret")));
  }
}

// One of the two customers is refused, which must neither stop the other invoice nor count as
// success: the run ends with exit code 3, one sent and one failed.
TEST_F(Workflow, ARefusedRecipientEndsPartialAndFilesTheSourceWithItsReason) {
  make_home("bad@example.org");
  ASSERT_NO_FATAL_FAILURE(scan_and_read_the_recommendations());
  const std::string sheet_bytes = read_file(source_);
  const smtp_test::SmtpServer server("starttls");
  write_settings(server);
  ASSERT_EQ(run(recommended("config_build")).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(store_password_and_test());

  const auto table = run(real_run(recommended("dry_run")));
  EXPECT_EQ(table.exit_code, 3) << table.out << table.err;
  EXPECT_THAT(table.out, HasSubstr("failed: Failed to send to bad@example.org: 5.1.1 <bad@example.org>: "
                                   "Recipient address rejected: User unknown"));
  EXPECT_THAT(table.out, HasSubstr("Sent: 1  Failed: 1"));
  EXPECT_FALSE(fs::exists(source_));
  const std::string name = fs::path(source_).filename().string();
  // The whole sheet goes to Errors even though its first invoice was delivered.
  const auto errored = files_in(data() / "Errors", "_" + name);
  ASSERT_EQ(errored.size(), 1u);
  EXPECT_EQ(read_file(errored[0]), sheet_bytes);
  const auto side = files_in(data() / "Errors", "_" + fs::path(source_).stem().string() + ".error.json");
  ASSERT_EQ(side.size(), 1u);
  EXPECT_THAT(read_file(side[0]), HasSubstr("bad@example.org"));
  EXPECT_EQ(smtp_test::received_attachments(server.out(), data() / "Output"),
            (std::vector<std::string>{"acme@example.com invoice_Acme_Ltd_INV-00001.pdf same"}));

  // The owner puts the sheet back and asks for the machine-readable account.
  fs::copy_file(errored[0], source_);
  auto args = real_run(recommended("dry_run"));
  args.emplace_back("--json");
  const auto json = run(args);
  EXPECT_EQ(json.exit_code, 3) << json.out << json.err;
  const auto envelope = core::parse_json(json.out);
  EXPECT_EQ(envelope["status"], "partial");
  ASSERT_EQ(envelope["findings"].size(), 1u);
  EXPECT_EQ(envelope["findings"][0]["code"], "SEND-FAILED");
  EXPECT_THAT(envelope["findings"][0]["detail"].get<std::string>(), HasSubstr("User unknown"));
  // Index 1 is the Beta Co row, the second in the sheet; 550 is the server's reply code for the
  // refused recipient.
  EXPECT_EQ(envelope["data"]["invoices"][1]["smtp_code"], 550);
  // One side file from each run, so the second did not overwrite the first.
  EXPECT_EQ(files_in(data() / "Errors", ".error.json").size(), 2u);
}

}  // namespace
