// OAuth 2.0 sign-in for SMTP (XOAUTH2) against the Microsoft identity platform: a one-time
// device-code sign-in fills a token cache, later runs refresh the access token silently. The cache
// lives in the keychain, or in an owner-only file when the keychain cannot hold it; a small state
// file records the token's expiry for the health check.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/json.h"

namespace dispatch {

inline constexpr const char* OAUTH_STATE_FILENAME = "smtp_oauth_state.json";
inline constexpr const char* OAUTH_CACHE_FILENAME = "smtp_oauth_cache.json";
// The setting that names the identity platform's sign-in host, and its default. Only https:// is used.
inline constexpr const char* OAUTH_AUTHORITY_HOST_VARIABLE = "OSKEL_OAUTH_AUTHORITY_HOST";
inline constexpr const char* DEFAULT_OAUTH_AUTHORITY_HOST = "https://login.microsoftonline.com";
// Replies of the identity platform are small JSON objects; anything longer is refused unread.
inline constexpr std::size_t MAX_IDENTITY_REPLY_BYTES = 64 * 1024;
// A cached access token this close to its expiry is refreshed instead of used.
inline constexpr std::chrono::seconds ACCESS_TOKEN_MARGIN{300};

struct OAuthTokenStatus {
  std::optional<core::DateTime> expires_at;  // UTC
  std::string source;
  // Whole seconds from now to the expiry, cut toward zero; nothing without an expiry.
  std::optional<long long> seconds_remaining() const;
  // seconds_remaining() / 86400 rounded down: one second past the expiry gives -1.
  std::optional<long long> days_remaining() const;
};

struct CachedAccount {
  std::string username;
  std::string refresh_token;
  std::string access_token;
  long long expires_at = 0;  // seconds since the epoch
  std::string scope;
  bool operator==(const CachedAccount&) const = default;
};

// The serialisable token cache: {"version": 1, "accounts": [{"username", "refresh_token",
// "access_token", "expires_at", "scope"}, ...]}. Knows whether it changed since it was read.
class OAuthTokenCache {
 public:
  // Text that is not such a document, or members of the wrong type, read as nothing.
  static OAuthTokenCache deserialize(std::string_view text);
  std::string serialize() const;
  bool has_state_changed() const { return changed_; }

  const std::vector<CachedAccount>& accounts() const { return accounts_; }
  // The accounts whose user name matches (ignoring ASCII case), else all of them.
  std::vector<CachedAccount> find_accounts(std::string_view username) const;
  // Adds the account, replacing one of the same user name.
  void store(CachedAccount account);

 private:
  std::vector<CachedAccount> accounts_;
  bool changed_ = false;
};

// One reply of the identity platform as an object: the JSON object it sent, with "error" set to
// "http_error" when a refusal carried none; a body that is not a JSON object, or longer than
// MAX_IDENTITY_REPLY_BYTES (`cut`), becomes {"error": "invalid_response", "error_description": ...}.
core::Json parse_identity_reply(long status, std::string_view body, bool cut = false);

// The expiry a token result announces, in seconds since the epoch: its "expires_at" when present,
// else `now` plus its "expires_in" (0 when absent). Numbers may come as text.
long long token_expiry(const core::Json& result, long long now);

class SMTPDeviceTokenProvider {
 public:
  // Throws core::SMTPConnectionError without a client id. An empty tenant is "common"; text scopes
  // are split at white space. An empty state folder means ~/.oskel.
  SMTPDeviceTokenProvider(std::string username, const std::string& state_dir, std::string client_id,
                          std::string tenant_id, std::vector<std::string> scopes);
  SMTPDeviceTokenProvider(std::string username, const std::string& state_dir, std::string client_id,
                          std::string tenant_id = "common", std::string_view scopes = DEFAULT_SCOPES);

  // The access token of a silent acquisition; core::SMTPConnectionError when there is none.
  std::string get_access_token();
  // A cached token that is still good, else one refreshed with the cached refresh token; nothing
  // when the cache holds no account. A refused refresh gives the error object.
  std::optional<core::Json> acquire_silent();
  // Starts a device-code sign-in, hands its message to `message_handler`, and polls until the user
  // has signed in, refused, or the code expired. Throws core::SMTPConnectionError on failure.
  core::Json login_device_flow(const std::function<void(const std::string&)>& message_handler);
  OAuthTokenStatus status() const;

  const std::string& username() const { return username_; }
  const std::string& authority() const { return authority_; }
  const std::vector<std::string>& scopes() const { return scopes_; }
  const std::filesystem::path& state_path() const { return state_path_; }
  const std::filesystem::path& cache_path() const { return cache_path_; }
  const std::string& cache_account() const { return cache_account_; }

  // How the sign-in waits between polls; tests record the waits instead.
  void set_sleep(std::function<void(std::chrono::seconds)> sleep) { sleep_ = std::move(sleep); }

  static constexpr std::string_view DEFAULT_SCOPES = "https://outlook.office.com/SMTP.Send offline_access";

 private:
  OAuthTokenCache load_cache() const;
  void save_cache(const OAuthTokenCache& cache) const;
  void write_status(const core::Json& result) const;
  void remember_result(OAuthTokenCache& cache, const core::Json& result) const;
  core::Json request_token(const std::vector<std::pair<std::string, std::string>>& fields) const;

  std::string username_;
  std::string client_id_;
  std::string tenant_id_;
  std::vector<std::string> scopes_;
  std::string authority_;
  std::filesystem::path state_path_;
  std::filesystem::path cache_path_;
  std::string cache_account_;
  std::function<void(std::chrono::seconds)> sleep_;
};

SMTPDeviceTokenProvider build_token_provider_from_settings(const std::string& username, const std::string& state_dir,
                                                           const std::string& client_id, const std::string& tenant_id,
                                                           std::string_view scopes);

}  // namespace dispatch
