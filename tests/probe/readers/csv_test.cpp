#include "probe/readers/csv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/models.h"
#include "core/text.h"
#include "probe/tabular.h"
#include "support/test_support.h"

namespace {

using Json = nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;
using Records = std::vector<std::vector<std::string>>;

// Python's own judgement, used as the expected value throughout.
constexpr const char* PYTHON_CSV = R"(
import csv, json, sys

def detect(data):
    if data[:2] in (b'\xff\xfe', b'\xfe\xff'):
        return 'utf-16'
    for encoding in ('utf-8-sig', 'utf-8', 'cp1252'):
        try:
            data[:4096].decode(encoding)
            return encoding
        except UnicodeDecodeError:
            pass
    return 'utf-8'

def dialect_json(d):
    return {'delimiter': d.delimiter, 'quotechar': d.quotechar,
            'doublequote': bool(d.doublequote), 'skipinitialspace': bool(d.skipinitialspace)}

def sniff(sample):
    try:
        return csv.Sniffer().sniff(sample)
    except csv.Error:
        return None

def read(path, encoding, dialect):
    with open(path, encoding=encoding, errors='replace', newline='') as f:
        try:
            return {'records': list(csv.reader(f, dialect))}
        except csv.Error as e:
            return {'error': str(e)}

def sample(path, encoding, chars):
    with open(path, encoding=encoding, errors='replace') as f:
        return f.read(chars)

def run(job):
    kind = job['kind']
    if kind == 'detect':
        return detect(bytes.fromhex(job['hex']))
    if kind == 'sniff':
        d = sniff(job['sample'])
        return None if d is None else dialect_json(d)
    if kind == 'sample':
        return sample(job['path'], job['encoding'], job['chars'])
    if kind == 'read':
        return read(job['path'], job['encoding'], csv.excel)
    if kind == 'read_with':
        class given(csv.Dialect):
            delimiter = job['dialect']['delimiter']
            quotechar = job['dialect']['quotechar']
            doublequote = job['dialect']['doublequote']
            skipinitialspace = job['dialect']['skipinitialspace']
            lineterminator = '\r\n'
            quoting = csv.QUOTE_MINIMAL
        return read(job['path'], job['encoding'], given)
    if kind == 'pipeline':
        with open(job['path'], 'rb') as f:
            encoding = detect(f.read(4096))
        d = sniff(sample(job['path'], encoding, 8192))
        result = read(job['path'], encoding, d or csv.excel)
        result['encoding'] = encoding
        result['dialect'] = None if d is None else dialect_json(d)
        return result
    raise ValueError(kind)

print(json.dumps([run(job) for job in json.load(sys.stdin)]))
)";

// Asks one Python process about all `jobs` at once.
Json ask_python(const Json& jobs) { return Json::parse(testing_support::python(PYTHON_CSV, jobs.dump())); }

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// `text` (UTF-8) as UTF-16 with its byte-order mark, as Python's "utf-16" codec writes it in
// either byte order.
std::string utf16(std::string_view text, bool big_endian = false) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  const auto unit = [&](std::uint32_t u) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  };
  core::for_each_code_point(text, [&](std::uint32_t cp) {
    if (cp < 0x10000) return unit(cp);
    unit(0xD800 + ((cp - 0x10000) >> 10));
    unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
  });
  return out;
}

Json dialect_json(const probe::CsvDialect& dialect) {
  return Json{{"delimiter", dialect.delimiter},
              {"quotechar", dialect.quotechar},
              {"doublequote", dialect.doublequote},
              {"skipinitialspace", dialect.skipinitialspace}};
}

class OpenFile {
 public:
#ifdef _WIN32
  explicit OpenFile(const std::filesystem::path& path) : fd_(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY)) {
#else
  explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
#endif
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Records read_records(const std::filesystem::path& path, std::string_view encoding, const probe::CsvDialect& dialect) {
  Records records;
  OpenFile file(path);
  probe::read_csv_records(file.fd(), encoding, dialect, [&](std::span<const std::string> fields) {
    records.emplace_back(fields.begin(), fields.end());
  });
  return records;
}

// Our answer in the shape of PYTHON_CSV's "read": the records, or the failure's message.
Json read_result(const std::filesystem::path& path, std::string_view encoding, const probe::CsvDialect& dialect) {
  try {
    return Json{{"records", read_records(path, encoding, dialect)}};
  } catch (const probe::SourceProfileError& e) {
    return Json{{"error", e.what()}};
  }
}

std::string sample_of(const std::filesystem::path& path, std::string_view encoding, std::size_t chars) {
  OpenFile file(path);
  return probe::read_decoded_sample(file.fd(), encoding, chars);
}

TEST(CsvEncoding, DetectsAsPythonDecodersJudgeTheFirstBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* encoding;
  };
  const std::string padding(probe::ENCODING_PROBE_BYTES - 1, 'a');
  const Case cases[] = {
      {"empty", "", "utf-8-sig"},
      {"ascii", "id,name\n1,Ann\n", "utf-8-sig"},
      {"utf-8", "name\ncaf\xC3\xA9\n", "utf-8-sig"},
      {"utf-8 with BOM", "\xEF\xBB\xBFname\ncaf\xC3\xA9\n", "utf-8-sig"},
      {"cp1252 e-acute", "name\ncaf\xE9\n", "cp1252"},
      {"cp1252 euro and quotes", "\x80 5,\x93quoted\x94\n", "cp1252"},
      {"undefined cp1252 byte",
       "a\x81"
       "b\n",
       "utf-8"},
      {"each undefined byte", "\xE9\x8D\x8F\x90\x9D", "utf-8"},
      {"surrogate encoded", "\xED\xA0\x80", "cp1252"},
      // The probe ends inside the two bytes of an e-acute: a strict decoder rejects the cut.
      {"sequence cut by the probe", padding + "\xC3\xA9", "cp1252"},
      {"bad byte beyond the probe", padding + "a\xE9", "utf-8-sig"},
      {"UTF-16 little-endian mark", utf16("id,name\n"), "utf-16"},
      {"UTF-16 big-endian mark", utf16("id,name\n", true), "utf-16"},
      {"UTF-16 mark alone", "\xFE\xFF", "utf-16"},
      {"half a mark", "\xFF", "cp1252"},
      {"mark after the start", "a\xFF\xFE", "cp1252"},
  };
  Json jobs = Json::array();
  for (const auto& c : cases) jobs.push_back({{"kind", "detect"}, {"hex", to_hex(c.bytes)}});
  const Json expected = ask_python(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(expected[i], cases[i].encoding);
    EXPECT_EQ(probe::detect_encoding(cases[i].bytes), cases[i].encoding);
  }
}

// The whole-file judgement, fed in pieces of every size so that characters straddle them, against
// Python's strict decoders over the whole bytes.
TEST(CsvEncoding, WholeFileJudgementMatchesPythonWhateverThePieces) {
  const std::string ascii_run(21, 'x');
  const std::vector<std::string> files = {
      "",
      ascii_run,
      ascii_run + "caf\xC3\xA9" + ascii_run + "\xE2\x82\xAC" + ascii_run + "\xF0\x9F\x98\x80",
      ascii_run + "caf\xE9" + ascii_run,                    // cp1252
      ascii_run + "\xC3\xA9" + ascii_run + "\xE9",          // UTF-8, then a cp1252 byte
      ascii_run + "\xC3" + ascii_run,                       // cut sequence inside
      ascii_run + "\xE2\x82",                               // cut by the end
      ascii_run + "\xE0\x80\x80" + ascii_run,               // overlong
      ascii_run + "\xED\xA0\x80",                           // surrogate
      ascii_run + "\xF4\x90\x80\x80",                       // past U+10FFFF
      ascii_run + "\xE9" + ascii_run + "\x9D",              // an undefined cp1252 byte after bad UTF-8
      "\x81" + ascii_run,                                   // undefined in both
      ascii_run + "\xC3\xA9" + ascii_run + "\x8F\xC3\xA9",  // undefined in cp1252, bad UTF-8
  };
  Json hex = Json::array();
  for (const auto& file : files) hex.push_back(to_hex(file));
  const Json expected = Json::parse(testing_support::python(R"(
import json, sys
def judge(data):
    for encoding in ('utf-8-sig', 'cp1252'):
        try:
            data.decode(encoding)
            return encoding
        except UnicodeDecodeError:
            pass
    return None
print(json.dumps([judge(bytes.fromhex(h)) for h in json.load(sys.stdin)]))
)",
                                                            hex.dump()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{64}}) {
      SCOPED_TRACE("file " + std::to_string(i) + ", pieces of " + std::to_string(piece));
      probe::StrictCsvDecoding decoding;
      for (std::size_t at = 0; at < files[i].size(); at += piece)
        decoding.feed(std::string_view(files[i]).substr(at, piece));
      const auto judged = decoding.encoding();
      EXPECT_EQ(judged ? Json(std::string(*judged)) : Json(nullptr), expected[i]);
    }
  }
}

TEST(CsvSniffer, MatchesPythonSniffer) {
  // Letters that change from line to line never count; only the comma can be the delimiter.
  std::string two_commas_once;                   // a comma count that holds on 9 of 10 lines scores only 8
  std::string first_chunk_decides;               // semicolons in lines 1-10 only, commas in all later lines
  std::string ninety_percent_after_float_steps;  // 18 of 20 lines is not enough after 10 steps
  std::string first_chunk_keeps_both;            // commas and semicolons in lines 1-10, then semicolons only
  for (int i = 0; i < 30; ++i) {
    const std::string letters{static_cast<char>('A' + i % 26), ',', static_cast<char>('a' + i % 26)};
    if (i < 10) two_commas_once += letters + (i == 9 ? ",x\n" : "\n");
    first_chunk_decides += i < 10 ? letters.substr(0, 1) + ";" + letters.substr(2) + "\n" : letters + "\n";
    ninety_percent_after_float_steps += letters + (i == 4 || i == 25 ? ",z\n" : "\n");
    first_chunk_keeps_both += i < 10 ? "A,a;b\n" : "A;b\n";
  }
  const std::string samples[] = {
      "id,name,amount\n1,Ann,10\n2,Bob,20\n",
      "a;b;c\n1;2;3\n4;5;6\n",
      "a\tb\tc\n1\t2\t3\n",
      "a|b|c\n1|2|3\n4|5|6\n",
      "a b c\n1 2 3\n",
      "a:b\n1:2\n",
      "name,amount\n\"Smith, John\",\"$1,234.50\"\n\"Doe, Jane\",\"$10.00\"\n",
      "a,b\n\"line1\nline2\",x\n\"y\",z\n",
      "a, \"b\", \"c\"\n1, \"2\", \"3\"\n",
      "a,b\n\"say \"\"hi\"\"\",1\n\"x\",2\n",
      "a;'b;c';d\n1;'2';3\n",
      "\"a\"\n\"b\"\n\"c\"\n",       // quoted single column: quote from stage 1, delimiter from 2
      "\"x\";\"y\"\n\"1\";\"2\"\n",  // quoted at line start, delimiter after the quote
      "a\t\"b\"\n",                  // quote before the end of the line
      "x\xE2\x82\xAC\"a\"\xE2\x82\xAC"
      "y\n",                         // any character can be the delimiter
      "caf\xC3\xA9\"x\"\xC3\xA9\n",  // but not a letter
      "\"a\"\"b\",\"c\"\"\"\"d\"\n",
      "'it''s',x\n'a''b''c',y\n",
      "a,,b\n,c,\n\n\n1,2,3\n",
      "x;y,z\n1;2,3\n4;5,6\n",  // two consistent characters: the preferred list decides
      "a#b%c\n1#2%3\n",         // two consistent characters, neither preferred
      two_commas_once,
      first_chunk_decides,
      ninety_percent_after_float_steps,
      first_chunk_keeps_both,
      "x, \"b\", y,\"c\",\n",  // one of two quoted fields has a space before it
      "x,'a',\"b\",\"c\",\n",  // a match's closing delimiter cannot open the next one
      "name\nAnn\nBob\n",      // a single column: no delimiter
      "hello\n",
      "",
  };
  Json jobs = Json::array();
  for (const auto& sample : samples) jobs.push_back({{"kind", "sniff"}, {"sample", sample}});
  const Json expected = ask_python(jobs);
  int failures = 0;
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    SCOPED_TRACE(Json(samples[i]).dump());
    const auto dialect = probe::sniff_dialect(samples[i]);
    failures += !dialect;
    EXPECT_EQ(dialect ? dialect_json(*dialect) : Json(nullptr), expected[i]);
  }
  EXPECT_GE(failures, 2);  // the table reaches the failure path
}

TEST(CsvDialect, NameWritesTheDelimiterLiterally) {
  EXPECT_EQ(probe::dialect_name(probe::CsvDialect{}), "delimiter=,;quotechar=\"");
  EXPECT_EQ(probe::dialect_name(probe::CsvDialect{"\t", "'", true, false}), "delimiter=\t;quotechar='");
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  const char* encoding;
  probe::CsvDialect dialect;
};

std::vector<ReaderCase> reader_cases() {
  const probe::CsvDialect excel;
  const probe::CsvDialect skipping{",", "\"", true, true};
  const probe::CsvDialect single_quotes{";", "'", false, false};
  const std::string chunk_minus_one(probe::CSV_READ_CHUNK_BYTES - 1, 'a');
  return {
      {"line ends mixed", "a,b\r\nc,d\re,f\ng,h", "utf-8-sig", excel},
      {"blank lines", "\n\r\n\ra\n\n\r\r\nb,\n", "utf-8-sig", excel},
      {"trailing delimiter and empty fields", "a,,b,\n,\n,,", "utf-8-sig", excel},
      {"quoted delimiters and line breaks", "\"a,b\",\"c\r\nd\",\"e\rf\"\n\"g\nh\"", "utf-8-sig", excel},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\",\"\"\n", "utf-8-sig", excel},
      {"quotes inside unquoted field", "ab\"c\"d,e\"\n", "utf-8-sig", excel},
      {"text after closing quote", "\"ab\"cd,\"x\" y\n\"q\"\"", "utf-8-sig", excel},
      {"end of file inside quotes", "a,\"b\nc", "utf-8-sig", excel},
      {"end of file right after opening quote", "a,\"", "utf-8-sig", excel},
      {"no doublequote", "'a''b';'c'd;'e'\n", "utf-8-sig", single_quotes},
      {"skipinitialspace", "a,  b, \"c, d\",   \n   \n , x\n", "utf-8-sig", skipping},
      {"space delimiter that is also skipped", "a  b   \"c d\"\n", "utf-8-sig", {" ", "\"", true, true}},
      {"delimiter equal to quote", "a\"b\"\"c\n\"x\"y\n", "utf-8-sig", {"\"", "\"", true, false}},
      {"NUL delimiter", std::string("a\0b\0\"c\0d\"\n", 11), "utf-8-sig", {std::string(1, '\0'), "\"", true, false}},
      {"multi-byte delimiter and quote",
       "a\xE2\x82\xAC\xC2\xAB"
       "b\xE2\x82\xAC\xC2\xAB\xC2\xAB\xC2\xAB\xE2\x82\xAC"
       "c\xE2\x82\xAD"
       "d\n",
       "utf-8-sig",
       {"\xE2\x82\xAC", "\xC2\xAB", true, false}},
      {"BOM dropped", "\xEF\xBB\xBFid,name\n1,x\n", "utf-8-sig", excel},
      {"BOM kept as text by utf-8", "\xEF\xBB\xBFid,\x81\n", "utf-8", excel},
      {"lone BOM prefix", "\xEF\xBB", "utf-8-sig", excel},
      {"cp1252 bytes", "caf\xE9,\x80\x85\x93q\x94,\x81\x8D\x8F\x90\x9D\xFF\n", "cp1252", excel},
      {"invalid UTF-8 replaced",
       "\xE0\x80,\xED\xA0\x80,\xF4\x90\x80\x80,\xC0\xAF,\xE1\x80"
       "A,\xFF\xFE,\xC3\n\xF0\x9F\x98",
       "utf-8", excel},
      {"cut sequence at end of file", "a,\xF0\x9F\x98", "utf-8-sig", excel},
      {"character across reads", chunk_minus_one + "\xC3\xA9,b\n", "utf-8-sig", excel},
      {"invalid sequence across reads", chunk_minus_one + "\xE2\x82,b\n", "utf-8", excel},
      {"CRLF across reads", chunk_minus_one + "\r\nb\r\n", "utf-8-sig", excel},
      {"BOM and CRLF at the read size", "\xEF\xBB\xBF" + std::string(probe::CSV_READ_CHUNK_BYTES - 4, 'b') + "\r\nc",
       "utf-8-sig", excel},
      {"UTF-16 little-endian", utf16("id,name\r\n1,caf\xC3\xA9\r\n2,\"a,\r\nb\"\n\xF0\x9F\x98\x80,\xE2\x82\xAC\n"),
       "utf-16", excel},
      {"UTF-16 big-endian", utf16("id;name\r1;\xC3\xA9\n", true), "utf-16", single_quotes},
      {"UTF-16 mark only once",
       utf16("\xEF\xBB\xBF"
             "a,b"),
       "utf-16", excel},  // a second mark is text
      {"UTF-16 unpaired surrogates",
       utf16("a,") + std::string("\x00\xD8"
                                 "b\0"
                                 ",\0"
                                 "\x00\xDC"
                                 "\n\0"
                                 "\x00\xD8\x00\xD8\x00\xDC",
                                 16),
       "utf-16", excel},
      {"UTF-16 high surrogate and odd byte at the end", utf16("a,b") + std::string("\x00\xD8x", 3), "utf-16", excel},
      {"UTF-16 odd byte at the end", utf16("a,b") + "x", "utf-16", excel},
      {"UTF-16 pair across reads",
       utf16(std::string((probe::CSV_READ_CHUNK_BYTES - 4) / 2, 'a') + "\xF0\x9F\x98\x80,b\n"), "utf-16", excel},
  };
}

TEST(CsvReader, MatchesPythonReader) {
  TempDir dir;
  const auto cases = reader_cases();
  Json jobs = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir / ("case" + std::to_string(i) + ".csv");
    write_file(path, cases[i].bytes);
    jobs.push_back({{"kind", "read_with"},
                    {"path", path.string()},
                    {"encoding", cases[i].encoding},
                    {"dialect", dialect_json(cases[i].dialect)}});
  }
  const Json expected = ask_python(jobs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(read_result(jobs[i]["path"].get<std::string>(), cases[i].encoding, cases[i].dialect), expected[i]);
  }
}

TEST(CsvReader, SampleMatchesPythonTextRead) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* encoding;
    std::size_t chars;
  };
  const Case cases[] = {
      {"line ends normalised", "a\r\nb\rc\n\r\rd", "utf-8-sig", 100},
      {"CRLF counts once", "ab\r\ncd", "utf-8-sig", 3},
      {"cut before the LF of a CRLF", "ab\r\ncd", "utf-8-sig", 2},
      {"BOM dropped", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9", "utf-8-sig", 2},
      {"cp1252", "\x93q\x94\r\n\x81x", "cp1252", 10},
      {"replacement characters count",
       "\xE0\x80\xFF"
       "abc",
       "utf-8", 3},
      {"more than one read", std::string(100000, 'x') + "\r\n\xC3\xA9", "utf-8-sig", probe::DIALECT_SAMPLE_CHARS},
      {"whole long file", std::string(70000, '\r') + "z", "utf-8-sig", 80000},
      {"UTF-16 line ends normalised", utf16("a\r\nb\rc\n\xC3\xA9"), "utf-16", 100},
      {"UTF-16 pair across reads", utf16(std::string(65535, 'a') + "\xF0\x9F\x98\x80\r\nz"), "utf-16", 70000},
  };
  TempDir dir;
  Json jobs = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto path = dir / ("case" + std::to_string(i) + ".csv");
    write_file(path, cases[i].bytes);
    jobs.push_back(
        {{"kind", "sample"}, {"path", path.string()}, {"encoding", cases[i].encoding}, {"chars", cases[i].chars}});
  }
  const Json expected = ask_python(jobs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Json(sample_of(jobs[i]["path"].get<std::string>(), cases[i].encoding, cases[i].chars)), expected[i]);
  }
}

TEST(CsvReader, FailsOnFieldOverTheLimitAfterEarlierRecords) {
  struct Case {
    const char* name;
    std::string field;
    bool fails;
  };
  const std::size_t limit = probe::CSV_FIELD_LIMIT;
  std::string e_acutes;
  for (std::size_t i = 0; i < limit; ++i) e_acutes += "\xC3\xA9";
  const Case cases[] = {
      {"at the limit", std::string(limit, 'x'), false},
      {"one over", std::string(limit + 1, 'x'), true},
      {"limit counts characters, not bytes", e_acutes, false},
      {"quoted, with line breaks", "\"" + std::string(limit - 2, 'x') + "\r\n\"\"\"", true},
      {"quoted, at the limit", "\"" + std::string(limit - 3, 'x') + "\r\n\"\"\"", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "big.csv", "a,b\n1," + c.field + ",2\nlast\n");
    Records records;
    try {
      records = read_records(dir / "big.csv", "utf-8-sig", probe::CsvDialect{});
      EXPECT_FALSE(c.fails);
      EXPECT_EQ(records.size(), 3u);
    } catch (const probe::SourceProfileError& e) {
      EXPECT_TRUE(c.fails);
      EXPECT_EQ(e.failure(), probe::SourceFailure::FIELD_TOO_LONG);
      EXPECT_STREQ(e.what(), "field larger than field limit (131072)");
    }
  }
}

TEST(CsvReader, RefusesRecordsWiderThanTheFieldCap) {
  TempDir dir;
  write_file(dir / "wide.csv", "a\n" + std::string(probe::CSV_MAX_RECORD_FIELDS - 1, ',') + "\n" +
                                   std::string(probe::CSV_MAX_RECORD_FIELDS, ','));
  std::vector<std::size_t> widths;
  try {
    OpenFile file(dir / "wide.csv");
    probe::read_csv_records(file.fd(), "utf-8-sig", {}, [&](auto fields) { widths.push_back(fields.size()); });
    ADD_FAILURE() << "a record of more fields than the cap was read";
  } catch (const probe::SourceProfileError& e) {
    EXPECT_EQ(e.failure(), probe::SourceFailure::LIMIT_EXCEEDED);
  }
  EXPECT_EQ(widths, (std::vector<std::size_t>{1, probe::CSV_MAX_RECORD_FIELDS}));
}

TEST(CsvReader, ReportsUnreadableDescriptor) {
  TempDir dir;
  OpenFile folder(dir.path());  // read(2) on a folder fails with EISDIR
  try {
    probe::read_csv_records(folder.fd(), "utf-8-sig", {}, [](auto) {});
    ADD_FAILURE() << "reading a folder succeeded";
  } catch (const probe::SourceProfileError& e) {
    EXPECT_EQ(e.failure(), probe::SourceFailure::UNREADABLE_FILE);
  }
}

// Small files over a troublesome alphabet, each run through encoding detection, sniffing and
// reading, against Python doing the same.
TEST(CsvPipeline, RandomInputsMatchPython) {
  const std::vector<std::string> alphabet = {",", ";", "\t", "\"", "'", "\r", "\n", "a", "b", " ", "\xC3\xA9"};
  std::mt19937 random(20240601);
  TempDir dir;
  Json jobs = Json::array();
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i) {
    std::string input = random() % 8 == 0 ? "\xEF\xBB\xBF" : "";
    const bool latin1 = random() % 6 == 0;  // é as the single cp1252 byte
    const std::size_t length = random() % 48;
    for (std::size_t j = 0; j < length; ++j) {
      const std::string& piece = alphabet[random() % alphabet.size()];
      input += latin1 && piece == "\xC3\xA9" ? "\xE9" : piece;
    }
    if (!latin1 && random() % 6 == 0) input = utf16(input, random() % 2 == 0);
    const auto path = dir / ("input" + std::to_string(i) + ".csv");
    write_file(path, input);
    inputs.push_back(input);
    jobs.push_back({{"kind", "pipeline"}, {"path", path.string()}});
  }
  const Json expected = ask_python(jobs);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(to_hex(inputs[i]));
    const std::string path = jobs[i]["path"];
    const std::string encoding = probe::detect_encoding(inputs[i]);
    const auto dialect = probe::sniff_dialect(sample_of(path, encoding, probe::DIALECT_SAMPLE_CHARS));
    Json actual = read_result(path, encoding, dialect.value_or(probe::CsvDialect{}));
    actual["encoding"] = encoding;
    actual["dialect"] = dialect ? dialect_json(*dialect) : Json(nullptr);
    ASSERT_EQ(actual, expected[i]);
  }
}

// A UTF-16 export (what Excel writes as "Unicode Text", here made by Python) profiles exactly like
// the same table in UTF-8, in either byte order: headers without NUL characters, the same counts.
TEST(CsvProfile, Utf16WithItsMarkProfilesLikeUtf8) {
  TempDir dir;
  testing_support::python(R"(
import sys
folder = sys.stdin.read()
text = 'Invoice #,Customer,Amount,Due Date\r\nINV-001,Caf\u00e9 Cr\u00e8me,"$1,200.00",2024-03-01\r\n' \
       'INV-002,\U0001F600 Ltd,$75.50,2024-03-15\r\n'
for name, data in (('utf8.csv', text.encode('utf-8')), ('le.csv', text.encode('utf-16')),
                   ('be.csv', b'\xfe\xff' + text.encode('utf-16-be'))):
    with open(folder + '/' + name, 'wb') as f:
        f.write(data)
)",
                          dir.path().string());
  const auto reference = probe::profile_tabular_source(dir / "utf8.csv");
  ASSERT_EQ(reference.sheets.at(0).columns.at(0).header, "Invoice #");
  ASSERT_EQ(reference.sheets.at(0).columns.at(2).money_like_count, 2);
  for (const char* name : {"le.csv", "be.csv"}) {
    SCOPED_TRACE(name);
    const auto profile = probe::profile_tabular_source(dir / name);
    EXPECT_EQ(profile.encoding, "utf-16");
    EXPECT_EQ(profile.dialect, reference.dialect);
    ASSERT_EQ(profile.sheets.size(), 1u);
    auto sheet = core::to_jsonable(profile.sheets[0]);
    auto expected = core::to_jsonable(reference.sheets[0]);
    sheet.erase("name");
    expected.erase("name");
    EXPECT_EQ(sheet, expected);
  }
}

}  // namespace
