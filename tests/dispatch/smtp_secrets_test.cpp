/*
 * Tests how the password for an SMTP user is stored and looked up, and how the account name for
 * its keychain entry is built. The fixture puts an in-memory keychain into the slot that the
 * dispatch functions use and resets the record of warnings already given, so each test starts from
 * the same state. A stored password should win over the configured one, and a fallback should be
 * logged once per account. Expected account names come from a Python computation of the same
 * digest.
 */
#include "dispatch/smtp_secrets.h"

#include <map>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using dispatch::ResolvedSecret;
using testing_support::TempDir;

class MemoryKeychain : public dispatch::Keychain {
 public:
  std::optional<std::string> get_password(const std::string& service, const std::string& account) override {
    // Throws before the lookup, so even an entry that was stored earlier cannot be reached.
    if (broken) throw std::runtime_error("keychain locked");
    const auto found = entries.find(service + "|" + account);
    return found == entries.end() ? std::nullopt : std::optional(found->second);
  }
  void set_password(const std::string& service, const std::string& account, const std::string& password) override {
    entries[service + "|" + account] = password;
  }
  std::map<std::string, std::string> entries;
  bool broken = false;
};

class SmtpSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record of warned accounts outlives a test; without the reset, an account warned about in
    // one test would stay silent in the next.
    dispatch::reset_fallback_warning_cache();
    dispatch::set_active_keychain(&keychain_);
  }
  // The slot holds a pointer to a member of the fixture, so it is cleared before the fixture is
  // destroyed.
  void TearDown() override { dispatch::set_active_keychain(nullptr); }
  MemoryKeychain keychain_;
};

// What Python gives for the folder's identity digest.
std::string expected_account(const std::string& user, const std::string& folder) {
  // The name is "smtp:", the first 16 hex digits of a SHA-256, ":" and the user. An empty folder
  // hashes the word default; otherwise realpath resolves links first.
  return "smtp:" +
         testing_support::python(
             "import hashlib, os, sys\n"
             "d = sys.stdin.read()\n"
             "i = os.path.realpath(os.path.expanduser(d)) if d else 'default'\n"
             "sys.stdout.write(hashlib.sha256(i.encode()).hexdigest()[:16])",
             folder) +
         ":" + user;
}

TEST_F(SmtpSecrets, AccountsDifferPerDataFolder) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The folder "other" is never created, which covers a path that does not exist. The link
  // resolves to "real", so entries 1 and 3 must share an account while 1 and 2 must not.
  const std::string folders[] = {"", (dir / "real").string(), (dir / "other").string(), (dir / "link").string()};
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(dispatch::make_smtp_secret_account("alice@example.test", folder),
              expected_account("alice@example.test", folder));
  }
  EXPECT_NE(dispatch::make_smtp_secret_account("a", folders[1]), dispatch::make_smtp_secret_account("a", folders[2]));
  EXPECT_EQ(dispatch::make_smtp_secret_account("a", folders[1]), dispatch::make_smtp_secret_account("a", folders[3]));
}

TEST_F(SmtpSecrets, KeychainFirstThenConfiguredPasswordWarningOncePerAccount) {
  std::vector<std::string> warnings;
  const dispatch::LogFunction warn = [&](std::string_view event, const core::LogFields& fields) {
    warnings.emplace_back(event);
    // Compares the whole field list, so a user name or password added to the log entry would fail
    // here.
    EXPECT_EQ(fields, (core::LogFields{{"credential_source", "env"}}));
  };
  const std::string account = dispatch::set_smtp_password("alice", "from-keychain", "");
  EXPECT_EQ(dispatch::resolve_smtp_password("alice", "from-env", "", warn),
            (ResolvedSecret{"from-keychain", "keyring"}));
  EXPECT_TRUE(warnings.empty());

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dispatch::resolve_smtp_password("bob", "from-env", "", warn), (ResolvedSecret{"from-env", "env"}));
  }
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0],
            "SMTP password resolved from env/.env; run 'oskel smtp set-password' to store it in the OS keychain.");
  dispatch::resolve_smtp_password("carol", "p", "", warn);  // another account warns on its own
  EXPECT_EQ(warnings.size(), 2U);
  dispatch::reset_fallback_warning_cache();
  dispatch::resolve_smtp_password("bob", "from-env", "", warn);
  EXPECT_EQ(warnings.size(), 3U);

  // Alice still has her entry from the start of the test, so only the exception can explain the
  // fallback to the configured password.
  keychain_.broken = true;  // an unreachable keychain is no entry
  EXPECT_EQ(dispatch::resolve_smtp_password("alice", "from-env", "", warn), (ResolvedSecret{"from-env", "env"}));
  EXPECT_EQ(dispatch::resolve_smtp_password("alice", "", "", warn), (ResolvedSecret{"", "unset"}));
}

TEST_F(SmtpSecrets, StoringNeedsAKeychain) {
  dispatch::set_active_keychain(nullptr);
  EXPECT_THROW(dispatch::set_smtp_password("alice", "x", ""), std::runtime_error);
  EXPECT_EQ(dispatch::resolve_smtp_password("alice", "from-env"), (ResolvedSecret{"from-env", "env"}));
}

}  // namespace
