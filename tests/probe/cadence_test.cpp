/*
 * Builds lists of discovered files that differ mainly in their modification times and checks which
 * of them detect_cadences reports as weekly or monthly. A table row states only times and the
 * expected result; family() turns the times into files of one group, newest first. The rows sit on
 * both sides of the limits: a share of 0.75 passes and 2/3 fails, four weeks or three months are
 * enough and one fewer is not. The remaining tests cover the family name that groups files and the
 * sentence and JSON made from a pattern.
 */
#include "probe/cadence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace {

// Everything finer than the minute is zero and the optional last member stays empty, so times
// differ only in what a test spells out.
core::DateTime at(int year, int month, int day, int hour, int minute = 0) {
  return core::DateTime{year, month, day, hour, minute, 0, 0, std::nullopt};
}

// The type is the text after the last dot, with its case kept. A path without a dot would become
// its own type, because npos + 1 wraps to 0.
core::DiscoveredFile file(const std::string& path, core::DateTime modified_at) {
  const std::string type = path.substr(path.rfind('.') + 1);
  return core::DiscoveredFile{path, type, "data_source", 100, modified_at};
}

// One file per time, named by its date so that all share the family "invoice"; newest first,
// as discovery lists them.
std::vector<core::DiscoveredFile> family(const std::string& folder, const std::vector<core::DateTime>& times,
                                         const std::string& extension = "xlsx") {
  std::vector<core::DiscoveredFile> files;
  for (const auto& t : times) {
    // at(2024, 3, 4, 9, 5) gives "Invoice 2024-3-4-9.xlsx". Minutes are left out, so two saves
    // within one hour share a path but remain two entries in the list.
    files.push_back(file(folder + "/Invoice " + std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
                             std::to_string(t.day) + "-" + std::to_string(t.hour) + "." + extension,
                         t));
  }
  // The tables list times oldest first, so this reverses them; files with equal times keep their
  // given order.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.modified_at > b.modified_at; });
  return files;
}

// Files belong together when their names agree once dates and month names are gone, so this
// function decides which files can form a pattern at all.
TEST(Cadence, TemplateFamilyDropsDatesAndMonthNames) {
  struct Case {
    const char* path;
    const char* family;
  };
  // "Sept Billing (Final) v2" loses the month, and the brackets only separate words; v2 and q1
  // stay because they are not plain numbers. Only the last extension is cut off, hence "report
  // tar". "Jun.2024" would lose both parts, so the whole stem comes back with its dot.
  const Case cases[] = {
      {"/d/Invoice_2024_03.xlsx", "invoice"},
      {"/d/invoice-march-2024.xlsx", "invoice"},
      {"/d/2024-03.xlsx", "2024-03"},  // nothing left: the lower-cased stem
      {"/d/MAY.csv", "may"},
      {"/d/Invoices 20240301.csv", "invoices 20240301"},  // five digits or more stay
      {"/d/Sept Billing (Final) v2.xlsx", "billing final v2"},
      {"/d/Caf\xC3\xA9 Invoice.xlsx", "caf invoice"},  // non-ASCII letters separate tokens
      {"/d/Q1-2024 Invoices.XLSX", "q1 invoices"},
      {"/d/report.tar.gz", "report tar"},
      {"/d/.profile", "profile"},
      {"/d/Jun.2024.csv", "jun.2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(probe::template_family(c.path), c.family);
  }
}

TEST(Cadence, FourMondayMorningsMakeAWeeklyPattern) {
  // The minutes run from 0 to 59 within the same hour, so all four files fall into one bin of
  // Monday at 9.
  const auto files = family(
      "/data/Billing", {at(2024, 3, 4, 9, 5), at(2024, 3, 11, 9, 40), at(2024, 3, 18, 9, 0), at(2024, 3, 25, 9, 59)});
  const auto patterns = probe::detect_cadences(files);
  // ASSERT, because indexing an empty vector below would be undefined.
  ASSERT_EQ(patterns.size(), 1u);
  const auto& p = patterns[0];
  // Days count from Monday as 0; 4 March 2024 was a Monday.
  EXPECT_EQ(p.weekday, 0);
  EXPECT_EQ(p.hour, 9);
  EXPECT_EQ(p.occurrences, 4);
  // All four files are in the bin and all three gaps are 7 days, so both shares are 1.
  EXPECT_EQ(p.confidence, 1.0);
  EXPECT_EQ(probe::describe_cadence(p, "Invoice files"), "Invoice files batch on Monday mornings (4 observed weeks).");
  EXPECT_EQ(core::encode_json(probe::to_jsonable(p), core::JSON_COMPACT),
            R"({"directory":"/data/Billing","family":"invoice","file_type":"xlsx","frequency":"weekly","weekday":0,)"
            R"("hour":9,"occurrences":4,"confidence":1.0,"source_paths":["/data/Billing/Invoice 2024-3-25-9.xlsx",)"
            R"("/data/Billing/Invoice 2024-3-18-9.xlsx","/data/Billing/Invoice 2024-3-11-9.xlsx",)"
            R"("/data/Billing/Invoice 2024-3-4-9.xlsx"]})");
}

// Each failing row breaks one limit while the others hold, apart from the row that skips every
// other week, where no gap is 7 days.
TEST(Cadence, GuardsOnCountsBinShareAndIntervals) {
  struct Case {
    const char* what;
    bool found;
    // Counts distinct weeks, not files: five files with two saves in the same week give 4.
    std::int64_t occurrences;
    // The mean of two shares: files inside the bin, and gaps of the right length between those
    // files. Gaps of 7, 7, 7 and 14 days give (1 + 0.75) / 2 = 0.875. With 4 of 5 files in the bin
    // the stray one adds no gap, so it is (0.8 + 1) / 2 = 0.9.
    double confidence;
    std::vector<core::DateTime> times;
  };
  // clang-format off
  const Case cases[] = {
      {"three weeks are too few", false, 0, 0,
       {at(2024, 3, 4, 9), at(2024, 3, 11, 9), at(2024, 3, 18, 9)}},
      {"gaps 7, 7, 7, 14: share 0.75", true, 5, 0.875,
       {at(2024, 3, 4, 9), at(2024, 3, 11, 9), at(2024, 3, 18, 9), at(2024, 3, 25, 9), at(2024, 4, 8, 9)}},
      {"gaps 7, 14, 7: share 2/3", false, 0, 0,
       {at(2024, 3, 4, 9), at(2024, 3, 11, 9), at(2024, 3, 25, 9), at(2024, 4, 1, 9)}},
      {"every other week", false, 0, 0,
       {at(2024, 3, 4, 9), at(2024, 3, 18, 9), at(2024, 4, 1, 9), at(2024, 4, 15, 9)}},
      {"4 of 5 in the bin: share 0.8", true, 4, 0.9,
       {at(2024, 3, 4, 9), at(2024, 3, 11, 9), at(2024, 3, 18, 9), at(2024, 3, 25, 9), at(2024, 3, 27, 15)}},
      {"4 of 6 in the bin: share 0.667", false, 0, 0,
       {at(2024, 3, 4, 9), at(2024, 3, 11, 9), at(2024, 3, 18, 9), at(2024, 3, 25, 9), at(2024, 3, 27, 15), at(2024, 3, 28, 16)}},
      {"two saves in one week count one week; the gap of 0 days is outside the window", true, 4, 0.875,
       {at(2024, 3, 4, 9, 10), at(2024, 3, 4, 9, 40), at(2024, 3, 11, 9), at(2024, 3, 18, 9), at(2024, 3, 25, 9)}},
      {"weeks across a year end, Sundays 23:xx", true, 4, 1.0,
       {at(2025, 12, 21, 23), at(2025, 12, 28, 23), at(2026, 1, 4, 23), at(2026, 1, 11, 23)}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto patterns = probe::detect_cadences(family("/data", c.times));
    // Zero patterns also means that the rejected weekly times are not reported as monthly instead.
    ASSERT_EQ(patterns.size(), c.found ? 1u : 0u);
    // The zeros in the rows without a pattern only fill the fields and are not compared.
    if (!c.found) continue;
    EXPECT_EQ(patterns[0].frequency, "weekly");
    EXPECT_EQ(patterns[0].occurrences, c.occurrences);
    EXPECT_EQ(patterns[0].confidence, c.confidence);
    EXPECT_EQ(patterns[0].source_paths.size(), c.times.size());  // every member, not only the bin
  }
}

// Follows the weekly guards, with calendar months in place of weeks and gaps of about a month.
// From 1 January to 1 February 2024 is 31 days and to 1 March 29, and both count as regular.
TEST(Cadence, MonthlyPatterns) {
  struct Case {
    const char* what;
    bool found;
    std::int64_t occurrences;
    // For the stray save, 4 of 5 files are in the bin and their gaps of 31, 29 and 31 days all
    // fit, which gives (0.8 + 1) / 2 = 0.9.
    double confidence;
    std::vector<core::DateTime> times;
  };
  // clang-format off
  const Case cases[] = {
      {"the 1st of three months at 14:xx", true, 3, 1.0,
       {at(2024, 1, 1, 14, 5), at(2024, 2, 1, 14, 30), at(2024, 3, 1, 14)}},
      {"two months are too few", false, 0, 0,
       {at(2024, 1, 1, 14), at(2024, 2, 1, 14)}},
      {"a month skipped: gaps 31 and 60", false, 0, 0,
       {at(2024, 1, 1, 14), at(2024, 2, 1, 14), at(2024, 4, 1, 14)}},
      {"a repeat in one month: gaps 0, 31, 29 give 2/3", false, 0, 0,
       {at(2024, 1, 1, 14), at(2024, 1, 1, 14, 30), at(2024, 2, 1, 14), at(2024, 3, 1, 14)}},
      {"four months, one stray save: bin share 0.8", true, 4, 0.9,
       {at(2024, 1, 15, 8), at(2024, 2, 15, 8), at(2024, 3, 15, 8), at(2024, 4, 15, 8), at(2024, 4, 20, 18)}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto patterns = probe::detect_cadences(family("/data", c.times, "csv"));
    ASSERT_EQ(patterns.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    EXPECT_EQ(patterns[0].frequency, "monthly");
    // A day of the month wanders through the week: the first row falls on a Monday, a Thursday and
    // a Friday.
    EXPECT_EQ(patterns[0].weekday, std::nullopt);
    EXPECT_EQ(patterns[0].occurrences, c.occurrences);
    EXPECT_EQ(patterns[0].confidence, c.confidence);
  }
  // at(0) throws if nothing was found, so the checks below do not read past an empty vector.
  const auto monthly = probe::detect_cadences(family("/data", cases[0].times, "csv")).at(0);
  EXPECT_EQ(monthly.hour, 14);
  EXPECT_EQ(probe::describe_cadence(monthly, "Billing exports"),
            "Billing exports batch monthly in the afternoons (3 observed months).");
  EXPECT_EQ(core::encode_json(probe::to_jsonable(monthly)["weekday"]), "null");
}

TEST(Cadence, GroupsByFolderFamilyAndTypeInLowerCasedOrder) {
  // All groups draw on these times, so only folder, family and type can keep them apart.
  const std::vector<core::DateTime> weeks = {at(2024, 3, 4, 9), at(2024, 3, 11, 9), at(2024, 3, 18, 9),
                                             at(2024, 3, 25, 9)};
  std::vector<core::DiscoveredFile> files;
  // "/Zeta" goes in first and would also lead in byte order; only lower-cased comparison puts
  // "/alpha" ahead.
  for (const auto* folder : {"/Zeta", "/alpha"}) {
    const auto more = family(folder, weeks);
    files.insert(files.end(), more.begin(), more.end());
  }
  // Two in another folder plus two as CSV: neither joins the groups above, and neither is enough alone.
  for (const auto& more : {family("/beta", {weeks[0], weeks[1]}), family("/alpha", {weeks[2], weeks[3]}, "csv")}) {
    files.insert(files.end(), more.begin(), more.end());
  }
  // The file type is compared lower-cased: an upper-case type joins its group.
  files.push_back(file("/alpha/Invoice 2024-4-1.XLSX", at(2024, 4, 1, 9)));
  files.back().file_type = "XLSX";

  const auto patterns = probe::detect_cadences(files);
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].directory, "/alpha");
  // 1 April 2024 is the Monday after the last of the four, so the upper-case file adds a fifth
  // week.
  EXPECT_EQ(patterns[0].occurrences, 5);
  EXPECT_EQ(patterns[0].file_type, "xlsx");
  EXPECT_EQ(patterns[1].directory, "/Zeta");
  EXPECT_EQ(patterns[1].occurrences, 4);
}

// The hours sit on the edges of the dayparts: 11 is still morning, 12 and 16 are afternoon, 17 and
// 23 evening, and midnight counts as morning.
TEST(Cadence, SentencesNameTheDayAndDaypart) {
  struct Case {
    std::optional<int> weekday;
    int hour;
    const char* sentence;
  };
  const Case cases[] = {
      {0, 0, "Files batch on Monday mornings (4 observed weeks)."},
      {1, 11, "Files batch on Tuesday mornings (4 observed weeks)."},
      {2, 12, "Files batch on Wednesday afternoons (4 observed weeks)."},
      {3, 16, "Files batch on Thursday afternoons (4 observed weeks)."},
      {4, 17, "Files batch on Friday evenings (4 observed weeks)."},
      {5, 23, "Files batch on Saturday evenings (4 observed weeks)."},
      {6, 8, "Files batch on Sunday mornings (4 observed weeks)."},
      {std::nullopt, 11, "Files batch monthly in the mornings (4 observed months)."},
      {std::nullopt, 17, "Files batch monthly in the evenings (4 observed months)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    probe::CadencePattern pattern;
    // Frequency and weekday are set together, as detection does: a weekly pattern has a weekday
    // and a monthly one has none.
    pattern.frequency = c.weekday ? "weekly" : "monthly";
    pattern.weekday = c.weekday;
    pattern.hour = c.hour;
    pattern.occurrences = 4;
    EXPECT_EQ(probe::describe_cadence(pattern, "Files"), c.sentence);
  }
}

TEST(Cadence, EmptyInputGivesNoPatterns) { EXPECT_TRUE(probe::detect_cadences({}).empty()); }

}  // namespace
