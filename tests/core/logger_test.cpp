/*
 * Drives the process-wide logging set-up from outside: a test points the environment or an
 * explicit folder at temporary directories, calls configure_logging, logs through get_logger, then
 * inspects captured standard error and the files on disk. The active configuration outlives a test
 * body, so the fixture resets it, and a line is seen only if it is logged between starting and
 * collecting a capture. Where output must equal Python's, a real Python process gets the same
 * input and supplies the expected value.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/test_support.h"

namespace {
namespace fs = std::filesystem;
using core::Json;
using core::LogDir;
using core::LogLevel;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The fraction is either absent or exactly six digits. The pattern brings a group of its own, so a
// caller wanting the whole time stamp as group 1 must put parentheses around it.
const std::string ISO_Z = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "€", stored as E2 82 AC, adds
// 1 and not 3.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Every test leaves logging without a file, so no test writes into another test's folder.
class Logging : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the body early. The body's ScopedEnv and TempDir objects are
  // gone by then, which is why the reset must not depend on a folder.
  void TearDown() override { core::configure_logging("INFO", LogDir::none()); }
};

// An unknown name is no error but falls back to INFO. Aliases work one way: WARN is read, WARNING
// is written.
TEST(LogLevels, NamesAreCaseInsensitiveWithAliases) {
  struct Case {
    const char* name;
    LogLevel level;
  };
  const Case cases[] = {
      {"debug", LogLevel::DEBUG},    {"INFO", LogLevel::INFO},     {"Warning", LogLevel::WARNING},
      {"WARN", LogLevel::WARNING},   {"error", LogLevel::ERROR},   {"critical", LogLevel::CRITICAL},
      {"fatal", LogLevel::CRITICAL}, {"notset", LogLevel::NOTSET}, {"verbose", LogLevel::INFO},
      {"", LogLevel::INFO},          {" debug", LogLevel::INFO},  // no trimming: not a level name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::parse_log_level(c.name), c.level);
  }
  EXPECT_EQ(core::log_level_name(LogLevel::WARNING), "WARNING");
  EXPECT_EQ(core::log_level_name(LogLevel::CRITICAL), "CRITICAL");
}

// The nested data folder does not exist beforehand, so configure_logging has to create the whole
// chain. The second configure call must append: truncating would leave one line instead of two.
TEST_F(Logging, DataDirGetsEmptyLogFileThatLaterRunsAppendTo) {
  TempDir home;
  TempDir data;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv data_env("OSKEL_DATA_DIR", (data / "nested" / "data").string());
  const fs::path log_file = data / "nested" / "data" / "Logs" / "oskel.log";

  EXPECT_EQ(core::detect_default_log_dir(), data / "nested" / "data" / "Logs");
  core::configure_logging();
  ASSERT_TRUE(fs::is_regular_file(log_file));
  EXPECT_EQ(fs::file_size(log_file), 0u);
  testing::internal::CaptureStderr();
  core::get_logger().info("first");
  core::configure_logging();
  core::get_logger().info("second");
  testing::internal::GetCapturedStderr();
  const auto lines = lines_of(read_file(log_file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("'event': 'first'"), std::string::npos);
  EXPECT_NE(lines[1].find("'event': 'second'"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".oskel"));
}

TEST_F(Logging, FallsBackToHomeFolderWhenDataDirIsUnsetEmptyOrUnusable) {
  TempDir scratch;
  write_file(scratch / "plain-file", "x");
  struct Case {
    const char* label;
    std::optional<std::string> data_dir;
  };
  // An unset and an empty variable must behave alike. The last path cannot be created because its
  // parent is a regular file, so the fallback must also follow a failed creation, not just a
  // missing setting.
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"under a regular file", (scratch / "plain-file" / "data").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv data_env("OSKEL_DATA_DIR", c.data_dir);
    core::configure_logging("INFO");
    EXPECT_TRUE(fs::is_regular_file(home / ".oskel" / "logs" / "oskel.log"));
    // Moves logging off this round's file before home is destroyed at the end of the iteration;
    // TearDown comes only after the last round.
    core::configure_logging("INFO", LogDir::none());
  }
}

TEST_F(Logging, NoneWritesNoFileAnywhere) {
  TempDir home;
  TempDir data;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv data_env("OSKEL_DATA_DIR", data.path().string());
  core::configure_logging("DEBUG", LogDir::none());
  testing::internal::CaptureStderr();
  core::get_logger().info("to the console only");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST_F(Logging, GivenFolderIsCreatedOrConfigurationFailsAndKeepsTheOldOne) {
  TempDir dir;
  core::configure_logging("INFO", LogDir::given(dir / "a" / "b"));
  ASSERT_TRUE(fs::is_regular_file(dir / "a" / "b" / "oskel.log"));

  write_file(dir / "plain-file", "x");
  // Fails while creating the folder, since no path can continue below a regular file. The next
  // case has a valid folder and fails at the file itself.
  EXPECT_THROW(core::configure_logging("INFO", LogDir::given(dir / "plain-file" / "logs")), fs::filesystem_error);
  fs::create_directories(dir / "taken" / "oskel.log");  // a folder where the file should be
  EXPECT_THROW(core::configure_logging("INFO", LogDir::given(dir / "taken")), fs::filesystem_error);

  testing::internal::CaptureStderr();
  // Logged after two failed calls, this must still reach the file of the first, so a failure may
  // not close or replace the working log.
  core::get_logger().info("still here");
  testing::internal::GetCapturedStderr();
  EXPECT_NE(read_file(dir / "a" / "b" / "oskel.log").find("'still here'"), std::string::npos);
}

#ifndef _WIN32  // FIFOs
// A pipe, a device or a link where the log file belongs is refused at once: a pipe would block the
// program before it starts, a link would make it write wherever the link points.
TEST_F(Logging, OnlyARegularFileIsUsedAsTheLog) {
  TempDir dir;
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(mkfifo((dir / "fifo" / "oskel.log").c_str(), 0600), 0);
  fs::create_directories(dir / "link");
  // The target does not exist, so opening this path for writing would create it; the check after
  // the loop looks for exactly that.
  fs::create_symlink(dir / "elsewhere.txt", dir / "link" / "oskel.log");
  fs::create_directories(dir / "device");
  fs::create_symlink("/dev/null", dir / "device" / "oskel.log");
  for (const char* folder : {"fifo", "link", "device"}) {
    SCOPED_TRACE(folder);
    // Caught by hand because the text matters: filesystem_error is a runtime_error too, so the
    // type alone would also accept an unrelated failure.
    try {
      core::configure_logging("INFO", LogDir::given(dir / folder));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& refused) {
      EXPECT_NE(std::string(refused.what()).find("is not a regular file"), std::string::npos) << refused.what();
    }
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
}
#endif

TEST_F(Logging, ConsoleLinesGoToStandardError) {
  core::configure_logging("INFO", LogDir::none());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  core::get_logger().warning("Could not open DOCX");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not open DOCX"), std::string::npos);
}

TEST_F(Logging, FileLineIsThePythonLiteralOfTheFieldsInOrder) {
  TempDir dir;
  core::configure_logging("info", LogDir::given(dir.path()));
  testing::internal::CaptureStderr();
  core::get_logger().info("Probe", {{"phase", 1}, {"task", "scanning_software"}});
  core::get_logger().debug("below the level");
  testing::internal::GetCapturedStderr();

  const std::string text = read_file(dir / "oskel.log");
  std::smatch match;
  // The match must cover the whole text, which also proves that the debug line was dropped. The
  // match object keeps iterators into text, so text has to be a named string that outlives it.
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex("\\{'phase': 1, 'task': 'scanning_software', 'event': 'Probe', "
                                          "'level': 'info', 'timestamp': '(" +
                                          ISO_Z + ")'\\}\n")))
      << text;
  // The time is now, in UTC.
  const std::string seconds_off = testing_support::python(
      "import sys, datetime as d\n"
      "t = d.datetime.fromisoformat(sys.stdin.read().replace('Z', '+00:00'))\n"
      "print(abs((d.datetime.now(d.timezone.utc) - t).total_seconds()) < 60)",
      match[1].str());
  EXPECT_EQ(seconds_off, "True\n");
}

TEST(PythonLiteral, MatchesPythonRepr) {
  const std::vector<Json> values = {
      "plain",
      "it's",           // single quote only: Python switches to double quotes
      "say \"hi\"",     // double quote only
      "both ' and \"",  // both: single quotes, the single one escaped
      "back\\slash",
      "line\nfeed\rreturn\ttab",
      std::string("\x01\x1f\x7f\0end", 8),
      "café Zürich Счёт € 😀",                                      // printable non-ASCII stays as it is
      "nbsp\u00a0c1\u0085zw\u200bls\u2028pua\ue000tag\U000e0001",  // not printable
      "lone \xed\xb2\x80 surrogate and bad \xff byte",
      "",
      true,
      false,
      nullptr,
      0,
      -42,
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      1.0,
      1e16,
      1e-5,
      -2.5e300,
      std::nan(""),
      Json::array(),
      Json::object(),
      Json::parse(R"({"k": [1, "two", null, true, {"n'": 3.5}], "": {}})"),
  };
  // Sends one JSON document per line, so position ties each answer to its value. Python's
  // splitlines() also breaks at U+0085 and U+2028, both present in one of the values, so the
  // encoder has to escape them or the answers would shift.
  std::string input;
  for (const auto& value : values) input += core::encode_json(value, core::JSON_COMPACT) + "\n";
  // repr() escapes newlines and lone surrogates, so the joined answers split cleanly again and can
  // be encoded. Writing bytes keeps the result independent of Python's locale.
  const auto expected =
      lines_of(testing_support::python("import json, sys\n"
                                       "out = [repr(json.loads(line)) for line in sys.stdin.read().splitlines()]\n"
                                       "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode('utf-8'))",
                                       input));
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(core::python_literal(values[i]), expected[i]);
  }
}

TEST_F(Logging, JsonConsoleLineHoldsFieldsThenEventLevelTime) {
  core::configure_logging("WARN", LogDir::none(), true);
  testing::internal::CaptureStderr();
  core::get_logger().info("dropped");
  core::get_logger().warning("Probe", {{"phase", 1}, {"task", "café"}, {"ok", true}});
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex("\\{\"phase\": 1, \"task\": \"caf\\\\u00e9\", \"ok\": true, "
                                               "\"event\": \"Probe\", \"level\": \"warning\", \"timestamp\": \"" +
                                               ISO_Z + "\"\\}\n")))
      << out;
}

// Standard error is a file here, not a terminal: the lines carry no colour.
TEST_F(Logging, HumanConsoleLineIsTimeLevelEventAndFields) {
  core::configure_logging("DEBUG", LogDir::none());
  testing::internal::CaptureStderr();
  core::get_logger().debug("Probe", {{"phase", 1}, {"task", "scanning_software"}});
  core::get_logger().error("Done");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // Padding is allowed inside the level's brackets and between event and fields, but not at the
  // end: the pattern for the second line, which has no fields, stops right after Done.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(ISO_Z + R"( \[debug *\] Probe +phase=1 task='scanning_software')")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(ISO_Z + R"( \[error *\] Done)"))) << lines[1];
}

// The log file must roll over exactly as Python's RotatingFileHandler would: the same events,
// written by both into folders with the same starting files, leave the same files behind.
// The events sit on the rule's edges: a line that leaves the file one short of the limit (and is
// longer in bytes than in characters, which is what Python counts), and one that reaches it exactly.
TEST_F(Logging, RotatesLikePythonsRotatingFileHandler) {
  TempDir dir;
  const fs::path ours = dir / "ours";
  const fs::path oracle = dir / "oracle";
  const std::string timestamp = "2026-01-01T00:00:00.123456Z";  // the usual length of a time stamp
  const auto line_length = [&](const std::string& pad) {
    return code_points(
               core::python_literal(Json{{"pad", pad}, {"event", "E"}, {"level", "info"}, {"timestamp", timestamp}})) +
           1;
  };
  const std::string euro_pad = [] {
    std::string pad;
    for (int i = 0; i < 1000; ++i) pad += "€";
    return pad;
  }();
  const std::string small_pad(10, 'a');
  // Leaves room for the € line to end one short of the limit. The first 1 is that gap, the last is
  // the newline written after the filler; line_length already includes the newline of a log line.
  const std::string filler(core::LOG_MAX_BYTES - 1 - line_length(euro_pad) - 1, 'p');
  // Each 'c' adds one character to a line with an empty pad, so the big line is exactly the limit
  // minus one small line.
  const std::string big_pad(core::LOG_MAX_BYTES - line_length(small_pad) - line_length(""), 'c');
  for (const auto& folder : {ours, oracle}) {
    write_file(folder / "oskel.log", filler + "\n");
    for (int i = 1; i <= 5; ++i)
      write_file(folder / ("oskel.log." + std::to_string(i)), "backup " + std::to_string(i) + "\n");
  }

  // JSON on the console makes the captured text a machine-readable copy of the events, time stamps
  // included, which Python can replay unchanged.
  core::configure_logging("INFO", LogDir::given(ours), true);
  testing::internal::CaptureStderr();
  // With limit M and small line S, a rollover comes when size plus new line reaches M. The € line
  // gives M - 1 and stays. The first small line rolls over and starts a file of S. The big line
  // would make S + (M - S) = M and rolls over; the last small line would make (M - S) + S = M and
  // rolls over again. That moves the starting file to .3, "backup 1" to .4 and "backup 2" to .5.
  for (const auto& pad : {euro_pad, small_pad, big_pad, small_pad}) core::get_logger().info("E", {{"pad", pad}});
  const std::string events = testing::internal::GetCapturedStderr();
  core::configure_logging("INFO", LogDir::none());

  // The first input line is the folder, the rest are events. Passing repr() as an argument to '%s'
  // keeps percent signs literal, and warning() passes Python's default level without further
  // set-up.
  testing_support::python(
      "import json, logging, logging.handlers, sys\n"
      "folder, *events = sys.stdin.read().splitlines()\n"
      "handler = logging.handlers.RotatingFileHandler(folder + '/oskel.log', maxBytes=5242880, backupCount=5,"
      " encoding='utf-8')\n"
      "log = logging.getLogger('oracle')\n"
      "log.propagate = False\n"
      "log.addHandler(handler)\n"
      "for event in events:\n"
      "    log.warning('%s', repr(json.loads(event)))\n"
      "handler.close()",
      oracle.string() + "\n" + events);

  // The name ending in .6 lies beyond the five backups kept; comparing existence first lets a file
  // missing on both sides pass.
  for (const std::string name :
       {"oskel.log", "oskel.log.1", "oskel.log.2", "oskel.log.3", "oskel.log.4", "oskel.log.5", "oskel.log.6"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(fs::exists(ours / name), fs::exists(oracle / name));
    if (fs::exists(ours / name)) {
      EXPECT_TRUE(read_file(ours / name) == read_file(oracle / name));  // not EXPECT_EQ: megabytes of text
    }
  }
  // Three rollovers: the oldest backups are gone and the first file holds the prefill and the € line.
  EXPECT_EQ(read_file(ours / "oskel.log.5"), "backup 2\n");
  const auto first_file = lines_of(read_file(ours / "oskel.log.3"));
  ASSERT_EQ(first_file.size(), 2u);
  EXPECT_EQ(first_file[0], filler);
  EXPECT_NE(first_file[1].find(euro_pad), std::string::npos);
}

}  // namespace
