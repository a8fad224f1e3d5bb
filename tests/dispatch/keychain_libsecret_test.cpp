// Run through ctest: SessionKeychain.* inside tests/dispatch/with_session_keychain.sh (a private
// D-Bus session with an unlocked GNOME Keyring), NoKeychain.* without any session bus.
#include "dispatch/keychain_libsecret.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dispatch/identity_stub.h"
#include "dispatch/smtp_oauth.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using dispatch::LibsecretKeychain;
using dispatch::ResolvedSecret;
using identity_stub::device_code_reply;
using identity_stub::IdentityStub;
using identity_stub::token_reply;
using testing::HasSubstr;
using testing_support::TempDir;

// Signs in through the identity stub with the system keychain installed; returns the provider's folder state.
std::string sign_in_and_read_cache_source(const TempDir& dir) {
  // Building the stub also sets up the trusted test authority, so it has to come before the
  // provider's first request.
  IdentityStub stub;
  // Overwrites the previous value because each stub listens on its own port.
  setenv(dispatch::OAUTH_AUTHORITY_HOST_VARIABLE, stub.host().c_str(), 1);
  stub.script("devicecode", {device_code_reply()});
  stub.script("token", {token_reply("at-1", "rt-1")});
  dispatch::SMTPDeviceTokenProvider provider("alice@example.test", dir.path().string(), "client-1");
  // The scripted reply asks for a 5 second interval; the empty sleep keeps the test from really
  // waiting.
  provider.set_sleep([](std::chrono::seconds) {});
  provider.login_device_flow({});
  EXPECT_EQ(provider.get_access_token(), "at-1");  // read back from wherever the cache went
  // One device-code and one token request. A third would mean that get_access_token went back to
  // the network and did not use the stored cache.
  EXPECT_EQ(stub.requests().size(), 2U);
  return provider.status().source;
}

// The active keychain is state of the whole process, so it is installed before each test and
// removed afterwards to keep later tests from seeing it.
class SessionKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a start outside the script
    // stores no test entries in the keyring of the person running it.
    ASSERT_NE(std::getenv("OSKEL_TEST_SESSION_KEYCHAIN"), nullptr)
        << "run through tests/dispatch/with_session_keychain.sh (ctest does)";
    dispatch::install_system_keychain();
  }
  void TearDown() override { dispatch::set_active_keychain(nullptr); }
};

// An entry is identified by service and user name together, so neither bob's entry nor the one
// under other-service may change what is read for alice.
TEST_F(SessionKeychain, StoresAndReadsEntries) {
  LibsecretKeychain keychain;
  // A missing entry is an empty result; the exception is for a keychain that cannot be reached.
  EXPECT_EQ(keychain.get_password("oskel-automation", "smtp:missing"), std::nullopt);
  keychain.set_password("oskel-automation", "smtp:abc:alice", "pw-1");
  keychain.set_password("oskel-automation", "smtp:abc:alice", "pw-2");  // replaced, not added
  keychain.set_password("oskel-automation", "smtp:abc:bob", "pw-bob");
  keychain.set_password("other-service", "smtp:abc:alice", "elsewhere");
  EXPECT_EQ(keychain.get_password("oskel-automation", "smtp:abc:alice"), "pw-2");
  EXPECT_EQ(keychain.get_password("oskel-automation", "smtp:abc:bob"), "pw-bob");
  // The desktop's own tool finds the entry under the same attributes.
  const auto looked_up = testing_support::run_command(
      {"secret-tool", "lookup", "service", "oskel-automation", "username", "smtp:abc:alice"});
  EXPECT_EQ(looked_up.exit_code, 0) << looked_up.err;
  // Compared as a whole, so a stray line break or other extra bytes in the stored secret would
  // show.
  EXPECT_EQ(looked_up.out, "pw-2");
}

TEST_F(SessionKeychain, SmtpPasswordAndTokenCacheLiveInTheKeychain) {
  TempDir dir;
  // The returned account name is needed below: the token cache is stored under it with
  // ":oauth-cache" added. Both use the same address and folder, so the names agree.
  const std::string account = dispatch::set_smtp_password("alice@example.test", "secret-pw", dir.path().string());
  // The stored password wins over the configured one.
  EXPECT_EQ(dispatch::resolve_smtp_password("alice@example.test", "from-env", dir.path().string()),
            (ResolvedSecret{"secret-pw", "keyring"}));

  EXPECT_EQ(sign_in_and_read_cache_source(dir), "keyring");
  EXPECT_FALSE(fs::exists(dir / dispatch::OAUTH_CACHE_FILENAME));
  const auto cache = LibsecretKeychain().get_password("oskel-automation", account + ":oauth-cache");
  // Must be fatal, since the next line reads the optional's value.
  ASSERT_TRUE(cache);
  EXPECT_THAT(*cache, HasSubstr("rt-1"));
}

// The keychain class itself throws when there is no bus, and its callers differ: reading a
// password falls back to the configured one, storing a password fails, and the token cache goes to
// a file.
TEST(NoKeychain, ReadsAreEmptyStoresFailAndNothingWaits) {
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run with the session bus variables unset";
  dispatch::install_system_keychain();
  const auto start = std::chrono::steady_clock::now();
  LibsecretKeychain keychain;
  EXPECT_THROW(keychain.get_password("oskel-automation", "smtp:abc:alice"), dispatch::KeychainUnavailableError);
  EXPECT_THROW(keychain.set_password("oskel-automation", "smtp:abc:alice", "pw"), dispatch::KeychainUnavailableError);
  EXPECT_EQ(dispatch::resolve_smtp_password("alice", "from-env"), (ResolvedSecret{"from-env", "env"}));
  // Storing has no fallback, so the caller is told that the password was not saved.
  EXPECT_THROW(dispatch::set_smtp_password("alice", "pw"), std::runtime_error);

  TempDir dir;
  EXPECT_EQ(sign_in_and_read_cache_source(dir), "file");
  EXPECT_THAT(core::parse_json(testing_support::read_file(dir / dispatch::OAUTH_CACHE_FILENAME))["cache"].dump(),
              HasSubstr("rt-1"));
  // The limit covers everything since the keychain was installed, the sign-in included, so a
  // hidden wait for a bus in any of these steps would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  dispatch::set_active_keychain(nullptr);
}

// A bus that takes the connection and never answers: the call gives up after its time-out.
TEST(NoKeychain, SilentBusIsGivenUp) {
  TempDir dir;
  const auto socket_path = dir / "bus";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // bind fails if the path already exists.
  fs::remove(socket_path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array, so snprintf limits the copy and ends it with a null byte.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // There is no accept on purpose: the kernel completes the connection from the backlog, so the
  // client can connect and send but gets no answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  // The time-out is 1.5 seconds, and the 5 second limit below leaves room for a slow machine while
  // still catching a call that ignores it.
  LibsecretKeychain keychain(std::chrono::milliseconds(1500));
  EXPECT_THROW(keychain.get_password("oskel-automation", "smtp:abc:alice"), dispatch::KeychainUnavailableError);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  // The other NoKeychain test requires this variable to be absent, so leaving it set would break
  // that test whenever it runs later in the same process.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(fd);
}

}  // namespace
