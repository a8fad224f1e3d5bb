/*
 * Pins the exact compact JSON text of the probe models and the text form of times. Each model is
 * filled in sparsely, converted by to_jsonable and compared as a string, so a change in field
 * order, default value or number format fails the test.
 */
#include "core/models.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

using core::encode_json;
using core::JSON_COMPACT;

// Only index is set: an absent header becomes null, while the empty list stays [] and is not left
// out.
TEST(Models, ColumnProfileKeepsFieldOrderWithEmptySampleValues) {
  core::ProbeColumnProfile column;
  column.index = 2;
  const auto json = core::to_jsonable(column);
  EXPECT_EQ(encode_json(json, JSON_COMPACT),
            R"({"index":2,"header":null,"detected_type":"string","sample_values":[],"null_count":0,)"
            R"("non_empty_count":0,"unique_count":0,"money_like_count":0,"date_like_count":0,)"
            R"("email_like_count":0,"phone_like_count":0,"invoice_id_like_count":0})");
}

TEST(Models, FolderEntryWithoutTime) {
  core::ProbeTreeEntry folder;
  folder.path = "/home/ann/Clients";
  folder.kind = "dir";
  folder.depth = 1;
  EXPECT_EQ(encode_json(core::to_jsonable(folder), JSON_COMPACT),
            R"({"path":"/home/ann/Clients","kind":"dir","depth":1,"extension":"","size_bytes":0,"modified_at":null})");
}

// A real with no fraction keeps its ".0" and an integer gets none. Unset numbers are null, unset
// text is "".
TEST(Models, OpportunityKeepsWholeNumbersAndRealsApart) {
  core::ProbeOpportunity opportunity;
  opportunity.workflow = "reporting";
  opportunity.readiness = "needs_review";
  opportunity.score = 12.0;
  opportunity.estimated_monthly_hours = 4.5;
  opportunity.estimated_runs_per_month = 4;
  EXPECT_EQ(encode_json(core::to_jsonable(opportunity), JSON_COMPACT),
            R"({"workflow":"reporting","readiness":"needs_review","score":12.0,"source_path":null,)"
            R"("finding_codes":[],"next_actions":[],"facts":[],"source_activity":"",)"
            R"("source_activity_score":null,"estimated_monthly_hours":4.5,"estimated_runs_per_month":4,)"
            R"("estimated_minutes_per_run":null,"savings_assumption":""})");
}

// The last two values are microseconds and the offset in minutes. Zero microseconds are omitted,
// and 50 is padded to .000050. No offset gives no suffix, unlike offset 0; -330 is 5 h 30 min
// behind, hence -05:30.
TEST(Models, IsoTimes) {
  EXPECT_EQ(core::to_iso({2024, 5, 1, 12, 0, 0, 0, std::nullopt}), "2024-05-01T12:00:00");
  EXPECT_EQ(core::to_iso({2024, 5, 1, 12, 0, 0, 123456, 0}), "2024-05-01T12:00:00.123456+00:00");
  EXPECT_EQ(core::to_iso({2024, 5, 1, 12, 0, 0, 50, -330}), "2024-05-01T12:00:00.000050-05:30");
}

}  // namespace
