// The hosted upload: what the payload carries, what refuses it, and one real exchange with a test intake
// on 127.0.0.1 over HTTPS (its certificate trusted through SSL_CERT_FILE, as any user can) or loopback HTTP.
#include "funnel/upload.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "funnel/intake_server.h"
#include "probe/artifacts.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using intake_testing::Answer;
using intake_testing::IntakeServer;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The baseline page holds the three phrases that the "page without brand" case reports as missing.
// It also contains the support address, so the payloads accepted below depend on that address
// being exempt from the e-mail rule.
const std::string SAFE_HTML =
    "<html><body><header>Prepared by Oskel Automation</header><p>Generated 2024-05-01</p>"
    "<h2>Local-first privacy note</h2><p>Local automation that stays on your machine</p>"
    "<footer>" +
    std::string(core::SUPPORT_EMAIL) + "</footer></body></html>\n";

// Both redaction flags are true and the sample list is empty; validation cases break one of these
// at a time. The text is parsed anew on each call, so a change to one copy cannot reach another.
Json redacted_findings() {
  return Json::parse(R"({
    "schema": "OskelProbeFindingsV2", "redacted": true,
    "tree": {"root": "<path:0123456789ab>", "redacted": true, "entries": []},
    "columns": {"Customer": {"sample_values": [], "aliases": ["customer_name"]}}
  })");
}

// Validation accepts this payload as it stands, so a refusal in a case can be put down to the
// change that case makes. If a new rule refuses it, the tests that expect success fail as well.
Json valid_payload() {
  return Json{
      {"schema", "OskelHostedReportUploadV1"},       {"intake_id", "intake-42"},
      {"generated_at", "2024-05-01T10:00:00+00:00"}, {"automation_surface_report_html", SAFE_HTML},
      {"redacted_findings", redacted_findings()},    {"report_summary", Json{{"status", "ready"}, {"score", 0.85}}}};
}

// The message of the HostedReportPayloadError that `action` throws; empty when it throws nothing.
std::string refusal(const std::function<void()>& action) {
  // Only the payload error is caught. Anything else escapes to GoogleTest and fails the test, so
  // an unexpected exception is not mistaken for acceptance. An error with an empty message would
  // look the same as no error.
  try {
    action();
  } catch (const core::HostedReportPayloadError& error) {
    return error.what();
  }
  return "";
}

// ---- building the payload ----

class UploadPayload : public testing::Test {
 protected:
  // Both files are written up front, so a test replaces only the one it is about.
  UploadPayload() : artifacts_(probe::artifact_paths(dir_.path())) {
    write_file(artifacts_.automation_surface_report_path, SAFE_HTML);
    write_file(artifacts_.redacted_findings_path, core::encode_json(redacted_findings()));
  }

  // Must stay declared before artifacts_: members are initialised in declaration order, and the
  // constructor needs dir_.path() to work out the artifact paths.
  TempDir dir_;
  probe::ProbeAssessmentArtifacts artifacts_;
};

TEST_F(UploadPayload, CarriesThePageTheRedactedFindingsAndOnlyThePublicSummary) {
  // The page mixes a CRLF and a lone CR. The payload is expected to hold a single LF in place of
  // each.
  write_file(artifacts_.automation_surface_report_path, "<p>a</p>\r\n<p>b</p>\r" + SAFE_HTML);
  // Each oddity tests one trimming rule. The number 7 becomes the text "7" and blank entries
  // vanish. Of eleven next_actions, nine are not blank and the first six stay; cutting to six
  // before dropping blanks would leave only four. A list that is not a list becomes empty, an
  // opportunity that is not an object is skipped, a null score becomes 0.0, and ten finding codes
  // are cut to eight. Members such as recommended_commands, facts and source_path must not come
  // through.
  artifacts_.assessment = Json::parse(R"({
    "generated_at": "2024-05-01T10:00:00.250000+00:00",
    "deployment_decision": {
      "status": "ready", "primary_workflow": "invoice_generation", "readiness": "ready", "score": 1,
      "reason": "Invoice source found.", "finding_codes": ["A", 7, " "],
      "next_actions": ["one", "", "two", "  ", "three", "four", "five", "six", "seven", "eight", "nine"],
      "customer_questions": "not a list",
      "recommended_commands": {"config_build": "oskel config build"}
    },
    "opportunities": [
      {"workflow": "invoice_generation", "readiness": "ready", "score": 0.91, "source_path": "x",
       "facts": ["f"], "estimate": {}, "finding_codes": [], "next_actions": ["go"]},
      "not an object",
      {"workflow": "dunning", "score": null,
       "finding_codes": ["c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"]}
    ]
  })");
  // The findings in memory differ from those on disk on purpose, so the comparison below can tell
  // which of the two was sent.
  artifacts_.redacted_findings = Json{{"in_memory", "never sent"}};

  // The blanks around the intake id are expected to survive: the builder passes the id on as
  // given.
  const Json payload = funnel::build_report_upload_payload("  intake-42 ", artifacts_);

  // The keys are collected in iteration order, so ElementsAre checks their order as well as their
  // presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_THAT(keys, testing::ElementsAre("schema", "intake_id", "generated_at", "automation_surface_report_html",
                                         "redacted_findings", "report_summary"));
  EXPECT_EQ(payload["intake_id"], "  intake-42 ");
  EXPECT_EQ(payload["generated_at"], "2024-05-01T10:00:00.250000+00:00");
  EXPECT_EQ(payload["automation_surface_report_html"], "<p>a</p>\n<p>b</p>\n" + SAFE_HTML);
  EXPECT_EQ(payload["redacted_findings"], redacted_findings());  // read back from the file
  // Comparing encoded text rather than values also pins the member order and the form of numbers:
  // the score given as the integer 1 has to come out as 1.0.
  EXPECT_EQ(core::encode_json(payload["report_summary"], core::JSON_SPACED),
            R"({"status": "ready", "primary_workflow": "invoice_generation", "readiness": "ready", "score": 1.0, )"
            R"("reason": "Invoice source found.", "finding_codes": ["A", "7"], )"
            R"("next_actions": ["one", "two", "three", "four", "five", "six"], "customer_questions": [], )"
            R"("opportunities": [{"workflow": "invoice_generation", "readiness": "ready", "score": 0.91, )"
            R"("finding_codes": [], "next_actions": ["go"]}, {"workflow": "dunning", "readiness": "", "score": 0.0, )"
            R"("finding_codes": ["c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"], "next_actions": []}]})");
}

// No assessment is set here, so the summary must still carry its full set of members, with
// needs_review as the status and an empty or zero value for the rest.
TEST_F(UploadPayload, AnEmptyAssessmentGivesTheDefaultSummary) {
  const Json payload = funnel::build_report_upload_payload("x", artifacts_);
  EXPECT_EQ(payload["generated_at"], "");
  EXPECT_EQ(core::encode_json(payload["report_summary"], core::JSON_SPACED),
            R"({"status": "needs_review", "primary_workflow": "", "readiness": "", "score": 0.0, "reason": "", )"
            R"("finding_codes": [], "next_actions": [], "customer_questions": [], "opportunities": []})");
}

TEST_F(UploadPayload, ArtifactsAreBoundedBySizeOnDiskAndMustBeJsonObjects) {
  // Pads the page with trailing blanks to an exact byte count, which leaves its required phrases
  // intact. The count must not be below SAFE_HTML.size(), because the unsigned subtraction would
  // wrap round.
  const auto page_of = [&](std::size_t bytes) { return SAFE_HTML + std::string(bytes - SAFE_HTML.size(), ' '); };
  // Pads a JSON object to an exact byte count. The 2 stands for the closing quote and brace: for
  // 100 bytes the head takes 27, the filler 71 and the ending 2.
  const auto findings_of = [&](std::size_t bytes) {
    const std::string head = R"({"redacted": true, "pad": ")";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    const char* name;
    std::string page;
    std::string findings;
    std::string refusal;
  };
  // The limits are inclusive and apply to each file separately: 900000 bytes of page and 700000 of
  // findings pass together, and one more byte in either file refuses it by name. The later cases
  // keep the size small, so that the parse or the type of the top-level value decides.
  const Case cases[] = {
      {"limits exactly", page_of(900000), findings_of(700000), ""},
      {"page one byte over", page_of(900001), findings_of(100),
       "Report artifact is too large: AUTOMATION_SURFACE_REPORT.html"},
      {"findings one byte over", page_of(900000), findings_of(700001),
       "Report artifact is too large: redacted-findings.json"},
      {"findings not JSON", SAFE_HTML, "{\"redacted\": true",
       "Report artifact is invalid JSON: redacted-findings.json"},
      {"findings with a byte-order mark", SAFE_HTML, "\xEF\xBB\xBF{\"redacted\": true}",
       "Report artifact is invalid JSON: redacted-findings.json"},
      {"findings a list", SAFE_HTML, "[{\"redacted\": true}]",
       "Report artifact must be a JSON object: redacted-findings.json"},
  };
  // Both files are rewritten for each case, so nothing is left over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(artifacts_.automation_surface_report_path, c.page);
    write_file(artifacts_.redacted_findings_path, c.findings);
    EXPECT_EQ(refusal([&] { funnel::build_report_upload_payload("x", artifacts_); }), c.refusal);
  }
}

// Not refusals of the payload: these fail as themselves (HostedReportPayloadError is no runtime_error).
TEST_F(UploadPayload, AnUndecodableOrMissingPageFailsAsItself) {
  // The byte 0xFF cannot occur in UTF-8, so the page cannot be decoded.
  write_file(artifacts_.automation_surface_report_path, SAFE_HTML + "\xff");
  EXPECT_THROW(funnel::build_report_upload_payload("x", artifacts_), std::runtime_error);
  // filesystem_error derives from runtime_error too, so the next check names the narrower type to
  // tell a missing page from an undecodable one.
  fs::remove(artifacts_.automation_surface_report_path);
  EXPECT_THROW(funnel::build_report_upload_payload("x", artifacts_), fs::filesystem_error);
}

// ---- validation ----

TEST(UploadValidation, RefusesWithTheFirstRuleBroken) {
  // A case edits a fresh valid payload through change, and refusal is the whole message expected,
  // not a part of it.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string refusal;  // empty: accepted
  };
  // The accessors spell out Json& as their return type. With a deduced type they would return a
  // copy, and a case would edit that copy while the payload stayed valid.
  const auto html = [](Json& p) -> Json& { return p["automation_surface_report_html"]; };
  const auto findings = [](Json& p) -> Json& { return p["redacted_findings"]; };
  const auto column = [](Json& p) -> Json& { return p["redacted_findings"]["columns"]["Customer"]; };
  // Where a case breaks two rules, the expected text shows which is checked first. An intake id is
  // blank even when it holds a no-break space (U+00A0), but padding around a real id is accepted.
  // The redacted flag must be the JSON value true: 1 and "true" are refused. The tree flag matters
  // only when the tree is an object. For sample_values, an empty text, zero, null and false count
  // as no samples, while "Acme" is refused as a list entry or as plain text.
  const Case cases[] = {
      {"valid", [](Json&) {}, ""},
      {"other schema", [](Json& p) { p["schema"] = "OskelHostedReportUploadV2"; },
       "Unsupported hosted report upload schema."},
      {"no schema", [](Json& p) { p.erase("schema"); }, "Unsupported hosted report upload schema."},
      {"blank intake id", [](Json& p) { p["intake_id"] = " \t\u00a0"; }, "Report upload requires intake_id."},
      {"padded intake id", [](Json& p) { p["intake_id"] = "  id  "; }, ""},
      {"blank page", [&](Json& p) { html(p) = " \n "; }, "Report upload requires HTML report text."},
      {"page not text", [&](Json& p) { html(p) = 12; }, "Report upload requires HTML report text."},
      {"page without brand", [&](Json& p) { html(p) = "Generated Local-first privacy note "; },
       "Unsafe customer report HTML: missing_required_phrase:Prepared by Oskel Automation, "
       "missing_required_phrase:Local automation that stays on your machine, missing_required_phrase:" +
           std::string(core::SUPPORT_EMAIL)},
      // a term in both lists is reported twice; the path alone gives no path finding
      {"page with a credential name", [&](Json& p) { html(p) = html(p).get<std::string>() + "smtp_password /home/"; },
       "Unsafe customer report HTML: unsafe_term:smtp_password, unsafe_term:smtp_password, unsafe_term:/home/"},
      {"findings a list", [&](Json& p) { findings(p) = Json::array(); }, "Report upload requires redacted findings."},
      {"findings not redacted", [&](Json& p) { findings(p)["redacted"] = false; },
       "Report upload findings must be redacted."},
      {"redacted as text", [&](Json& p) { findings(p)["redacted"] = "true"; },
       "Report upload findings must be redacted."},
      {"redacted as one", [&](Json& p) { findings(p)["redacted"] = 1; }, "Report upload findings must be redacted."},
      {"tree not redacted", [&](Json& p) { findings(p)["tree"]["redacted"] = nullptr; },
       "Report upload tree must be redacted."},
      {"tree a list", [&](Json& p) { findings(p)["tree"] = Json::array({1}); }, ""},
      {"no tree", [&](Json& p) { findings(p).erase("tree"); }, ""},
      // raw rows are refused before any term search, even with a home path beside them
      {"raw rows column",
       [&](Json& p) {
         // The key alone breaks the raw rows rule, and the value would break the term rule with
         // /home/. The message expected is the one for raw rows.
         findings(p)["columns"]["raw_rows"] = Json{{"header", "/home/ann/x"}};
       },
       "Report upload contains raw rows."},
      {"raw rows in the summary",
       [](Json& p) {
         // The key sits inside an array in the summary and its value is 0, so the search has to go
         // through nested values of the whole payload and go by the key's presence, not its value.
         p["report_summary"]["opportunities"] = Json::array({{{"raw_rows", 0}}});
       },
       "Report upload contains raw rows."},
      {"sample values", [&](Json& p) { column(p)["sample_values"] = Json::array({"Acme"}); },
       "Report upload contains sample values."},
      {"sample value text", [&](Json& p) { column(p)["sample_values"] = "Acme"; },
       "Report upload contains sample values."},
      {"empty sample values", [&](Json& p) { column(p)["sample_values"] = ""; }, ""},
      {"zero sample values", [&](Json& p) { column(p)["sample_values"] = 0.0; }, ""},
      {"null sample values", [&](Json& p) { column(p)["sample_values"] = nullptr; }, ""},
      {"false sample values", [&](Json& p) { column(p)["sample_values"] = false; }, ""},
      {"home path in a header", [&](Json& p) { column(p)["header"] = "/home/"; },
       "Report upload contains unsafe term: /home/"},
      // the encoded text doubles the backslash, which still holds "C:\"
      {"drive path in a header", [&](Json& p) { column(p)["header"] = "C:\\"; },
       "Report upload contains unsafe term: C:\\"},
      {"first term in list order wins", [&](Json& p) { column(p)["header"] = "/home/ and C:\\x"; },
       "Report upload contains unsafe term: C:\\"},
      {"term in a key", [&](Json& p) { findings(p)["oauth_token"] = ""; },
       "Report upload contains unsafe term: oauth_token"},
      {"term in the intake id", [](Json& p) { p["intake_id"] = "generated PDF contents"; },
       "Report upload contains unsafe term: generated PDF contents"},
      {"raw_rows as text", [&](Json& p) { column(p)["header"] = "raw_rows"; },
       "Report upload contains unsafe term: raw_rows"},
      {"private key words", [&](Json& p) { column(p)["header"] = "BEGIN PRIVATE KEY"; },
       "Report upload contains unsafe term: BEGIN PRIVATE KEY"},
      {"internal member", [](Json& p) { p["report_summary"]["recommended_commands"] = Json::object(); },
       "Report upload contains internal assessment fields."},
      {"internal member name as a value", [&](Json& p) { column(p)["header"] = "recommended_commands"; },
       "Report upload contains internal assessment fields."},
      {"internal member name inside text", [&](Json& p) { column(p)["header"] = "see recommended_commands"; }, ""},
      {"non-ASCII text", [&](Json& p) { column(p)["header"] = "Caf\u00e9 \u2603 \U0001F600"; }, ""},
  };
  // Each case starts from its own valid payload; reusing one would let an earlier change decide a
  // later result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json payload = valid_payload();
    c.change(payload);
    EXPECT_EQ(refusal([&] { funnel::validate_report_upload_payload(payload); }), c.refusal);
  }
}

// A cell that slipped past redaction: an e-mail address or a card number anywhere in the payload
// (a header, a key, the page, a number) refuses it, after every other rule and without naming it.
TEST(UploadValidation, RefusesAnEmailAddressOrCardNumberLeftInThePayload) {
  // The expected texts are fixed strings, so a message that quoted the address or number it found
  // would fail the comparison.
  const std::string email = "Report upload contains an e-mail address.";
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  const auto upper_case = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string card = "Report upload contains a card-like number.";
  // The returned function captures the text by value, as it is kept in the case table after the
  // argument is gone.
  const auto header = [](const std::string& text) {
    return [text](Json& p) { p["redacted_findings"]["columns"]["Customer"]["header"] = text; };
  };
  // The text is added after the complete page, so the required phrases are still there and the
  // page rules do not refuse it first.
  const auto page_with = [](const std::string& text) {
    return [text](Json& p) { p["automation_surface_report_html"] = SAFE_HTML + "<p>" + text + "</p>"; };
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string refusal;
  };
  // A card needs a fitting length, a known grouping and a valid Luhn sum. For 4111 1111 1111 1111
  // the doubled digits give 8 + 14 and the others 8, in all 30, a multiple of ten; ending in 2 it
  // gives 31 and passes as no card. The eighteen digits in odd blocks sum to 40, so only their
  // grouping spares them. The twenty-digit number begins with a whole card number yet is accepted,
  // because a run of digits is judged as one.
  const Case cases[] = {
      {"address in a header", header("jane.doe@example.com"), email},
      {"address in a key", [](Json& p) { p["redacted_findings"]["columns"]["ops+billing@rose-garden.co.uk"] = 1; },
       email},
      {"address in the page", page_with("Write to <b>jane@example.com</b>."), email},
      {"address after an escaped line feed", header("\njane@example.com"), email},
      {"the support contact in another case", page_with(upper_case(core::SUPPORT_EMAIL)), ""},
      {"a longer address ending in the support contact", page_with("x" + std::string(core::SUPPORT_EMAIL)), email},
      {"at signs that are no address", page_with("@media a@b name@ @example.com x@.com 2 @ 3.5"), ""},
      {"an address is refused before a card", header("jane@example.com 4111 1111 1111 1111"), email},
      {"card in blocks of four", header("4111 1111 1111 1111"), card},
      {"card with hyphens", header("Card 5500-0000-0000-0004."), card},
      {"card whole", header("4111111111111111"), card},
      {"Amex in its own blocks", header("3782 822463 10005"), card},
      {"card after another number", header("12 4111 1111 1111 1111"), card},
      {"card as a JSON number", [](Json& p) { p["report_summary"]["score"] = 4111111111111111; }, card},
      {"card in the page", page_with("<td>4111-1111-1111-1111</td>"), card},
      {"nineteen digits", header("6221260000000000001"), card},
      {"Luhn check fails", header("4111 1111 1111 1112"), ""},
      {"twelve digits", header("411111111116"), ""},
      {"part of a longer number", header("41111111111111111115"), ""},
      {"fraction of a decimal", [](Json& p) { p["report_summary"]["score"] = 0.4111111111111111; }, ""},
      {"whole part of a decimal", [](Json& p) { p["report_summary"]["score"] = 4111111111111111.5; }, ""},
      {"two blanks between blocks", header("4111  1111  1111  1111"), ""},
      {"blocks unlike a card's", header("0 0 24 24 4 11 1 11 1 1 11 1 1"), ""},
      {"a scan's figures",
       [](Json& p) {
         // These numbers have long digit runs without being cards: 0.6666666666666666 has sixteen
         // digits after the point, and 1234567890123.25 has thirteen before it. They guard against
         // refusing ordinary scan results.
         p["redacted_findings"]["figures"] =
             Json::array({0.6666666666666666, 1048576, 1234567890123.25, 0.1, 1e-05, 1e16, 70.35});
         // Here digits run straight into letters inside the path markers, so they must not be read
         // as a number of their own.
         p["redacted_findings"]["tree"]["root"] = "<path:0123456789ab>/<path:4111111111ab>.csv";
         p["redacted_findings"]["scanned_at"] = "2024-05-01T10:00:00.250000+00:00";
         p["redacted_findings"]["columns"]["Customer"]["header"] = "<column:12>";
       },
       ""},
  };
  // As above, every case gets a fresh payload, and an empty refusal means that it must be
  // accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json payload = valid_payload();
    c.change(payload);
    EXPECT_EQ(refusal([&] { funnel::validate_report_upload_payload(payload); }), c.refusal);
  }
}

// ---- the exchange ----

class UploadExchange : public testing::Test {
 protected:
  // Runs once, before the first fixture object is built, so one certificate serves the whole
  // suite. The folder comes first because the certificate is made inside it.
  static void SetUpTestSuite() {
    certificate_dir_ = new TempDir();
    certificate_ = new intake_testing::Certificate(intake_testing::make_certificate(certificate_dir_->path()));
  }
  // Released in reverse order: the certificate goes before the folder that holds its files.
  static void TearDownTestSuite() {
    delete certificate_;
    delete certificate_dir_;
  }

  // Static, because GoogleTest builds a new fixture object for each test while the certificate has
  // to outlive them. The member initialisers below dereference certificate_, which works only
  // after SetUpTestSuite has run.
  static inline TempDir* certificate_dir_ = nullptr;
  static inline intake_testing::Certificate* certificate_ = nullptr;
  // Makes the intake's own certificate the trusted one for the length of a test. The next member
  // clears SSL_CERT_DIR, so a folder named in the user's environment has no say.
  ScopedEnv cert_file_{"SSL_CERT_FILE", certificate_->cert.string()};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
  // Only this server gets the certificate; http_ is built without one. Both are new for each test,
  // so the request counts checked below start from nothing.
  IntakeServer https_{certificate_};
  IntakeServer http_;
};

// The blank inside the token shows that it reaches the Authorization header unchanged.
constexpr const char* TOKEN = "tok-Secret 123";

TEST_F(UploadExchange, SendsOnePostWithTheFourHeadersAndTheCompactAsciiBody) {
  Json payload = valid_payload();
  payload["intake_id"] = " caf\u00e9 \u2603 \U0001F600 ";
  // Picks numbers whose written form is easily got wrong: large and small exponents, negative
  // zero, an integer and an exact decimal.
  payload["redacted_findings"]["figures"] = Json::array({1e16, 0.1, 1e-5, 100, -0.0, 123456789.125});

  const auto result =
      funnel::upload_report_payload(https_.url("https", "127.0.0.1", "/api/reports?v=1"), TOKEN, payload);

  EXPECT_EQ(result, (funnel::UploadResult{"received", "q-1", "/checkout/q-1"}));
  const auto requests = https_.requests();
  // An assertion rather than an expectation, because front() on an empty list is undefined.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.method + " " + request.target + " " + request.version, "POST /api/reports?v=1 HTTP/1.1");
  // Checks that the header was sent exactly once. An absent header gives a marker text instead of
  // a dereferenced end iterator, so the test reports it and goes on.
  const auto header = [&](const char* name) {
    EXPECT_EQ(request.headers.count(name), 1u) << name;
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string("<absent>") : found->second;
  };
  EXPECT_EQ(header("Authorization"), std::string("Bearer ") + TOKEN);
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("User-Agent"), "OskelScan/1.0");
  EXPECT_EQ(header("Content-Length"), std::to_string(request.body.size()));
  // With an Expect header a client may hold back the body until the server sends an interim
  // answer.
  EXPECT_EQ(request.headers.count("Expect"), 0u);
  // Python decodes the payload and encodes it again as an independent reference. json.dumps
  // escapes non-ASCII characters by default, and the separators leave out the blanks, so the
  // comparison covers escapes, number forms and member order byte for byte.
  const std::string expected = testing_support::python(
      "import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), separators=(',', ':')))",
      core::encode_json(payload));
  EXPECT_EQ(request.body, expected);
  EXPECT_THAT(request.body, Not(HasSubstr(TOKEN)));
}

TEST_F(UploadExchange, ReadsTheAnswerOrRefusesIt) {
  struct Case {
    const char* name;
    Answer answer;
    funnel::UploadResult result;
    std::string refusal;
  };
  // This is valid JSON with a good status, but longer than the client reads. Cut short, it loses
  // its closing quote and brace, which is why invalid JSON is the refusal expected.
  const std::string long_object = R"({"status": "received", "pad": ")" + std::string(250000, 'x') + "\"}";
  // Values that are not text are turned into text the way Python writes them: true becomes True
  // and the list becomes ['a', 1.0]. A missing status reads as unknown, other missing members as
  // empty. An error status is refused by code and reason, without a word from the body.
  const Case cases[] = {
      {"no status", Answer(200, R"({"quote_id": 7, "checkout_path": ["a", 1.0]})"), {"unknown", "7", "['a', 1.0]"}, ""},
      {"status not text", Answer(201, R"({"status": true, "quote_id": 2.5})"), {"True", "2.5", ""}, ""},
      {"empty body", Answer(200, ""), {}, "Report upload returned invalid JSON."},
      {"array", Answer(200, "[1, 2]"), {}, "Report upload returned an invalid payload."},
      {"cut at the read limit", Answer(200, long_object), {}, "Report upload returned invalid JSON."},
      {"server error", Answer(500, "secret body text"), {}, "Report upload failed: 500 Internal Server Error"},
      {"refused token", Answer(401, R"({"status": "denied"})"), {}, "Report upload failed: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    https_.answer_with(c.answer);
    funnel::UploadResult result;
    EXPECT_EQ(refusal([&] { result = funnel::upload_report_payload(https_.url("https"), TOKEN, valid_payload()); }),
              c.refusal);
    // After a refusal the result was not assigned, so it is compared only when the answer was
    // accepted.
    if (c.refusal.empty()) {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST_F(UploadExchange, ARedirectIsRefusedAndNotFollowed) {
  // The redirect leads to the second test server, so a client that followed it would leave a
  // request there.
  https_.answer_with(Answer(302, "", http_.url("http", "127.0.0.1", "/elsewhere")));
  EXPECT_EQ(refusal([&] { funnel::upload_report_payload(https_.url("https"), TOKEN, valid_payload()); }),
            "Report upload failed: 302 Found");
  // One request on the first server and none on the second show that neither the token nor the
  // report went on to the new address.
  EXPECT_EQ(https_.requests().size(), 1u);
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(UploadExchange, EveryWaitIsBoundedByTheTimeOut) {
  intake_testing::SilentListener silent;  // takes the connection, never answers the TLS greeting
  https_.answer_with(Answer::stalled());  // reads the whole request, never answers it
  // The two addresses stall at different stages: the first during the TLS handshake, the second
  // after the request has been sent. Both waits must end.
  const std::string urls[] = {"https://127.0.0.1:" + std::to_string(silent.port()) + "/api/reports",
                              https_.url("https")};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // A steady clock is used because a change of the system time would spoil the measurement. The
    // time-out is 1 second, and the limit of 4 leaves room for a slow machine.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(refusal([&] { funnel::upload_report_payload(url, TOKEN, valid_payload(), 1); }),
                StartsWith("Report upload failed: "));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
  // Only the second address belongs to this server, and the count of one shows that the timed-out
  // upload was not tried again.
  EXPECT_EQ(https_.requests().size(), 1u);
}

TEST_F(UploadExchange, AServerThatDripsBytesIsCutOffAtTheDeadline) {
  // A pause of 200 ms is well under the 1 second time-out passed below, so waiting for the next
  // byte does not end the exchange. Only the overall limit of 2 seconds can, and the message must
  // name it.
  const intake_testing::DrippingServer dripping(std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal([&] { funnel::upload_report_payload(dripping.url(), TOKEN, valid_payload(), 1, 2); }),
            "Report upload failed: Timed out after 2 seconds in all");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// The upload trusts what OpenSSL's default paths name: SSL_CERT_FILE and SSL_CERT_DIR stand in for
// the system's bundle and folder. Without them the intake's certificate is a stranger.
TEST_F(UploadExchange, TrustsTheCertificatesThatOpenSslVariablesName) {
  const TempDir hashed;  // a certificate folder as OpenSSL reads one: links named by subject hash
  fs::copy_file(certificate_->cert, hashed / "intake.pem");
  // Without the hashed links the folder case would fail for a reason unrelated to the upload, so
  // the test stops here if the command fails.
  ASSERT_EQ(testing_support::run_command({"openssl", "rehash", hashed.path().string()}).exit_code, 0);
  const TempDir other;
  // Made by the same function as the intake's certificate, so being a different certificate is
  // what has to make it fail.
  const intake_testing::Certificate stranger = intake_testing::make_certificate(other.path());
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    bool trusted;
  };
  const Case cases[] = {
      {"file", certificate_->cert.string(), std::nullopt, true},
      {"folder", std::nullopt, hashed.path().string(), true},
      {"neither: the system's store", std::nullopt, std::nullopt, false},
      {"another certificate", stranger.cert.string(), std::nullopt, false},
      {"empty values count as unset", "", "", false},
  };
  // Counts the uploads that should have arrived. The server's total must match after each case,
  // running 1, 2, 2, 2, 2, which shows that a failed certificate check sends no request.
  std::size_t trusted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These override the fixture's own settings for one case and must stay alive until the upload
    // below has returned.
    const ScopedEnv file("SSL_CERT_FILE", c.file);
    const ScopedEnv dir("SSL_CERT_DIR", c.dir);
    const std::string message =
        refusal([&] { funnel::upload_report_payload(https_.url("https"), TOKEN, valid_payload()); });
    if (c.trusted) {
      EXPECT_EQ(message, "");
      ++trusted;
    } else {
      EXPECT_THAT(message, StartsWith("Report upload failed: SSL certificate problem"));
    }
    EXPECT_EQ(https_.requests().size(), trusted);
  }
}

TEST_F(UploadExchange, PlainHttpOnlyToALoopbackHost) {
  struct Case {
    std::string url;
    bool sent;
  };
  const Case cases[] = {
      {http_.url("http", "127.0.0.1"), true},
      {http_.url("http", "localhost"), true},
      {http_.url("http", "LocalHost"), true},
      {https_.url("HTTPS"), true},
      {"http://example.com/api/reports", false},
      {"http://127.0.0.2:1/api/reports", false},
      {"http://localhost.example.com/api/reports", false},
      {"ftp://127.0.0.1/api/reports", false},
      {"127.0.0.1/api/reports", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string message = refusal([&] { funnel::upload_report_payload(c.url, TOKEN, valid_payload()); });
    EXPECT_EQ(message, c.sent ? "" : "Report upload URL must use HTTPS.");
  }
  // Three cases went to the plain server and one to the HTTPS server, so the accepted addresses
  // really were used and the refused ones added nothing.
  EXPECT_EQ(http_.requests().size(), 3u);
  EXPECT_EQ(https_.requests().size(), 1u);
  // IPv6 loopback passes the rule; whether it connects depends on the machine.
  EXPECT_THAT(refusal([&] { funnel::upload_report_payload("http://[::1]:1/api/reports", TOKEN, valid_payload(), 1); }),
              Not(HasSubstr("must use HTTPS")));
}

TEST_F(UploadExchange, NothingIsSentForARefusedPayload) {
  Json payload = valid_payload();
  // One broken rule is enough here, since the upload runs the same checks as the validation tests
  // above.
  payload["redacted_findings"]["redacted"] = false;
  EXPECT_EQ(refusal([&] { funnel::upload_report_payload(https_.url("https"), TOKEN, payload); }),
            "Report upload findings must be redacted.");
  // the payload is checked before the address
  EXPECT_EQ(refusal([&] { funnel::upload_report_payload("http://example.com/", TOKEN, payload); }),
            "Report upload findings must be redacted.");
  // Covers both attempts: neither reached the server.
  EXPECT_TRUE(https_.requests().empty());
}

TEST_F(UploadExchange, NoErrorMessageCarriesTheTokenOrTheAnswerBody) {
  const std::string token = "Secret-Token-4711";
  // The body repeats the token, so a message that quoted the answer would give it away.
  https_.answer_with(Answer(500, "body that names " + token));
  int closed_port = 0;
  {
    // The listener is there only to obtain a free port. It is destroyed at the end of the block,
    // so the port is closed by the time it is used.
    intake_testing::SilentListener listener;
    closed_port = listener.port();
  }
  // Four ways to fail, each with the token close at hand: in the answer body, in the header of a
  // request that cannot connect, in a host name that cannot resolve (.invalid is a reserved
  // domain), and in a token that would add a header line of its own.
  const std::function<void()> failures[] = {
      [&] { funnel::upload_report_payload(https_.url("https"), token, valid_payload()); },
      [&] {
        funnel::upload_report_payload("https://127.0.0.1:" + std::to_string(closed_port) + "/", token, valid_payload());
      },
      [&] { funnel::upload_report_payload("https://" + token + ".invalid/api/reports", token, valid_payload(), 2); },
      [&] { funnel::upload_report_payload(https_.url("https"), token + "\r\nX-Injected: 1", valid_payload()); },
  };
  for (const auto& failure : failures) {
    const std::string message = refusal(failure);
    // Only the common beginning is checked, as the four failures differ in the rest of their text.
    EXPECT_THAT(message, StartsWith("Report upload"));
    EXPECT_THAT(message, Not(HasSubstr(token)));
    EXPECT_THAT(message, Not(HasSubstr("body that names")));
  }
  EXPECT_EQ(https_.requests().size(), 1u);  // the token with a line break was never sent
}

}  // namespace

namespace {

// A token too short to be a secret is not masked: masking a one-letter token would star out that letter
// everywhere in the message.
TEST_F(UploadExchange, ShortTokensLeaveTheMessageIntact) {
  https_.answer_with(Answer(503, "{}"));
  // The letters t and e both occur in the expected message, so masking them would show at once.
  for (const char* token : {"t", "e", "2"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(refusal([&] { funnel::upload_report_payload(https_.url("https"), token, valid_payload()); }),
              "Report upload failed: 503 Service Unavailable");
  }
}

}  // namespace
