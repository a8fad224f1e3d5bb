/*
 * Exercises the SMTP client from its pure helpers up to whole deliveries. The reply parser, code
 * classes and dot stuffing are checked on tables of text; login, sending and TLS run against
 * SmtpServer, which logs login attempts and stores accepted messages as numbered .eml and .json
 * files. A typical test starts a server, connects a client in the matching security mode,
 * authenticates, sends, quits and then reads what the server kept. Network faults need a peer that
 * misbehaves on purpose, so those use a small scripted socket and a shortened global timeout.
 */
#include "dispatch/smtp_client.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "dispatch/mime.h"
#include "dispatch/smtp_auth.h"
#include "dispatch/smtp_test_server.h"
#include "support/test_support.h"

namespace {

using dispatch::SmtpClient;
using dispatch::SmtpSecurity;
namespace fs = std::filesystem;
using smtp_test::security_of;
using smtp_test::SmtpServer;

// A reply is fed to the parser line by line. A dash after the code means more lines follow, so
// feed returns nothing until a line without one completes the reply. The texts are then joined
// with newlines, and the code is the one shared by the lines.
TEST(SmtpReplyParser, AssemblesAndRefusesLines) {
  struct Case {
    std::vector<std::string> lines;
    int code;
    const char* text;  // null when the last line must be refused
  };
  const Case cases[] = {
      {{"220 ready"}, 220, "ready"},
      {{"250-mail.example", "250-AUTH PLAIN", "250 STARTTLS"}, 250, "mail.example\nAUTH PLAIN\nSTARTTLS"},
      {{"354"}, 354, ""},                         // a bare code ends the reply
      {{"250-first", "251 second"}, 0, nullptr},  // codes must agree across lines
      {{"25"}, 0, nullptr},
      {{"2x0 no"}, 0, nullptr},
      {{"250_odd"}, 0, nullptr},
      {{std::string(9000, '2')}, 0, nullptr},  // far longer than any reply line
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the 9000-digit case does not flood the failure output.
    SCOPED_TRACE(c.lines.back().substr(0, 40));
    dispatch::SmtpReplyParser parser;
    std::optional<dispatch::SmtpReply> reply;
    // Lines before the last must neither complete the reply nor throw, which pins a refusal to the
    // last line: "250-first" is accepted and "251 second" is what fails.
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) ASSERT_FALSE(parser.feed(c.lines[i]));
    if (c.text == nullptr) {
      EXPECT_THROW(parser.feed(c.lines.back()), dispatch::SmtpProtocolError);
      continue;
    }
    reply = parser.feed(c.lines.back());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(reply->text, c.text);
  }
}

// Codes up to 399 count as accepted, 400 to 599 split at 500 into transient and permanent, and
// codes outside the known classes, such as 199 and 600, are failed, as is having no code at all.
TEST(SmtpClassify, CodeRanges) {
  struct Case {
    std::optional<int> code;
    const char* classification;
  };
  const Case cases[] = {{std::nullopt, "failed"}, {250, "accepted"},  {399, "accepted"},
                        {400, "transient"},       {451, "transient"}, {550, "permanent"},
                        {599, "permanent"},       {199, "failed"},    {600, "failed"}};
  for (const auto& c : cases) EXPECT_EQ(dispatch::classify_smtp_code(c.code), c.classification);
}

TEST(SmtpDotStuff, DoublesLeadingDotsAndEndsLinesInCrlf) {
  // Only a dot at the start of a line is doubled, so "b.c" is untouched while "..d" becomes
  // "...d". Bare \n turns into \r\n, and the unfinished last line gets an ending.
  EXPECT_EQ(dispatch::dot_stuff(".a\n.\nb.c\r\n..d"), "..a\r\n..\r\nb.c\r\n...d\r\n");
  // Text that already ends in \r\n gains no extra blank line.
  EXPECT_EQ(dispatch::dot_stuff("x\r\n"), "x\r\n");
}

// Password logins try CRAM-MD5, then PLAIN, then LOGIN, skipping what the server does not offer
// and moving on after a refusal. With a wrong password the three are refused in turn before the
// call throws. The OAuth method uses XOAUTH2 alone and has no fallback, so an expired token gives
// a single refused attempt.
TEST(SmtpAuth, PicksMechanismsInPreferenceAndFallsBack) {
  struct Case {
    const char* mode;
    // Comma-separated mechanisms the server leaves out of its offer.
    const char* excluded;
    const char* method;
    const char* password;
    const char* token;
    bool accepted;
    const char* attempts;  // what the server saw, in order
  };
  const Case cases[] = {
      {"starttls", "", "basic", "s3cret", "", true, "CRAM-MD5 ok\n"},
      {"implicit", "", "app_password", "s3cret", "", true, "CRAM-MD5 ok\n"},
      {"starttls", "CRAM-MD5", "basic", "s3cret", "", true, "PLAIN ok\n"},
      {"starttls", "CRAM-MD5,PLAIN", "basic", "s3cret", "", true, "LOGIN ok\n"},
      {"cram_refused", "", "basic", "s3cret", "", true, "CRAM-MD5 refused\nPLAIN ok\n"},
      {"starttls", "", "basic", "wrong", "", false, "CRAM-MD5 refused\nPLAIN refused\nLOGIN refused\n"},
      {"starttls", "", "oauth2_device", "", "tok-123", true, "XOAUTH2 ok\n"},
      {"implicit", "", "oauth2_device", "", "tok-123", true, "XOAUTH2 ok\n"},
      {"starttls", "", "oauth2_device", "", "expired", false, "XOAUTH2 refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.excluded + " " + c.method + " " + c.password + c.token);
    // A new server for each case keeps the attempts of one case out of the log of the next.
    SmtpServer server(c.mode, "server", c.excluded);
    SmtpClient client("localhost", server.port(), security_of(c.mode));
    if (c.accepted) {
      EXPECT_NO_THROW(dispatch::authenticate_smtp(client, "alice", c.password, c.method, c.token));
    } else {
      try {
        dispatch::authenticate_smtp(client, "alice", c.password, c.method, c.token);
        ADD_FAILURE() << "login accepted";
      } catch (const dispatch::SmtpAuthenticationError& e) {
        EXPECT_EQ(e.code, 535);
        // The error must not repeat the secret. OAuth cases have an empty password, so the token
        // is looked for instead; searching for an empty string would match at position 0 and fail
        // the check.
        EXPECT_EQ(std::string(e.what()).find(c.password[0] ? c.password : c.token), std::string::npos);
      }
    }
    // Must also work after a refused login, so a failed authentication may not leave the
    // connection unusable.
    client.quit();
    EXPECT_EQ(server.auth_log(), c.attempts);
  }
}

// An empty token is reported as a connection error from core, not as the authentication error that
// a refusal by the server gives.
TEST(SmtpAuth, OAuthWithoutTokenIsAConnectionError) {
  SmtpServer server("starttls");
  SmtpClient client("localhost", server.port(), SmtpSecurity::STARTTLS);
  EXPECT_THROW(dispatch::authenticate_smtp(client, "alice", "", "oauth2_device", ""), core::SMTPConnectionError);
}

// Method names are trimmed, lowercased and have hyphens turned into underscores before they are
// compared with the accepted names. Nothing is matched by prefix, so "oauth" is refused and the
// message lists what would be valid.
TEST(SmtpAuth, NormalizesMethodsAndBuildsXoauth2) {
  EXPECT_EQ(dispatch::normalize_auth_method("  OAuth2-Device "), "oauth2_device");
  EXPECT_EQ(dispatch::normalize_auth_method("APP-PASSWORD"), "app_password");
  try {
    dispatch::normalize_auth_method("oauth");
    ADD_FAILURE();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid SMTP auth method 'oauth'; expected one of: app_password, basic, oauth2_device");
  }
  // The expected value is built in Python from the plain fields. The backslashes are doubled so
  // that Python, not C++, turns \x01 into the separator byte.
  EXPECT_EQ(dispatch::build_xoauth2_string("a@b.c", "T"),
            testing_support::python("import base64,sys; sys.stdout.write(base64.b64encode("
                                    "b'user=a@b.c\\x01auth=Bearer T\\x01\\x01').decode())"));
}

// Sends one message twice over both security modes, then lets Python parse the stored copy and
// report it as JSON. Headers, body and attachment must come back equal to what was put in, with no
// defects noted by the parser.
TEST(SmtpSend, MessageArrivesWholeWithItsAttachment) {
  for (const std::string mode : {"starttls", "implicit"}) {
    SCOPED_TRACE(mode);
    SmtpServer server(mode);
    SmtpClient client("localhost", server.port(), security_of(mode));
    dispatch::authenticate_smtp(client, "alice", "s3cret", "basic", "");
    std::string pdf = "%PDF-1.4\n";
    // 7919 is odd and so shares no factor with 256, which makes any 256 consecutive steps visit
    // each byte value once. 3000 bytes also make the base64 text run over many lines.
    for (int i = 0; i < 3000; ++i) pdf += static_cast<char>((i * 7919) % 256);  // every byte value, \0 and \r\n too
    dispatch::MimeMessage message;
    message.from = "Zoë Müller <billing@example.test>";
    message.to = "Ålesund Fisk AS <ok@example.test>";
    message.subject = "Rechnung Nr. 42 — Übersicht für Ålesund Fisk, fällig am 1. März (café crème)";
    // The body has a line that is a lone dot, which would end the message early if it went out
    // unescaped, and a line that starts with two.
    message.body = "<p>Grüße</p>\n.\n..leading dots\n";
    message.attachments.push_back({"Rechnung 42.pdf", "application/pdf", pdf});
    const std::string text = dispatch::build_mime_message(message);
    // send_mail returns the refused recipients with their replies, so an empty result means that
    // everyone was accepted.
    EXPECT_TRUE(client.send_mail("billing@example.test", {"ok@example.test"}, text).empty());
    // A second message goes over the same connection.
    EXPECT_TRUE(client.send_mail("billing@example.test", {"ok@example.test"}, text).empty());
    client.quit();

    // Stored beside the server's output so that the script can compare the attachment as raw
    // bytes; binary data would not survive the JSON answer.
    testing_support::write_file(server.out() / "expected.pdf", pdf);
    // The output folder is spliced into the script as the variable d. Unpacking into body and att
    // makes the script fail unless the message has exactly two parts, and the defects are gathered
    // from the message and its nested parts.
    const auto parsed = nlohmann::json::parse(testing_support::python(R"(
import email, email.policy, json, sys
)" + std::string("d = '") + server.out().string() + R"('
m = email.message_from_binary_file(open(d + '/1.eml', 'rb'), policy=email.policy.default)
body, att = list(m.iter_parts())
json.dump({'subject': str(m['subject']), 'from': m['from'].addresses[0].display_name,
           'to': m['to'].addresses[0].display_name, 'date': m['date'] is not None and m['date'].datetime is not None,
           'id': str(m['message-id']), 'body': body.get_content(), 'type': att.get_content_type(),
           'filename': att.get_filename(), 'same': att.get_content() == open(d + '/expected.pdf', 'rb').read(),
           'peers': [json.load(open(d + '/%d.json' % i))['peer'] for i in (1, 2)],
           'defects': [str(x) for p in m.walk() for x in p.defects]}, sys.stdout)
)"));
    EXPECT_EQ(parsed["subject"], message.subject);
    EXPECT_EQ(parsed["from"], "Zoë Müller");
    EXPECT_EQ(parsed["to"], "Ålesund Fisk AS");
    EXPECT_TRUE(parsed["date"]);
    // The domain of the message id is that of the sender's address.
    EXPECT_TRUE(parsed["id"].get<std::string>().ends_with("@example.test>"));
    EXPECT_EQ(parsed["body"], message.body);
    EXPECT_EQ(parsed["type"], "application/pdf");
    EXPECT_EQ(parsed["filename"], "Rechnung 42.pdf");
    EXPECT_TRUE(parsed["same"]);
    // Equal peers for messages 1 and 2 show that the client did not reconnect in between.
    EXPECT_EQ(parsed["peers"][0], parsed["peers"][1]);
    EXPECT_TRUE(parsed["defects"].empty()) << parsed["defects"];
  }
}

TEST(SmtpSend, DotStuffedLinesArriveAsWritten) {
  SmtpServer server("starttls");
  SmtpClient client("localhost", server.port(), SmtpSecurity::STARTTLS);
  dispatch::authenticate_smtp(client, "alice", "s3cret", "basic", "");
  // The caller passes unstuffed text and send_mail does the stuffing. Had the caller stuffed it
  // too, the stored lines would carry a surplus dot.
  client.send_mail("a@example.test", {"ok@example.test"}, "Subject: dots\r\n\r\n.\r\n..two\r\n.x\r\nend\r\n");
  client.quit();
  EXPECT_EQ(testing_support::read_file(server.out() / "1.eml"), "Subject: dots\r\n\r\n.\r\n..two\r\n.x\r\nend\r\n");
}

// One accepted recipient is enough for the message to go out, and the others are returned keyed by
// address. If none is accepted, send_mail throws instead. Both outcomes, and a refused address,
// must leave the same connection fit for further commands.
TEST(SmtpSend, ReportsEachRecipientsReply) {
  SmtpServer server("starttls");
  SmtpClient client("localhost", server.port(), SmtpSecurity::STARTTLS);
  dispatch::authenticate_smtp(client, "alice", "s3cret", "basic", "");
  const auto refused = client.send_mail("a@example.test", {"ok@example.test", "bad@example.test", "later@example.test"},
                                        "Subject: x\r\n\r\nbody\r\n");
  ASSERT_EQ(refused.size(), 2U);
  // The code is kept apart from the text, and the enhanced status such as 5.1.1 stays in the text.
  EXPECT_EQ(refused.at("bad@example.test"),
            (dispatch::SmtpReply{550, "5.1.1 <bad@example.test>: Recipient address rejected: User unknown"}));
  EXPECT_EQ(refused.at("later@example.test"),
            (dispatch::SmtpReply{451, "4.7.1 <later@example.test>: Try again later"}));
  EXPECT_EQ(dispatch::classify_smtp_code(refused.at("bad@example.test").code), "permanent");
  EXPECT_EQ(dispatch::classify_smtp_code(refused.at("later@example.test").code), "transient");

  // When no recipient is accepted the transaction is reset and the connection stays usable.
  try {
    // With the only recipient refused, the exception carries that reply's code and the same kind
    // of map that a partial success returns.
    client.send_mail("a@example.test", {"bad@example.test"}, "Subject: x\r\n\r\nbody\r\n");
    ADD_FAILURE() << "message accepted";
  } catch (const dispatch::SmtpRecipientsRefused& e) {
    EXPECT_EQ(e.code, 550);
    EXPECT_EQ(e.refused.size(), 1U);
  }
  EXPECT_TRUE(client.send_mail("a@example.test", {"ok@example.test"}, "Subject: y\r\n\r\nbody\r\n").empty());
  // An address with a line break never reaches the server as two commands.
  EXPECT_THROW(client.send_mail("a@example.test", {"ok@example.test\r\nRCPT TO:<x@example.test>"}, "x\r\n"),
               dispatch::SmtpProtocolError);
  client.rset();
  client.quit();
  const auto first = nlohmann::json::parse(testing_support::read_file(server.out() / "1.json"));
  // The stored envelope names only the accepted recipient, although three were offered.
  EXPECT_EQ(first["to"], nlohmann::json::array({"ok@example.test"}));
  // The refused transaction stored no message of its own, so the later delivery is number 2.
  EXPECT_TRUE(fs::exists(server.out() / "2.eml"));
}

// A listening socket on loopback whose behaviour the test scripts in a thread.
class ScriptedServer {
 public:
  // The address has port 0, so the kernel picks a free port and getsockname reads it back. When
  // the constructor returns, the socket is already listening, and a client may connect before the
  // thread reaches accept. An empty script starts no thread, which leaves connections waiting in
  // the backlog.
  explicit ScriptedServer(std::function<void(int)> on_accept) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t length = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    if (on_accept) {
      // The script is captured by copy because the constructor's parameter is gone while the
      // thread still runs. One connection is served, then closed when the script returns.
      thread_ = std::thread([this, on_accept] {
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer >= 0) {
          on_accept(peer);
          close(peer);
        }
      });
    }
  }
  // Shutdown comes first to wake a thread still blocked in accept, since join would otherwise wait
  // forever. Closing comes last so that the descriptor number cannot be reused while the thread
  // may still use it. The thread must be joined, as destroying a joinable std::thread ends the
  // process.
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The timeout is a global of the dispatch code, so it is put back to 30 seconds after each test;
// otherwise later tests in the same process would run with half a second.
class ShortTimeout : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::SMTP_TIMEOUT_SECONDS = 0.5; }
  void TearDown() override { dispatch::SMTP_TIMEOUT_SECONDS = 30.0; }
};

// In each case the client's constructor must throw, because the fault comes before the session is
// ready. The script decides whether the peer closes or falls silent, and the error text must tell
// the two apart.
TEST_F(ShortTimeout, ServerFaultsBecomeNetworkErrors) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    const char* message;
  };
  const Case cases[] = {
      {"drops after the greeting",
       [](int peer) {
         send(peer, "220 hi\r\n", 8, MSG_NOSIGNAL);
         char buffer[256];
         // Takes in the client's first command before the return closes the socket. Closing with
         // unread data could reset the connection instead of ending it in an orderly way.
         recv(peer, buffer, sizeof buffer, 0);
       },
       "Connection unexpectedly closed"},
      {"never answers", nullptr, "timed out"},  // the kernel completes the connection; nobody accepts it
      {"stops mid-reply",
       [](int peer) {
         // The dash promises another line that never comes. The pause of 1 second outlasts the
         // 0.5-second timeout, so the client gives up before the peer closes.
         send(peer, "220-hi\r\n", 8, MSG_NOSIGNAL);
         std::this_thread::sleep_for(std::chrono::seconds(1));
       },
       "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const auto start = std::chrono::steady_clock::now();
    try {
      SmtpClient client("127.0.0.1", server.port(), SmtpSecurity::STARTTLS);
      ADD_FAILURE() << "connected";
    } catch (const dispatch::SmtpNetworkError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Measured before the scripted server is destroyed, so joining its sleeping thread does not
    // count. The limit leaves a second of slack over the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  }
}

// A certificate must both chain to the trusted authority and name the host that was dialled. Each
// failure is tried with STARTTLS and with TLS from the start, and by host name and by IP address,
// since the two kinds of name are matched differently.
TEST(SmtpTls, RefusesCertificatesItCannotVerify) {
  struct Case {
    const char* mode;
    const char* cert;
    const char* host;
  };
  const Case cases[] = {
      {"starttls", "rogue", "localhost"},  // self-signed, not from the trusted authority
      {"implicit", "rogue", "127.0.0.1"},
      {"starttls", "other", "localhost"},  // trusted authority, but issued for another name
      {"implicit", "other", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.cert + " " + c.host);
    SmtpServer server(c.mode, c.cert);
    try {
      SmtpClient client(c.host, server.port(), security_of(c.mode));
      ADD_FAILURE() << "connected";
    } catch (const dispatch::SmtpNetworkError& e) {
      EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
    }
  }
  // The trusted certificate is accepted under both of its names.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SmtpServer server("implicit");
    // Construction and quit are both inside the check, so the session must work after the
    // handshake and not merely open.
    EXPECT_NO_THROW(SmtpClient(host, server.port(), SmtpSecurity::IMPLICIT_TLS).quit());
  }
}

}  // namespace
