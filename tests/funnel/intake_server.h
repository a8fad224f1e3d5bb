// A stand-in for the hosted intake on 127.0.0.1: plain HTTP, or HTTPS with a certificate made for the
// run. It records every request it receives, whatever the method or path, and answers as told.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/test_support.h"

namespace intake_testing {

// Holds copies, because the request object of httplib lasts only as long as its handler runs,
// while tests look at the data later.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;
  httplib::Headers headers;
  std::string body;
};

struct Answer {
  explicit Answer(int status = 200,
                  std::string body = R"({"status": "received", "quote_id": "q-1", "checkout_path": "/checkout/q-1"})",
                  std::string location = "")
      : status(status), body(std::move(body)), location(std::move(location)) {}
  // Reads the whole request and holds the answer back until the server stops.
  static Answer stalled() {
    // Keeps the default status and body, which are sent if the wait ends while the client is still
    // connected.
    Answer answer;
    answer.stall = true;
    return answer;
  }

  int status;
  std::string body;
  std::string location;  // for a redirect
  bool stall = false;
};

struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A self-signed certificate for localhost and 127.0.0.1, written into `dir`.
inline Certificate make_certificate(const std::filesystem::path& dir) {
  Certificate made{dir / "cert.pem", dir / "key.pem"};
  // An elliptic curve key is much quicker to make than an RSA one.
  const auto result = testing_support::run_command(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       made.key.string(), "-out", made.cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
  return made;
}

// Serves on its own thread, while the test changes the answer and reads the requests from another.
// mutex_ guards answer_, requests_ and stopping_; port_ is set before the thread starts and needs
// no lock.
class IntakeServer {
 public:
  // Plain HTTP without a certificate.
  explicit IntakeServer(const Certificate* certificate = nullptr) {
    if (certificate) {
      // SSLServer derives from Server, so routing, binding and stopping below are the same for
      // both schemes.
      server_ = std::make_unique<httplib::SSLServer>(certificate->cert.c_str(), certificate->key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Binding happens before the thread starts, so the port is known and a failure can be thrown
    // to the test.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test intake");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~IntakeServer() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so a handler that has just checked the flag but is not yet waiting
      // cannot miss the notification.
      stopping_ = true;
    }
    // Stalled handlers are released before the join; otherwise the listening thread would wait for
    // them for up to 30 seconds.
    released_.notify_all();
    server_->stop();
    thread_.join();
  }

  IntakeServer(const IntakeServer&) = delete;
  IntakeServer& operator=(const IntakeServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1",
                  const std::string& path = "/api/reports") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

  // Holds for every later request until it is replaced; answers are not queued.
  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    // Recorded before any stall, so a test can see that the request arrived while its client is
    // still waiting.
    requests_.push_back({request.method, request.target, request.version, request.headers, request.body});
    // The wait gives up the mutex, so requests() and answer_with() go on working meanwhile. It
    // ends when the server stops or after 30 seconds, and the lines below then use whatever
    // answer_ holds at that moment.
    if (answer_.stall) released_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
    response.status = answer_.status;
    if (!answer_.location.empty()) response.set_header("Location", answer_.location);
    response.set_content(answer_.body, "application/json");
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  Answer answer_;
  std::vector<ReceivedRequest> requests_;
};

// A port that takes connections into its queue and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname then writes the chosen port
    // back into the same structure, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The calls run in this order and stop at the first failure, since each needs the one before
    // it.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open a silent listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Lets DrippingServer accept on this socket; the listener keeps ownership and closes it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers one connection with a status line and then a header line every `interval`, for ever: every wait
// for data is short, the whole exchange never ends.
class DrippingServer {
 public:
  // The thread starts in the body, when all members that serve() uses have been initialised.
  explicit DrippingServer(std::chrono::milliseconds interval) : listener_(), interval_(interval) {
    thread_ = std::thread([this] { serve(); });
  }
  ~DrippingServer() {
    // The flag ends the sending loop, and the shutdown wakes an accept that no client ever
    // reached. The join can take about one interval, as the loop may be asleep.
    stopping_ = true;
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  DrippingServer(const DrippingServer&) = delete;
  DrippingServer& operator=(const DrippingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/api/reports"; }

 private:
  void serve() {
    const int connection = accept(listener_.fd(), nullptr, nullptr);
    if (connection < 0) return;
    char request[65536];
    // Sends the status line first and the X-Slow line on each later round. The blank line that
    // ends a header block is never sent, so the client keeps reading headers.
    for (std::string line = "HTTP/1.1 200 OK\r\n"; !stopping_; line = "X-Slow: 1\r\n") {
      // Empties what the client has sent so far without blocking, so the drip keeps its pace even
      // when no data is there.
      while (recv(connection, request, sizeof request, MSG_DONTWAIT) > 0) {}
      // Without MSG_NOSIGNAL, a client that hangs up would raise SIGPIPE and end the test process;
      // here send fails and the loop stops.
      if (send(connection, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
      std::this_thread::sleep_for(interval_);
    }
    close(connection);
  }

  SilentListener listener_;
  std::chrono::milliseconds interval_;
  // Atomic because the destructor sets it on one thread while serve() reads it on another without
  // a lock.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace intake_testing
