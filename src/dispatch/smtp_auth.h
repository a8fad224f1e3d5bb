// Logging an SMTP session in: by password (CRAM-MD5, PLAIN or LOGIN, whichever the server offers,
// in that preference) or by an OAuth 2.0 access token (XOAUTH2).
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "dispatch/smtp_client.h"

namespace dispatch {

inline constexpr std::array<std::string_view, 3> VALID_AUTH_METHODS{"app_password", "basic", "oauth2_device"};

// Trimmed, lower-cased, "-" read as "_"; throws core::InvalidValueError naming the three methods
// when the result is not one of them.
std::string normalize_auth_method(std::string_view value);

// The XOAUTH2 initial response: base64 of "user=NAME\x01auth=Bearer TOKEN\x01\x01".
std::string build_xoauth2_string(std::string_view username, std::string_view access_token);

// Logs the open session in. Password methods try each advertised mechanism in the order CRAM-MD5,
// PLAIN, LOGIN, going on to the next when one is refused, and throw the last refusal as
// SmtpAuthenticationError. "oauth2_device" needs a token (else core::SMTPConnectionError) and
// throws SmtpAuthenticationError on any reply but 235. No secret ever enters an error message.
void authenticate_smtp(SmtpClient& server, const std::string& username, const std::string& password,
                       std::string_view auth_method, const std::string& access_token);

}  // namespace dispatch
