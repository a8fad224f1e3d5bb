// A stand-in for the identity platform's device-code and token endpoints on 127.0.0.1, over HTTPS
// with a certificate signed by a test authority that the client trusts through SSL_CERT_FILE.
// Replies are scripted per endpoint; every request is recorded with its form fields.
#pragma once
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/test_support.h"

namespace identity_stub {

namespace fs = std::filesystem;

// A failing openssl call throws with its stderr text, so a broken setup shows its cause at once
// and not later as an obscure TLS error.
inline void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = testing_support::run_command(argv);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

// A test authority (trusted from now on through SSL_CERT_FILE), a server certificate it signed for
// localhost and 127.0.0.1, and a self-signed one that nobody trusts.
class Certificates {
 public:
  // The order matters: the authority must exist before it can sign the server's request, and
  // SSL_CERT_FILE is set last, once the file it names has been written.
  Certificates() {
    const std::string d = dir_.path().string();
    // -nodes leaves the private keys unencrypted, so the server can load them without a
    // passphrase. Two days of validity are enough because the files are made anew in each process.
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Identity Test CA"});
    run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"});
    // The names go into a separate file because openssl x509 -req does not take extensions over
    // from the request by default, and TLS clients match the host against subjectAltName.
    testing_support::write_file(dir_ / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run_openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                 "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
    // Carries the same host names as the server certificate, so a client that refuses it does so
    // for the missing trust and not for a name mismatch.
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 d + "/rogue.key", "-out", d + "/rogue.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // Replaces any earlier value for the whole process and is not undone, so call certificates()
    // before starting threads that read the environment.
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  fs::path cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  fs::path key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  testing_support::TempDir dir_;
};

// Made on first use and then shared by every stub in the process, which saves the openssl runs and
// keeps the trusted authority the same throughout.
inline const Certificates& certificates() {
  static const Certificates made;
  return made;
}

struct Reply {
  int status = 200;
  std::string body;
};

// Keeps both the decoded fields and the raw body, so a test can check single values as well as the
// exact text sent. A field that occurs twice keeps its last value in the map.
struct Request {
  std::string path;
  std::map<std::string, std::string> form;
  std::string body;
};

// Decodes form encoding: "a+b%41" becomes "a bA". A '%' with fewer than two characters after it is
// copied as it stands.
inline std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own step moves past the '%'.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded separator stays inside its value: "a=1&b=x%26y" gives a =
// "1" and b = "x&y". A field without '=' gets an empty value.
inline std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at <= body.size()) {
    // Without a further '&' find returns npos, and min turns that into the end of the body. For
    // "a=1" end is 3 and the next start is 4, which ends the loop.
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (!pair.empty())
      fields[percent_decoded(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decoded(pair.substr(eq + 1));
    at = end + 1;
  }
  return fields;
}

// The server's threads and the test's thread share replies_ and requests_, so both are touched
// only under mutex_. Once constructed, the stub is already accepting connections.
class IdentityStub {
 public:
  // `cert` names a certificate of certificates(): "server" (trusted) or "rogue" (self-signed).
  explicit IdentityStub(const std::string& cert = "server") {
    const auto& made = certificates();
    server_ = std::make_unique<httplib::SSLServer>(made.cert(cert).c_str(), made.key(cert).c_str());
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      const std::lock_guard lock(mutex_);
      requests_.push_back({request.path, form_fields(request.body), request.body});
      // Only the last path segment selects the script, so "/tenant/oauth2/v2.0/token" is answered
      // from "token" whatever comes before it.
      const std::string endpoint = request.path.substr(request.path.rfind('/') + 1);
      // An endpoint without a script gets a definite 404 error, so a forgotten script() call is
      // easy to recognise.
      Reply reply{404, R"({"error": "not_scripted"})"};
      if (auto& queue = replies_[endpoint]; !queue.empty()) {
        reply = queue.front();
        if (queue.size() > 1) queue.pop_front();  // the last reply repeats
      }
      response.status = reply.status;
      response.set_content(reply.body, "application/json");
    });
    // Binding happens before the thread starts, so the port is known and a failure can still be
    // thrown from the constructor.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the identity stub");
    // The wait that follows keeps the constructor from returning early, so neither a client nor
    // the destructor's stop() meets a server that is not yet running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~IdentityStub() {
    // listen_after_bind returns only after stop, so joining first would block for good.
    server_->stop();
    thread_.join();
  }
  // The handler and the thread hold this, so the object must stay where it was built.
  IdentityStub(const IdentityStub&) = delete;
  IdentityStub& operator=(const IdentityStub&) = delete;

  // The authority host to put in OSKEL_OAUTH_AUTHORITY_HOST.
  std::string host(const std::string& scheme = "https") const {
    return scheme + "://localhost:" + std::to_string(port_);
  }
  // Replies of "devicecode" or "token", in order; the last one repeats.
  void script(const std::string& endpoint, std::vector<Reply> replies) {
    const std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier script for this endpoint; an empty list brings back the
    // 404.
    replies_[endpoint] = std::deque<Reply>(replies.begin(), replies.end());
  }
  std::vector<Request> requests() const {
    // Returns a copy made under the lock, so the caller can go through it while the server keeps
    // recording.
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Mutable because requests() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::vector<Request> requests_;
};

// Replies as the identity platform words them.
inline Reply device_code_reply(int expires_in = 900, int interval = 5) {
  return {200, R"({"user_code": "ABCD-1234", "device_code": "device-code-secret-123", )"
               R"("verification_uri": "https://microsoft.com/devicelogin", "expires_in": )" +
                   std::to_string(expires_in) + R"(, "interval": )" + std::to_string(interval) +
                   R"(, "message": "To sign in, use a web browser to open the page https://microsoft.com/devicelogin )"
                   R"(and enter the code ABCD-1234 to authenticate."})"};
}
// Both texts go into the JSON unescaped, so they must not contain quotes or backslashes. Without a
// description, "expired_token" gets "expired_token description".
inline Reply token_error(const std::string& error, const std::string& description = "") {
  return {400, R"({"error": ")" + error + R"(", "error_description": ")" +
                   (description.empty() ? error + " description" : description) + R"("})"};
}
// extra is pasted in as raw JSON before the closing brace, so it must start with a comma, as in ,
// "id_token": "x".
inline Reply token_reply(const std::string& access, const std::string& refresh, int expires_in = 3600,
                         const std::string& extra = "") {
  return {200, R"({"token_type": "Bearer", "scope": "https://outlook.office.com/SMTP.Send", "expires_in": )" +
                   std::to_string(expires_in) + R"(, "access_token": ")" + access + R"(", "refresh_token": ")" +
                   refresh + "\"" + extra + "}"};
}

}  // namespace identity_stub
