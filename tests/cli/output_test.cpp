/*
 * Checks the text that the command output helpers produce by calling them directly, without
 * running a program: JSON is compared character for character, and byte counts go through a table
 * of unit boundaries.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

namespace {

TEST(Output, FindingLeavesOutEmptyDetailAndHint) {
  // The empty third argument is the detail, which drops out with its key. Comparing the text also
  // fixes the key order.
  EXPECT_EQ(core::encode_json(cli::contract_finding("X-1", "Broken.", "", "Try again."), core::JSON_SPACED),
            R"({"code": "X-1", "message": "Broken.", "hint": "Try again."})");
  EXPECT_EQ(core::encode_json(cli::contract_finding("X-1", "Broken.", "d", "h"), core::JSON_SPACED),
            R"({"code": "X-1", "message": "Broken.", "detail": "d", "hint": "h"})");
}

TEST(Output, PrintJsonWritesOneAsciiLine) {
  testing::internal::CaptureStdout();
  cli::print_json(cli::contract_envelope("ok", core::Json{{"path", "/tmp/caf\xC3\xA9"}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"status\": \"ok\", \"data\": {\"path\": \"/tmp/caf\\u00e9\"}, \"findings\": []}\n");
}

TEST(Output, FmtSizePicksUnitBelow1024) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0 B"},           {1023, "1023.0 B"},
      {1024, "1.0 KB"},       {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // 1023.999 KB rounds up for display but stays in KB
      {1048576, "1.0 MB"},    {5LL << 30, "5.0 GB"},
      {1LL << 40, "1.0 TB"},  {2048LL << 40, "2048.0 TB"},  // no unit past TB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(cli::fmt_size(c.bytes), c.text);
  }
}

}  // namespace
