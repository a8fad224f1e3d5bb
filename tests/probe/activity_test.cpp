/*
 * Checks how probe::score_source_activity rates files by their age and by the recent edits among
 * related files. The helpers build file records with times counted back from the fixed moment NOW,
 * which is passed to the scorer so that results do not depend on the day of the run. The tests
 * then go from a lone file at each age limit, through the table of scores, to files spread over
 * folders and types. Only the last test uses the real clock.
 */
#include "probe/activity.h"
#include "support/posix_shim.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

// Noon on a fixed day. The minute and second are zero, and days_ago relies on that, as it copies
// only the date and the hour.
const core::DateTime NOW{2024, 6, 30, 12, 0, 0, 0, std::nullopt};

// NOW minus whole days and a number of seconds (calendar arithmetic through UTC, which has no gaps).
core::DateTime days_ago(int days, int extra_seconds = 0) {
  // Zeroed, so minutes and seconds start at 0. For example, days_ago(30, 86399) gives 30 May 2024
  // at 12:00:01, one second short of 31 days. Negative arguments give times after NOW.
  std::tm parts{};
  parts.tm_year = NOW.year - 1900;
  parts.tm_mon = NOW.month - 1;
  parts.tm_mday = NOW.day;
  parts.tm_hour = NOW.hour;
  const std::time_t then = timegm(&parts) - static_cast<std::time_t>(days) * 86400 - extra_seconds;
  gmtime_r(&then, &parts);
  return core::DateTime{
      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, 0,
      std::nullopt};
}

core::DiscoveredFile file(const std::string& path, core::DateTime modified_at, std::string type = "xlsx") {
  return core::DiscoveredFile{path, std::move(type), "data_source", 10, modified_at};
}

TEST(Activity, AgeBoundariesOfALoneFile) {
  struct Case {
    const char* what;
    core::DateTime modified_at;
    std::int64_t age_days;
    double score;
    std::int64_t related;
    const char* status;
  };
  // Age is counted in completed days and is not below 0 for a future time. Scores drop after 30,
  // 90, 180 and 365 days. Up to 90 days the file counts as its own recent edit, which adds 0.05:
  // 0.8 + 0.05 = 0.85 for a file of today.
  const Case cases[] = {
      {"today", days_ago(0), 0, 0.85, 1, "active"},
      {"yesterday", days_ago(1), 1, 0.85, 1, "active"},
      {"30 days", days_ago(30), 30, 0.85, 1, "active"},
      {"just short of 31 days", days_ago(30, 86399), 30, 0.85, 1, "active"},
      {"31 days", days_ago(31), 31, 0.65, 1, "active"},
      {"90 days still counts as a recent edit", days_ago(90), 90, 0.65, 1, "active"},
      {"91 days does not", days_ago(91), 91, 0.4, 0, "active"},
      {"180 days", days_ago(180), 180, 0.4, 0, "active"},
      {"181 days", days_ago(181), 181, 0.2, 0, "active"},
      {"365 days", days_ago(365), 365, 0.2, 0, "active"},
      {"366 days", days_ago(366), 366, 0.0, 0, "stale"},
      {"a time in the future", days_ago(-3), 0, 0.85, 1, "active"},
      {"one second ahead", days_ago(0, -1), 0, 0.85, 1, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto scored = probe::score_source_activity({file("/d/report.xlsx", c.modified_at)}, NOW);
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored[0].age_days, c.age_days);
    // Compared exactly, without a tolerance, so a sum that is off in its last bit fails.
    EXPECT_EQ(scored[0].score, c.score);
    EXPECT_EQ(scored[0].related_edits_90d, c.related);
    EXPECT_EQ(scored[0].status, c.status);
  }
}

TEST(Activity, ScoreTableOfRecencyAndRecentFamilyEdits) {
  // Rows: a file of each recency band; columns: recent edits in its family (itself included when recent).
  const int ages[] = {10, 60, 120, 200, 400};
  // Each recent edit adds 0.05 to the base of its row: 0.8, 0.6, 0.4, 0.2 or 0. The -1 marks a
  // combination that cannot occur.
  const double table[5][5] = {{-1, 0.85, 0.9, 0.95, 1.0},
                              {-1, 0.65, 0.7, 0.75, 0.8},
                              {0.4, 0.45, 0.5, 0.55, 0.6},
                              {0.2, 0.25, 0.3, 0.35, 0.4},
                              {0.0, 0.05, 0.1, 0.15, 0.2}};
  for (int row = 0; row < 5; ++row) {
    for (int edits = 0; edits <= 4; ++edits) {
      if (table[row][edits] < 0) continue;  // a recent file counts itself
      SCOPED_TRACE("age " + std::to_string(ages[row]) + ", recent edits " + std::to_string(edits));
      std::vector<core::DiscoveredFile> files = {file("/d/Invoice 00.xlsx", days_ago(ages[row]))};
      // A file of up to 90 days is one of the edits itself. For three edits, a 60-day file needs
      // two siblings and a 400-day file three. Siblings are 1 to 4 days old, so each one counts.
      const int siblings = edits - (ages[row] <= 90 ? 1 : 0);
      for (int i = 1; i <= siblings; ++i)
        files.push_back(file("/d/invoice 0" + std::to_string(i) + ".xlsx", days_ago(i)));
      const auto scored = probe::score_source_activity(files, NOW);
      // The results come back sorted, and number 00 sorts before its siblings once case is
      // ignored.
      EXPECT_EQ(scored.at(0).path, "/d/Invoice 00.xlsx");
      EXPECT_EQ(scored.at(0).score, table[row][edits]);
      EXPECT_EQ(scored.at(0).related_edits_90d, edits);
    }
  }
}

TEST(Activity, FamiliesAreSplitByFolderAndType) {
  // Month names, numbers, years and letter case do not separate a family, but folder and type do.
  // In /a the xlsx files aged 5, 2, 20 and 21 days give four recent edits, the two csv files give
  // two, and the file in /b stands alone.
  const std::vector<core::DiscoveredFile> files = {
      file("/b/Billing March.xlsx", days_ago(3)),      file("/a/billing april.xlsx", days_ago(5)),
      file("/a/Billing May.xlsx", days_ago(2)),        file("/a/billing-2022.xlsx", days_ago(800)),
      file("/a/Billing June.CSV", days_ago(1), "CSV"), file("/a/billing july.csv", days_ago(1), "csv"),
      file("/a/Billing 06.xlsx", days_ago(20)),        file("/a/billing 07.xlsx", days_ago(21)),
  };
  const auto scored = probe::score_source_activity(files, NOW);
  std::vector<std::string> lines;
  // Encoding the results lets one comparison cover each field and the order. The 2022 file comes
  // last in /a because a blank sorts before a hyphen.
  for (const auto& a : scored) lines.push_back(core::encode_json(probe::to_jsonable(a), core::JSON_COMPACT));
  // Ordered by lower-cased path; the xlsx family in /a has 4 recent edits, so even its
  // two-year-old member scores 0.2.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                R"({"path":"/a/Billing 06.xlsx","status":"active","score":1.0,"age_days":20,"related_edits_90d":4})",
                R"({"path":"/a/billing 07.xlsx","status":"active","score":1.0,"age_days":21,"related_edits_90d":4})",
                R"({"path":"/a/billing april.xlsx","status":"active","score":1.0,"age_days":5,"related_edits_90d":4})",
                R"({"path":"/a/billing july.csv","status":"active","score":0.9,"age_days":1,"related_edits_90d":2})",
                R"({"path":"/a/Billing June.CSV","status":"active","score":0.9,"age_days":1,"related_edits_90d":2})",
                R"({"path":"/a/Billing May.xlsx","status":"active","score":1.0,"age_days":2,"related_edits_90d":4})",
                R"({"path":"/a/billing-2022.xlsx","status":"stale","score":0.2,"age_days":800,"related_edits_90d":4})",
                R"({"path":"/b/Billing March.xlsx","status":"active","score":0.85,"age_days":3,"related_edits_90d":1})",
            }));
}

TEST(Activity, DefaultsToTheCurrentLocalTime) {
  // No time is passed here, so the scorer takes the current one. The first file is stamped just
  // before the call and must have age 0.
  const auto scored =
      probe::score_source_activity({file("/d/a.csv", core::local_now(), "csv"),
                                    file("/d/b.csv", core::DateTime{2000, 1, 1, 0, 0, 0, 0, std::nullopt}, "csv")});
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].age_days, 0);
  EXPECT_GT(scored[1].age_days, 8000);
  // No files give an empty result, not an error.
  EXPECT_TRUE(probe::score_source_activity({}, NOW).empty());
}

}  // namespace
