// Sending the payload on Windows: one POST through WinHTTP, which checks the server's certificate
// against the system's certificate store. Refused unless the address is HTTPS or a loopback host.
#include "funnel/upload.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "funnel/upload_internal.h"

namespace funnel {
namespace {

using core::Json;

// A Windows path keeps its text natively as wide characters, so making a path from the UTF-8 text
// and taking its native form gives the string type that the WinHTTP calls need.
std::wstring widen(std::string_view utf8) { return core::path_from_text(utf8).native(); }

std::string narrow(std::wstring_view wide) { return core::path_text(std::filesystem::path(wide)); }

// Sole owner of one WinHTTP handle. Copying is deleted because two owners would close the same
// handle twice; a null handle is allowed, so the result of a failed open can be stored first and
// tested afterwards.
struct InternetHandle {
  HINTERNET handle = nullptr;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  ~InternetHandle() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

// The failures an upload meets in practice, in the same words on every Windows version (and under
// Wine, whose WinHTTP has no message texts).
std::string_view known_error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve the server's name";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection to the server was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server's answer could not be read";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "A secure connection to the server could not be made";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "The server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "The server's certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "The server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "The server's certificate has been revoked";
    default:
      return "";
  }
}

// The text for a WinHTTP error, as one line.
std::string error_text(DWORD code) {
  // Tries three sources in turn: the fixed wording above, the message text that Windows holds, and
  // at the end the bare number, so the result is never empty.
  if (const std::string_view known = known_error_text(code); !known.empty()) return std::string(known);
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer to memory it allocates, which LocalFree must
  // release. IGNORE_INSERTS is needed because no arguments are passed for placeholders in a
  // message. FROM_HMODULE looks in winhttp.dll, where WinHTTP's own codes have their texts, and
  // FROM_SYSTEM covers the ordinary system codes.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD length = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);  // NOLINT: the API's out form
  std::string text = length > 0 ? narrow(std::wstring_view(buffer, length)) : "";
  LocalFree(buffer);
  // System messages end in a full stop and a line break, which would split or clutter the sentence
  // this text is put into: "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("WinHTTP error {}", code) : text;
}

struct Address {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // the path with its query
};

// Plain HTTP is for a local test intake only.
Address validate_upload_url(std::string_view upload_url) {
  const std::wstring wide = widen(upload_url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the given string instead
  // of copying. The parts therefore live only as long as the wide string and are not
  // null-terminated, which is why they are copied below with their lengths.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  // The empty text is caught first because WinHttpCrackUrl takes a length of 0 to mean that it
  // should measure the string itself.
  const bool cracked = !wide.empty() && WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts);
  if (!cracked) {
    // The parser's reason is given only for an address that already claims HTTPS, in upper or
    // lower case. An empty address, or one with another scheme, gets the plainer message below.
    if (core::ascii_lower(std::string(upload_url)).starts_with("https://")) {
      throw HostedReportPayloadError("Report upload failed: " + error_text(GetLastError()));
    }
    throw HostedReportPayloadError("Report upload URL must use HTTPS.");
  }
  Address address;
  address.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  address.port = parts.nPort;
  address.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  address.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (address.path.empty()) address.path = L"/";
  // Both conditions must hold: the scheme is exactly HTTP and the host is a loopback one. Any
  // other insecure address is refused before a connection is opened.
  const bool plain_loopback = parts.nScheme == INTERNET_SCHEME_HTTP && detail::is_loopback_host(narrow(address.host));
  if (!address.secure && !plain_loopback) throw HostedReportPayloadError("Report upload URL must use HTTPS.");
  return address;
}

// The request, closed when the whole exchange outlasts its deadline: WinHTTP's own time-outs bound each
// wait, so a server that drips a byte now and then would otherwise hold the upload for ever. The handle
// is closed once: by the watcher when the deadline passes (which ends the call that waits), else when
// this ends.
class DeadlinedRequest {
 public:
  // Members are initialised in the order they are declared, and the watcher is declared last, so
  // its thread starts only when the mutex, the condition variable and both flags exist.
  DeadlinedRequest(HINTERNET request, double seconds)
      : request_(request), watcher_([this, seconds] {
          std::unique_lock lock(mutex_);
          // The predicate guards against spurious wake-ups and against a finish that came before
          // the wait began. The wait gives false only when the time is up and nobody has finished,
          // so closing here and closing in the destructor exclude each other.
          if (!done_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; })) {
            passed_ = true;
            WinHttpCloseHandle(request_);
          }
        }) {}
  ~DeadlinedRequest() {
    // finish joins the watcher first, so the thread can no longer touch the handle when this
    // decides who closes it.
    if (!finish()) WinHttpCloseHandle(request_);
  }
  DeadlinedRequest(const DeadlinedRequest&) = delete;
  DeadlinedRequest& operator=(const DeadlinedRequest&) = delete;

  HINTERNET get() const { return request_; }

  // Stops the watch; true when the deadline had passed.
  bool finish() {
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_cv_.notify_all();
    // Joining makes the read of passed_ final. The joinable test allows a second call: a failed
    // wait calls finish to learn the reason, and the destructor calls it again and gets the same
    // answer.
    if (watcher_.joinable()) watcher_.join();
    return passed_;
  }

 private:
  HINTERNET request_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool finished_ = false;
  bool passed_ = false;
  std::thread watcher_;
};

std::string failure_text(DWORD code, double timeout_seconds, double deadline_seconds, bool deadline_passed) {
  // The deadline is tested first because closing the handle makes the waiting call fail with a
  // code that says nothing about time. The format drops needless zeros: 30.0 is shown as 30 and
  // 2.5 as 2.5.
  if (deadline_passed) return fmt::format("Timed out after {:g} seconds in all", deadline_seconds);
  if (code == ERROR_WINHTTP_TIMEOUT) return fmt::format("Timed out after {:g} seconds without data", timeout_seconds);
  return error_text(code);
}

DWORD status_code(HINTERNET request) {
  // Stays 0 when the header cannot be read, which the caller's range test then treats as a
  // failure.
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  return status;
}

std::string status_reason(HINTERNET request) {
  // Asked twice: the first call has no buffer and only reports the bytes needed, the second fills
  // the text. For "OK" the first gives 6 bytes with the terminator, the buffer gets 4 characters,
  // and the second sets the size to 4 bytes, so the text is cut to 2 characters.
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return "";
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return "";
  }
  text.resize(size / sizeof(wchar_t));
  // WinHTTP widens the phrase's bytes one to one; they were Latin-1.
  std::string bytes;
  for (const wchar_t c : text) bytes += static_cast<char>(c & 0xFF);
  return detail::latin1_text(bytes);
}

}  // namespace

UploadResult upload_report_payload(std::string_view upload_url, std::string_view upload_token, const Json& payload,
                                   double timeout_seconds, double deadline_seconds) {
  // The payload, the address and the token are all checked before any handle is opened, so a
  // refused upload causes no network traffic.
  validate_report_upload_payload(payload);
  const Address address = validate_upload_url(upload_url);
  detail::check_token(upload_token);
  const std::string body = core::encode_json(payload, core::JSON_COMPACT);

  // Throws every time, so the code after a failed check never runs on with a null handle. The
  // token is taken out of the text first, since these messages may be shown or logged.
  const auto fail = [&](const std::string& text) {
    throw HostedReportPayloadError("Report upload failed: " + detail::without_token(text, upload_token));
  };
  // Session, connection and request are declared in this order so that they are closed in reverse,
  // each child before its parent.
  const InternetHandle session(WinHttpOpen(widen(REPORT_UPLOAD_USER_AGENT).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.handle == nullptr) fail(error_text(GetLastError()));
  // At least 1 ms, because WinHTTP reads 0 as no time-out at all: 0.0005 seconds would otherwise
  // be cut to 0. The same limit applies separately to resolving, connecting, sending and
  // receiving.
  const int wait_ms = static_cast<int>(std::max(1.0, timeout_seconds * 1000));
  WinHttpSetTimeouts(session.handle, wait_ms, wait_ms, wait_ms, wait_ms);
  const InternetHandle connection(WinHttpConnect(session.handle, address.host.c_str(), address.port, 0));
  if (connection.handle == nullptr) fail(error_text(GetLastError()));
  const HINTERNET opened =
      WinHttpOpenRequest(connection.handle, L"POST", address.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, address.secure ? WINHTTP_FLAG_SECURE : 0);
  if (opened == nullptr) fail(error_text(GetLastError()));
  DeadlinedRequest request(opened, deadline_seconds);
  // With redirects off, the payload and the token go to the checked address only; a 302 comes back
  // as an ordinary status and fails the range test below.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);

  std::wstring headers;
  for (const auto& line : detail::request_header_lines(upload_token)) headers += widen(line) + L"\r\n";

  // The error code is passed in, so it is read before finish joins the thread, which could change
  // the last error. After this call the deadline no longer runs.
  const auto failed_wait = [&](DWORD code) {
    return failure_text(code, timeout_seconds, deadline_seconds, request.finish());
  };
  if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                          const_cast<char*>(body.data()),  // NOLINT: the API takes no const
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    fail(failed_wait(GetLastError()));
  }
  const DWORD status = status_code(request.get());
  if (status < 200 || status > 299) fail(fmt::format("{} {}", status, status_reason(request.get())));
  // The first MAX_RESPONSE_BYTES of the answer; the rest is never read.
  std::string answer;
  char buffer[16384];
  while (answer.size() < detail::MAX_RESPONSE_BYTES) {
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &got)) {
      // A 2xx status has already arrived here, so the message speaks of an unreadable answer and
      // not of a failed upload.
      const std::string text = failed_wait(GetLastError());
      throw std::runtime_error("Report upload answer could not be read: " + detail::without_token(text, upload_token));
    }
    if (got == 0) break;
    // The last block is clipped to the room left: with 100 bytes to go and 16384 received, 100 are
    // kept and the loop ends.
    answer.append(buffer, std::min<std::size_t>(got, detail::MAX_RESPONSE_BYTES - answer.size()));
  }
  return detail::read_answer(answer);
}

}  // namespace funnel
