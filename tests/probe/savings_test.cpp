/*
 * Checks the monthly hours estimated for each source and the aggregate document built from those
 * estimates. Small builders make sheets, profiles, cadence patterns and activities; these go
 * through estimate_source_savings, and its result goes on to build_benchmark_aggregate with the
 * scored opportunities. The hours are 6 seconds x fields x rows x runs / 3600, rounded to one
 * decimal, and the aggregate then adds the rounded figures. Two tests let Python work out the same
 * rounding and decimal sum as an independent reference. Where only the adding matters, estimates
 * are made directly from hours.
 */
#include "probe/savings.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "probe/opportunities.h"
#include "support/test_support.h"

namespace {

using testing_support::python;

// A sheet with `columns` columns, the first one unnamed, and `rows` data rows.
core::ProbeSheetProfile sheet(std::int64_t columns, std::int64_t rows, bool hidden = false) {
  core::ProbeSheetProfile out;
  out.name = "Sheet1";
  out.hidden = hidden;
  out.row_count = rows;
  for (std::int64_t i = 0; i < columns; ++i) {
    core::ProbeColumnProfile column;
    column.index = i;
    // The first column has no header but still counts as a field: a five-column sheet is expected
    // to give five fields.
    if (i > 0) column.header = "Column " + std::to_string(i);
    out.columns.push_back(column);
  }
  out.column_count = columns;
  return out;
}

core::ProbeSourceProfile profile(const std::string& path, std::vector<core::ProbeSheetProfile> sheets) {
  return core::ProbeSourceProfile{path, "csv", "utf-8", "excel", std::move(sheets)};
}

// Tests vary the frequency and the listed paths; the rest is fixed filler. The weekday is set for
// a weekly pattern alone and otherwise keeps its default.
probe::CadencePattern cadence(const std::string& frequency, std::vector<std::filesystem::path> paths) {
  probe::CadencePattern out;
  out.directory = "/d";
  out.family = "invoice";
  out.file_type = "csv";
  out.frequency = frequency;
  if (frequency == "weekly") out.weekday = 0;
  out.hour = 9;
  out.occurrences = 4;
  out.confidence = 1.0;
  out.source_paths = std::move(paths);
  return out;
}

// The numbers follow the status, so a record does not contradict itself: 0.0 and 400 for stale,
// 0.85 and 1 for anything else.
probe::SourceActivity activity(const std::string& path, const std::string& status) {
  return probe::SourceActivity{path, status, status == "stale" ? 0.0 : 0.85, status == "stale" ? 400 : 1, 1};
}

// Skips the estimation step, so a test can choose hours that no sheet would produce. With the
// default basis the estimate counts as an active source, even at zero hours.
probe::SourceSavingsEstimate hours_only(const std::string& path, double hours, std::int64_t rows = 0,
                                        const std::string& basis = "conservative_default") {
  probe::SourceSavingsEstimate out;
  out.source_path = path;
  out.monthly_hours = hours;
  out.active_rows = rows;
  out.cadence_basis = basis;
  return out;
}

TEST(Savings, EstimateOfOneSource) {
  struct Case {
    const char* what;
    std::vector<core::ProbeSheetProfile> sheets;
    // When empty, no pattern is passed at all, and the source falls back to one conservative run a
    // month.
    std::optional<std::string> frequency;  // a cadence pattern listing the source
    std::optional<std::string> status;     // its activity
    double hours;
    std::int64_t rows, fields, runs;
    const char* basis;
    const char* assumption;
  };
  // clang-format off
  const Case cases[] = {
      {"0.125 rounds half to even", {sheet(5, 15)}, std::nullopt, std::nullopt, 0.1, 15, 5, 1, "conservative_default",
       "Estimate assumes 6 seconds per field x 5 fields x 15 active rows x 1 conservative run/month."},
      {"weekly quadruples before rounding", {sheet(5, 15)}, "weekly", "active", 0.5, 15, 5, 4, "weekly",
       "Estimate assumes 6 seconds per field x 5 fields x 15 active rows x 4 weekly runs/month."},
      {"monthly keeps the plural", {sheet(5, 15)}, "monthly", std::nullopt, 0.1, 15, 5, 1, "monthly",
       "Estimate assumes 6 seconds per field x 5 fields x 15 active rows x 1 monthly runs/month."},
      {"below a twentieth", {sheet(1, 25)}, std::nullopt, std::nullopt, 0.0, 25, 1, 1, "conservative_default",
       "Estimate assumes 6 seconds per field x 1 fields x 25 active rows x 1 conservative run/month."},
      {"0.25 to even, down", {sheet(10, 15)}, std::nullopt, std::nullopt, 0.2, 15, 10, 1, "conservative_default",
       "Estimate assumes 6 seconds per field x 10 fields x 15 active rows x 1 conservative run/month."},
      {"0.75 to even, up", {sheet(15, 30)}, std::nullopt, std::nullopt, 0.8, 30, 15, 1, "conservative_default",
       "Estimate assumes 6 seconds per field x 15 fields x 30 active rows x 1 conservative run/month."},
      {"0.05 is stored above the tie", {sheet(5, 6)}, std::nullopt, std::nullopt, 0.1, 6, 5, 1, "conservative_default",
       "Estimate assumes 6 seconds per field x 5 fields x 6 active rows x 1 conservative run/month."},
      {"stale wins over a weekly pattern", {sheet(5, 15)}, "weekly", "stale", 0.0, 0, 5, 0, "stale",
       "Stale source excluded from savings math."},
      {"no sheet", {}, std::nullopt, std::nullopt, 0.0, 0, 0, 1, "conservative_default",
       "Estimate assumes 6 seconds per field x 0 fields x 0 active rows x 1 conservative run/month."},
      {"the visible sheet, not the bigger hidden one", {sheet(20, 500, true), sheet(8, 40)}, std::nullopt,
       std::nullopt, 0.5, 40, 8, 1, "conservative_default",
       "Estimate assumes 6 seconds per field x 8 fields x 40 active rows x 1 conservative run/month."},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The space and the capital letter check that the path comes back exactly as given.
    const std::string path = "/d/Invoice 2024-03.csv";
    std::vector<probe::CadencePattern> cadences;
    // The source is listed second in the pattern, so a match has to look through the whole list.
    if (c.frequency) cadences.push_back(cadence(*c.frequency, {"/d/other.csv", path}));
    std::vector<probe::SourceActivity> activities;
    if (c.status) activities.push_back(activity(path, *c.status));
    const auto estimates = probe::estimate_source_savings({profile(path, c.sheets)}, activities, cadences);
    ASSERT_EQ(estimates.size(), 1u);
    // The 6 is the seconds per field. Equality covers every member listed here, the assumption
    // text included, so a stale source must report zero rows and runs while keeping its field
    // count.
    const probe::SourceSavingsEstimate expected{path, c.hours, c.rows, c.fields, 6, c.runs, c.basis, c.assumption};
    EXPECT_EQ(estimates[0], expected);
  }
}

// Runs a grid of 24 field counts, 18 row counts (0 to 119 in steps of 7) and two run counts, 864
// sources in all, through one call. Python rounds the same quotients, which covers ties and values
// just beside them.
TEST(Savings, HoursMatchPythonRoundOfTheQuotient) {
  std::vector<core::ProbeSourceProfile> profiles;
  std::vector<probe::CadencePattern> cadences = {cadence("weekly", {})};
  std::ostringstream input;
  for (int fields = 1; fields <= 24; ++fields) {
    for (int rows = 0; rows <= 120; rows += 7) {
      for (int runs : {1, 4}) {
        char name[48];
        // Zero padding keeps text order equal to loop order; without it f10 would sort before f2
        // and the estimates would no longer match their input lines.
        std::snprintf(name, sizeof name, "/d/f%02d_r%03d_x%d.csv", fields, rows, runs);
        profiles.push_back(profile(name, {sheet(fields, rows)}));
        // Sources meant to run four times join the weekly pattern. The others are in no pattern
        // and get the single default run.
        if (runs == 4) cadences[0].source_paths.emplace_back(name);
        input << fields << ' ' << rows << ' ' << runs << '\n';
      }
    }
  }
  // The names sort in the order they were made, so the estimates line up with the input lines.
  const auto estimates = probe::estimate_source_savings(profiles, {}, cadences);
  const std::string expected = python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    f, r, n = map(int, line.split())\n"
      "    print(repr(round(6 * f * r * n / 3600, 1)))\n",
      input.str());
  std::istringstream lines(expected);
  std::string line;
  for (const auto& estimate : estimates) {
    ASSERT_TRUE(std::getline(lines, line));
    // Comparing Python's shortest float text is an exact comparison of the doubles, and a mismatch
    // prints in readable form.
    EXPECT_EQ(core::python_float_repr(estimate.monthly_hours), line) << estimate.source_path;
  }
  // Together with the assertion in the loop, this shows that there are as many estimates as
  // reference lines.
  EXPECT_FALSE(std::getline(lines, line));
}

// The sheets are identical, so the cadence basis alone tells which activity or pattern was applied
// to a source. Input order is shuffled, and a.csv stands before A.csv to show that the sort
// ignores case and is stable.
TEST(Savings, OrderAndExactPathMatching) {
  const std::vector<core::ProbeSourceProfile> profiles = {
      profile("/d/b.csv", {sheet(5, 15)}), profile("/d/a.csv", {sheet(5, 15)}), profile("/d/A.csv", {sheet(5, 15)}),
      profile("/d/c.csv", {sheet(5, 15)}), profile("/d/d.csv", {sheet(5, 15)}),
  };
  const std::vector<probe::SourceActivity> activities = {
      activity("/d/B.csv", "stale"),                                  // another spelling: not b.csv's activity
      activity("/d/c.csv", "active"), activity("/d/c.csv", "stale"),  // the later record for a path wins
      activity("/d/d.csv", "stale"),  activity("/d/d.csv", "active"),
  };
  const std::vector<probe::CadencePattern> cadences = {
      cadence("weekly", {"/d/x.csv", "/d//a.csv"}),  // equal as path elements, but another text
      cadence("monthly", {"/d/a.csv"}),
      cadence("weekly", {"/d/a.csv", "/d/A.csv"}),  // a.csv already took the first pattern that lists it
  };
  const auto estimates = probe::estimate_source_savings(profiles, activities, cadences);
  struct Expected {
    const char* path;
    const char* basis;
  };
  const Expected expected[] = {
      {"/d/a.csv", "monthly"},  // equal lower-cased paths keep their input order
      {"/d/A.csv", "weekly"},  {"/d/b.csv", "conservative_default"},
      {"/d/c.csv", "stale"},   {"/d/d.csv", "conservative_default"},
  };
  // Must stop the test on a mismatch, since the loop indexes both lists by the same position.
  ASSERT_EQ(estimates.size(), std::size(expected));
  for (std::size_t i = 0; i < estimates.size(); ++i) {
    // Compared as text because path equality works on elements and would accept a doubled slash.
    EXPECT_EQ(estimates[i].source_path.string(), expected[i].path);
    EXPECT_EQ(estimates[i].cadence_basis, expected[i].basis) << expected[i].path;
  }
}

// Even with nothing to add up, the kinds of the values hold: minutes and baseline are strings,
// counts are integers, and the monthly hours are a float written as 0.0.
TEST(BenchmarkAggregate, NoProfileDocument) {
  const auto estimates = probe::estimate_source_savings({}, {}, {});
  EXPECT_TRUE(estimates.empty());
  const auto aggregate = probe::build_benchmark_aggregate(estimates, probe::score_opportunities({}));
  EXPECT_EQ(core::encode_json(aggregate, core::JSON_INDENTED),
            "{\n"
            "  \"schema\": \"OskelProbeBenchmarkAggregateV1\",\n"
            "  \"workflow\": \"probe_assessment\",\n"
            "  \"event_type\": \"estimated_opportunity\",\n"
            "  \"count\": 0,\n"
            "  \"estimated_minutes_saved\": \"0.00\",\n"
            "  \"manual_baseline_minutes\": \"0\",\n"
            "  \"error_count\": 0,\n"
            "  \"active_source_count\": 0,\n"
            "  \"stale_source_count\": 0,\n"
            "  \"ready_workflow_count\": 0,\n"
            "  \"estimated_monthly_hours\": 0.0\n"
            "}");
}

TEST(BenchmarkAggregate, CountsActiveRowsStaleSourcesAndReadyWorkflows) {
  // A ready invoice source with a due date makes invoicing, dunning and file monitoring ready.
  core::ProbeSheetProfile invoice_sheet = sheet(0, 40);
  for (const char* header : {"Customer", "Email", "Amount", "Due Date"}) {
    core::ProbeColumnProfile column;
    column.header = header;
    invoice_sheet.columns.push_back(column);
  }
  // The active invoice sheet gives 4 x 40 x 6 s = 960 s = 0.267 h, rounded to 0.3. Minutes come
  // from the rounded figure: 0.3 x 60 = 18.00, not 16.00. The stale source adds no rows, so the
  // count stays 40, while the profile without a sheet still counts as the second active source.
  const std::vector<core::ProbeSourceProfile> profiles = {
      profile("/d/invoices.csv", {invoice_sheet}),
      profile("/d/old.csv", {sheet(5, 15)}),
      profile("/d/empty.csv", {}),
  };
  const auto estimates = probe::estimate_source_savings(profiles, {activity("/d/old.csv", "stale")}, {});
  const auto aggregate = probe::build_benchmark_aggregate(estimates, probe::score_opportunities(profiles));
  EXPECT_EQ(core::encode_json(aggregate, core::JSON_COMPACT),
            "{\"schema\":\"OskelProbeBenchmarkAggregateV1\",\"workflow\":\"probe_assessment\","
            "\"event_type\":\"estimated_opportunity\",\"count\":40,\"estimated_minutes_saved\":\"18.00\","
            "\"manual_baseline_minutes\":\"0\",\"error_count\":0,\"active_source_count\":2,"
            "\"stale_source_count\":1,\"ready_workflow_count\":3,\"estimated_monthly_hours\":0.3}");
}

TEST(BenchmarkAggregate, SumsHoursAsExactDecimals) {
  struct Case {
    std::vector<double> hours;
    const char* minutes;
    double total;
  };
  // The sum must be taken in decimal: ten times 0.1 added as doubles falls just short of 1.0. Each
  // total is then turned into a double once, which is why it can be compared exactly below.
  const Case cases[] = {
      {{0.1, 0.2}, "18.00", 0.3},  // 0.30000000000000004 in binary
      {std::vector<double>(10, 0.1), "60.00", 1.0},
      {{12.5}, "750.00", 12.5},
      {{0.0, 0.0}, "0.00", 0.0},
      {{1234.5, 0.7, 3.3}, "74310.00", 1238.5},
  };
  for (const auto& c : cases) {
    std::vector<probe::SourceSavingsEstimate> estimates;
    for (double h : c.hours) estimates.push_back(hours_only("/d/s" + std::to_string(estimates.size()) + ".csv", h));
    const auto aggregate = probe::build_benchmark_aggregate(estimates, {});
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(aggregate.at("estimated_minutes_saved"), c.minutes);
    // A total of 1.0 has to stay a float in the document; an integer 1 would pass a plain value
    // comparison.
    ASSERT_TRUE(aggregate.at("estimated_monthly_hours").is_number_float());
    EXPECT_EQ(aggregate.at("estimated_monthly_hours").get<double>(), c.total);
    EXPECT_EQ(aggregate.at("active_source_count"), static_cast<std::int64_t>(c.hours.size()));
  }
}

TEST(BenchmarkAggregate, MatchesPythonDecimalSumOfManyEstimates) {
  std::vector<probe::SourceSavingsEstimate> estimates;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    // Gives one-decimal hours from 0.0 to 99.9 in scattered order. Since 37 shares no factor with
    // 1000, the 400 values are distinct: i = 1 gives 3.7 and i = 28 gives 3.6.
    const double hours = (i * 37 % 1000) / 10.0;
    // The repeated path is harmless because the aggregate adds every estimate without merging
    // equal sources.
    estimates.push_back(hours_only("/d/s.csv", hours));
    input += core::python_float_repr(hours) + "\n";
  }
  const auto aggregate = probe::build_benchmark_aggregate(estimates, {});
  // Python reads the hours from their printed text, so its sum starts from the exact decimals 0.1,
  // 0.2 and so on rather than from binary approximations.
  const std::string expected = python(
      "import sys\n"
      "from decimal import Decimal, ROUND_HALF_UP\n"
      "total = sum((Decimal(line.strip()) for line in sys.stdin), Decimal('0'))\n"
      "print((total * 60).quantize(Decimal('0.01'), rounding=ROUND_HALF_UP))\n"
      "print(repr(float(total)))\n",
      input);
  // Rebuilds the two lines that Python prints, each with its line feed, so both figures are
  // checked in one comparison.
  EXPECT_EQ(aggregate.at("estimated_minutes_saved").get<std::string>() + "\n" +
                core::python_float_repr(aggregate.at("estimated_monthly_hours").get<double>()) + "\n",
            expected);
}

TEST(Savings, EstimateKeepsNumberKindsInJson) {
  const auto estimates =
      probe::estimate_source_savings({profile("/d/old.csv", {sheet(5, 15)})}, {activity("/d/old.csv", "stale")}, {});
  ASSERT_EQ(estimates.size(), 1u);
  // A stale source's hours are written as 0.0 and its rows as 0, so a zero does not change the
  // number kind of either key.
  EXPECT_EQ(core::encode_json(probe::to_jsonable(estimates[0]), core::JSON_COMPACT),
            "{\"source_path\":\"/d/old.csv\",\"monthly_hours\":0.0,\"active_rows\":0,\"field_count\":5,"
            "\"effort_seconds_per_field\":6,\"runs_per_month\":0,\"cadence_basis\":\"stale\","
            "\"assumption\":\"Stale source excluded from savings math.\"}");
}

}  // namespace
