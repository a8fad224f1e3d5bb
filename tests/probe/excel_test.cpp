// Column analysis of the legacy probe run, over real CSV files and workbooks written by openpyxl.
#include "probe/excel.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/json.h"
#include "probe/tabular.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::fixture;
using testing_support::TempDir;
using testing_support::write_file;

// Writes workbooks with openpyxl: {"path", "sheets": [{"title", "rows"}], "active", "cached"}.
// "cached" gives formula cells the result a spreadsheet program saves with them (openpyxl saves
// none): {"cell": "B2", "type": "n" or "str", "value": "..."}.
const char* const WRITE_WORKBOOKS = R"(
import json, re, sys, zipfile, openpyxl
for job in json.load(sys.stdin):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in job["sheets"]:
        ws = wb.create_sheet(sheet["title"])
        for row in sheet["rows"]:
            ws.append(row)
    wb.active = job.get("active", 0)
    wb.save(job["path"])
    if job.get("cached"):
        with zipfile.ZipFile(job["path"]) as z:
            members = {name: z.read(name) for name in z.namelist()}
        xml = members["xl/worksheets/sheet1.xml"].decode()
        for c in job["cached"]:
            xml = re.sub('<c r="%s"><f>([^<]*)</f><v></v>' % c["cell"],
                         lambda m: '<c r="%s" t="%s"><f>%s</f><v>%s</v>' % (c["cell"], c["type"], m.group(1), c["value"]),
                         xml)
        members["xl/worksheets/sheet1.xml"] = xml.encode()
        with zipfile.ZipFile(job["path"], "w") as z:
            for name, data in members.items():
                z.writestr(name, data)
)";

void write_workbooks(const Json& jobs) { testing_support::python(WRITE_WORKBOOKS, jobs.dump()); }

Json sheet(const std::string& title, const Json& rows) { return {{"title", title}, {"rows", rows}}; }

std::vector<std::string> headers(const std::vector<core::ColumnInfo>& columns) {
  std::vector<std::string> out;
  for (const auto& column : columns) out.push_back(column.header.value_or("<none>"));
  return out;
}

const Json INVOICE_HEADER = Json::array({"Customer", "Email", "Amount"});

TEST(Excel, FindsTheHeaderRowInTheFirstTenRows) {
  TempDir dir;
  // Header on row 3, below a title and a blank row.
  const Json third = Json::array(
      {Json::array({"Invoices 2024"}), Json::array(), INVOICE_HEADER, Json::array({"Acme", "a@acme.test", 12.5})});
  // Two of the three fields on row 2; all three only on row 11, past the rows searched.
  Json late = Json::array({Json::array({"Report", "x"}), Json::array({"Customer", "Email"})});
  for (int i = 0; i < 8; ++i) late.push_back(Json::array({"filler", i}));
  late.push_back(INVOICE_HEADER);
  write_workbooks(
      Json::array({Json{{"path", (dir / "third.xlsx").string()}, {"sheets", Json::array({sheet("S", third)})}},
                   Json{{"path", (dir / "late.xlsx").string()}, {"sheets", Json::array({sheet("S", late)})}}}));
  write_file(dir / "third.csv", "Invoices 2024\n\n  Customer ,EMAIL,amount\nAcme,a@acme.test,12.5\n");
  std::string late_csv = "Report,x\nCustomer,Email\n";
  for (int i = 0; i < 8; ++i) late_csv += "filler," + std::to_string(i) + "\n";
  write_file(dir / "late.csv", late_csv + "Customer,Email,Amount\n");

  struct Case {
    const char* file;
    std::vector<std::string> headers;
    std::vector<std::string> first_samples;
  };
  const Case cases[] = {
      {"third.xlsx", {"Customer", "Email", "Amount"}, {"Acme"}},
      {"third.csv", {"Customer", "EMAIL", "amount"}, {"Acme"}},  // headers trimmed, matched ignoring case
      {"late.xlsx",
       {"Report", "x", "<none>"},  // worksheet rows are as wide as the sheet
       {"Customer", "filler", "filler", "filler", "filler"}},
      {"late.csv", {"Report", "x"}, {"Customer", "filler", "filler", "filler", "filler"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto columns = probe::analyze_excel_source(dir / c.file);
    EXPECT_EQ(headers(columns), c.headers);
    ASSERT_FALSE(columns.empty());
    EXPECT_EQ(columns[0].sample_values, c.first_samples);
  }
}

TEST(Excel, ChoosesTheWorksheetNamingTheInvoiceFieldsElseTheActiveOne) {
  TempDir dir;
  const Json notes = sheet("Notes", Json::array({Json::array({"Note", "Value"}), Json::array({"call back", 1})}));
  const Json invoices = sheet(
      "Invoices", Json::array({Json::array({"Client", "E-mail", "Total"}), Json::array({"Acme", "a@acme.test", 3})}));
  const Json other = sheet("Other", Json::array({Json::array({"Item", "Count"}), Json::array({"bolt", 4})}));
  const Json empty = sheet("Empty", Json::array());
  struct Case {
    const char* name;
    Json sheets;
    int active;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"second_names_fields.xlsx", Json::array({notes, invoices}), 0, {"Client", "E-mail", "Total"}},
      {"active_second.xlsx", Json::array({notes, other}), 1, {"Item", "Count"}},
      {"active_empty.xlsx", Json::array({empty, other, notes}), 0, {"Item", "Count"}},  // the first with columns
      {"all_empty.xlsx", Json::array({empty}), 0, {}},
  };
  Json jobs = Json::array();
  for (const auto& c : cases) {
    jobs.push_back(Json{{"path", (dir / c.name).string()}, {"sheets", c.sheets}, {"active", c.active}});
  }
  write_workbooks(jobs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headers(probe::analyze_excel_source(dir / c.name)), c.headers);
  }
}

TEST(Excel, SamplesAreRawValuesOfTheRowsAfterTheHeader) {
  TempDir dir;
  // A blank field is a sample; a blank line and a short row give none; fields past the header's
  // width are ignored. Type comes from all 20 sampled rows, though only five values are kept.
  std::string csv = "Customer,Email,Amount\n Acme ,,x\n\nBolt,b@bolt.test\nCog,c@cog.test,y,extra\n";
  for (int i = 0; i < 20; ++i) csv += "C" + std::to_string(i) + ",c@x.test,\"$1," + std::to_string(i) + "00\"\n";
  write_file(dir / "samples.csv", csv);
  const auto columns = probe::analyze_excel_source(dir / "samples.csv");
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].sample_values, (std::vector<std::string>{" Acme ", "Bolt", "Cog", "C0", "C1"}));
  EXPECT_EQ(columns[1].sample_values,
            (std::vector<std::string>{"", "b@bolt.test", "c@cog.test", "c@x.test", "c@x.test"}));
  EXPECT_EQ(columns[2].sample_values, (std::vector<std::string>{"x", "y", "$1,000", "$1,100", "$1,200"}));
  EXPECT_EQ(columns[0].detected_type, "string");
  EXPECT_EQ(columns[1].detected_type, "email");
  EXPECT_EQ(columns[2].detected_type, "number");  // 16 of the 18 values
  for (std::size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(columns[i].index, static_cast<std::int64_t>(i));
}

// A formula cell reads as the result saved with it, as openpyxl's data_only read gives it.
TEST(Excel, FormulaCellsGiveTheirSavedResults) {
  TempDir dir;
  const fs::path file = dir / "formulas.xlsx";
  const Json rows =
      Json::array({Json::array({"Customer", "Email", "Amount", "Paid"}),
                   Json::array({"Acme", "=LOWER(\"A@ACME.TEST\")", 10, "=C2*2"}),
                   Json::array({"Bolt", "b@bolt.test", 5, "=C3*2"}), Json::array({"Cog", "c@cog.test", 7, "=C4>1"})});
  const Json cached = Json::array({Json{{"cell", "B2"}, {"type", "str"}, {"value", "a@acme.test"}},
                                   Json{{"cell", "D2"}, {"type", "n"}, {"value", "20"}},
                                   Json{{"cell", "D4"}, {"type", "b"}, {"value", "1"}}});  // D3 has none
  write_workbooks(
      Json::array({Json{{"path", file.string()}, {"sheets", Json::array({sheet("S", rows)})}, {"cached", cached}}}));
  const Json oracle = Json::parse(
      testing_support::python("import json, sys, openpyxl\n"
                              "ws = openpyxl.load_workbook(sys.stdin.read(), read_only=True, data_only=True).active\n"
                              "cols = list(zip(*ws.iter_rows(min_row=2, values_only=True)))\n"
                              "print(json.dumps([[str(v) for v in col if v is not None] for col in cols]))",
                              file.string()));
  const auto columns = probe::analyze_excel_source(file);
  ASSERT_EQ(columns.size(), 4u);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Json(columns[i].sample_values), oracle.at(i));
  }
  EXPECT_EQ(columns[3].sample_values, (std::vector<std::string>{"20", "True"}));
  EXPECT_EQ(columns[1].detected_type, "email");
}

TEST(Excel, CsvEncodingsAndDialects) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"bom.csv",
       "\xEF\xBB\xBF"
       "Customer;Email;Amount\nA;a@x.test;1\n",
       {"Customer", "Email", "Amount"}},
      {"cp1252.csv", "Caf\xE9|Email|Amount\nA|a@x.test|1\n", {"Caf\xC3\xA9", "Email", "Amount"}},
      {"tab.csv", "Customer\tEmail\tAmount\nA\ta@x.test\t1\n", {"Customer", "Email", "Amount"}},
      // A colon is no candidate: one column, split at commas only.
      {"colon.csv", "Customer:Email:Amount\nA:a@x.test:1\n", {"Customer:Email:Amount"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.bytes);
    EXPECT_EQ(headers(probe::analyze_excel_source(dir / c.name)), c.headers);
  }
  // Undecodable as UTF-8, and 0x81 has no cp1252 character.
  write_file(dir / "broken.csv", "Customer,Email\n\xE9\x81,x\n");
  EXPECT_THROW(probe::analyze_excel_source(dir / "broken.csv"), std::runtime_error);
}

TEST(Excel, OtherFileTypes) {
  TempDir dir;
  write_file(dir / "old.XLS", "not read");
  write_file(dir / "notes.txt", "Customer,Email,Amount\n");
  try {
    probe::analyze_excel_source(dir / "old.XLS");
    ADD_FAILURE() << "an .xls file was read";
  } catch (const probe::SourceProfileError& e) {
    EXPECT_EQ(e.failure(), probe::SourceFailure::UNSUPPORTED_FORMAT);
  }
  EXPECT_TRUE(probe::analyze_excel_source(dir / "notes.txt").empty());
  EXPECT_THROW(probe::analyze_excel_source(dir / "damaged.xlsx"), probe::SourceProfileError);  // missing
  write_file(dir / "damaged.xlsx", "PK not a zip");
  EXPECT_THROW(probe::analyze_excel_source(dir / "damaged.xlsx"), probe::SourceProfileError);
}

TEST(Excel, GuessesColumnTypes) {
  struct Case {
    std::vector<std::string> values;
    const char* type;
  };
  const Case cases[] = {
      {{}, "string"},
      {{"", "  "}, "string"},                    // blank values do not count
      {{"a@b.test", "c@d.test", "x"}, "email"},  // more than half
      {{"a@b.test", "x"}, "string"},             // exactly half is not enough
      {{"$1,200.50", "3", " 4.5 ", "1e3", "nan"}, "number"},
      {{"1 234", "5", "6", "7", "8"}, "date"},  // "1 234" is no float, so 4 of 5 fall short; all five are dates
      {{"", "7", "8"}, "number"},               // blanks leave the count
      {{"2024", "2025"}, "number"},             // numbers before dates
      {{"2024-01-05", "Jan 5 2024", "5/1/2024", "March 3", "10:30", "soon"}, "date"},  // 5 of 6
      {{"2024-01-05", "Jan 5 2024", "5/1/2024", "March 3", "soon"}, "string"},         // 4 of 5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Json(c.values).dump());
    EXPECT_EQ(probe::guess_column_type(c.values), c.type);
  }
}

// The hostile workbooks of the reader's own tests stay as bounded when read for their values.
TEST(Excel, HostileWorkbooksStayBounded) {
  TempDir dir;
  testing_support::python(
      "import runpy; runpy.run_path(" + Json(fixture("xlsx/hostile.py").string()).dump() + ")",
      Json::array({{{"kind", "shared_part"}, {"path", (dir / "xfd.xlsx").string()}, {"sheets", 64}, {"last", "XFD"}},
                   {{"kind", "long_shared_string"},
                    {"path", (dir / "budget.xlsx").string()},
                    {"sheets", 20},
                    {"size", 128 << 10},
                    {"text", "x"},
                    {"cells", 64},
                    {"one_part", true}}})
          .dump());
  const auto started = std::chrono::steady_clock::now();
  const auto columns = probe::analyze_excel_source(dir / "xfd.xlsx");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_EQ(columns.size(), 16384u);  // a row as wide as the sheet
  EXPECT_EQ(columns[0].header, "Invoice");
  EXPECT_EQ(columns[0].sample_values, (std::vector<std::string>{"5"}));
  try {
    probe::analyze_excel_source(dir / "budget.xlsx");
    ADD_FAILURE() << "read past the workbook budget";
  } catch (const probe::SourceProfileError& e) {
    EXPECT_EQ(e.failure(), probe::SourceFailure::WORKBOOK_BUDGET_EXCEEDED) << e.what();
  }
}

}  // namespace
