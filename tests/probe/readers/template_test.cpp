#include "probe/readers/template.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "core/models.h"
#include "core/text.h"
#include "probe/pipeline.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using core::TemplatePlaceholder;
using testing_support::fixture;
using testing_support::TempDir;
using testing_support::write_file;

fs::path word_fixture(const std::string& name) { return fixture("template/" + name); }

// Placeholders as [name, context or null], the form the Python oracle prints.
Json as_json(const std::vector<TemplatePlaceholder>& placeholders) {
  Json list = Json::array();
  for (const auto& placeholder : placeholders) {
    list.push_back({placeholder.name, placeholder.context ? Json(*placeholder.context) : Json(nullptr)});
  }
  return list;
}

// Runs the analysis without a logger and returns what it printed on standard error; standard
// output, which may carry a command's JSON, must stay empty.
std::string warned_by(const fs::path& file, std::vector<TemplatePlaceholder>* result = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::exception_ptr failure;
  try {
    auto placeholders = probe::analyze_template(file);
    if (result) *result = std::move(placeholders);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(out, "");
  return err;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t cp : text) core::append_utf8(out, cp);
  return out;
}

// Placeholder analysis of HTML texts as the reference does it: Python's re.finditer with the
// module's own pattern texts over the file read as UTF-8 text, names stripped, first occurrence kept.
const char* const HTML_ORACLE = R"(
import json, re, sys
request = json.load(sys.stdin)
results = []
for path in request["paths"]:
    with open(path, encoding="utf-8") as f:
        text = f.read()
    seen, found = set(), []
    for pattern in request["patterns"]:
        for m in re.finditer(pattern, text):
            name = m.group(1).strip()
            if name not in seen:
                seen.add(name)
                found.append([name, text[max(0, m.start() - 40):m.end() + 40]])
    results.append(found)
sys.stdout.write(json.dumps(results))
)";

// Writes each text to an .html file, analyses them all and asks the oracle about them all at once.
void expect_html_matches_python(const std::vector<std::string>& texts) {
  TempDir dir;
  Json request = {{"patterns", Json::array()}, {"paths", Json::array()}};
  for (const auto pattern : probe::PLACEHOLDER_PATTERNS) request["patterns"].push_back(std::string(pattern));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const fs::path file = dir / ("case" + std::to_string(i) + ".html");
    write_file(file, texts[i]);
    request["paths"].push_back(file.string());
  }
  const Json expected = Json::parse(testing_support::python(HTML_ORACLE, request.dump()));
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(Json(texts[i]).dump());
    EXPECT_EQ(as_json(probe::analyze_template(request["paths"][i].get<std::string>())), expected[i]);
  }
}

TEST(TemplateWord, ReadsLikePythonDocxOnFixtures) {
  // expected.json holds what python-docx and re give for each fixture (make_fixtures.py).
  const Json expected = Json::parse(testing_support::read_file(word_fixture("expected.json")));
  ASSERT_GE(expected.size(), 10u);
  for (const auto& [name, outcome] : expected.items()) {
    SCOPED_TRACE(name);
    const fs::path file = word_fixture(name);
    if (outcome.contains("raises")) {
      EXPECT_THROW(probe::analyze_template(file), probe::TemplateReadError);
      continue;
    }
    std::vector<TemplatePlaceholder> result;
    const std::string out = warned_by(file, &result);
    if (outcome.contains("placeholders")) {
      EXPECT_EQ(as_json(result), outcome["placeholders"]);
      EXPECT_EQ(out, "");
    } else {  // "warning", or "refused" where this reader is stricter than python-docx
      EXPECT_TRUE(result.empty());
      EXPECT_EQ(out.rfind("Could not open DOCX: ", 0), 0u) << out;
    }
  }
}

TEST(TemplateWord, ParagraphsComeFirstWithContextThenTablesWithout) {
  const auto found = probe::analyze_template(word_fixture("letter.docx"));
  std::vector<std::string> names;
  for (const auto& placeholder : found) names.push_back(placeholder.name);
  // Left out: names in the header, a hyperlink, a nested table, a w:t cut by a comment, and
  // INVOICE_2, customer_name, Total, A-B, TWO WORDS.
  EXPECT_EQ(names, (std::vector<std::string>{"CUSTOMER_NAME", "INVOICE_NO", "DUE_DATE", "TOTAL", "AMOUNT", "TAX",
                                             "SPACED", "ZIP", "CDATA", "PO_NUMBER", "TABLE_ONLY", "MULTI_LINE"}));
  ASSERT_EQ(found.size(), names.size());
  // Matches near the start take their context from the beginning of the paragraph; the
  // second paragraph's CUSTOMER_NAME is not reported again.
  EXPECT_EQ(found[0].context, "Dear {{CUSTOMER_NAME}}, your invoice {INVOICE_NO} is due [DUE_");
  EXPECT_EQ(found[2].context, "AME}}, your invoice {INVOICE_NO} is due [DUE_DATE].");
  EXPECT_EQ(found[3].context,
            "taxes are listed on the following page. {{ TOTAL }} is payable within thirty days of the in");
  // Runs are joined; a tab, a break, a carriage return and a run of spaces are white space
  // inside the delimiters.
  EXPECT_EQ(found[5].context, "Amount {{AMOUNT}} and tax {{\tTAX\n}}, code [\nZIP ] and {{   SPACED}}");
  EXPECT_EQ(found[6].context, "T}} and tax {{\tTAX\n}}, code [\nZIP ] and {{   SPACED}}");
  // PO_NUMBER appears in a table before its paragraph, but the paragraph pass runs first.
  EXPECT_EQ(found[9].context, "Purchase order {PO_NUMBER} applies to this invoice.");
  EXPECT_EQ(found[10].context, std::nullopt);
  EXPECT_EQ(found[11].context, std::nullopt);
}

TEST(TemplateWord, UnopenableFileWarnsOnStandardErrorWithoutLogger) {
  TempDir dir;
  const fs::path missing = dir / "missing.docx";
  // A name that would turn a terminal red is shown, not obeyed.
  const fs::path hostile = dir / "red\x1b[31m\r.docx";
  write_file(hostile, "not a zip");
  struct Case {
    fs::path file;
    std::string message;
  };
  const Case cases[] = {
      {word_fixture("not_a_zip.docx"), "Package not found at '" + word_fixture("not_a_zip.docx").string() + "'"},
      {word_fixture("damaged.docx"), "Package not found at '" + word_fixture("damaged.docx").string() + "'"},
      {missing, "Package not found at '" + missing.string() + "'"},
      {word_fixture("template_content_type.docx"),
       "file '" + word_fixture("template_content_type.docx").string() +
           "' is not a Word file, content type is "
           "'application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml'"},
      {word_fixture("doctype.docx"), "word/document.xml declares a document type"},
      {hostile, "Package not found at '" + dir.path().string() + "/red\\x1b[31m\\r.docx'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    std::vector<TemplatePlaceholder> result{{"stale", std::nullopt}};
    EXPECT_EQ(warned_by(c.file, &result), "Could not open DOCX: " + c.message + "\n");
    EXPECT_TRUE(result.empty());
  }
}

class TemplateLogging : public testing::Test {
 protected:
  void SetUp() override { core::configure_logging("DEBUG", core::LogDir::none(), true); }
  void TearDown() override { core::configure_logging("INFO", core::LogDir::none()); }
};

TEST_F(TemplateLogging, EventsGoToTheGivenLogger) {
  TempDir dir;
  fs::copy_file(word_fixture("letter.docx"), dir / "Invoice.DOTX");
  fs::copy_file(word_fixture("letter.docx"), dir / "old.doc");
  struct Case {
    fs::path file;
    Json event;  // the JSON console line without its time stamp
  };
  const Case cases[] = {
      {dir / "Invoice.DOTX", {{"ext", ".dotx"}, {"event", "Unsupported template type"}, {"level", "debug"}}},
      {dir / "old.doc", {{"ext", ".doc"}, {"event", "Unsupported template type"}, {"level", "debug"}}},
      {word_fixture("missing_document_part.docx"),
       {{"event", "Could not open DOCX: There is no item named 'word/document.xml' in the archive"},
        {"level", "warning"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    // The console handler's stream is the logger's business; the event must be on one of them.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(probe::analyze_template(c.file, &core::get_logger()).empty());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    Json line = Json::parse(out.empty() ? err : out);
    line.erase("timestamp");
    EXPECT_EQ(line, c.event);
  }
  // Without a logger an unsupported type is silent.
  EXPECT_EQ(warned_by(dir / "old.doc"), "");
}

// Writes hostile Word documents: a valid package around the document.xml that `body` (Python code
// run with the output stream `out`, writing bytes) produces, streamed so that Python never holds it.
const char* const HOSTILE_DOCX = R"(
import json, sys, zipfile
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
def para(text):
    return b"<w:p><w:r><w:t>" + text + b"</w:t></w:r></w:p>"
for path, body in json.load(sys.stdin).items():
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
                   'officeDocument" Target="word/document.xml"/></Relationships>')
        with z.open("word/document.xml", "w", force_zip64=True) as out:
            out.write(('<w:document xmlns:w="%s"><w:body>' % W).encode())
            exec(body)
            out.write(b"</w:body></w:document>")
)";

void write_hostile_docx(const std::vector<std::pair<fs::path, std::string>>& files) {
  Json request = Json::object();
  for (const auto& [path, body] : files) request[path.string()] = body;
  testing_support::python(HOSTILE_DOCX, request.dump());
}

// A sparse file of `size` bytes, zeros but for the texts at their offsets.
void write_sparse(const fs::path& file, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& texts) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const auto& [offset, text] : texts) {
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(text.size()));
  }
  ::close(fd);
}

// The largest resident set of this process so far, in MiB.
long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

std::vector<std::string> names_of(const std::vector<TemplatePlaceholder>& placeholders) {
  std::vector<std::string> names;
  for (const auto& placeholder : placeholders) names.push_back(placeholder.name);
  return names;
}

std::string capped(std::string_view file_type, std::string_view limit, std::uint64_t value) {
  return "template_read_capped: file_type=" + std::string(file_type) + " " + std::string(limit) + "=" +
         std::to_string(value);
}

// Hostile templates stop at the bounds with what was found before them, quickly and in little
// memory; the findings learn of the cap from the warning.
TEST(TemplateBounds, HostileTemplatesStopAtTheBoundsKeepingWhatWasFound) {
  TempDir dir;
  // A sparse 512 MiB page: a placeholder at the start, one past the bound, and a character the
  // bound cuts in two (which must not read as bad UTF-8).
  const fs::path sparse = dir / "sparse.html";
  const auto cut = probe::TEMPLATE_MAX_HTML_BYTES - 1;
  write_sparse(sparse, std::uint64_t{512} << 20, {{0, "<p>{{EARLY}}</p>"}, {cut, "\u20ac"}, {cut + 16, "{{LATE}}"}});
  const std::uint64_t xml_bound = probe::TEMPLATE_MAX_DOCX_XML_BYTES;
  write_hostile_docx({
      // ~250 MiB of document.xml from a file of a few hundred KiB: a placeholder, a table, a long
      // paragraph of blanks running past the bound, and a placeholder after it.
      {dir / "bomb.docx", R"(
out.write(para(b"{{EARLY}}"))
out.write(b'<w:tbl><w:tblGrid><w:gridCol/></w:tblGrid><w:tr><w:tc>' + para(b"[IN_TABLE]") + b'</w:tc></w:tr></w:tbl>')
out.write(b"<w:p><w:r><w:t>{{CUT_SHORT}}")
for _ in range(250):
    out.write(b" " * (1 << 20))
out.write(b"</w:t></w:r></w:p>" + para(b"{{LATE}}"))
)"},
      // Elements nested far deeper than any document: what stands before them is kept.
      {dir / "deep.docx", R"(
out.write(para(b"{{EARLY}}") + b"<w:sdt>" * 200000 + para(b"{{LATE}}") + b"</w:sdt>" * 200000)
)"},
      // A 12 MiB comment inside a w:t ends its text, a 12 MiB attribute is read past: neither is
      // kept nor rescanned piece by piece.
      {dir / "long_tokens.docx", R"(
out.write(b"<w:p><w:r><w:t>{{EARLY}}<!--" + b"-x" * (6 << 20) + b"-->{{COMMENTED}}</w:t></w:r></w:p>")
out.write(b'<w:p w:rsidR="' + b"0" * (12 << 20) + b'">' + b"<w:r><w:t>{{LATE}}</w:t></w:r></w:p>")
)"},
  });
  struct Case {
    fs::path file;
    std::vector<std::string> names;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {sparse, {"EARLY"}, capped(".html", "limit_bytes", probe::TEMPLATE_MAX_HTML_BYTES)},
      {dir / "bomb.docx", {"EARLY", "CUT_SHORT", "IN_TABLE"}, capped(".docx", "limit_bytes", xml_bound)},
      {dir / "deep.docx", {"EARLY"}, capped(".docx", "limit_depth", probe::TEMPLATE_MAX_XML_DEPTH)},
      {dir / "long_tokens.docx", {"EARLY", "LATE"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const auto analysis = probe::analyze_template_within_bounds(c.file);
    EXPECT_EQ(names_of(analysis.placeholders), c.names);
    EXPECT_EQ(analysis.capped_warning, c.warning);
#if !defined(__SANITIZE_ADDRESS__)
    // Reading any of these whole would take gigabytes.
    EXPECT_LT(peak_rss_mib(), 256);
#endif
  }
}

TEST(TemplateBounds, TheFindingsSayWhenTheTemplateReadWasCapped) {
  TempDir dir;
  fs::create_directories(dir / "desk");
  write_sparse(dir / "desk" / "invoice_template.html", std::uint64_t{64} << 20, {{0, "<p>{{EARLY}}</p>"}});
  const auto artifacts = probe::run_probe_assessment(dir / "desk", dir / "report");
  const Json findings = Json::parse(testing_support::read_file(artifacts.findings_path));
  ASSERT_EQ(findings["template_placeholders"].size(), 1u);
  EXPECT_EQ(findings["template_placeholders"][0]["name"], "EARLY");
  EXPECT_EQ(findings["warnings"], Json::array({capped(".html", "limit_bytes", probe::TEMPLATE_MAX_HTML_BYTES)}));
}

TEST(TemplateBounds, NestingUpToTheBoundIsRead) {
  TempDir dir;
  // The document, the body and the paragraph's own three levels, in sdt wrappers that python-docx
  // would not look into either: only the depth decides.
  const std::uint32_t wrappers = probe::TEMPLATE_MAX_XML_DEPTH - 2 - 4;
  const std::string nest =
      "out.write(b'<w:sdt>' * {n} + b'<w:p><w:r><w:t><w:x/></w:t></w:r></w:p>' + b'</w:sdt>' * {n})";
  const auto body = [&](std::uint32_t n) {
    return "out.write(para(b'{{NAME}}'))\n" + std::regex_replace(nest, std::regex("\\{n\\}"), std::to_string(n));
  };
  write_hostile_docx({{dir / "at_bound.docx", body(wrappers)}, {dir / "past_bound.docx", body(wrappers + 1)}});
  const auto at_bound = probe::analyze_template_within_bounds(dir / "at_bound.docx");
  EXPECT_EQ(names_of(at_bound.placeholders), std::vector<std::string>{"NAME"});
  EXPECT_EQ(at_bound.capped_warning, std::nullopt);
  const auto past_bound = probe::analyze_template_within_bounds(dir / "past_bound.docx");
  EXPECT_EQ(names_of(past_bound.placeholders), std::vector<std::string>{"NAME"});
  EXPECT_EQ(past_bound.capped_warning, capped(".docx", "limit_depth", probe::TEMPLATE_MAX_XML_DEPTH));
}

TEST(TemplateBounds, PlaceholdersAreKeptUpToTheirBounds) {
  TempDir dir;
  // Distinct names AAA, AAB, ...: 1,500 of them in HTML, in a Word paragraph and in a Word table.
  // (An HTML page is read too short to hold names and contexts past their bound.)
  std::string page;
  std::vector<std::string> first;
  for (int i = 0; i < 1500; ++i) {
    const std::string name = {static_cast<char>('A' + i / 676), static_cast<char>('A' + i / 26 % 26),
                              static_cast<char>('A' + i % 26)};
    page += "{" + name + "} ";
    if (first.size() < probe::TEMPLATE_MAX_PLACEHOLDERS) first.push_back(name);
  }
  // A name longer than all that may be kept stops the read; what came before stays.
  const std::string long_name = "{{FIRST}} {" + std::string(probe::TEMPLATE_MAX_PLACEHOLDER_BYTES, 'L') + "} [LAST]";
  write_file(dir / "many.html", page);
  const auto in_table = [](const std::string& text) {
    return "out.write(b'<w:tbl><w:tblGrid><w:gridCol/></w:tblGrid><w:tr><w:tc>' + para(" + Json(text).dump() +
           ".encode()) + b'</w:tc></w:tr></w:tbl>')";
  };
  write_hostile_docx({
      {dir / "many.docx", "out.write(para(" + Json(page).dump() + ".encode()))"},
      {dir / "many_in_table.docx", in_table(page)},
      {dir / "long.docx", "out.write(para(" + Json(long_name).dump() + ".encode()) + para(b'{{LATER}}'))"},
      {dir / "long_in_table.docx", in_table(long_name)},
  });
  const auto count_cap = [](std::string_view type) {
    return capped(type, "limit_placeholders", probe::TEMPLATE_MAX_PLACEHOLDERS);
  };
  const auto bytes_cap = [](std::string_view type) {
    return capped(type, "limit_placeholder_bytes", probe::TEMPLATE_MAX_PLACEHOLDER_BYTES);
  };
  struct Case {
    std::string file;
    std::vector<std::string> names;
    std::string warning;
  };
  const Case cases[] = {
      {"many.html", first, count_cap(".html")},
      {"many.docx", first, count_cap(".docx")},
      {"many_in_table.docx", first, count_cap(".docx")},
      {"long.docx", {"FIRST"}, bytes_cap(".docx")},
      {"long_in_table.docx", {"FIRST"}, bytes_cap(".docx")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto analysis = probe::analyze_template_within_bounds(dir / c.file);
    EXPECT_EQ(names_of(analysis.placeholders), c.names);
    EXPECT_EQ(analysis.capped_warning, c.warning);
  }
}

TEST(TemplateHtml, PatternByPatternOverTheWholeText) {
  TempDir dir;
  const fs::path page = dir / "Invoice.HTM";
  write_file(page,
             "<html><head><script>var row = data[ID];</script></head>\r\n"
             "<body><p>Total due: {{AMOUNT}}</p>\r<p>{ AMOUNT } [AMOUNT]</p></body></html>");
  const auto found = probe::analyze_template(page);
  // {{AMOUNT}} comes first although [ID] stands before it; AMOUNT is reported once. Line
  // endings reach the context as "\n".
  EXPECT_EQ(
      as_json(found),
      Json::array({
          {"AMOUNT", "D];</script></head>\n<body><p>Total due: {{AMOUNT}}</p>\n<p>{ AMOUNT } [AMOUNT]</p></body></"},
          {"ID", "<html><head><script>var row = data[ID];</script></head>\n<body><p>Total due: {{"},
      }));
}

TEST(TemplateHtml, TextThatIsNotUtf8Throws) {
  TempDir dir;
  const char* const bodies[] = {
      "{{AMOUNT}} \xff",          // a byte that starts nothing
      "{{AMOUNT}} \xed\xa0\x80",  // an encoded surrogate
      "{{AMOUNT}} \xc0\xaf",      // an overlong form
      "{{AMOUNT}} \xe2\x82",      // cut short at the end
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(Json(std::string(body)).dump(-1, ' ', true, Json::error_handler_t::replace));
    write_file(dir / "page.html", body);
    EXPECT_THROW(probe::analyze_template(dir / "page.html"), probe::TemplateReadError);
  }
  EXPECT_THROW(probe::analyze_template(dir / "missing.html"), probe::TemplateReadError);
}

TEST(TemplateHtml, MatchesPythonReOnATableOfCases) {
  expect_html_matches_python({
      "Dear {{CUSTOMER_NAME}}, your invoice {INVOICE_NO} is due [DUE_DATE].",
      "{{ TOTAL }} {{INVOICE_2}} {{ customer_name }} {{Total}} {A B} [A-B] {}",
      "{{{NAME}}} {{NAME} {NAME}} [[NAME]] {[X]} [{Y}]",  // nested and unbalanced delimiters
      // White space as Python's \s knows it: ASCII, information separators, NEL, NBSP, ideographic
      // space, line and paragraph separators.
      "{{\n TAX \t}} {\v\fA\034} [\037B\u0085] {\u00a0C\u3000} [\u2028D\u2029]",
      // Neither a zero-width space nor É nor a full-width A belongs in a placeholder.
      "{\u200bA} [B\u200b] {\u00c9} [\uff21]",
      "{{A}}{{A}}{B}{{B}} {{C}\r\n}",
      "\U0001F600\U0001F600 " + std::string(50, 'x') + " {LONG} " + std::string(45, 'y') + " \U0001F600",
      "\uFEFF{{BOM}}",
      "",
  });
}

TEST(TemplateHtml, MatchesPythonReOnRandomTexts) {
  // Delimiters, name characters and white space of every kind are frequent, so the texts hold
  // many near-placeholders; astral characters check that context counts code points.
  const std::u32string alphabet =
      U"{{{}}}[[]]AAABBZ___a1 \t\n\r\x0b\x0c\x1c\x1f\x85\xa0\u2028\u3000\u200b\xe9\U0001F600";
  std::mt19937 random(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, i % 10 == 0 ? 200 : 40)(random);
    std::u32string text;
    for (std::size_t j = 0; j < length; ++j) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    texts.push_back(utf8(text));
  }
  expect_html_matches_python(texts);
}

TEST(TemplateHtml, HostileTextsTakeLinearTime) {
  // Each opener is followed by a long run that never closes; a backtracking matcher, or one that
  // rescans the run from every opener, would not finish.
  TempDir dir;
  const std::size_t n = 1 << 20;
  std::string many_openers;
  for (std::size_t i = 0; i < n / 2; ++i) many_openers += "{A";
  const std::string texts[] = {
      std::string(n, '{'),
      "{{ " + std::string(n, 'A') + " }",
      "[" + std::string(n, ' ') + std::string(n, '_') + std::string(n, ' ') + "]",
      many_openers + "}",
  };
  const std::size_t expected_count[] = {0, 1, 1, 1};  // the second: "{ AAA... }" after the first brace
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    write_file(dir / "page.html", texts[i]);
    EXPECT_EQ(probe::analyze_template(dir / "page.html").size(), expected_count[i]);
  }
}

}  // namespace
