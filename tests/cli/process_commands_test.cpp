// `oskel process file` and `oskel process watch` as an operator runs them: real spreadsheets, the real
// program, and the loopback mail server with its test certificate authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using testing_support::write_file;

// Writes a one-sheet workbook with openpyxl.
void write_workbook(const fs::path& path, const core::Json& rows) {
  // Path and rows travel as JSON on standard input, so no quoting is needed in the script. The
  // types survive the trip: a JSON number becomes a numeric cell and null an empty one.
  testing_support::python(R"(
import json, sys, openpyxl
job = json.load(sys.stdin)
wb = openpyxl.Workbook()
for row in job["rows"]:
    wb.active.append(row)
wb.save(job["path"])
)",
                          core::Json{{"path", path.string()}, {"rows", rows}}.dump());
}

// The configuration, inbox and data folder all lie below one temporary directory. The data folder
// persists between runs within a test, so counters, archives and the watcher's memory carry over
// from one oskel() call to the next.
class ProcessCommands : public testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path inbox() const { return dir_ / "inbox"; }
  fs::path config() const { return dir_ / "customer_config.yaml"; }

  void SetUp() override {
    // The pattern is quoted because a bare leading * means an alias in YAML. With an empty column
    // map, the columns have to be found from the sheet's headers.
    write_file(config(), "business_name: Acme Services\nwatch_folder: " + inbox().string() +
                             "\nfile_pattern: '*invoice*'\nsmtp_from_email: billing@acme.test\ncolumns: {}\n");
    fs::create_directories(inbox());
  }

  // Without mail settings unless `server` is given.
  CommandResult oskel(std::vector<std::string> args, const smtp_test::SmtpServer* server = nullptr,
                      std::map<std::string, std::string> env = {}) const {
    // The mail variables are first marked as unset, so settings on the developer's machine can't
    // reach a real mail server. A test that passes no server therefore runs without mail settings.
    args.insert(args.begin(), OSKEL_EXE);
    env.try_emplace("HOME", (dir_ / "home").string());
    env.try_emplace("OSKEL_DATA_DIR", data().string());
    env.try_emplace("NO_COLOR", "1");
    env.try_emplace("DBUS_SESSION_BUS_ADDRESS", "\x01unset");  // no keychain: the password comes from the settings
    for (const char* name : {"SMTP_HOST", "SMTP_PORT", "SMTP_USERNAME", "SMTP_PASSWORD", "SMTP_FROM_EMAIL",
                             "SMTP_STATE_DIR", "SMTP_AUTH_METHOD"}) {
      env.try_emplace(name, "\x01unset");
    }
    // Plain assignment is needed here: the names already hold the unset marker, which try_emplace
    // would leave in place. It also replaces values a caller passed for the same names.
    // SSL_CERT_FILE makes the program accept the certificate authority of the loopback server.
    if (server != nullptr) {
      env["SMTP_HOST"] = "localhost";
      env["SMTP_PORT"] = std::to_string(server->port());
      env["SMTP_USERNAME"] = "alice";
      env["SMTP_PASSWORD"] = "s3cret";
      env["SSL_CERT_FILE"] = smtp_test::certificates().cert("ca").string();
    }
    return testing_support::run_command(args, "", env, dir_.path());
  }

  TempDir dir_;
};

// Rows are counted with the header as row 1: invoices in rows 2 and 4, a blank row 3 and a total
// in row 5. The total equals 1,200.50 + 300, so reading it as an invoice would double the sum to
// 3,001.00.
constexpr const char* TWO_INVOICES =
    "Customer,Email,Amount,Due Date,Description\n"
    "Acme Ltd,acme@example.com,\"1,200.50\",2030-01-05,Consulting\n"
    ",,,,\n"
    "Beta Co,beta@example.org,300,2030-02-01,Design\n"
    "Total,,1500.50,,\n";

TEST_F(ProcessCommands, DryRunDrawsTheInvoicesOfACsvOrWorkbookAndLeavesEverythingElseAlone) {
  write_file(inbox() / "march_invoice.csv", TWO_INVOICES);
  // The same sheet as a workbook, with amounts as numbers and empty cells as null, must give the
  // same table as the CSV.
  write_workbook(inbox() / "march_invoice.xlsx",
                 core::Json::array({{"Customer", "Email", "Amount", "Due Date", "Description"},
                                    {"Acme Ltd", "acme@example.com", 1200.5, "2030-01-05", "Consulting"},
                                    {nullptr, nullptr, nullptr, nullptr, nullptr},
                                    {"Beta Co", "beta@example.org", 300, "2030-02-01", "Design"},
                                    {"Total", nullptr, 1500.5, nullptr, nullptr}}));
  for (const std::string name : {"march_invoice.csv", "march_invoice.xlsx"}) {
    SCOPED_TRACE(name);
    // Each format gets its own output folder, so the count of two PDFs is not mixed with those of
    // the other pass.
    const fs::path pdfs = dir_ / ("pdfs_" + name);
    const auto result = oskel({"process", "file", (inbox() / name).string(), "--config", config().string(), "--dry-run",
                               "--out-dir", pdfs.string()});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    // The first column is the row in the source, not the position among the invoices, so the
    // operator can find the line again. The workbook's 1200.5 must be shown with two decimals like
    // the CSV's text.
    EXPECT_THAT(result.out, HasSubstr(" 2    INV-00001  Acme Ltd  1,200.50  2030-01-05  invoice_Acme_Ltd_INV-00001.pdf "
                                      " dry run "));
    EXPECT_THAT(result.out, HasSubstr(" 4    INV-00002  Beta Co   300.00    2030-02-01  invoice_Beta_Co_INV-00002.pdf "
                                      "  dry run "));
    // Blank and total rows count as ignored, not rejected, so the run remains a full success with
    // status 0.
    EXPECT_THAT(result.out, HasSubstr("   ignored   Row 3: Blank row ignored\n   ignored   Row 5: Summary/footer row "
                                      "ignored\n   Invoices: 2  Total: 1,500.50  Ignored: 2  Rejected: 0\n"));
    EXPECT_EQ(files_in(pdfs, ".pdf").size(), 2u);
    EXPECT_FALSE(fs::exists(pdfs / ".invoice_counter_seq"));  // a real run still starts at INV-00001
    EXPECT_TRUE(fs::exists(inbox() / name));
    // A dry run leaves the source in the inbox and creates neither destination folder.
    EXPECT_FALSE(fs::exists(data() / "Archive"));
    EXPECT_FALSE(fs::exists(data() / "Errors"));
  }
}

TEST_F(ProcessCommands, RealRunSendsEachPdfAsDrawnAndArchivesTheSourceWithTheNumbersOfTheDryRun) {
  const smtp_test::SmtpServer server("starttls");
  const fs::path source = inbox() / "march_invoice.csv";
  write_file(source, TWO_INVOICES);
  // The dry run comes first and uses the default output folder, so its numbers and paths can be
  // compared with those of the real run below.
  const auto dry = oskel({"process", "file", source.string(), "--config", config().string(), "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  const auto dry_json = core::parse_json(dry.out);

  const auto real = oskel({"process", "file", source.string(), "--config", config().string(), "--json"}, &server);
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  const auto real_json = core::parse_json(real.out);
  EXPECT_EQ(real_json["status"], "ok");
  EXPECT_EQ(real_json["findings"], core::Json::array());
  ASSERT_EQ(real_json["data"]["invoices"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& sent = real_json["data"]["invoices"][i];
    EXPECT_EQ(sent["outcome"], "sent");
    EXPECT_EQ(sent["smtp_code"], 250);
    // The numbers agree because the dry run did not advance the counter; had it done so, the real
    // run would start at INV-00003.
    EXPECT_EQ(sent["invoice_number"], dry_json["data"]["invoices"][i]["invoice_number"]);
    // The paths agree because neither run was given --out-dir.
    EXPECT_EQ(sent["pdf_path"], dry_json["data"]["invoices"][i]["pdf_path"]);
  }
  EXPECT_EQ(real_json["data"]["totals"]["sent"], 2);

  const fs::path output = data() / "Output";
  // "same" in each entry says that the attachment received by the server matches the PDF in the
  // output folder.
  EXPECT_EQ(smtp_test::received_attachments(server.out(), output),
            (std::vector<std::string>{"acme@example.com invoice_Acme_Ltd_INV-00001.pdf same",
                                      "beta@example.org invoice_Beta_Co_INV-00002.pdf same"}));
  EXPECT_FALSE(fs::exists(source));
  // The archived name carries a prefix that the test does not fix, so the file is found by the end
  // of its name. Its content must be unchanged.
  const auto archived = files_in(data() / "Archive", "_march_invoice.csv");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(read_file(archived[0]), TWO_INVOICES);
  // One manifest belongs to the one archived source.
  EXPECT_EQ(files_in(data() / "Archive", "_manifest.txt").size(), 1u);
  EXPECT_TRUE(files_in(data() / "Errors").empty());
}

TEST_F(ProcessCommands, ARefusedRecipientIsAPartialRunAndTheSourceGoesToTheErrorFolder) {
  const smtp_test::SmtpServer server("starttls");
  // The first recipient is accepted and the second refused, so one invoice has already gone out
  // when the failure comes. That is why the run is partial and not failed.
  const std::string sheet =
      "Customer,Email,Amount,Due Date\n"
      "Acme Ltd,acme@example.com,100,2030-01-05\n"
      "Bad Co,bad@example.com,200,2030-01-05\n";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "table");
    // The two passes share one data folder. Different source names keep their files apart, so each
    // search in the error folder below finds exactly one.
    const fs::path source = inbox() / (json ? "b_invoice.csv" : "a_invoice.csv");
    write_file(source, sheet);
    std::vector<std::string> args{"process", "file", source.string(), "--config", config().string()};
    if (json) args.emplace_back("--json");
    const auto result = oskel(args, &server);
    EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
    if (json) {
      const auto envelope = core::parse_json(result.out);
      EXPECT_EQ(envelope["status"], "partial");
      // Index 1 is Bad Co, the second data row. 550 is the server's permanent refusal, and the
      // result keeps it next to the invoice.
      EXPECT_EQ(envelope["data"]["invoices"][1]["smtp_code"], 550);
      // The invoice that was sent adds no finding; the list holds just what needs attention.
      ASSERT_EQ(envelope["findings"].size(), 1u);
      EXPECT_EQ(envelope["findings"][0]["code"], "SEND-FAILED");
      EXPECT_THAT(envelope["findings"][0]["detail"].get<std::string>(), HasSubstr("User unknown"));
    } else {
      EXPECT_THAT(result.out, HasSubstr("Acme Ltd  100.00  2030-01-05  invoice_Acme_Ltd_"));
      EXPECT_THAT(result.out, HasSubstr(" failed: Failed to send to bad@example.com: 5.1.1 <bad@example.com>: "
                                        "Recipient address rejected: User unknown "));
      EXPECT_THAT(result.out, HasSubstr("   Sent: 1  Failed: 1\n"));
    }
    EXPECT_FALSE(fs::exists(source));
    const std::string stem = source.stem().string();
    EXPECT_EQ(files_in(data() / "Errors", "_" + source.filename().string()).size(), 1u);
    // Beside the source lies an error record named after its stem: "a_invoice.csv" gets a file
    // ending in "_a_invoice.error.json".
    const auto side = files_in(data() / "Errors", "_" + stem + ".error.json");
    ASSERT_EQ(side.size(), 1u);
    EXPECT_THAT(read_file(side[0]), HasSubstr("bad@example.com"));
  }
}

TEST_F(ProcessCommands, RejectedRowsMakeAPartialRunWithOneFindingEach) {
  // Row 3 lacks an address and row 4 has an amount of zero, so each fails a different check. Acme
  // in row 2 remains valid, which makes the run partial.
  write_file(inbox() / "invoice.csv",
             "Customer,Email,Amount\nAcme Ltd,acme@example.com,100\nNo Mail,,100\nFree,free@example.com,0\n");
  const auto table = oskel({"process", "file", "inbox/invoice.csv", "--config", config().string(), "--dry-run"});
  EXPECT_EQ(table.exit_code, 3) << table.err;
  // The total of 100.00 covers the accepted invoice alone; the 100 of the rejected row 3 is not
  // added.
  EXPECT_THAT(table.out, HasSubstr("   rejected  Row 3: Missing email address\n   rejected  Row 4: Amount must be "
                                   "positive: 0.00\n   Invoices: 1  Total: 100.00  Ignored: 0  Rejected: 2\n"));
  const auto json =
      oskel({"process", "file", "inbox/invoice.csv", "--config", config().string(), "--dry-run", "--json"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  const auto envelope = core::parse_json(json.out);
  EXPECT_EQ(envelope["status"], "partial");
  // The whole list is compared, so the order follows the rows, a further finding would fail, and
  // no empty "detail" key may appear. The raw string pieces join into one JSON text.
  EXPECT_EQ(envelope["findings"],
            core::parse_json(R"([{"code": "ROW-REJECTED", "message": "Row 3: Missing email address", "hint": )"
                             R"("Fix the row in the source and process it again."}, {"code": "ROW-REJECTED", )"
                             R"("message": "Row 4: Amount must be positive: 0.00", "hint": "Fix the row in the )"
                             R"(source and process it again."}])"));
}

TEST_F(ProcessCommands, ALayoutComesFromTheOptionElseTheConfiguration) {
  // The columns are mapped by letter, so the sheet's short headings need not be recognised. The
  // figures fit together: 10 hours at a rate of 95 make the amount of 950.
  write_file(dir_ / "pro.yaml",
             "business_name: Acme\nlayout: professional\ncolumns:\n  customer_name: A\n"
             "  email: B\n  amount: C\n  hours: D\n  hourly_rate: E\n");
  write_file(inbox() / "invoice.csv", "Who,Mail,Total,Hrs,Rate\nAcme Ltd,acme@example.com,950,10,95\n");
  // An empty option stands for leaving --layout out, which lets the "professional" of the
  // configuration through. The other two must win over it.
  for (const auto& [option, layout] : std::vector<std::pair<std::string, std::string>>{
           {"", "professional"}, {"construction", "construction"}, {"retail", "retail"}}) {
    SCOPED_TRACE(layout);
    std::vector<std::string> args{"process",   "file",   "inbox/invoice.csv", "--config",      "pro.yaml",
                                  "--dry-run", "--json", "--out-dir",         "pdfs_" + layout};
    // The option is added just when there is a value, because passing an empty one would test
    // something else than its absence.
    if (!option.empty()) args.insert(args.end(), {"--layout", option});
    const auto result = oskel(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(core::parse_json(result.out)["data"]["layout"], layout);
    EXPECT_EQ(files_in(dir_ / ("pdfs_" + layout), ".pdf").size(), 1u);
  }
}

TEST_F(ProcessCommands, BadInputGivesOneClearLineAndTheContractStatus) {
  // The folder has a spreadsheet's name, so the extension alone must not decide how it is treated.
  fs::create_directories(dir_ / "a_folder.xlsx");
  // The length is explicit because of the leading zero byte: 4 bytes and the 8 characters of "
  // garbage" make 12.
  write_file(dir_ / "binary.xlsx", std::string("\x00\x01\x02\xff garbage", 12));
  // A blank row and a total are both ignored, which leaves a readable sheet without an invoice.
  // That is an error, not an empty success.
  write_file(dir_ / "footer_only.csv", "Customer,Email,Amount\n,,\nTotal,,10\n");
  write_file(dir_ / "good.csv", "Customer,Email,Amount\nAcme,acme@example.com,10\n");
  write_file(dir_ / "broken.yaml", "columns: [A\n");
  write_file(dir_ / "fancy.yaml", "layout: fancy\n");
  // Status 2 stands for a set-up that must be corrected and 1 for a source that can't be used.
  // Each case breaks one thing: the configuration cases use good.csv, and the source cases use the
  // fixture's valid configuration. The last case is a real run, since a dry run needs no mail
  // settings.
  const struct {
    const char* name;
    std::string source;
    std::string config;
    bool dry_run;
    int status;
    std::string message;
  } cases[] = {
      {"missing configuration", "good.csv", "nowhere.yaml", true, 2, "configuration nowhere.yaml not found"},
      {"configuration is a folder", "good.csv", "inbox", true, 2, "configuration inbox is a folder"},
      {"broken configuration", "good.csv", "broken.yaml", true, 2, "invalid configuration: Cannot parse YAML"},
      {"unknown layout", "good.csv", "fancy.yaml", true, 2,
       "invalid configuration: Invalid config file fancy.yaml: layout must be"},
      {"source is a folder", "a_folder.xlsx", config().string(), true, 1, "a_folder.xlsx is a folder"},
      {"binary named .xlsx", "binary.xlsx", config().string(), true, 1,
       "binary.xlsx cannot be read as an invoice sheet"},
      {"missing source", "gone.csv", config().string(), true, 1, "gone.csv cannot be read as an invoice sheet"},
      {"no invoiceable row", "footer_only.csv", config().string(), true, 1, "footer_only.csv holds no invoiceable row"},
      {"no mail settings", "good.csv", config().string(), false, 2, "mail server not set up: SMTP_USERNAME is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"process", "file", c.source, "--config", c.config, "--out-dir", "pdfs"};
    if (c.dry_run) args.emplace_back("--dry-run");
    const auto result = oskel(args);
    EXPECT_EQ(result.exit_code, c.status) << result.out;
    EXPECT_THAT(result.err, HasSubstr("oskel process file: " + c.message));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // Each refusal must come before the output folder is made. The cases share the folder's name,
    // so one that slipped through would make the later ones fail too.
    EXPECT_FALSE(fs::exists(dir_ / "pdfs"));
  }
  // The real run without mail settings was refused before the source could be moved.
  EXPECT_TRUE(fs::exists(dir_ / "good.csv"));
}

TEST_F(ProcessCommands, WatchOnceHandlesEachFileOnceAndFilesAwayTheBrokenOne) {
  const smtp_test::SmtpServer server("starttls");
  // Two good sheets of different formats share the inbox with a broken one, so the pass has to
  // carry on after a failure or keep the failure from affecting the others.
  write_file(inbox() / "invoice_a.csv", "Customer,Email,Amount\nAcme Ltd,acme@example.com,100\n");
  write_workbook(inbox() / "invoice_b.xlsx",
                 core::Json::array({{"Customer", "Email", "Amount"}, {"Beta Co", "beta@example.org", 250}}));
  write_file(inbox() / "invoice_broken.xlsx", "not a workbook");
  write_file(inbox() / "notes.txt", "not an invoice sheet by name");
  // This name matches '*invoice*' just as the real sheets do, so the pattern does not exclude it;
  // the watcher has to pass over it by its "~$" prefix.
  write_file(inbox() / "~$invoice_a.csv", "an office lock file");
  // The fixed time is used again below, so the file dropped in later matches the first in name,
  // content and time.
  for (const auto& file : files_in(inbox())) testing_support::set_mtime(file, 1700000000);

  const auto first = oskel({"process", "watch", "--config", config().string(), "--once"}, &server);
  // Two files succeeded and one failed, which makes the whole pass partial.
  EXPECT_EQ(first.exit_code, 3) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Failed: " + (inbox() / "invoice_broken.xlsx").string() +
                                   " cannot be read as an invoice sheet"));
  EXPECT_EQ(smtp_test::received_attachments(server.out(), data() / "Output"),
            (std::vector<std::string>{"acme@example.com invoice_Acme_Ltd_INV-00001.pdf same",
                                      "beta@example.org invoice_Beta_Co_INV-00002.pdf same"}));
  EXPECT_EQ(files_in(data() / "Archive", "_invoice_a.csv").size(), 1u);
  EXPECT_EQ(files_in(data() / "Archive", "_invoice_b.xlsx").size(), 1u);
  // The broken workbook leaves the inbox like the good ones, but goes to the error folder with its
  // record, so the next pass does not meet it again.
  EXPECT_EQ(files_in(data() / "Errors", "_invoice_broken.xlsx").size(), 1u);
  EXPECT_EQ(files_in(data() / "Errors", "_invoice_broken.error.json").size(), 1u);
  EXPECT_EQ(files_in(inbox()), (std::vector<fs::path>{inbox() / "notes.txt", inbox() / "~$invoice_a.csv"}));

  // The same file dropped in again, as it was, is not taken a second time.
  write_file(inbox() / "invoice_a.csv", "Customer,Email,Amount\nAcme Ltd,acme@example.com,100\n");
  testing_support::set_mtime(inbox() / "invoice_a.csv", 1700000000);
  // This is a new process, so what it knows of the first pass must have been kept on disk in the
  // shared data folder.
  const auto second = oskel({"process", "watch", "--config", config().string(), "--once"}, &server);
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_THAT(second.out, Not(HasSubstr("Processed")));
  // Two mails in total are those of the first pass; a third would mean that the customer was
  // billed twice.
  EXPECT_EQ(files_in(server.out(), ".eml").size(), 2u);
  // A file that is recognised as done is left where it is, neither archived again nor moved to the
  // errors.
  EXPECT_TRUE(fs::exists(inbox() / "invoice_a.csv"));
}

TEST_F(ProcessCommands, WatchRefusesASetUpThatCannotWork) {
  // The folder named here is not created anywhere in the test. The first run has a working mail
  // server, so the folder is the sole reason to refuse.
  write_file(dir_ / "elsewhere.yaml", "business_name: Acme\nwatch_folder: " + (dir_ / "nowhere").string() + "\n");
  const smtp_test::SmtpServer server("starttls");
  const auto no_folder = oskel({"process", "watch", "--config", "elsewhere.yaml", "--once"}, &server);
  EXPECT_EQ(no_folder.exit_code, 2);
  EXPECT_THAT(no_folder.err,
              HasSubstr("oskel process watch: watch folder " + (dir_ / "nowhere").string() + " is not a folder"));
  // Here it is the other way round: the fixture's inbox exists and the mail settings are missing.
  // The inbox is empty, so the refusal comes at the start and not with the first invoice.
  const auto no_mail = oskel({"process", "watch", "--config", config().string(), "--once"});
  EXPECT_EQ(no_mail.exit_code, 2);
  EXPECT_THAT(no_mail.err, HasSubstr("mail server not set up"));
}

}  // namespace
