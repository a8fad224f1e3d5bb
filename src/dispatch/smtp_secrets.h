// The SMTP password's place in the operating system's credential store (keychain), with the
// configured password as fallback. One user name has a separate entry per data folder.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/log_function.h"

namespace dispatch {

inline constexpr const char* SERVICE_NAME = "oskel-automation";

// The credential store, by (service, account). Reads may throw; callers treat that as no entry.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::optional<std::string> get_password(const std::string& service, const std::string& account) = 0;
  virtual void set_password(const std::string& service, const std::string& account, const std::string& password) = 0;
};

// The keychain the secret operations use: none until a backend is installed (every read then
// counts as empty and storing fails). Not owned.
Keychain* active_keychain();
void set_active_keychain(Keychain* keychain);

struct ResolvedSecret {
  std::string value;
  std::string source;  // "keyring", "env" or "unset"
  bool operator==(const ResolvedSecret&) const = default;
};

// "smtp:" + the first 16 hex digits of SHA-256 of the folder identity + ":" + user name. The identity
// is "default" without a state folder, else the folder's absolute path with "~" expanded and links
// resolved (the folder need not exist).
std::string make_smtp_secret_account(const std::string& username, const std::string& state_dir = "");

// The keychain entry when there is a non-empty one ("keyring"), else the configured password
// ("env", warning once per account and process through `warn`), else empty ("unset").
ResolvedSecret resolve_smtp_password(const std::string& username, const std::string& env_password,
                                     const std::string& state_dir = "", const LogFunction& warn = {});

// Stores the password in the keychain and returns its account; throws std::runtime_error without one.
std::string set_smtp_password(const std::string& username, const std::string& password,
                              const std::string& state_dir = "");

// Forgets which accounts have already been warned about.
void reset_fallback_warning_cache();

}  // namespace dispatch
