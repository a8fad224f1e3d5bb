/*
 * Runs batches and single messages through the SMTP dispatcher against a local test server, then
 * checks what a caller can observe: status, reply code, classification, pauses, progress calls and
 * log events. The log callback writes into a Recorder owned by the test, and make_dispatcher also
 * replaces the sleep callback, so back-off is checked by value and costs no waiting time. Stored
 * messages are parsed by Python's email package, which keeps the check on the MIME output
 * independent of the C++ code that built it.
 */
#include "dispatch/dispatcher.h"

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/smtp_oauth.h"
#include "dispatch/smtp_secrets.h"
#include "dispatch/smtp_test_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using dispatch::DispatchItem;
using dispatch::DispatchResult;
using testing_support::TempDir;

// The dispatcher's callbacks hold a reference to this object, so it must be declared before the
// dispatcher and outlive it.
struct Recorder {
  // Only the event text is kept; the log fields passed with it are dropped.
  std::vector<std::string> events;
  std::vector<double> pauses;
  std::vector<std::pair<std::size_t, std::size_t>> progress;
};

// The default delay of 0.5 and four times that, 2.0, are exact in binary floating point, so tests
// can compare recorded pauses with plain equality. Without a state_dir argument the option stays
// empty.
dispatch::SMTPDispatcher make_dispatcher(const smtp_test::SmtpServer& server, Recorder& recorder,
                                         const std::string& password = "s3cret", double delay = 0.5,
                                         std::optional<fs::path> state_dir = {}) {
  dispatch::DispatcherOptions options;
  options.host = "localhost";
  options.port = server.port();
  options.username = "alice";
  options.password = password;
  options.from_email = "Billing <billing@example.test>";
  options.email_delay = delay;
  options.state_dir = std::move(state_dir);
  // The event arrives as a view, so emplace_back copies it into an owned string that stays valid
  // after the callback returns.
  options.log = [&recorder](std::string_view event, const core::LogFields&) { recorder.events.emplace_back(event); };
  options.sleep = [&recorder](double seconds) { recorder.pauses.push_back(seconds); };
  return dispatch::SMTPDispatcher(std::move(options));
}

std::vector<DispatchItem> items_for(const std::vector<std::string>& recipients) {
  std::vector<DispatchItem> items;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    items.push_back({recipients[i], "INV-" + std::to_string(100 + i), static_cast<std::int64_t>(i + 2), "Invoice",
                     "<p>Hello</p>", std::nullopt});
  }
  return items;
}

// One letter per result: s(ent), f(ailed), k (skipped).
std::string statuses(const std::vector<DispatchResult>& results) {
  std::string out;
  // SKIPPED is handled first and gets its own letter, so it cannot be mistaken for the 's' of a
  // sent item.
  for (const auto& r : results)
    out += r.status == dispatch::DispatchStatus::SKIPPED ? 'k' : dispatch::status_value(r.status)[0];
  return out;
}

// Four recipients lead to three kinds of outcome: accepted, refused for good (550) and refused for
// now (451). The two refusals in a row must not end the batch, so the last item is still sent.
TEST(Dispatcher, SendsRefusesAndPacesABatch) {
  smtp_test::SmtpServer server("starttls");
  TempDir dir;
  testing_support::write_file(dir / "INV-100.pdf", "%PDF-1.4 fake");
  auto items = items_for({"ok1@example.test", "bad@example.test", "later@example.test", "ok2@example.test"});
  items[0].pdf_path = dir / "INV-100.pdf";
  items[3].invoice_number.clear();
  items[3].line_number = 7;
  Recorder recorder;
  auto dispatcher = make_dispatcher(server, recorder);
  const auto results = dispatcher.dispatch_batch(
      items, [&](std::size_t done, std::size_t total) { recorder.progress.emplace_back(done, total); });

  // This must be fatal: the checks below index results[0] to results[3], which would read past the
  // end of a shorter vector.
  ASSERT_EQ(statuses(results), "sffs");
  EXPECT_EQ(results[0].classification, "accepted");
  EXPECT_EQ(results[0].smtp_code, 250);
  EXPECT_EQ(results[1].smtp_code, 550);
  EXPECT_EQ(results[1].classification, "permanent");
  // The text names the recipient and keeps the server's own wording with its enhanced code 5.1.1;
  // the basic code 550 is reported separately in smtp_code.
  EXPECT_EQ(results[1].error_message,
            "Failed to send to bad@example.test: 5.1.1 <bad@example.test>: Recipient address rejected: User unknown");
  EXPECT_EQ(results[2].smtp_code, 451);
  EXPECT_EQ(results[2].classification, "transient");
  EXPECT_EQ(results[3].invoice_number, "INV-0007");      // no number: the padded line number
  // Four items leave one entry: ok1 pauses, while the 550 and the plain 451 add nothing and ok2 is
  // last. A transient refusal alone therefore does not trigger the longer back-off.
  EXPECT_EQ(recorder.pauses, std::vector<double>{0.5});  // after a success, never after the last item
  // Progress counts refused items too, so it reaches 4 of 4 although only two were sent.
  EXPECT_EQ(recorder.progress.size(), 4U);
  EXPECT_EQ(recorder.progress.back(), (std::pair<std::size_t, std::size_t>{4, 4}));
  EXPECT_NE(std::find(recorder.events.begin(), recorder.events.end(), "SMTP connected"), recorder.events.end());

  // The script prints an empty 'pdf' when there is no attachment, so a lost one shows up as a
  // failed comparison below and not as a Python index error.
  const auto parsed = nlohmann::json::parse(testing_support::python(
      "import email, email.policy, json, sys\n"
      "m = email.message_from_binary_file(open('" +
      (server.out() / "1.eml").string() +
      "', 'rb'), policy=email.policy.default)\n"
      "att = [p for p in m.iter_attachments()]\n"
      "json.dump({'to': str(m['to']), 'from': str(m['from']), 'files': [a.get_filename() for a in att],"
      " 'pdf': att[0].get_content().decode() if att else ''}, sys.stdout)"));
  EXPECT_EQ(parsed["to"], "ok1@example.test");
  EXPECT_EQ(parsed["from"], "Billing <billing@example.test>");
  EXPECT_EQ(parsed["files"], nlohmann::json::array({"INV-100.pdf"}));
  EXPECT_EQ(parsed["pdf"], "%PDF-1.4 fake");
}

// In the first case the fifth refusal trips the limit, and the three good recipients after it are
// skipped without being tried. The second case has eight failures but never more than four in a
// row, so its last item is still sent.
TEST(Dispatcher, StopsAfterFiveFailuresInARow) {
  struct Case {
    std::vector<std::string> recipients;
    // Serves as the expected result and as the trace label that names the failing case.
    const char* statuses;
  };
  const std::string bad = "bad@example.test";
  const std::string ok = "ok@example.test";
  const Case cases[] = {
      {{bad, bad, bad, bad, bad, ok, ok, ok}, "fffffkkk"},
      {{bad, bad, bad, bad, ok, bad, bad, bad, bad, ok}, "ffffsffffs"},  // a success resets the count
      {{}, ""},
  };
  // This server mode is paired with use_tls = false below; the starttls tests leave that option at
  // its default.
  smtp_test::SmtpServer server("implicit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses);
    // A new recorder for each case keeps events and pauses of one batch out of the checks of the
    // next.
    Recorder recorder;
    // The options are copied while the temporary dispatcher still exists, so the copy can be
    // changed freely. Its callbacks still point at this round's recorder.
    dispatch::DispatcherOptions options = make_dispatcher(server, recorder, "s3cret", 0).options();
    options.use_tls = false;
    const auto results = dispatch::SMTPDispatcher(options).dispatch_batch(items_for(c.recipients));
    EXPECT_EQ(statuses(results), c.statuses);
    for (const auto& r : results) {
      if (r.status != dispatch::DispatchStatus::SKIPPED) continue;
      EXPECT_EQ(r.error_message, "Batch aborted due to consecutive failures");
      EXPECT_EQ(r.classification, "skipped");
    }
    EXPECT_TRUE(recorder.pauses.empty());  // a delay of 0 never pauses
    // an empty batch still connects
    EXPECT_NE(std::find(recorder.events.begin(), recorder.events.end(), "SMTP connected"), recorder.events.end());
  }
}

// The throttled recipient comes first so that there is still an item to wait for. The expected
// pause is 4 x 0.5 = 2.0 seconds.
TEST(Dispatcher, BacksOffWhenThrottled) {
  smtp_test::SmtpServer server("starttls");
  Recorder recorder;
  const auto results =
      make_dispatcher(server, recorder).dispatch_batch(items_for({"busy@example.test", "bad@example.test"}));
  EXPECT_EQ(statuses(results), "ff");
  EXPECT_EQ(results[0].classification, "transient");
  EXPECT_EQ(recorder.pauses, std::vector<double>{2.0});  // 4 x the delay, only for the throttled one
}

TEST(Dispatcher, ConnectionFailureFailsEveryItem) {
  smtp_test::SmtpServer server("starttls");
  TempDir state;
  Recorder recorder;
  std::size_t calls = 0;
  // The fallback warning is remembered across dispatchers in the process. Other tests here also
  // use a configured password, so without the reset the first event expected below could be
  // missing.
  dispatch::reset_fallback_warning_cache();
  const auto results = make_dispatcher(server, recorder, "wrong-pass", 0.5, state.path())
                           .dispatch_batch(items_for({"ok@example.test", "ok2@example.test"}),
                                           [&](std::size_t, std::size_t) { ++calls; });
  ASSERT_EQ(statuses(results), "ff");
  // Progress is still reported once per item, although no message was attempted.
  EXPECT_EQ(calls, 2U);
  for (const auto& r : results) {
    EXPECT_EQ(r.classification, "connection");
    EXPECT_TRUE(r.error_message.starts_with("Connection failed: SMTP connection failed: (535,")) << r.error_message;
    // The error text carries the server's reply but must not reveal the password that was tried.
    EXPECT_EQ(r.error_message.find("wrong-pass"), std::string::npos);
  }
  // Without a keychain the configured password is used, with a warning; the health check ran
  // first, logged its findings and kept its state.
  ASSERT_EQ(recorder.events.size(), 4U);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the rest of each line is left open.
  EXPECT_EQ(recorder.events[0].rfind("SMTP password resolved from env/.env;", 0), 0U) << recorder.events[0];
  EXPECT_EQ(recorder.events[1].rfind("  [info] SMTP password age is unknown.", 0), 0U) << recorder.events[1];
  EXPECT_EQ(recorder.events[2].rfind("  [WARNING] SMTP connection test failed: Authentication failed after ", 0), 0U)
      << recorder.events[2];
  EXPECT_EQ(recorder.events[3], "SMTP connection failed, aborting batch");
  // The count is 1 although two items failed: it follows the failed connection, not the number of
  // items.
  EXPECT_EQ(nlohmann::json::parse(testing_support::read_file(state / "smtp_state.json"))["consecutive_failures"], 1);
}

// Unlike dispatch_batch, send_text has no result list to report a refusal in, so it throws.
TEST(Dispatcher, SendsPlainText) {
  smtp_test::SmtpServer server("starttls");
  Recorder recorder;
  make_dispatcher(server, recorder).send_text("ok@example.test", "Nightly run — alles gut", "3 invoices sent.\n");
  EXPECT_THROW(make_dispatcher(server, recorder).send_text("bad@example.test", "x", "y"), dispatch::SMTPOutcomeError);
  // The dash in the subject is outside ASCII, so this also checks that the header survives
  // encoding and decoding. The message arrives as multipart/alternative even for plain text, hence
  // get_body to pick the plain part.
  const std::string text = testing_support::python(
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open('" +
      (server.out() / "1.eml").string() +
      "', 'rb'), policy=email.policy.default)\n"
      "sys.stdout.write(m.get_content_type() + '|' + str(m['subject']) + '|' + m.get_body(('plain',)).get_content())");
  EXPECT_EQ(text, "multipart/alternative|Nightly run — alles gut|3 invoices sent.\n");
}

// With a state folder and a client id, the token comes from the sign-in's cache: here a fresh one
// in the cache file, so no identity platform is asked.
TEST(Dispatcher, TakesTheOAuthTokenFromTheSignInCache) {
  smtp_test::SmtpServer server("starttls");
  TempDir state;
  Recorder recorder;
  dispatch::OAuthTokenCache cache;
  // The expiry lies an hour ahead, so the token counts as fresh for the whole test.
  cache.store({"alice", "refresh", "tok-123", std::time(nullptr) + 3600, "https://outlook.office.com/SMTP.Send"});
  testing_support::write_file(state / dispatch::OAUTH_CACHE_FILENAME,
                              nlohmann::json{{"cache", cache.serialize()}, {"schema_version", 1}}.dump());
  // Built by hand because make_dispatcher sets a password and has no OAuth parameters; here no
  // password is given.
  dispatch::DispatcherOptions options;
  options.host = "localhost";
  options.port = server.port();
  options.username = "alice";
  options.from_email = "billing@example.test";
  options.auth_method = "oauth2_device";
  options.oauth_client_id = "client-1";
  // Must be the folder the cache file was written to, or the prepared token would not be found.
  options.state_dir = state.path();
  options.log = [&recorder](std::string_view event, const core::LogFields&) { recorder.events.emplace_back(event); };
  dispatch::SMTPDispatcher(std::move(options)).send_text("ok@example.test", "Subject", "Body\n");
  EXPECT_EQ(server.auth_log(), "XOAUTH2 ok\nXOAUTH2 ok\n");  // the health check's login, then the real one
}

}  // namespace
