/*
 * Signs a mailbox account in with the OAuth device-code flow and later supplies access tokens for
 * it without asking the user again. login_device_flow obtains the first tokens; get_access_token
 * goes through acquire_silent, which reuses a cached token or trades the refresh token for a new
 * one. Both send their requests through post_form and parse_identity_reply, which turns HTTP and
 * format problems into error objects, so a filled "access_token" is the test for success. The
 * token cache lives in the keychain or, failing that, in a file, while a separate state file
 * records the expiry and the cache's location for status(). Silent use needs an earlier sign-in,
 * or a cache that already holds an account.
 */
#include "dispatch/smtp_oauth.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "core/errors.h"
#include "core/paths.h"
#include "core/storage.h"
#include "core/text.h"
#include "dispatch/smtp_health.h"
#include "dispatch/smtp_secrets.h"

namespace dispatch {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::SMTPConnectionError;

constexpr const char* DEVICE_CODE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
// These four limits are in seconds. The defaults apply when the reply names no value, and the
// maxima bound what a reply may ask for.
constexpr long DEFAULT_POLL_INTERVAL = 5;
constexpr long MAX_POLL_INTERVAL = 60;
constexpr long DEFAULT_DEVICE_CODE_LIFETIME = 900;
constexpr long MAX_DEVICE_CODE_LIFETIME = 3600;
// Far enough for any token; keeps the date arithmetic inside the years 1970 to 9999.
constexpr long long MAX_EPOCH_SECONDS = 253402300799LL;
// Both are in milliseconds. The request limit covers the whole transfer, connecting included.
constexpr long CONNECT_TIMEOUT_MS = 10000;
constexpr long REQUEST_TIMEOUT_MS = 30000;

long long now_epoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

core::DateTime utc_from_epoch(long long seconds) {
  // A negative count becomes 1970-01-01T00:00:00 and an oversized one the last second of 9999, so
  // the result keeps a four-digit year.
  const auto stamp = static_cast<std::time_t>(std::clamp(seconds, 0LL, MAX_EPOCH_SECONDS));
  std::tm parts{};
  gmtime_r(&stamp, &parts);
  core::DateTime t;
  // std::tm counts years from 1900 and months from 0; epoch_microseconds undoes both shifts.
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.utc_offset_minutes = 0;
  return t;
}

// Microseconds since the epoch of a time that carries an offset (none counts as UTC).
long long epoch_microseconds(const core::DateTime& t) {
  std::tm parts{};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone. Subtracting
  // the offset turns 14:00 at +02:00 into 12:00 UTC.
  const long long seconds = static_cast<long long>(timegm(&parts)) - t.utc_offset_minutes.value_or(0) * 60LL;
  return seconds * 1000000 + t.microsecond;
}

// A count of seconds as a reply may carry it: a number, or text holding one.
std::optional<long long> read_seconds(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const Json& value = object.at(key);
  double number = 0;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // Each integer is fetched in its own signedness, because a large unsigned value would not fit
    // a signed 64-bit one.
    number = value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                        : static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // The number must reach the end of the text: "3600" is accepted, while "3600s" stops at the
    // "s" and counts as absent.
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts words such as "inf" and "nan", which have no integer value.
  if (!std::isfinite(number)) return std::nullopt;
  // Clamped while still a double, because converting an out-of-range double to an integer is
  // undefined. A fraction is cut: 3599.9 gives 3599.
  return static_cast<long long>(
      std::clamp(number, -static_cast<double>(MAX_EPOCH_SECONDS), static_cast<double>(MAX_EPOCH_SECONDS)));
}

// Gives "" for a missing member, a wrong type or a value that is no object, so callers test for
// emptiness alone and treat absent and empty alike.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return "";
  return object.at(key).get<std::string>();
}

// Joins with single spaces, the form in which scopes are sent; split_scopes is the reverse.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

// The claims of a JWT, unverified: only used to name the account that signed in, from a token the
// identity platform handed over TLS just now.
Json jwt_claims(const std::string& token) {
  // The claims sit between the first and second dot. A token with fewer than two dots gives an
  // empty object, and remember_result then falls back to the configured user name.
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos) return Json::object();
  std::string decoded;
  // `count` is the number of bits not yet written out. For "TWE" the values are 19, 22 and 4:
  // twelve bits give "M" and leave 4, six more make 10, which gives "a" and leaves 2 unused.
  unsigned bits = 0;
  int count = 0;
  for (const char c : std::string_view(token).substr(first + 1, second - first - 1)) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    // Takes the URL form of base64 and the standard one alike.
    if (c == '-' || c == '+') value = 62;
    if (c == '_' || c == '/') value = 63;
    // Padding or any other foreign character ends the decoding; what was read so far goes to the
    // JSON parser.
    if (value < 0) break;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  auto claims = core::try_parse_json(decoded);
  return claims && claims->is_object() ? *claims : Json::object();
}

// Replaces every occurrence of each secret by "***": an error text may echo what was sent.
std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // Very short values would blot out ordinary text, and an empty one would match at every
    // position.
    if (secret.size() < 4) continue;
    // The search goes on after the three asterisks just written, so it always moves forward.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

// ---- The HTTPS exchange ----

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What on_body collects for one request. `status` stays 0 until a response code is known, and
// `cut` marks a body that ran over the size limit.
struct Reply {
  long status = 0;
  std::string body;
  bool cut = false;
};

// Called by libcurl for each piece of the body. Returning fewer bytes than were offered aborts the
// transfer with CURLE_WRITE_ERROR, which post_form accepts when `cut` is set. With 10 bytes of
// room and a piece of 25, 10 are kept and 0 is returned.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  const std::size_t bytes = size * count;
  // Cannot wrap around, because the append below never takes the body past the limit.
  const std::size_t room = MAX_IDENTITY_REPLY_BYTES - reply.body.size();
  reply.body.append(data, std::min(room, bytes));
  if (bytes <= room) return bytes;
  reply.cut = true;
  return 0;
}

// Trusts what OpenSSL trusts by default, so SSL_CERT_FILE and SSL_CERT_DIR take effect.
CURLcode use_default_trust(CURL*, void* ssl_ctx, void*) {
  // A result other than CURLE_OK makes libcurl give up the request, so a failure to load the trust
  // store does not go unnoticed.
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::string form_body(CURL* curl, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // Percent-encodes the value, so "a b" is sent as "a%20b"; names are sent as they are and must
    // need no escaping. libcurl allocates the result, which is why curl_free releases it.
    char* escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
    if (escaped == nullptr) throw std::bad_alloc();
    body += (body.empty() ? "" : "&") + name + "=" + escaped;
    curl_free(escaped);
  }
  return body;
}

// One POST of a form; the reply's status and (capped) body. Transport failures throw.
Reply post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
  // A static local is initialised once even when threads race for it. The result is kept, so after
  // a failed start later calls fail the same way.
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK)
    throw SMTPConnectionError(std::string("OAuth request failed: ") + curl_easy_strerror(started));
  if (!core::ascii_lower(url).starts_with("https://")) {
    throw SMTPConnectionError(std::string("OAuth authority must be an https:// address; check ") +
                              OAUTH_AUTHORITY_HOST_VARIABLE + ".");
  }
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::bad_alloc();
  CURL* handle = curl.get();
  const std::string body = form_body(handle, fields);
  Reply reply;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  // libcurl does not copy the header list, so it must outlive the transfer; the pointer frees it
  // on the throwing paths too.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Limits the transfer itself to HTTPS, on top of the prefix check above.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Clears the CA file and directory built into libcurl, leaving the trust to use_default_trust.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &use_default_trust);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so `body` must stay alive and unchanged until the transfer
  // ends.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(handle);
  // Read before the error check, so that a reply cut short still carries its HTTP status.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  // The stop requested by on_body is not a transport failure; parse_identity_reply reports it from
  // the `cut` flag.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && reply.cut)) {
    // libcurl does not fill the buffer for every error, so the general text for the code stands in
    // when it is empty.
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    throw SMTPConnectionError("OAuth request to " + url + " failed: " + detail);
  }
  return reply;
}

// ---- State and cache files ----

// A missing or unreadable file, or one that is not an object, reads as an empty object; a refused
// schema version throws StateSchemaError.
Json read_state_file(const fs::path& path) {
  std::error_code missing;
  if (!fs::exists(path, missing)) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  auto data = core::try_parse_json(text.str());
  if (!data || !data->is_object()) return Json::object();
  core::validate_state_schema(*data, path.filename().string());
  return *data;
}

// Merges into what is already stored, so that save_cache and write_status can each set their own
// members of the same file without dropping the other's.
void update_state_file(const fs::path& path, const std::vector<std::pair<std::string, Json>>& members) {
  Json data = read_state_file(path);
  for (const auto& [key, value] : members) data[key] = value;
  core::write_json_atomic(path, core::with_state_schema(data));
}

// An empty setting means the ".oskel" folder in the user's home.
fs::path state_folder(const std::string& state_dir) {
  if (state_dir.empty()) return core::home_folder() / ".oskel";
  return core::expand_user(state_dir, core::home_folder().string());
}

// Any run of whitespace separates, and blanks at the ends are dropped: "  a   b " gives "a" and
// "b".
std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) scopes.push_back(word);
  return scopes;
}

}  // namespace

// ---- Status ----

std::optional<long long> OAuthTokenStatus::seconds_remaining() const {
  if (!expires_at) return std::nullopt;
  // Taken in microseconds so that the fraction in expires_at counts; with 1.9 seconds left the
  // result is 1.
  const long long now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return (epoch_microseconds(*expires_at) - now_us) / 1000000;  // integer division cuts toward zero
}

std::optional<long long> OAuthTokenStatus::days_remaining() const {
  const auto seconds = seconds_remaining();
  if (!seconds) return std::nullopt;
  // Rounds down on both sides of zero: 86399 gives 0, -1 gives -(86400 / 86400) = -1, and -86401
  // gives -(172800 / 86400) = -2.
  return *seconds >= 0 ? *seconds / 86400 : -((-*seconds + 86399) / 86400);
}

// ---- Token cache ----

OAuthTokenCache OAuthTokenCache::deserialize(std::string_view text) {
  OAuthTokenCache cache;
  const auto data = core::try_parse_json(text);
  // Text that is not a cache yields an empty one instead of an error, which acquire_silent reports
  // as no account.
  if (!data || !data->is_object() || !data->contains("accounts") || !data->at("accounts").is_array()) return cache;
  for (const Json& item : data->at("accounts")) {
    if (!item.is_object() || text_member(item, "username").empty()) continue;
    // A missing expiry becomes 0, long past, so acquire_silent will not reuse that access token
    // and turns to the refresh token.
    CachedAccount account{text_member(item, "username"), text_member(item, "refresh_token"),
                          text_member(item, "access_token"), read_seconds(item, "expires_at").value_or(0),
                          text_member(item, "scope")};
    // Added directly and not through store(), so that merely loading does not mark the cache as
    // changed.
    cache.accounts_.push_back(std::move(account));
  }
  return cache;
}

std::string OAuthTokenCache::serialize() const {
  Json accounts = Json::array();
  for (const auto& account : accounts_) {
    accounts.push_back(Json{{"username", account.username},
                            {"refresh_token", account.refresh_token},
                            {"access_token", account.access_token},
                            {"expires_at", account.expires_at},
                            {"scope", account.scope}});
  }
  return core::encode_json(Json{{"version", 1}, {"accounts", std::move(accounts)}}, core::JSON_COMPACT);
}

// Names are compared without regard to ASCII case. When none matches, every account is returned,
// because a sign-in may have been stored under the ID token's name instead of the configured one.
// A caller that needs an exact match must compare again, as remember_result does.
std::vector<CachedAccount> OAuthTokenCache::find_accounts(std::string_view username) const {
  std::vector<CachedAccount> matching;
  for (const auto& account : accounts_) {
    if (core::ascii_lower(account.username) == core::ascii_lower(username)) matching.push_back(account);
  }
  return matching.empty() ? accounts_ : matching;
}

// Replaces the whole record of the same name, ignoring ASCII case, and merges nothing. Callers
// must copy over an old refresh token themselves. It also sets the flag without which save_cache
// writes nothing.
void OAuthTokenCache::store(CachedAccount account) {
  changed_ = true;
  for (auto& existing : accounts_) {
    if (core::ascii_lower(existing.username) == core::ascii_lower(account.username)) {
      existing = std::move(account);
      return;
    }
  }
  accounts_.push_back(std::move(account));
}

// ---- Replies ----

Json parse_identity_reply(long status, std::string_view body, bool cut) {
  // Local failures get the same two members an OAuth error reply has, so callers handle both in
  // one way.
  const auto invalid = [](const std::string& why) {
    return Json{{"error", "invalid_response"}, {"error_description", why}};
  };
  // Tested first, because a truncated body would most likely fail to parse and be reported as
  // missing JSON.
  if (cut) {
    return invalid("The identity platform's reply is longer than " + std::to_string(MAX_IDENTITY_REPLY_BYTES) +
                   " bytes.");
  }
  auto data = core::try_parse_json(body);
  if (!data || !data->is_object()) {
    return invalid("The identity platform answered HTTP " + std::to_string(status) + " without a JSON object.");
  }
  // Only a failure status without its own "error" is filled in. An answer such as
  // "authorization_pending" passes unchanged, which the polling loop depends on; a 503 with an
  // empty object becomes "http_error".
  if ((status < 200 || status > 299) && text_member(*data, "error").empty()) {
    (*data)["error"] = "http_error";
    if (text_member(*data, "error_description").empty()) {
      (*data)["error_description"] = "The identity platform answered HTTP " + std::to_string(status) + ".";
    }
  }
  return *data;
}

long long token_expiry(const Json& result, long long now) {
  // An absolute time wins over a lifetime. With now = 1000000 and only "expires_in" 3600 the
  // result is 1003600; with neither member it is `now`, so the token counts as expired at once.
  if (const auto at = read_seconds(result, "expires_at")) return *at;
  return std::clamp(now + read_seconds(result, "expires_in").value_or(0), -MAX_EPOCH_SECONDS, MAX_EPOCH_SECONDS);
}

// ---- The provider ----

SMTPDeviceTokenProvider::SMTPDeviceTokenProvider(std::string username, const std::string& state_dir,
                                                 std::string client_id, std::string tenant_id,
                                                 std::vector<std::string> scopes)
    : username_(std::move(username)),
      client_id_(std::move(client_id)),
      tenant_id_(std::move(tenant_id)),
      scopes_(std::move(scopes)) {
  if (client_id_.empty())
    throw SMTPConnectionError("SMTP_OAUTH_CLIENT_ID is required for oauth2_device authentication.");
  if (tenant_id_.empty()) tenant_id_ = "common";
  // An environment variable may replace the default host; set but empty counts as unset. Trailing
  // slashes are removed below because one is added before the tenant.
  const char* host = std::getenv(OAUTH_AUTHORITY_HOST_VARIABLE);
  std::string base = host != nullptr && host[0] != '\0' ? host : DEFAULT_OAUTH_AUTHORITY_HOST;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Escaped so that a slash or question mark in the tenant stays within its one path segment.
  char* tenant = curl_easy_escape(nullptr, tenant_id_.c_str(), static_cast<int>(tenant_id_.size()));
  if (tenant == nullptr) throw std::bad_alloc();
  authority_ = base + "/" + tenant;
  curl_free(tenant);
  const fs::path folder = state_folder(state_dir);
  state_path_ = folder / OAUTH_STATE_FILENAME;
  cache_path_ = folder / OAUTH_CACHE_FILENAME;
  // The suffix keeps this entry apart from one stored under the plain account name.
  cache_account_ = make_smtp_secret_account(username_, state_dir) + ":oauth-cache";
  // login_device_flow waits through this member, so the pause can be exchanged without touching
  // the loop.
  sleep_ = [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };
}

// Splits the scope text and hands over to the constructor above, which does all checks and set-up.
SMTPDeviceTokenProvider::SMTPDeviceTokenProvider(std::string username, const std::string& state_dir,
                                                 std::string client_id, std::string tenant_id, std::string_view scopes)
    : SMTPDeviceTokenProvider(std::move(username), state_dir, std::move(client_id), std::move(tenant_id),
                              split_scopes(scopes)) {}

OAuthTokenCache SMTPDeviceTokenProvider::load_cache() const {
  if (Keychain* keychain = active_keychain()) {
    try {
      // An absent or empty entry falls through to the file, just as a keychain error does.
      if (auto text = keychain->get_password(SERVICE_NAME, cache_account_); text && !text->empty()) {
        return OAuthTokenCache::deserialize(*text);
      }
    } catch (const std::exception&) {
      // An unreachable keychain holds nothing; the file may.
    }
  }
  const Json file = read_state_file(cache_path_);
  const std::string text = text_member(file, "cache");
  return text.empty() ? OAuthTokenCache{} : OAuthTokenCache::deserialize(text);
}

void SMTPDeviceTokenProvider::save_cache(const OAuthTokenCache& cache) const {
  // An unchanged cache is not written again, so failed sign-ins and reused tokens leave the
  // keychain and the cache file alone.
  if (!cache.has_state_changed()) return;
  const std::string text = cache.serialize();
  // Becomes "keyring" only once set_password has returned without throwing; otherwise the file
  // below is written.
  std::string source = "file";
  if (Keychain* keychain = active_keychain()) {
    try {
      keychain->set_password(SERVICE_NAME, cache_account_, text);
      source = "keyring";
    } catch (const std::exception&) {
      // A keychain that refuses the cache (locked, gone) leaves the owner-only file.
    }
  }
  if (source == "file") {
    Json file = read_state_file(cache_path_);
    file["cache"] = text;
    core::write_json_atomic(cache_path_, core::with_state_schema(file));
  }
  // Written after the cache itself, so the recorded source names a place that has taken it.
  // status() reports this value.
  update_state_file(state_path_, {{"cache_source", source}, {"updated_at", core::to_iso(core::utc_now())}});
}

// Both callers make sure of an access token first, so a failed attempt does not overwrite the last
// known expiry.
void SMTPDeviceTokenProvider::write_status(const Json& result) const {
  const core::DateTime expiry = utc_from_epoch(token_expiry(result, now_epoch()));
  update_state_file(state_path_, {{"username", username_},
                                  {"token_expires_at", core::to_iso(expiry)},
                                  {"updated_at", core::to_iso(core::utc_now())}});
}

// Keeps the tokens of a successful result under the account that signed in (the ID token's name,
// else ours). A result without a new refresh token keeps the old one.
void SMTPDeviceTokenProvider::remember_result(OAuthTokenCache& cache, const Json& result) const {
  std::string name = text_member(jwt_claims(text_member(result, "id_token")), "preferred_username");
  if (name.empty()) name = username_;
  CachedAccount account;
  const auto known = cache.find_accounts(name);
  // find_accounts may have fallen back to other accounts. The second comparison keeps their
  // refresh token from being filed under this name.
  if (!known.empty() && core::ascii_lower(known.front().username) == core::ascii_lower(name)) account = known.front();
  account.username = name;
  account.access_token = text_member(result, "access_token");
  if (const std::string refresh = text_member(result, "refresh_token"); !refresh.empty())
    account.refresh_token = refresh;
  account.expires_at = token_expiry(result, now_epoch());
  const std::string scope = text_member(result, "scope");
  // A reply without a scope is taken to have granted what was configured.
  account.scope = scope.empty() ? joined(scopes_) : scope;
  cache.store(std::move(account));
}

// Serves both polling and refreshing; the "grant_type" field tells them apart. Refusals come back
// as an error object, while transport failures throw out of post_form.
Json SMTPDeviceTokenProvider::request_token(const std::vector<std::pair<std::string, std::string>>& fields) const {
  const Reply reply = post_form(authority_ + "/oauth2/v2.0/token", fields);
  return parse_identity_reply(reply.status, reply.body, reply.cut);
}

Json SMTPDeviceTokenProvider::login_device_flow(const std::function<void(const std::string&)>& message_handler) {
  // Loaded before the sign-in so that other cached accounts are still there when the cache is
  // saved.
  OAuthTokenCache cache = load_cache();
  // The ID token names the account that signs in.
  const std::string scope = joined(scopes_) + " openid profile";
  const Reply started =
      post_form(authority_ + "/oauth2/v2.0/devicecode", {{"client_id", client_id_}, {"scope", scope}});
  Json flow = parse_identity_reply(started.status, started.body, started.cut);
  const std::string device_code = text_member(flow, "device_code");
  // Both codes are needed: the user enters one and the polling sends the other. The reply is
  // printed in the error, so the device code is removed from it and also masked wherever other
  // members repeat it.
  if (text_member(flow, "user_code").empty() || device_code.empty()) {
    flow.erase("device_code");
    throw SMTPConnectionError("Failed to start OAuth device flow: " +
                              without_secrets(core::python_str(flow), {device_code}));
  }
  const std::string message = text_member(flow, "message");
  // Must come before the loop, since this text tells the user where to enter the code.
  if (message_handler) message_handler(message.empty() ? "Open the verification URL and enter the code." : message);

  // Kept between 1 and 60 seconds: a reply of 0 polls every second, one of 600 every minute.
  long interval =
      std::clamp<long long>(read_seconds(flow, "interval").value_or(DEFAULT_POLL_INTERVAL), 1, MAX_POLL_INTERVAL);
  const long long lifetime = std::clamp<long long>(
      read_seconds(flow, "expires_in").value_or(DEFAULT_DEVICE_CODE_LIFETIME), 1, MAX_DEVICE_CODE_LIFETIME);
  const auto start = std::chrono::steady_clock::now();
  long long waited = 0;
  Json result;
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Uses the larger of the requested waits and the real time, so slow requests count and so does
    // a sleep_ that returns early. The next wait must still fit: with 900 and 5, a wait starting
    // at 895 is allowed and one starting at 900 is not.
    if (std::max<long long>(waited, elapsed.count()) + interval > lifetime) {
      result = {{"error", "expired_token"}, {"error_description", "The sign-in code expired before it was used."}};
      break;
    }
    // Waits before the first poll too, as the user has had no time to enter the code yet.
    sleep_(std::chrono::seconds(interval));
    waited += interval;
    result =
        request_token({{"grant_type", DEVICE_CODE_GRANT}, {"client_id", client_id_}, {"device_code", device_code}});
    if (!text_member(result, "access_token").empty()) break;
    const std::string error = text_member(result, "error");
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval holds for all later polls: 5 becomes 10, then 15, up to 60.
      interval = std::min(interval + 5, MAX_POLL_INTERVAL);
      continue;
    }
    break;  // expired_token, access_denied and every other refusal end the sign-in
  }
  if (!text_member(result, "access_token").empty()) remember_result(cache, result);
  // After a failed sign-in nothing was stored, so this call writes nothing.
  save_cache(cache);
  if (text_member(result, "access_token").empty()) {
    std::string why = text_member(result, "error_description");
    if (why.empty()) why = text_member(result, "error");
    throw SMTPConnectionError("OAuth device flow failed: " + without_secrets(why, {device_code}));
  }
  write_status(result);
  return result;
}

// Three outcomes: no value when the cache holds no account, an object with "error" when a token
// could not be had, and one with "access_token" on success. The user is not prompted in any of
// them.
std::optional<Json> SMTPDeviceTokenProvider::acquire_silent() {
  OAuthTokenCache cache = load_cache();
  const auto accounts = cache.find_accounts(username_);
  if (accounts.empty()) return std::nullopt;
  // Refers to the copy in `accounts`, so storing into `cache` further down does not disturb it.
  const CachedAccount& account = accounts.front();
  const long long now = now_epoch();
  Json result;
  // The token must outlast the margin, so it does not run out between this check and the login.
  // Exactly the margin left already leads to a refresh.
  if (!account.access_token.empty() && account.expires_at - ACCESS_TOKEN_MARGIN.count() > now) {
    // Shaped like a token reply, so that callers and write_status need not know it came from the
    // cache. "expires_at" carries the stored time over unchanged.
    result = {{"access_token", account.access_token},
              {"token_type", "Bearer"},
              {"expires_in", account.expires_at - now},
              {"expires_at", account.expires_at},
              {"scope", account.scope}};
  } else if (account.refresh_token.empty()) {
    result = {{"error", "no_refresh_token"}, {"error_description", "The token cache holds no refresh token."}};
  } else {
    result = request_token({{"grant_type", "refresh_token"},
                            {"client_id", client_id_},
                            {"refresh_token", account.refresh_token},
                            {"scope", joined(scopes_)}});
    if (!text_member(result, "access_token").empty()) {
      // The refreshed tokens belong to the cached account, whatever the reply names.
      CachedAccount updated = account;
      updated.access_token = text_member(result, "access_token");
      // A reply may leave out the refresh token; the copied account then keeps the one that was
      // just used.
      if (const std::string refresh = text_member(result, "refresh_token"); !refresh.empty()) {
        updated.refresh_token = refresh;
      }
      // Counts from the time taken before the request, so the stored expiry is if anything a
      // little early.
      updated.expires_at = token_expiry(result, now);
      if (const std::string scope = text_member(result, "scope"); !scope.empty()) updated.scope = scope;
      cache.store(std::move(updated));
    }
  }
  save_cache(cache);
  // Also runs for a reused token, which brings the state file in line with the cache.
  if (!text_member(result, "access_token").empty()) write_status(result);
  return result;
}

// Reduces a missing account and a refused refresh to one message that tells the user to sign in.
// Transport errors from the refresh pass through with their own text.
std::string SMTPDeviceTokenProvider::get_access_token() {
  const auto result = acquire_silent();
  std::string token = result ? text_member(*result, "access_token") : "";
  if (token.empty()) throw SMTPConnectionError("OAuth2 token unavailable. Run 'oskel smtp login'.");
  return token;
}

// Answers from the state file alone, without the network or the token cache, so it shows what was
// last recorded. A stored expiry that does not parse makes parse_iso throw.
OAuthTokenStatus SMTPDeviceTokenProvider::status() const {
  const Json state = read_state_file(state_path_);
  OAuthTokenStatus status;
  if (const std::string expiry = text_member(state, "token_expires_at"); !expiry.empty()) {
    status.expires_at = parse_iso(expiry);
    if (!status.expires_at->utc_offset_minutes) status.expires_at->utc_offset_minutes = 0;
  }
  status.source = text_member(state, "cache_source");
  if (status.source.empty()) status.source = "unknown";
  return status;
}

SMTPDeviceTokenProvider build_token_provider_from_settings(const std::string& username, const std::string& state_dir,
                                                           const std::string& client_id, const std::string& tenant_id,
                                                           std::string_view scopes) {
  // The scopes are a string_view, which selects the constructor that splits them. An empty client
  // id throws from here.
  return {username, state_dir, client_id, tenant_id, scopes};
}

}  // namespace dispatch
