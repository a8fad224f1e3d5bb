#include "cli/output.h"

#include <gtest/gtest.h>

namespace {

TEST(Output, FindingLeavesOutEmptyDetailAndHint) {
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

}  // namespace
