// `oskel config build` from the findings of a real scan: the draft's columns, folder, pattern,
// template and placeholders, its check, and the findings it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::CommandResult;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The tests share one layout below dir_: a home folder to scan, a separate data folder, and the
// report that scan_small_home() writes. findings() relies on that scan using "--out-dir report"
// with dir_ as the working directory.
class ConfigBuild : public testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  fs::path billing() const { return home() / "Documents" / "Billing"; }
  fs::path findings() const { return dir_ / "report" / "findings.json"; }

  // try_emplace adds a default only where the caller gave no value, so a test can override any of
  // these. The business name and sender are unset by default; otherwise values from the
  // developer's environment could fill the draft and hide the missing-value errors.
  CommandResult oskel(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), OSKEL_EXE);
    env.try_emplace("HOME", home().string());
    env.try_emplace("OSKEL_DATA_DIR", (dir_ / "data").string());
    env.try_emplace("NO_COLOR", "1");
    env.try_emplace("OSKEL_NAME", "\x01unset");
    env.try_emplace("SMTP_FROM_EMAIL", "\x01unset");
    return testing_support::run_command(args, "", env, dir_.path());
  }

  // A home folder with one invoice series whose headers are in no standard order (the invoice-number
  // column left empty), an expense sheet, and two templates, the newer one with an unknown placeholder.
  void scan_small_home() const {
    // The series is recognised by name whatever its case: "Invoice_2024_03.csv" leads to the
    // lower-case pattern "*invoice*.csv" expected below. The quoted amount holds a comma, so a
    // naive split would shift the columns after it.
    write_file(billing() / "Invoice_2024_03.csv",
               "Ref No,Client,Notes,E-mail,Balance Due,Due Date,Hours\n"
               ",Acme Ltd,Consulting,acme@example.com,\"1,200.50\",2024-04-05,12\n"
               ",Beta Co,Design,beta@example.org,300,2024-04-30,3.5\n");
    // A second data source competes here, so choosing the invoice series as the top source is a
    // real choice.
    write_file(home() / "Documents" / "expenses.csv", "Date,Vendor,Cost\n2024-01-02,Paper Co,12.00\n");
    const fs::path older = home() / "Templates" / "old_invoice_template.html";
    const fs::path newer = home() / "Templates" / "invoice_template.html";
    write_file(older, "<p>{{ CUSTOMER_NAME }}</p>");
    write_file(newer, "<p>{{ CUSTOMER_NAME }} {{ AMOUNT }} {{ INVOICE_DATE }} {{ INVOICE_NO }} {{ SIGNATURE }}</p>");
    // Both templates are written within moments of each other, so their times are set apart by
    // hand; the choice of the newer one would otherwise depend on the clock's resolution.
    testing_support::set_mtime(older, 1700000000);
    testing_support::set_mtime(newer, 1710000000);
    const auto scan = oskel({"probe", "assess", "--root", home().string(), "--out-dir", "report", "--json"});
    // A failed ASSERT returns from this helper only, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(scan.exit_code, 0) << scan.err;
  }

  TempDir dir_;
};

TEST_F(ConfigBuild, DraftsTheConfigurationOfTheTopInvoiceSourceAndChecksIt) {
  ASSERT_NO_FATAL_FAILURE(scan_small_home());
  const std::map<std::string, std::string> env{{"OSKEL_NAME", "Acme Services"},
                                               {"SMTP_FROM_EMAIL", "billing@acme.test"}};
  // Nothing has created cfg beforehand, so the command has to make the folder of its output file
  // as well.
  const auto built = oskel({"config", "build", findings().string(), "--out", "cfg/customer_config.yaml"}, env);
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_THAT(built.out, HasSubstr("OK No errors found."));

  const auto config = core::CustomerConfig::from_yaml(dir_ / "cfg" / "customer_config.yaml");
  EXPECT_EQ(config.business_name, "Acme Services");
  EXPECT_EQ(config.smtp_from_email, "billing@acme.test");
  EXPECT_EQ(config.watch_folder, billing().string());
  EXPECT_EQ(config.file_pattern, "*invoice*.csv");
  // The empty number column stays unmapped: mapped, it would reject every row; the counter numbers them.
  const core::TextMap columns{{"customer_name", "B"}, {"email", "D"},       {"amount", "E"},
                              {"due_date", "F"},      {"description", "C"}, {"hours", "G"}};
  // Letters follow header positions: Client is second and becomes B, Notes third and becomes C.
  // Comparing the whole map also fails on an extra entry, such as one for the empty "Ref No" in
  // column A.
  EXPECT_EQ(config.columns, columns);
  EXPECT_EQ(config.template_path, (home() / "Templates" / "invoice_template.html").string());
  const core::TextMap placeholders{{"CUSTOMER_NAME", "customer_name"},
                                   {"AMOUNT", "amount"},
                                   {"INVOICE_DATE", "date"},
                                   {"INVOICE_NO", "invoice_number"}};
  // SIGNATURE stands in the template but matches no known field, so the exact comparison requires
  // it to be left out, not mapped to a guess.
  EXPECT_EQ(config.placeholders, placeholders);

  // The draft drives a dry run of the very source it was drawn from.
  const auto dry_run = oskel({"process", "file", (billing() / "Invoice_2024_03.csv").string(), "--config",
                              "cfg/customer_config.yaml", "--dry-run", "--out-dir", "pdfs"});
  ASSERT_EQ(dry_run.exit_code, 0) << dry_run.out << dry_run.err;
  // With no numbers in the sheet, the counter of the fresh data folder supplies 1 and 2 in row
  // order, and spaces in the customer name become underscores.
  EXPECT_TRUE(fs::exists(dir_ / "pdfs" / "invoice_Acme_Ltd_INV-00001.pdf"));
  EXPECT_TRUE(fs::exists(dir_ / "pdfs" / "invoice_Beta_Co_INV-00002.pdf"));
}

TEST_F(ConfigBuild, LeavesAnExistingFileAloneWithoutForceAndReportsWhatIsLeftToFillIn) {
  ASSERT_NO_FATAL_FAILURE(scan_small_home());
  write_file(dir_ / "customer_config.yaml", "business_name: Mine\n");
  const auto refused = oskel({"config", "build", findings().string(), "--out", "customer_config.yaml"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("customer_config.yaml already exists; add --force to replace it."));
  // Comparing the content, not just the status, shows that the refusal came before anything was
  // written.
  EXPECT_EQ(read_file(dir_ / "customer_config.yaml"), "business_name: Mine\n");

  // Replaced with --force; without a business name or sender in the environment the draft is written
  // with those errors listed as `probe validate` lists them, and a partial status.
  const auto forced = oskel({"config", "build", findings().string(), "--out", "customer_config.yaml", "--force"});
  EXPECT_EQ(forced.exit_code, 3) << forced.err;
  // The two errors are the business name and the sender, both unset by the fixture. Status 3 means
  // the file was written but needs more work, unlike the 2 of the refusal above.
  EXPECT_THAT(forced.out, HasSubstr("ERROR 2 error(s) found."));
  EXPECT_THAT(forced.out, HasSubstr("  ERROR business_name: Business name is required"));
  EXPECT_THAT(forced.out, HasSubstr("  ERROR smtp_from_email: From email is needed"));
  EXPECT_THAT(read_file(dir_ / "customer_config.yaml"), HasSubstr("file_pattern: \"*invoice*.csv\""));
}

TEST_F(ConfigBuild, RefusesWhatIsNoUnredactedFindingsDocument) {
  ASSERT_NO_FATAL_FAILURE(scan_small_home());
  // This one is not JSON at all, while the next is valid JSON that carries another document's
  // schema; both must end in the same message.
  write_file(dir_ / "not.json", "Customer,Email\n");
  write_file(dir_ / "other.json", "{\"schema\": \"OskelProbeAssessmentV1\"}");
  // The paths are relative to dir_. The scan itself wrote the first two documents, and "report" is
  // a folder, which must be answered like a missing file. The redacted document gets its own
  // message because it looks like findings but has no paths to draft from.
  const struct {
    std::string findings;
    std::string message;
  } cases[] = {
      {"report/redacted-findings.json", "redacted findings document: it holds no paths"},
      {"report/assessment.json", "not a findings document"},
      {"other.json", "not a findings document"},
      {"not.json", "not a findings document"},
      {"missing.json", "cannot read the file"},
      {"report", "cannot read the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.findings);
    const auto result = oskel({"config", "build", c.findings, "--out", "out.yaml"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    // The cases share one output name, so a draft left by one refusal would also show up in the
    // cases after it.
    EXPECT_FALSE(fs::exists(dir_ / "out.yaml"));
  }
}

}  // namespace
