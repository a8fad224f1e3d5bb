/*
 * Tests sign-in with a device code, token refresh and token storage against a local stub of the
 * identity platform. The fixture points the provider at the stub through an environment variable,
 * replaces its sleep with a recorder and switches the keychain off. provider() builds a new object
 * on each call, so whatever one call leaves for the next has to pass through the files or the
 * keychain. Tests script the stub's replies first, then run the provider and compare the requests,
 * waits, stored files and error texts.
 */
#include "dispatch/smtp_oauth.h"

#include <sys/stat.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "dispatch/identity_stub.h"
#include "dispatch/smtp_secrets.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using dispatch::SMTPDeviceTokenProvider;
using identity_stub::device_code_reply;
using identity_stub::IdentityStub;
using identity_stub::Reply;
using identity_stub::token_error;
using identity_stub::token_reply;
using testing::HasSubstr;
using testing::Not;
using testing_support::TempDir;

// Stands in for a system keychain. Entries are found by account alone and the first argument is
// ignored. A missing entry gives an empty optional, not an error.
class MemoryKeychain : public dispatch::Keychain {
 public:
  std::optional<std::string> get_password(const std::string&, const std::string& account) override {
    const auto found = entries.find(account);
    return found == entries.end() ? std::nullopt : std::optional(found->second);
  }
  void set_password(const std::string&, const std::string& account, const std::string& password) override {
    // Only writing is refused, and reading still works, so old entries stay visible unless a test
    // clears them.
    if (refuses) throw std::runtime_error("collection is locked");
    entries[account] = password;
  }
  std::map<std::string, std::string> entries;
  bool refuses = false;
};

// If stat fails, the zeroed struct gives mode 0, so a comparison with 0600 fails as well.
int mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return static_cast<int>(info.st_mode & 0777);
}

Json read_json(const fs::path& path) { return core::parse_json(testing_support::read_file(path)); }

class SmtpOAuth : public ::testing::Test {
 protected:
  // The variable has to be set before a provider is used, or requests would go to the public
  // sign-in host. A null keychain sends the token cache to the file.
  void SetUp() override {
    setenv(dispatch::OAUTH_AUTHORITY_HOST_VARIABLE, stub_.host().c_str(), 1);
    dispatch::set_active_keychain(nullptr);
  }
  // A test may have registered a keychain that was a local variable and is gone by now, so the
  // pointer must be cleared before another test runs.
  void TearDown() override {
    unsetenv(dispatch::OAUTH_AUTHORITY_HOST_VARIABLE);
    dispatch::set_active_keychain(nullptr);
  }

  SMTPDeviceTokenProvider provider() {
    SMTPDeviceTokenProvider made("alice@example.test", dir_.path().string(), "client-1", "contoso.example");
    // The wait is noted and returns at once, so polling takes no real time. The recorder belongs
    // to the fixture and keeps collecting when the provider is moved or replaced.
    made.set_sleep([this](std::chrono::seconds wait) { sleeps_.push_back(static_cast<int>(wait.count())); });
    return made;
  }
  // Runs a whole sign-in with the default device code reply. The token replies are given in the
  // order in which the polls are to receive them.
  Json sign_in(std::vector<Reply> token_replies) {
    stub_.script("devicecode", {device_code_reply()});
    stub_.script("token", std::move(token_replies));
    return provider().login_device_flow([this](const std::string& message) { messages_.push_back(message); });
  }
  std::vector<identity_stub::Request> token_requests() const {
    std::vector<identity_stub::Request> found;
    for (const auto& request : stub_.requests()) {
      // Device code requests end in "/devicecode" and are left out, so the count covers polls and
      // refreshes only.
      if (request.path.ends_with("/token")) found.push_back(request);
    }
    return found;
  }
  // Text of every file the provider left in its folder.
  std::string files_text() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir_.path())) text += testing_support::read_file(entry.path());
    return text;
  }

  TempDir dir_;
  IdentityStub stub_;
  // Seconds the providers asked to wait, in order, across every provider the test made.
  std::vector<int> sleeps_;
  // Sign-in instructions meant for the user.
  std::vector<std::string> messages_;
};

// Two polls are answered "pending" and the third brings the tokens. The test then follows the
// result into the two files: the cache file holds the tokens, the state file only what may be
// shown.
TEST_F(SmtpOAuth, DeviceSignInPollsUntilSignedInAndRecordsExpiry) {
  const Json result = sign_in(
      {token_error("authorization_pending"), token_error("authorization_pending"), token_reply("at-1", "rt-1")});
  EXPECT_EQ(result["access_token"], "at-1");
  ASSERT_EQ(messages_.size(), 1U);
  EXPECT_THAT(messages_[0], HasSubstr("enter the code ABCD-1234"));
  // Three waits for three polls: the provider waits before the first poll too, since nobody can
  // have typed the code yet.
  EXPECT_EQ(sleeps_, (std::vector<int>{5, 5, 5}));

  const auto requests = stub_.requests();
  // One request for the code and three polls.
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].path, "/contoso.example/oauth2/v2.0/devicecode");
  EXPECT_EQ(requests[0].form.at("client_id"), "client-1");
  EXPECT_EQ(requests[0].form.at("scope"), "https://outlook.office.com/SMTP.Send offline_access openid profile");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, "/contoso.example/oauth2/v2.0/token");
    // Comparing the whole form also proves that nothing else is sent, the scope included.
    EXPECT_EQ(requests[i].form,
              (std::map<std::string, std::string>{{"client_id", "client-1"},
                                                  {"device_code", "device-code-secret-123"},
                                                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
  }

  // No keychain: the cache sits in the owner-only file, the state file says so and holds no secret.
  const auto status = provider().status();
  EXPECT_EQ(status.source, "file");
  ASSERT_TRUE(status.seconds_remaining());
  // The 5 seconds of tolerance allow for time passing between the reply and this check.
  EXPECT_NEAR(static_cast<double>(*status.seconds_remaining()), 3600, 5);
  // 3600 seconds is less than one full day, and days are rounded down.
  EXPECT_EQ(status.days_remaining(), 0);
  const Json state = read_json(dir_ / dispatch::OAUTH_STATE_FILENAME);
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cache_source", "updated_at", "schema_version", "username", "token_expires_at"}));
  EXPECT_EQ(state["username"], "alice@example.test");
  EXPECT_EQ(state["schema_version"], 1);
  const std::string state_text = testing_support::read_file(dir_ / dispatch::OAUTH_STATE_FILENAME);
  for (const char* secret : {"at-1", "rt-1", "device-code-secret"}) EXPECT_THAT(state_text, Not(HasSubstr(secret)));
  const Json cache_file = read_json(dir_ / dispatch::OAUTH_CACHE_FILENAME);
  EXPECT_EQ(cache_file["schema_version"], 1);
  // The cache is a string of serialized text inside the JSON object, not a nested object, hence
  // the conversion before the search.
  EXPECT_THAT(cache_file["cache"].get<std::string>(), HasSubstr("rt-1"));
  EXPECT_EQ(mode_of(dir_ / dispatch::OAUTH_STATE_FILENAME), 0600);
  EXPECT_EQ(mode_of(dir_ / dispatch::OAUTH_CACHE_FILENAME), 0600);
}

// Runs through the ways polling can go on or end. The waits are compared as well as the outcome,
// because a client that ignored the server's pace could still end with the right error.
TEST_F(SmtpOAuth, PollingHonoursSlowDownAndEndsOnRefusalOrExpiry) {
  struct Case {
    const char* name;
    Reply start;
    std::vector<Reply> polls;
    std::vector<int> sleeps;
    std::string error;  // empty: signed in
  };
  // After slow_down the interval goes from 5 to 10 and stays there for the later poll. In the
  // lifetime case the code lasts 12 seconds: waits of 5 and 5 reach 10, and a third would reach
  // 15. Since the waits are faked and the clock hardly moves, the provider has to add them up
  // itself. An error without a description is reported by its code.
  const std::vector<Case> cases = {
      {"slow down adds five seconds",
       device_code_reply(),
       {token_error("slow_down"), token_error("authorization_pending"), token_reply("at", "rt")},
       {5, 10, 10},
       ""},
      {"server interval",
       device_code_reply(900, 2),
       {token_error("authorization_pending"), token_reply("at", "rt")},
       {2, 2},
       ""},
      {"refused",
       device_code_reply(),
       {token_error("access_denied", "The user declined.")},
       {5},
       "OAuth device flow failed: The user declined."},
      {"code expired at the server",
       device_code_reply(),
       {token_error("expired_token", "Code expired.")},
       {5},
       "OAuth device flow failed: Code expired."},
      {"code lifetime runs out",
       device_code_reply(12),
       {token_error("authorization_pending")},
       {5, 5},
       "OAuth device flow failed: The sign-in code expired before it was used."},
      {"error without description",
       device_code_reply(),
       {{400, R"({"error": "bad_verification_code"})"}},
       {5},
       "OAuth device flow failed: bad_verification_code"},
      {"token reply not JSON",
       device_code_reply(),
       {{502, "<html>Bad Gateway</html>"}},
       {5},
       "OAuth device flow failed: The identity platform answered HTTP 502 without a JSON object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder belongs to the fixture, so waits from the previous case would otherwise be
    // counted again.
    sleeps_.clear();
    stub_.script("devicecode", {c.start});
    stub_.script("token", c.polls);
    try {
      // An empty callback has to be accepted; the instructions are then shown to nobody.
      const Json result = provider().login_device_flow({});
      // Getting here although an error was expected fails this comparison.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(result["access_token"], "at");
    } catch (const core::SMTPConnectionError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

// When the start fails, the error quotes the reply as JSON so that the cause can be found, but
// with the device code taken out. A reply that cannot be used as JSON is replaced by an object of
// the same shape describing the trouble.
TEST_F(SmtpOAuth, FailedStartNamesTheReplyButNeverTheDeviceCode) {
  // Common beginning for replies that are no usable JSON; each case adds the description and the
  // closing brace.
  const std::string invalid =
      R"(Failed to start OAuth device flow: {"error": "invalid_response", "error_description": )";
  std::vector<std::pair<Reply, std::string>> cases;
  cases.emplace_back(Reply{400, R"({"error": "invalid_client", "error_description": "AADSTS700016"})"},
                     R"(Failed to start OAuth device flow: {"error": "invalid_client", "error_description": )"
                     R"("AADSTS700016"})");
  // The status is 200, yet the start fails because the user code is missing. Only the message is
  // left in the quoted reply.
  cases.emplace_back(Reply{200, R"({"device_code": "device-code-secret-123", "message": "no user code"})"},
                     R"(Failed to start OAuth device flow: {"message": "no user code"})");
  cases.emplace_back(Reply{503, "Service Unavailable"},
                     invalid + R"("The identity platform answered HTTP 503 without a JSON object."})");
  // The 70000 spaces keep the JSON valid, so it is the size limit of 65536 bytes that refuses it
  // and not the parser.
  cases.emplace_back(Reply{200, R"({"user_code": "X", "device_code": "d")" + std::string(70000, ' ') + "}"},
                     invalid + R"("The identity platform's reply is longer than 65536 bytes."})");
  for (const auto& [reply, error] : cases) {
    stub_.script("devicecode", {reply});
    try {
      provider().login_device_flow({});
      ADD_FAILURE() << "signed in";
    } catch (const core::SMTPConnectionError& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
  // No poll follows a failed start, and no state is written for it.
  EXPECT_TRUE(token_requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / dispatch::OAUTH_STATE_FILENAME));
}

// Follows one user through the three outcomes of asking for a token without a prompt: nothing
// cached, a token that is still good, and one that has to be refreshed. The request count shows
// when the network was used.
TEST_F(SmtpOAuth, SilentAcquisitionUsesTheCacheThenRefreshes) {
  EXPECT_EQ(provider().acquire_silent(), std::nullopt);  // nothing cached: no request
  EXPECT_TRUE(stub_.requests().empty());

  sign_in({token_reply("at-1", "rt-1")});
  EXPECT_EQ(provider().get_access_token(), "at-1");  // still good: from the cache
  // The one request is the poll made by the sign-in itself.
  EXPECT_EQ(token_requests().size(), 1U);

  // A token about to expire is refreshed with the refresh token; the new refresh token replaces it.
  sign_in({token_reply("at-short", "rt-2", 60)});
  stub_.script("token", {token_reply("at-3", "rt-3", 7200)});
  EXPECT_EQ(provider().get_access_token(), "at-3");
  const auto refresh = token_requests().back();
  // The refresh sends the newer refresh token, rt-2, and asks for a shorter scope than the
  // sign-in, without openid and profile.
  EXPECT_EQ(refresh.form,
            (std::map<std::string, std::string>{{"client_id", "client-1"},
                                                {"grant_type", "refresh_token"},
                                                {"refresh_token", "rt-2"},
                                                {"scope", "https://outlook.office.com/SMTP.Send offline_access"}}));
  EXPECT_NEAR(static_cast<double>(*provider().status().seconds_remaining()), 7200, 5);
  // If the old refresh token were kept instead, the next refresh would present one that has been
  // replaced.
  EXPECT_THAT(read_json(dir_ / dispatch::OAUTH_CACHE_FILENAME)["cache"].get<std::string>(), HasSubstr("rt-3"));
  EXPECT_EQ(provider().get_access_token(), "at-3");
  // Two sign-in polls and one refresh; the last call was answered from the cache.
  EXPECT_EQ(token_requests().size(), 3U);
}

// get_access_token turns a refused refresh into a fixed instruction to sign in again, without the
// platform's text. acquire_silent returns the error reply to its caller instead of throwing, so
// the reason is still available there.
TEST_F(SmtpOAuth, RefusedRefreshAsksForANewSignInWithoutLeakingTokens) {
  // A lifetime of 0 makes the token expired on arrival, so the next request for it has to refresh.
  sign_in({token_reply("at-1", "refresh-token-secret", 0)});
  stub_.script("token", {token_error("invalid_grant", "AADSTS70008: The refresh token has expired.")});
  try {
    provider().get_access_token();
    ADD_FAILURE() << "got a token";
  } catch (const core::SMTPConnectionError& e) {
    EXPECT_STREQ(e.what(), "OAuth2 token unavailable. Run 'oskel smtp login'.");
  }
  const auto result = provider().acquire_silent();
  // An empty result would mean that nothing is cached, which is different from a refresh that was
  // refused.
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["error"], "invalid_grant");
  EXPECT_THAT(testing_support::read_file(dir_ / dispatch::OAUTH_STATE_FILENAME),
              Not(HasSubstr("refresh-token-secret")));
}

// With a working keychain the cache is stored there and no cache file appears. If the keychain
// refuses to store it, the sign-in still succeeds and the cache goes to the file, with the
// recorded source telling later calls where it went.
TEST_F(SmtpOAuth, CacheGoesToTheKeychainUnlessItRefuses) {
  MemoryKeychain keychain;
  dispatch::set_active_keychain(&keychain);
  sign_in({token_reply("at-1", "rt-1")});
  const std::string account = provider().cache_account();
  // The account name depends on the user and the folder, and the suffix keeps the cache apart from
  // the password stored for the same pair.
  EXPECT_EQ(account, dispatch::make_smtp_secret_account("alice@example.test", dir_.path().string()) + ":oauth-cache");
  ASSERT_TRUE(keychain.entries.contains(account));
  EXPECT_THAT(keychain.entries[account], HasSubstr("rt-1"));
  EXPECT_FALSE(fs::exists(dir_ / dispatch::OAUTH_CACHE_FILENAME));
  EXPECT_EQ(provider().status().source, "keyring");

  keychain.refuses = true;
  // Without this the old entry would remain readable and could answer in place of the file.
  keychain.entries.clear();
  sign_in({token_reply("at-2", "rt-2")});
  EXPECT_THAT(read_json(dir_ / dispatch::OAUTH_CACHE_FILENAME)["cache"].get<std::string>(), HasSubstr("rt-2"));
  EXPECT_EQ(provider().status().source, "file");
  EXPECT_EQ(provider().get_access_token(), "at-2");  // read back from the file
}

// A state file with a newer schema is neither read nor replaced by a sign-in. The message names
// both versions, so the user learns that the program has to be upgraded.
TEST_F(SmtpOAuth, NewerStateFileStopsEveryOperation) {
  testing_support::write_file(dir_ / dispatch::OAUTH_STATE_FILENAME,
                              R"({"cache_source": "file", "schema_version": 2})");
  const std::string expected =
      "smtp_oauth_state.json uses schema_version 2; this Oskel build supports schema_version 1. Upgrade Oskel before "
      "using this state file.";
  try {
    provider().status();
    ADD_FAILURE() << "read a newer state file";
  } catch (const core::StateSchemaError& e) {
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_THROW(sign_in({token_reply("at-1", "rt-1")}), core::StateSchemaError);
  testing_support::write_file(dir_ / dispatch::OAUTH_CACHE_FILENAME, R"({"cache": "", "schema_version": 3})");
  EXPECT_THROW(provider().acquire_silent(), core::StateSchemaError);
}

// Status never fails over a missing or malformed state file; it reports an unknown source and no
// expiry. An expiry without an offset is still accepted, and a missing source does not hide a
// known expiry.
TEST_F(SmtpOAuth, StatusReadsTheStateFile) {
  struct Case {
    std::string state;
    std::string source;
    // Stands for the kind of answer, not an exact number: empty for no expiry, -1 for long past
    // and 0 for far ahead.
    std::optional<long long> days;
  };
  const std::vector<Case> cases = {
      {"", "unknown", std::nullopt},
      {R"({"token_expires_at": "", "cache_source": ""})", "unknown", std::nullopt},
      {"not json", "unknown", std::nullopt},
      {R"({"token_expires_at": "2001-01-01T00:00:00", "cache_source": "keyring"})", "keyring", -1},
      {R"({"token_expires_at": "2999-01-01T00:00:00+00:00"})", "unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The first case needs the file to be absent, and the others must not find the text of the
    // case before.
    fs::remove(dir_ / dispatch::OAUTH_STATE_FILENAME);
    if (!c.state.empty()) testing_support::write_file(dir_ / dispatch::OAUTH_STATE_FILENAME, c.state);
    const auto status = provider().status();
    EXPECT_EQ(status.source, c.source);
    // Both sides must agree on having a value before the checks below read it.
    EXPECT_EQ(status.days_remaining().has_value(), c.days.has_value());
    if (c.days && *c.days < 0) {
      // The exact number changes daily, so only a bound is checked: 2001 lies more than 9000 days
      // back, and 2999 more than 300000 ahead.
      EXPECT_LT(*status.days_remaining(), -9000);
    }
    if (c.days && *c.days == 0) {
      EXPECT_GT(*status.days_remaining(), 300000);
    }
  }

  // One second past the expiry is day -1; the seconds are cut toward zero.
  dispatch::OAuthTokenStatus status;
  // Builds a UTC time some seconds from now. The fraction of a second is lost on the way, so the
  // result may lie up to a second earlier than asked. tm counts years from 1900 and months from 0,
  // hence the additions.
  const auto at = [](long long offset) {
    const auto t = std::chrono::system_clock::now() + std::chrono::seconds(offset);
    const std::time_t stamp = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&stamp, &parts);
    return core::DateTime{
        parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, 0, 0};
  };
  status.expires_at = at(-2);
  // About -2 seconds divided by a day is rounded down to -1, not toward zero, so a token that has
  // just expired is never shown as having 0 days left.
  EXPECT_EQ(status.days_remaining(), -1);
  // The 3 extra seconds cover the lost fraction and the time until the check, so a full day is
  // still left.
  status.expires_at = at(86400 + 3);
  EXPECT_EQ(status.days_remaining(), 1);
}

// Covers what the constructor does with its settings: an empty client id is refused at once, a
// trailing slash on the host is dropped and an empty tenant becomes "common".
TEST_F(SmtpOAuth, ConstructionAndAuthority) {
  try {
    const SMTPDeviceTokenProvider unused("a", dir_.path().string(), "", "common");
    ADD_FAILURE() << "constructed without a client id";
  } catch (const core::SMTPConnectionError& e) {
    EXPECT_STREQ(e.what(), "SMTP_OAUTH_CLIENT_ID is required for oauth2_device authentication.");
  }
  setenv(dispatch::OAUTH_AUTHORITY_HOST_VARIABLE, "https://login.example.test/", 1);
  const SMTPDeviceTokenProvider text("a", dir_.path().string(), "c", "", "  one   two ");
  EXPECT_EQ(text.authority(), "https://login.example.test/common");
  // A scope string is split at runs of spaces, while a list is taken as it is, so "x y" below
  // stays one scope.
  EXPECT_EQ(text.scopes(), (std::vector<std::string>{"one", "two"}));
  const SMTPDeviceTokenProvider list("a", dir_.path().string(), "c", "t", std::vector<std::string>{"x y"});
  EXPECT_EQ(list.scopes(), (std::vector<std::string>{"x y"}));
  unsetenv(dispatch::OAUTH_AUTHORITY_HOST_VARIABLE);
  // With neither a variable nor a tenant given, the public host and "common" are the defaults.
  EXPECT_EQ(SMTPDeviceTokenProvider("a", "", "c").authority(), "https://login.microsoftonline.com/common");
}

TEST_F(SmtpOAuth, OnlyVerifiedHttpsIsUsed) {
  // Plain HTTP is refused before connecting; a certificate nobody vouches for fails the handshake.
  setenv(dispatch::OAUTH_AUTHORITY_HOST_VARIABLE, stub_.host("http").c_str(), 1);
  EXPECT_THROW(provider().login_device_flow({}), core::SMTPConnectionError);
  // This stub presents a certificate that the provider has no reason to trust.
  const IdentityStub rogue("rogue");
  setenv(dispatch::OAUTH_AUTHORITY_HOST_VARIABLE, rogue.host().c_str(), 1);
  try {
    provider().login_device_flow({});
    ADD_FAILURE() << "talked to an untrusted server";
  } catch (const core::SMTPConnectionError& e) {
    // The error names the address it tried, so a wrongly set host can be recognised from the
    // message.
    EXPECT_THAT(e.what(), HasSubstr("OAuth request to https://localhost:"));
    EXPECT_THAT(e.what(), HasSubstr("certificate"));
  }
  // No request was recorded, so the handshake failed before the client id or anything else was
  // sent.
  EXPECT_TRUE(rogue.requests().empty());
  EXPECT_TRUE(stub_.requests().empty());
}

// Checks the two helpers without a server: the sum that turns a token reply into an expiry time,
// and the cache's text form with its rules for telling users apart.
TEST(SmtpOAuthReplies, ExpiryAndCacheText) {
  // A lifetime of 3600 counted from 1000 gives 4600, whether it arrives as a number or as text.
  EXPECT_EQ(dispatch::token_expiry(Json{{"expires_in", 3600}}, 1000), 4600);
  EXPECT_EQ(dispatch::token_expiry(Json{{"expires_in", "3600"}}, 1000), 4600);
  // An absolute expiry wins over a lifetime, which would have given 1001.
  EXPECT_EQ(dispatch::token_expiry(Json{{"expires_at", 5000}, {"expires_in", 1}}, 1000), 5000);
  // With no lifetime in the reply the token counts as expired right away, so it is not trusted for
  // an unknown time.
  EXPECT_EQ(dispatch::token_expiry(Json::object(), 1000), 1000);
  // 1e300 does not fit a 64-bit integer, so the result is capped instead of being converted.
  EXPECT_EQ(dispatch::token_expiry(Json{{"expires_in", 1e300}}, 1000), 253402300799LL);

  // Unreadable text gives an empty cache that is not marked as changed, so loading it is no reason
  // to write it back.
  dispatch::OAuthTokenCache cache = dispatch::OAuthTokenCache::deserialize("garbage");
  EXPECT_TRUE(cache.accounts().empty());
  EXPECT_FALSE(cache.has_state_changed());
  cache.store({"Alice@Example.test", "r", "a", 7, "s"});
  cache.store({"bob@example.test", "r2", "a2", 8, "s"});
  cache.store({"alice@example.test", "r3", "a3", 9, "s"});  // same user: replaced
  EXPECT_TRUE(cache.has_state_changed());
  // Writing and reading back keeps the accounts but not the change mark, which describes one
  // object in memory.
  const auto back = dispatch::OAuthTokenCache::deserialize(cache.serialize());
  EXPECT_FALSE(back.has_state_changed());
  EXPECT_EQ(back.accounts(), cache.accounts());
  // Three were stored, but the third differs from the first only in the case of its user name and
  // took its place.
  ASSERT_EQ(back.accounts().size(), 2U);
  EXPECT_EQ(back.find_accounts("ALICE@example.test").size(), 1U);
  EXPECT_EQ(back.find_accounts("carol@example.test").size(), 2U);  // no match: every account
}

}  // namespace
