// Sending the payload: one POST over libcurl, refused unless the address is HTTPS or a loopback host.
#include "funnel/upload.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.h"
#include "funnel/curl_library.h"
#include "funnel/upload_internal.h"

namespace funnel {
namespace {

using Clock = std::chrono::steady_clock;
using core::HostedReportPayloadError;
using core::Json;

// The certificates to trust: OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR name other
// ones as they do for the mail connection. libcurl sets its own bundle and folder, compiled in, in
// place of OpenSSL's defaults, and reads neither variable: hand them over when they are set.
void trust_default_certificates(CURL* handle) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_library().easy_setopt(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_library().easy_setopt(handle, CURLOPT_CAPATH, dir);
  }
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_library().url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_library().easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_library().slist_free_all(list); }
};

void start_curl_once() {
  try {
    curl_library();
  } catch (const std::runtime_error& failure) {
    throw HostedReportPayloadError("Report upload failed: " + std::string(failure.what()));
  }
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_library().url_get(url, part, &text, 0) != CURLUE_OK) return "";
  std::string value(text);
  curl_library().free(text);
  return value;
}

// The address is parsed once, by the parser of the transfer itself, so the host checked is the host contacted.
// Plain HTTP is for a local test intake only.
CurlUrl validate_upload_url(std::string_view upload_url) {
  CurlUrl url(curl_library().url());
  if (!url) throw std::bad_alloc();
  const std::string text(upload_url);
  const CURLUcode parsed = curl_library().url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK && core::ascii_lower(text).starts_with("https://")) {
    throw HostedReportPayloadError("Report upload failed: " + std::string(curl_library().url_strerror(parsed)));
  }
  const std::string scheme = parsed == CURLUE_OK ? core::ascii_lower(url_part(url.get(), CURLUPART_SCHEME)) : "";
  if (scheme == "https" || (scheme == "http" && detail::is_loopback_host(url_part(url.get(), CURLUPART_HOST))))
    return url;
  throw HostedReportPayloadError("Report upload URL must use HTTPS.");
}

// What one exchange has seen so far; the callbacks below fill it in.
struct Exchange {
  Clock::duration idle_limit{};
  Clock::duration total_limit{};
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;
  curl_off_t bytes_moved = 0;
  bool idle_timed_out = false;
  bool total_timed_out = false;
  long status = 0;
  std::string reason;
  bool headers_done = false;
  std::string body;
  bool body_cut = false;

  bool succeeded() const { return status >= 200 && status <= 299; }
};

void read_status_line(Exchange& exchange, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto code_at = line.find(' ');
  if (code_at == std::string_view::npos) return;
  const std::string_view rest = line.substr(code_at + 1);
  exchange.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
  exchange.reason = rest.size() > 4 ? detail::latin1_text(rest.substr(4)) : "";
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  exchange.last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    exchange.headers_done = false;
    read_status_line(exchange, line);
  } else if (line == "\r\n" || line == "\n") {
    exchange.headers_done = exchange.status >= 200;  // an interim 1xx answer is followed by the real one
  }
  return size * count;
}

// Keeps the first MAX_RESPONSE_BYTES of a successful answer; stopping there ends the transfer early,
// which is a cut, not a failure. The body of a refused answer is never kept.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  exchange.last_activity = Clock::now();
  if (!exchange.succeeded()) return bytes;
  const std::size_t room = detail::MAX_RESPONSE_BYTES - exchange.body.size();
  exchange.body.append(data, std::min(room, bytes));
  if (bytes <= room) return bytes;
  exchange.body_cut = true;
  return 0;
}

// Ends the transfer when nothing has moved either way for the time-out, or when the whole exchange has
// taken longer than its deadline: a server that drips a byte now and then never lets the wait time-out bite.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& exchange = *static_cast<Exchange*>(user);
  const Clock::time_point now = Clock::now();
  if (downloaded + uploaded != exchange.bytes_moved) {
    exchange.bytes_moved = downloaded + uploaded;
    exchange.last_activity = now;
  }
  if (now - exchange.started >= exchange.total_limit) {
    exchange.total_timed_out = true;
    return 1;
  }
  if (now - exchange.last_activity < exchange.idle_limit) return 0;
  exchange.idle_timed_out = true;
  return 1;
}

// The client's description of a failure.
std::string failure_text(CURLcode code, const char* error_buffer, const Exchange& exchange, double timeout_seconds) {
  if (exchange.total_timed_out) {
    return fmt::format("Timed out after {:g} seconds in all",
                       std::chrono::duration<double>(exchange.total_limit).count());
  }
  if (exchange.idle_timed_out) return fmt::format("Timed out after {:g} seconds without data", timeout_seconds);
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_library().easy_strerror(code);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::unique_ptr<curl_slist, HeaderListDeleter> request_headers(std::string_view token) {
  std::vector<std::string> lines = detail::request_header_lines(token);
  lines.push_back("User-Agent: " + std::string(REPORT_UPLOAD_USER_AGENT));
  lines.push_back("Expect:");  // no 100-continue round trip before the body
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* longer = curl_library().slist_append(list, line.c_str());
    if (!longer) {
      curl_library().slist_free_all(list);
      throw std::bad_alloc();
    }
    list = longer;
  }
  return std::unique_ptr<curl_slist, HeaderListDeleter>(list);
}

void configure_transfer(CURL* handle, CURLU* url, curl_slist* headers, const std::string& body, Exchange& exchange,
                        char* error_buffer, double timeout_seconds) {
  const CurlLibrary& curl = curl_library();
  curl.easy_setopt(handle, CURLOPT_CURLU, url);
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // keeps the reason phrase
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  trust_default_certificates(handle);
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
}

// Failures before the answer's headers are refusals of the upload; a status outside 2xx is one too,
// whatever happened to its body. A failure while reading the body of an accepted answer is not.
void check_outcome(CURLcode code, const char* error_buffer, const Exchange& exchange, double timeout_seconds,
                   std::string_view token) {
  if (!exchange.headers_done) {
    const std::string text =
        code == CURLE_OK ? "no response" : failure_text(code, error_buffer, exchange, timeout_seconds);
    throw HostedReportPayloadError("Report upload failed: " + detail::without_token(text, token));
  }
  if (!exchange.succeeded()) {
    const std::string status = fmt::format("{} {}", exchange.status, exchange.reason);  // as the status line has it
    throw HostedReportPayloadError("Report upload failed: " + detail::without_token(status, token));
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.body_cut)) {
    const std::string text = failure_text(code, error_buffer, exchange, timeout_seconds);
    throw std::runtime_error("Report upload answer could not be read: " + detail::without_token(text, token));
  }
}

}  // namespace

UploadResult upload_report_payload(std::string_view upload_url, std::string_view upload_token, const Json& payload,
                                   double timeout_seconds, double deadline_seconds) {
  validate_report_upload_payload(payload);
  start_curl_once();
  const CurlUrl url = validate_upload_url(upload_url);
  detail::check_token(upload_token);

  const std::string body = core::encode_json(payload, core::JSON_COMPACT);
  const auto headers = request_headers(upload_token);
  const std::unique_ptr<CURL, CurlDeleter> handle(curl_library().easy_init());
  if (!handle) throw HostedReportPayloadError("Report upload failed: the HTTP client could not start.");
  Exchange exchange;
  exchange.idle_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
  exchange.total_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline_seconds));
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure_transfer(handle.get(), url.get(), headers.get(), body, exchange, error_buffer, timeout_seconds);
  const CURLcode code = curl_library().easy_perform(handle.get());
  check_outcome(code, error_buffer, exchange, timeout_seconds, upload_token);
  return detail::read_answer(exchange.body);
}

}  // namespace funnel
