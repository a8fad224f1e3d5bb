// Feeds arbitrary bytes to the readers of the identity platform's replies and of the token cache:
// a reply must always become an object, an expiry must stay within the supported years, and a cache
// read from any text must survive its own serialisation unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatch/smtp_oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the HTTP status, so refusals and successes are both reached.
  const long status = size > 0 ? 200 + (data[0] % 4) * 100 : 200;
  const std::string_view body = size > 0 ? input.substr(1) : input;

  const core::Json reply = dispatch::parse_identity_reply(status, body, size % 97 == 0);
  if (!reply.is_object()) __builtin_trap();
  const long long expiry = dispatch::token_expiry(reply, 1700000000);
  if (expiry < -253402300799LL || expiry > 253402300799LL) __builtin_trap();

  const auto cache = dispatch::OAuthTokenCache::deserialize(input);
  if (cache.has_state_changed()) __builtin_trap();
  const auto again = dispatch::OAuthTokenCache::deserialize(cache.serialize());
  if (again.accounts() != cache.accounts()) __builtin_trap();
  if (!cache.accounts().empty()) (void)cache.find_accounts(cache.accounts().front().username);
  return 0;
}
