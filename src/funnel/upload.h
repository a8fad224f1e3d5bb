// The consented upload of one scan's customer report to the hosted intake, so the business can get a
// quote there: a redacted, size-bounded payload, checked for paths, secrets and garbled text before a
// single HTTPS POST.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "probe/artifacts.h"

namespace funnel {

using core::HostedReportPayloadError;

inline constexpr std::string_view REPORT_UPLOAD_SCHEMA = "OskelHostedReportUploadV1";
inline constexpr std::string_view REPORT_UPLOAD_USER_AGENT = "OskelScan/1.0";
// 900,000 bytes, not 1 MiB.
inline constexpr std::size_t MAX_REPORT_HTML_BYTES = 900000;
inline constexpr std::size_t MAX_REDACTED_JSON_BYTES = 700000;
// The whole exchange may take at most this long, however often the server sends a byte.
inline constexpr double UPLOAD_DEADLINE_SECONDS = 60;

// Plain, case-sensitive substrings that refuse a payload wherever they occur, in the order they are
// searched: raw data, credentials, a private-key block, rendered documents and local paths.
inline constexpr std::array<std::string_view, 10> UNSAFE_PAYLOAD_TERMS = {
    "raw_rows",          "smtp_password",          "SMTP_PASSWORD", "oauth_token", "OAUTH_TOKEN",
    "BEGIN PRIVATE KEY", "generated PDF contents", "C:\\",          "/Users/",     "/home/",
};

// What the intake answered to an accepted upload. Members that are not text arrive as the text
// Python's str() gives them.
struct UploadResult {
  std::string status = "unknown";
  std::string quote_id;
  std::string checkout_path;
  bool operator==(const UploadResult&) const = default;
};

// The upload payload for `intake_id` (kept exactly as entered): the customer report page and the
// redacted findings read back from the report folder, and a public summary of the in-memory
// assessment's decision and opportunities. Validated before it is returned.
// Throws HostedReportPayloadError for an oversized or malformed artifact and for every refusal of
// validate_report_upload_payload; a missing file or one that is not UTF-8 fails with its own error.
core::Json build_report_upload_payload(std::string_view intake_id, const probe::ProbeAssessmentArtifacts& artifacts);

// Returns when the payload may leave the computer (or be accepted by the intake); otherwise throws
// HostedReportPayloadError naming the first rule it breaks.
void validate_report_upload_payload(const core::Json& payload);

// Validates the payload, checks the address (HTTPS, or plain HTTP to a loopback host only), and sends
// one POST with the token as a bearer credential. Connecting and every wait for data are bounded by
// `timeout_seconds`, the whole exchange by `deadline_seconds`. Throws HostedReportPayloadError for a refusal, a
// transport failure before the response headers, a status outside 200..299 (redirects are not followed), and a reply
// that is not a JSON object; a failure while reading the response body or a body that is not UTF-8 fails with
// std::runtime_error. No error text ever holds the token or the response body.
UploadResult upload_report_payload(std::string_view upload_url, std::string_view upload_token,
                                   const core::Json& payload, double timeout_seconds = 10,
                                   double deadline_seconds = UPLOAD_DEADLINE_SECONDS);

}  // namespace funnel
