/*
 * Checks that JsonText, which writes JSON step by step into a string, gives the same text as
 * building a Json document and encoding it indented. One helper runs a callback against a fresh
 * JsonText, the other encodes the document and shifts it to the same depth, and each test compares
 * the two strings. They cover hand-written call sequences, reals, and the records that have both a
 * write_json_text and a to_jsonable form.
 */
#include "core/json_text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/models.h"

namespace {

using core::Json;

// What encode_json writes for `value` standing `level` deep in an indented document.
std::string encoded_at(const Json& value, int level) {
  std::string text = core::encode_json(value, core::JSON_INDENTED);
  std::string out;
  for (char c : text) {
    out += c;
    // Only layout breaks are met here, because breaks inside strings are written as escapes. The
    // first line gets no padding, as the value starts where its parent has already indented: at
    // level 1, the closing bracket of a list moves from column 0 to column 2.
    if (c == '\n') out.append(static_cast<std::size_t>(level) * 2, ' ');
  }
  return out;
}

// Starts the writer at the given level and returns what the callback made it append.
template <typename Write>
std::string written_at(int level, Write write) {
  std::string out;
  core::JsonText text(out, level);
  write(text);
  return out;
}

TEST(JsonText, WritesWhatTheEncoderWritesAtAnyDepth) {
  const Json document = Json::parse(R"({"a": [], "b": {}, "c": [1, [2, {}], {"d": null}],
                                        "e": "caf\u00e9 \ud83d\ude00 \"q\"\n", "f": true, "g": -7})");
  for (int level : {0, 1, 3}) {
    SCOPED_TRACE(level);
    const std::string expected = encoded_at(document, level);
    // The same document is written twice, here in one call and below call by call, so both routes
    // must agree with the encoder and with each other.
    EXPECT_EQ(written_at(level, [&](core::JsonText& out) { out.json(document); }), expected);
    EXPECT_EQ(written_at(level,
                         [&](core::JsonText& out) {
                           out.begin_object();
                           out.key("a");
                           out.begin_array();
                           out.end_array();
                           out.key("b");
                           out.begin_object();
                           out.end_object();
                           out.key("c");
                           out.begin_array();
                           out.integer(1);
                           out.begin_array();
                           out.integer(2);
                           // A whole document can be placed inside a container opened by hand and
                           // must take on its depth.
                           out.json(Json::object());
                           out.end_array();
                           out.begin_object();
                           out.key("d");
                           out.null();
                           out.end_object();
                           out.end_array();
                           out.key("e");
                           out.string("caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\n");
                           out.key("f");
                           out.boolean(true);
                           out.key("g");
                           out.integer(-7);
                           out.end_object();
                         }),
              expected);
  }
}

TEST(JsonText, RealsAsTheEncoderWritesThem) {
  for (double value : {0.0, 12.0, 0.1, 1e-05, 1e16, -2.5, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
    // Comparing texts lets NaN be checked too, which would never equal itself as a number.
    EXPECT_EQ(written_at(0, [&](core::JsonText& out) { out.real(value); }), encoded_at(Json(value), 0));
  }
}

// Each record's text is the text of its document, wherever it stands.
TEST(JsonText, RecordsReadAsTheirDocuments) {
  core::ProbeColumnProfile named;
  named.index = 1;
  named.header = "Amount \xe2\x82\xac";
  named.detected_type = "money";
  named.non_empty_count = 12;
  core::ProbeColumnProfile unnamed;  // a null header and no samples
  core::ProbeSheetProfile sheet;
  sheet.name = "Invoices";
  sheet.hidden = true;
  sheet.row_count = 40;
  sheet.columns = {named, unnamed};
  core::ProbeSourceProfile profile;
  profile.path = "/home/ann/Books/invoices.xlsx";
  profile.file_type = "xlsx";
  profile.sheets = {sheet, core::ProbeSheetProfile{}};
  // Left at its defaults, to cover a profile with no sheets.
  core::ProbeSourceProfile empty_profile;

  core::ProbeRankedSource ranked;
  ranked.path = "/home/ann/Books/invoices.xlsx";
  ranked.score = 87.5;
  ranked.reasons = {"invoice columns", "recent"};

  core::ProbeTreeEntry file;
  file.path = "/home/ann/Books/invoices.xlsx";
  file.kind = "file";
  file.depth = 2;
  file.extension = ".xlsx";
  file.size_bytes = 5120;
  // Set here but left empty in the folder below, so the optional fields are written both with and
  // without a value.
  file.modified_at = core::DateTime{};
  core::ProbeTreeEntry folder;
  folder.path = "/home/ann/Books";
  folder.kind = "dir";

  core::DiscoveredFile discovered;
  discovered.path = "/home/ann/Books/invoices.csv";
  discovered.file_type = "csv";
  discovered.role = "data_source";

  const core::ProbeTreeSkip skip{"/home/ann/node_modules", "excluded_directory"};

  for (int level : {0, 2}) {
    SCOPED_TRACE(level);
    const auto check = [&](const auto& record) {
      // The record's type picks the overloads on both sides. A field added, renamed or moved in
      // write_json_text must change in to_jsonable as well, or the texts differ.
      EXPECT_EQ(written_at(level, [&](core::JsonText& out) { core::write_json_text(out, record); }),
                encoded_at(core::to_jsonable(record), level));
    };
    check(profile);
    check(empty_profile);
    check(ranked);
    check(file);
    check(folder);
    check(discovered);
    check(skip);
  }
}

}  // namespace
