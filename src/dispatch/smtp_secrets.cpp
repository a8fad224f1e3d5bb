/*
 * Looks up and stores SMTP passwords in whichever credential store has been installed, with the
 * configured password as the fallback for reading. Both directions name the entry through
 * make_smtp_secret_account, so a stored password is found again only under the same user name and
 * folder identity. Storing needs an installed backend; reading works without one. The set of
 * accounts already warned about is shared by the whole process and guarded by a mutex.
 */
#include "dispatch/smtp_secrets.h"

#include <mutex>
#include <set>

#include <openssl/sha.h>

#include "core/paths.h"

namespace dispatch {
namespace {

Keychain* keychain = nullptr;
std::mutex warned_mutex;
std::set<std::string> warned_accounts;

std::string folder_identity(const std::string& state_dir) {
  if (state_dir.empty()) return "default";
  return core::resolve_root(state_dir).string();
}

}  // namespace

Keychain* active_keychain() { return keychain; }
void set_active_keychain(Keychain* chosen) { keychain = chosen; }

std::string make_smtp_secret_account(const std::string& username, const std::string& state_dir) {
  const std::string identity = folder_identity(state_dir);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high half first (0x3a adds "3a"), so eight bytes make the 16
  // digits.
  for (int i = 0; i < 8; ++i) {
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 15];
  }
  return "smtp:" + hex + ":" + username;
}

ResolvedSecret resolve_smtp_password(const std::string& username, const std::string& env_password,
                                     const std::string& state_dir, const LogFunction& warn) {
  const std::string account = make_smtp_secret_account(username, state_dir);
  if (keychain != nullptr) {
    try {
      // An empty entry is passed over like a missing one, so the configured password still gets
      // its turn.
      if (auto stored = keychain->get_password(SERVICE_NAME, account); stored && !stored->empty()) {
        return {*stored, "keyring"};
      }
    } catch (const std::exception&) {
      // An unreachable keychain counts as having no entry.
    }
  }
  if (env_password.empty()) return {"", "unset"};
  bool first = false;
  {
    const std::lock_guard lock(warned_mutex);
    // The insertion succeeds once per account, so of several threads only one warns. The lock ends
    // with this block, before the callback runs.
    first = warned_accounts.insert(account).second;
  }
  if (first && warn) {
    warn("SMTP password resolved from env/.env; run 'oskel smtp set-password' to store it in the OS keychain.",
         {{"credential_source", "env"}});
  }
  return {env_password, "env"};
}

std::string set_smtp_password(const std::string& username, const std::string& password, const std::string& state_dir) {
  if (keychain == nullptr) throw std::runtime_error("The OS keychain interface is not available on this machine.");
  std::string account = make_smtp_secret_account(username, state_dir);
  keychain->set_password(SERVICE_NAME, account, password);
  return account;
}

void reset_fallback_warning_cache() {
  const std::lock_guard lock(warned_mutex);
  warned_accounts.clear();
}

}  // namespace dispatch
