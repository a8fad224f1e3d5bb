/*
 * Compares the JSON writer and reader in core with Python's json module, mostly by running a small
 * Python program over the same input. Values, reals and texts go out one per line in a form that
 * survives the trip, as escaped ASCII or hex, and the answers are matched to the inputs by
 * position. Strings may hold bytes that are not UTF-8, and several tests follow these through
 * quoting, key sorting, parsing and back to a file name. Other tests cover output in pieces, the
 * nesting limit and a real scan.
 */
#include "core/json.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/test_support.h"

namespace {

using core::Json;

constexpr double INF = std::numeric_limits<double>::infinity();

// Python's json.dumps of each line's value: indented, spaced and compact, then the same three
// with sorted keys. Reals that JSON cannot carry arrive as tagged strings.
const char* DUMPS_ORACLE = R"(
import json, sys
def restore(v):
    if isinstance(v, str) and v.startswith('\0real:'):
        return float(v[6:])
    if isinstance(v, list):
        return [restore(x) for x in v]
    if isinstance(v, dict):
        return {k: restore(x) for k, x in v.items()}
    return v
out = []
for line in sys.stdin.read().splitlines():
    v = restore(json.loads(line))
    for sort_keys in (False, True):
        out += [json.dumps(v, indent=2, sort_keys=sort_keys), json.dumps(v, sort_keys=sort_keys),
                json.dumps(v, separators=(',', ':'), sort_keys=sort_keys)]
print(json.dumps(out))
)";

// `value` as nlohmann writes it, NaN and the infinities tagged, for the oracle to read back.
Json transport(const Json& value) {
  // Only NaN and the infinities need a tag, because nlohmann's dump would write them as null and
  // the oracle could not tell them apart.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    const double real = value.get<double>();
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once. The tag's 6 characters are what the oracle cuts off with v[6:].
    return std::string("\0real:", 6) + (std::isnan(real) ? "nan" : real > 0 ? "inf" : "-inf");
  }
  if (!value.is_structured()) return value;
  Json copy = value;
  // Iterating an object yields its values, so keys pass through unchanged and tagged reals are
  // found at any depth.
  for (auto& item : copy) item = transport(item);
  return copy;
}

std::vector<Json> sample_values() {
  std::string controls;
  // Covers the control characters from 0x00 to 0x1f, which JSON must escape; 0x7f, added below, is
  // a control character that JSON allows unescaped.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7f';
  return {
      Json::object(),
      Json::array(),
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      "",
      controls,
      "quote \" backslash \\ slash / done",
      "caf\u00e9 \u2028 \u2029 \U0001F600 \uffff \u00ff",
      0.0,
      -0.0,
      1.0,
      0.1,
      0.0001,
      1e-05,
      1e15,
      1e16,
      1e23,
      5e-324,
      1.7976931348623157e308,
      123456789.123,
      -2.5,
      std::nan(""),
      INF,
      -INF,
      Json{std::nan(""), INF, -INF, -0.0, Json{{"x", 1e16}}},
      Json::parse(R"({"zeta": {"inner": [1, [], {}, [2, {"k": null}]], "empty": {}},
                      "alpha": [true, false, null, "s"], "\u00c9mile": "x", "mid": {"b": 1.5, "a": [[]]}})"),
      // keys whose sorted order depends on comparing whole code points
      Json{{"b", 1},
           {"a", 2},
           {"B", 3},
           {"\u00e9", 4},
           {"\U0001F600", 5},
           {"\uffff", 6},
           {"", 7},
           {"ab", 8},
           {"a b", 9}},
  };
}

TEST(EncodeJson, MatchesPythonDumpsInEveryLayout) {
  const auto values = sample_values();
  std::string lines;
  // One line per value, with everything outside ASCII escaped. The escaping matters because
  // Python's splitlines also breaks at U+2028 and U+2029, which one of the samples contains.
  for (const auto& value : values) lines += transport(value).dump(-1, ' ', true) + "\n";
  const auto expected = Json::parse(testing_support::python(DUMPS_ORACLE, lines));
  // Two key orders times three layouts make six texts per value. The index sums below rely on this
  // count.
  ASSERT_EQ(expected.size(), values.size() * 6);

  // The order must be that of the oracle's list: indented, spaced, compact.
  const core::JsonStyle styles[] = {core::JSON_INDENTED, core::JSON_SPACED, core::JSON_COMPACT};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Entry 1 of each group of six is the spaced, unsorted text, a readable label for the value
    // under test.
    SCOPED_TRACE(expected[i * 6 + 1].get<std::string>());
    for (int sorted = 0; sorted < 2; ++sorted) {
      for (int s = 0; s < 3; ++s) {
        core::JsonStyle style = styles[s];
        style.sort_keys = sorted == 1;
        SCOPED_TRACE("style " + std::to_string(s) + (sorted ? ", sorted" : ""));
        // For value 2, sorted and compact, the index is 12 + 3 + 2 = 17.
        EXPECT_EQ(core::encode_json(values[i], style), expected[i * 6 + sorted * 3 + s].get<std::string>());
      }
    }
  }
}

// Needs no Python: zeta stays before alpha and y before x, so neither parsing nor encoding may
// reorder keys on its own.
TEST(EncodeJson, KeepsInsertionOrderUnlessSorting) {
  const Json value = Json::parse(R"({"zeta": 1, "alpha": {"y": 2, "x": 3}})");
  EXPECT_EQ(core::encode_json(value, core::JSON_COMPACT), R"({"zeta":1,"alpha":{"y":2,"x":3}})");
  EXPECT_EQ(core::encode_json(value, core::JSON_INDENTED),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"y\": 2,\n    \"x\": 3\n  }\n}");
}

// Undecodable file-name bytes travel as lone surrogates: the three-byte form of U+DC80..U+DCFF,
// or the raw byte itself.
TEST(QuoteJsonString, WritesSurrogatesAndStrayBytesAsPythonDoes) {
  // The three bytes decode to U+DC80, while the lone 0xff in the next check becomes U+DC00 + 0xff
  // = U+DCFF. Both forms end up as the same kind of escape.
  EXPECT_EQ(core::quote_json_string("\xed\xb2\x80"), R"("\udc80")");
  EXPECT_EQ(core::quote_json_string("a\xff"), R"("a\udcff")");

  // A raw byte sequence that is not UTF-8 reads like Python's surrogateescape decoding of it.
  const std::string bytes =
      "\xff\xc0\x80\xe2\x82"
      "A\xf4\x90\x80\x80 caf\xe9 \xf0\x9f\x98";
  // Sent as hex so that the stray bytes reach Python unchanged, whatever encoding its standard
  // input uses.
  std::string hex;
  for (unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  // Uses write instead of print, so no line break follows the text and it can be compared as it
  // is.
  const auto expected = testing_support::python(
      "import json, sys\n"
      "sys.stdout.write(json.dumps(bytes.fromhex(sys.stdin.read()).decode('utf-8', 'surrogateescape')))",
      hex);
  EXPECT_EQ(core::quote_json_string(bytes), expected);
}

TEST(EncodeJson, SortsKeysByCodePointEvenWithStrayBytes) {
  // "\xff" stands for U+DCFF and "\x80" for U+DC80, which Python sorts after U+00E9 and before U+E000.
  const Json value = Json{{"\xee\x80\x80", 1}, {"\xff", 2}, {"\xc3\xa9", 3}, {"\x80", 4}, {"\xed\xb2\x81", 5}};
  // Comparing plain bytes would give 4, 3, 5, 1, 2, because \x80 is the lowest byte and \xff the
  // highest. By code point the order is 3, 4, 5, 2, 1.
  core::JsonStyle sorted = core::JSON_SPACED;
  sorted.sort_keys = true;
  EXPECT_EQ(core::encode_json(value, sorted), R"({"\u00e9": 3, "\udc80": 4, "\udc81": 5, "\udcff": 2, "\ue000": 1})");
}

std::vector<double> sample_reals() {
  // Limits of the type and values around the points where repr changes its form. 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so it is stored as 2^53.
  std::vector<double> reals = {0.0,
                               -0.0,
                               DBL_MIN,
                               DBL_TRUE_MIN,
                               DBL_MAX,
                               -DBL_MAX,
                               9007199254740992.0,
                               9007199254740993.0,
                               9999999999999998.0,
                               1e15,
                               1e16,
                               1e17,
                               0.0001,
                               0.00009999999999999999,
                               1e-05,
                               1e22,
                               1e23,
                               2.0 / 3.0,
                               0.1 + 0.2,
                               INF,
                               -INF,
                               std::nan("")};
  // Takes each power of ten with its nearest double on either side, where a digit more or less
  // shows at once. The range spans both places where Python's repr switches to an exponent, below
  // 1e-4 and from 1e16 up.
  for (int e = -30; e <= 30; ++e) {
    const double power = std::pow(10.0, e);
    reals.insert(reals.end(), {power, std::nextafter(power, 0.0), std::nextafter(power, INF), -power});
  }
  // The seed is fixed and the standard defines this generator's sequence, so each run tests the
  // same values and a failure can be repeated.
  std::mt19937_64 random(20240611);
  // Any 64 bits form a double, so this reaches very large, very small and subnormal values, and
  // possibly NaN.
  for (int i = 0; i < 2000; ++i) reals.push_back(std::bit_cast<double>(random()));
  for (int i = 0; i < 2000; ++i) {  // amounts and measures as people type them
    const auto digits = std::to_string(random() % 100000000);
    const auto exponent = static_cast<int>(random() % 40) - 20;
    // Digits 1250 with exponent -2 give "1250e-2", which is 12.5.
    reals.push_back(std::stod(digits + "e" + std::to_string(exponent)));
  }
  return reals;
}

TEST(PythonFloatRepr, MatchesPythonRepr) {
  const auto reals = sample_reals();
  std::string hex;
  for (double real : reals) {
    char buffer[64];
    // The %a form is exact in hexadecimal, so Python rebuilds the same double and no decimal
    // rounding can blur the comparison.
    std::snprintf(buffer, sizeof buffer, "%a\n", real);
    hex += buffer;
  }
  std::istringstream expected(testing_support::python(
      "import sys\nfor line in sys.stdin.read().split():\n    print(repr(float.fromhex(line)))", hex));
  for (double real : reals) {
    std::string repr;
    ASSERT_TRUE(expected >> repr);
    // On a failure this shows the exact value, which the two decimal texts may not make plain.
    char bits[32];
    std::snprintf(bits, sizeof bits, "%a", real);
    EXPECT_EQ(core::python_float_repr(real), repr) << bits;
  }
}

}  // namespace

namespace {

// Checks that the overload taking a sink produces the same text as the one returning a string, in
// an indented and a compact layout.
TEST(JsonEncoding, PiecesForASinkJoinToTheWholeText) {
  core::Json rows = core::Json::array();
  // Enough rows that the text must arrive in more than one piece; a small document might fit in
  // one and fail the count below.
  for (int i = 0; i < 5000; ++i) rows.push_back(core::Json{{"row", i}, {"text", "caf\xC3\xA9 " + std::to_string(i)}});
  const core::Json document{{"rows", rows}, {"empty", core::Json::object()}};
  for (const auto* style : {&core::JSON_INDENTED, &core::JSON_COMPACT}) {
    std::string joined;
    std::size_t pieces = 0;
    core::encode_json(document, *style, [&](std::string_view piece) {
      joined += piece;
      ++pieces;
    });
    EXPECT_EQ(joined, core::encode_json(document, *style));
    EXPECT_GT(pieces, 1u);  // a large document is handed over in pieces, not built whole
  }
}

}  // namespace

namespace {

// What Python makes of each text read as UTF-8 (strictly) and given to json.loads, written back
// with json.dumps; "error" when either step fails. One hex-encoded text per line.
const char* LOADS_ORACLE = R"(
import json, sys
for line in sys.stdin.read().split('\n')[:-1]:
    try:
        print(json.dumps(json.loads(bytes.fromhex(line).decode('utf-8'))))
    except (ValueError, RecursionError):
        print('error')
)";

// Hex keeps each text on one line even when it holds line breaks or invalid bytes, and an empty
// text becomes an empty line. The bytes are read as unsigned because a negative char would index
// before the digits.
std::string to_hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// The spaced layout is the default of json.dumps, so both sides can be compared as text. Only a
// parse error turns into "error"; another exception escapes and fails the test.
std::string our_loads(const std::string& text) {
  try {
    return core::encode_json(core::parse_json(text), core::JSON_SPACED);
  } catch (const Json::parse_error&) {
    return "error";
  }
}

TEST(ParseJson, AgreesWithPythonLoads) {
  struct Group {
    const char* what;
    std::vector<std::string> texts;
  };
  const Group groups[] = {
      {"structure, key order, a repeated key keeps its place and takes the last value",
       {R"({"b": [true, false, null], "a": {}, "c": []})", R"({"a": 1, "b": 2, "a": 3})",
        R"({"x": {"k": 1, "k": {"k": 2}}})", " \t\r\n[ 1 ,\n2 ]\r\n"}},
      {"whole numbers stay whole; a point or an exponent makes a real",
       {"0", "-0", "-1", "9223372036854775807", "-9223372036854775808", "18446744073709551615", "1.0", "-0.0", "1e2",
        "1E+2", "2.5e-3", "0.1", "1.7976931348623157e308", "5e-324"}},
      {"beyond a double, and the words Python writes for what JSON lacks",
       {"1e400", "-1e400", "1e-400", "NaN", "Infinity", "-Infinity", "[NaN, -Infinity]"}},
      {"escapes and raw UTF-8",
       {R"("\u00e9 \u00E9 \/ \b\f\n\r\t \" \\")", R"("\ud83d\ude00")", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\""}},
      {"lone surrogates: undecodable file-name bytes, others, and pairs that only look lone",
       {R"("\udcff\udce9.csv")", R"("\udc80")", R"("\udc7f")", R"("\ud800")", R"("\udfff")", R"("\ud800\ud800")",
        R"("\ud800x")", R"("\ud83d\u0041")", R"("\ud800\udc80")"}},
      {"refused text",
       {"",
        " ",
        "[1,]",
        R"({"a": 1,})",
        "[01]",
        "01",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "tru",
        "nan",
        "-NaN",
        "[1 2]",
        "{'a': 1}",
        R"({"a" 1})",
        R"({1: 2})",
        "\"open",
        R"("\x")",
        R"("\u12")",
        R"("\u12g4")",
        "\"tab\there\"",
        "\f1",
        "[",
        "]",
        "{}}",
        "\xEF\xBB\xBF{}"}},
      {"raw bytes that are not UTF-8", {"\"\xFF\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "\"\xE2\x82\""}},
  };
  std::string input;
  // Fixes the order of the questions. The loop further down must walk groups and texts in the same
  // way, since answers carry no label.
  for (const auto& group : groups) {
    for (const auto& text : group.texts) input += to_hex(text) + "\n";
  }
  std::istringstream expected(testing_support::python(LOADS_ORACLE, input));
  for (const auto& group : groups) {
    SCOPED_TRACE(group.what);
    for (const auto& text : group.texts) {
      std::string theirs;
      // Reads a whole line because answers contain spaces. An answer cannot contain a line break,
      // as json.dumps escapes it.
      ASSERT_TRUE(std::getline(expected, theirs));
      // Agreement covers refusals as well as values: "-0" must come back as 0, "1e2" as 100.0, and
      // "[1,]" as error.
      EXPECT_EQ(our_loads(text), theirs) << "text: " << to_hex(text);
    }
  }
}

TEST(ParseJson, LoneSurrogateEscapesReadAsTheTextTheScanHeld) {
  struct Case {
    const char* json;
    // The bytes the parsed string must hold, which the comparison with Python cannot show because
    // it sees only the escaped output.
    std::string text;
  };
  // U+DCFF takes the three bytes ED B3 BF. U+DC41 is treated like any other lone surrogate, since
  // only U+DC80 to U+DCFF stand for file-name bytes.
  const Case cases[] = {
      {R"("\udcff\udce9.csv")", "\xED\xB3\xBF\xED\xB3\xA9.csv"},  // file-name bytes, as path_text carries them
      {R"("\ud800|\udfff")", "\xED\xA0\x80|\xED\xBF\xBF"},        // other lone surrogates: their three-byte form
      {R"("\udc41")", "\xED\xB1\x81"},                            // below the byte range: not a byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json parsed = core::parse_json(c.json);
    EXPECT_EQ(parsed.get<std::string>(), c.text);
    EXPECT_EQ(core::encode_json(parsed), c.json);  // and they are written back the same way
  }
}

TEST(ParseJson, RefusesNestingBeyondTheBound) {
  // A depth of 3 gives [[[]]], so the text is valid and depth is the only reason to refuse it.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The bound itself is still accepted, and the next line shows that one level more is refused.
  EXPECT_EQ(core::parse_json(nested(core::JSON_MAX_DEPTH)).size(), 1u);
  EXPECT_THROW(core::parse_json(nested(core::JSON_MAX_DEPTH + 1)), Json::parse_error);
  EXPECT_THROW(core::parse_json(std::string(1'000'000, '[')), Json::parse_error);  // refused, not a stack overflow
  // Here the bracket is closed by a brace; try_parse_json reports this as an empty result instead
  // of throwing.
  EXPECT_FALSE(core::try_parse_json("{\"a\": [1, 2}").has_value());
}

#ifndef _WIN32  // names as bytes
// A real scan of a folder holding a spreadsheet whose name is not UTF-8: its findings read back,
// and the path in them is the one the scan held, which gives back the file's own name byte for byte.
TEST(ParseJson, ReadsTheFindingsOfAScanOverANameThatIsNotUtf8) {
  testing_support::TempDir dir;
  const std::string name = "invoices-\xFF\xE9.csv";
  const std::filesystem::path file = dir / "home" / "Business" / name;
  testing_support::write_file(file, "Customer,Amount\nAcme,12.50\n");
  // The home, data and report folders all lie inside the temporary folder, so the scan reads and
  // writes there and not in the user's own folders.
  const auto run = testing_support::run_command(
      {OSKEL_SCAN_EXE, "--root", (dir / "home").string(), "--out-dir", (dir / "report").string(), "--no-open"}, "",
      {{"HOME", (dir / "home").string()}, {"OSKEL_DATA_DIR", (dir / "data").string()}, {"BROWSER", "\x01unset"}});
  // Stops here on failure and shows the scan's error output, as the report read next would not be
  // usable.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string written = testing_support::read_file(dir / "report" / "findings.json");
  ASSERT_NE(written.find("invoices-\\udcff\\udce9.csv"), std::string::npos);  // the written form stays

  const Json findings = core::parse_json(written);
  const std::string path = findings.at("data_sources").at(0).at("path");
  EXPECT_EQ(path, core::path_text(file));
  // Compares the native form, which holds the raw bytes, so a replaced or re-encoded byte would
  // show.
  EXPECT_EQ(core::path_from_text(path).native(), file.native());
  EXPECT_TRUE(std::filesystem::is_regular_file(core::path_from_text(path)));
  // The sheet of a CSV file is named after the file without its extension, so the same two stray
  // bytes must survive in this field too.
  EXPECT_EQ(core::path_from_text(findings.at("source_profiles").at(0).at("sheets").at(0).at("name").get<std::string>())
                .native(),
            "invoices-\xFF\xE9");
}
#endif

}  // namespace
