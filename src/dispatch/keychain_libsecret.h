// The desktop's Secret Service (GNOME Keyring, KWallet) as the keychain, through libsecret.
#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "dispatch/smtp_secrets.h"

namespace dispatch {

// How long one keychain call may take before it is given up: an unlock prompt that nobody answers,
// or a bus that accepts and never replies, must not hold a run.
inline constexpr std::chrono::seconds KEYCHAIN_CALL_TIMEOUT{5};

// Entries carry the attributes "service" and "username", as the common keyring tools store them,
// and live in the default collection. Any failure (no session bus, no Secret Service, a locked
// collection, a call past KEYCHAIN_CALL_TIMEOUT) throws KeychainUnavailableError; a missing entry
// reads as nothing.
class LibsecretKeychain : public Keychain {
 public:
  explicit LibsecretKeychain(std::chrono::milliseconds call_timeout = KEYCHAIN_CALL_TIMEOUT);
  std::optional<std::string> get_password(const std::string& service, const std::string& account) override;
  void set_password(const std::string& service, const std::string& account, const std::string& password) override;

 private:
  std::chrono::milliseconds call_timeout_;
};

class KeychainUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the Secret Service the active keychain for the rest of the process.
void install_system_keychain();

}  // namespace dispatch
