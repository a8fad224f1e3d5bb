// The loopback SMTP server of smtp_server.py with a test certificate authority, for the dispatch tests.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/smtp_client.h"
#include "support/test_support.h"

namespace smtp_test {

namespace fs = std::filesystem;
using dispatch::SmtpSecurity;
using testing_support::TempDir;

// ASSERT_EQ needs a function that returns void, and it leaves only this helper: the caller goes on
// to its next command with the test already marked as failed.
inline void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = testing_support::run_command(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// A certificate authority that the client trusts through SSL_CERT_FILE, a server certificate it
// signed for localhost and 127.0.0.1, one it signed for another name, and a self-signed one.
class Certificates {
 public:
  Certificates() {
    const auto d = dir_.path().string();
    // The authority comes first, because each sign() call reads ca.pem and ca.key.
    run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
                 "-days", "2", "-subj", "/CN=Test CA"});
    sign("server", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    sign("other", "/CN=other.test", "subjectAltName=DNS:other.test");
    // Carries the same names as the server certificate but is its own issuer, so a client that
    // refuses it does so for the missing trust and not for the host name.
    run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/rogue.key", "-out", d + "/rogue.pem",
                 "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // Changes the environment of the whole process. OpenSSL reads the variable when default trust
    // locations are loaded, so certificates() has to run before a client does that.
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  fs::path cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  fs::path key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  // Makes a key and a signing request, then lets the authority sign it. The alternative names go
  // through an extension file, since openssl x509 does not copy them from the request by default.
  void sign(const std::string& name, const std::string& subject, const std::string& san) {
    const auto d = dir_.path().string();
    run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + name + ".key", "-out",
                 d + "/" + name + ".csr", "-subj", subject});
    testing_support::write_file(dir_ / (name + ".ext"), san + "\n");
    run_openssl({"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                 "-CAcreateserial", "-out", d + "/" + name + ".pem", "-days", "2", "-extfile",
                 d + "/" + name + ".ext"});
  }
  TempDir dir_;
};

// Built on the first call and shared by the whole run, so the slow RSA key generation happens
// once.
inline const Certificates& certificates() {
  static const Certificates made;
  return made;
}

// The aiosmtpd server of smtp_server.py as a child process; stopped by closing its standard input.
class SmtpServer {
 public:
  explicit SmtpServer(const std::string& mode, const std::string& cert = "server", const std::string& excluded = "") {
    // The certificates and all argument strings are made before the fork, so that the parent keeps
    // them and the child only has to pass pointers to execl.
    const std::string c = certificates().cert(cert).string();
    const std::string k = certificates().key(cert).string();
    const std::string o = out_.path().string();
    const std::string err = (out_ / "server.err").string();
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // If the child kept the write end of its own standard input, it would never see end of file
      // there, and closing stdin_ in the parent would not stop it.
      close(to_child[1]);
      close(from_child[0]);
      // Standard error goes to server.err in the output folder. _exit leaves without running the
      // exit handlers or flushing the buffers copied from the test process.
      if (freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
      execl("/usr/bin/python3", "python3", OSKEL_SMTP_SERVER_SCRIPT, mode.c_str(), c.c_str(), k.c_str(), o.c_str(),
            excluded.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    // With this copy open, the read loop below would hang if the child died before printing a
    // line; closed, it gets end of file.
    close(from_child[1]);
    stdin_ = to_child[1];
    // The child's first output line is its port: "8025" and a newline give 8025. A child that ends
    // first leaves the line empty, atoi gives 0 and the constructor throws.
    std::string line;
    char next = 0;
    while (read(from_child[0], &next, 1) == 1 && next != '\n') line += next;
    close(from_child[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the test SMTP server did not start");
  }
  ~SmtpServer() {
    close(stdin_);
    int status = 0;
    // Polls up to 100 times with 50 ms between, so the child gets about five seconds to end by
    // itself.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Returns 0 only while the child is still running. If the loop has already reaped it, the
    // result is -1 and no signal goes to a process id that may belong to another process.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  const fs::path& out() const { return out_.path(); }
  std::string auth_log() const {
    // A missing log reads as empty, so a test can compare the text without first checking that a
    // login was tried.
    return fs::exists(out_ / "auth.log") ? testing_support::read_file(out_ / "auth.log") : "";
  }

 private:
  TempDir out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Each message the server took, as "recipient attachment-name same|different": every PDF attachment,
// as Python's e-mail parser reads it, compared byte for byte with the file of that name in `pdf_dir`.
inline std::vector<std::string> received_attachments(const fs::path& mail_dir, const fs::path& pdf_dir) {
  // Both folders travel over standard input split by one newline, so neither path may contain one.
  // Messages are sorted by the number in their name, which puts 10.eml after 9.eml; a name that is
  // not a number makes the script fail.
  const std::string out = testing_support::python(R"(
import email, glob, os, sys
mail_dir, pdf_dir = sys.stdin.read().split("\n")
for path in sorted(glob.glob(os.path.join(mail_dir, "*.eml")), key=lambda p: int(os.path.basename(p)[:-4])):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f)
    for part in message.walk():
        if part.get_content_type() == "application/pdf":
            with open(os.path.join(pdf_dir, part.get_filename()), "rb") as f:
                same = f.read() == part.get_payload(decode=True)
            print(message["To"], part.get_filename(), "same" if same else "different")
)",
                                                  mail_dir.string() + "\n" + pdf_dir.string());
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every mode other than "implicit" maps to STARTTLS, including a misspelt one.
inline SmtpSecurity security_of(const std::string& mode) {
  return mode == "implicit" ? SmtpSecurity::IMPLICIT_TLS : SmtpSecurity::STARTTLS;
}

}  // namespace smtp_test
