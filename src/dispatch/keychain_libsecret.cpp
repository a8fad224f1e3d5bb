/*
 * Reads and stores passwords through libsecret's blocking calls, each held to a time limit.
 * get_password and set_password take the same path: start a Deadline, make the call with its
 * cancellable and the shared schema, take ownership of the returned GError, and turn a failure
 * into KeychainUnavailableError. install_system_keychain makes one process-wide instance the
 * active keychain.
 */
#include "dispatch/keychain_libsecret.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

namespace dispatch {
namespace {

// The attribute names must stay the same as those passed in the lookup and store calls. The null
// entry ends the list, and static storage keeps the returned pointer valid.
const SecretSchema* schema() {
  // Matched by attributes only, so entries other tools stored under the same service and user name count too.
  static const SecretSchema made = {"org.freedesktop.Secret.Generic",
                                    SECRET_SCHEMA_DONT_MATCH_NAME,
                                    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                    0,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};
  return &made;
}

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

// Cancels a blocking call from a second thread once the time-out has passed. libsecret's calls
// honour the cancellable, so the caller gets G_IO_ERROR_CANCELLED instead of waiting on the bus.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      // The predicate makes a spurious wake-up harmless: the call is cancelled only if the time
      // has passed and done_ is still false.
      if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // The watcher thread holds `this`, so the object must stay where it was built.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // A call that returns early wakes the watcher at once instead of sitting out the time-out. The
  // lock must be released before join(), or the watcher could not take it to finish, and the
  // cancellable is released only after join() because the watcher may still use it.
  ~Deadline() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

// A time-out reads as "no answer in time" in place of the library's text. `error` may be null,
// when a store reports failure without details.
[[noreturn]] void throw_unavailable(const char* what, const Error& error) {
  std::string detail = error ? error->message : "unknown failure";
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) detail = "no answer in time";
  throw KeychainUnavailableError(std::string("The OS keychain is not available (") + what + "): " + detail);
}

}  // namespace

LibsecretKeychain::LibsecretKeychain(std::chrono::milliseconds call_timeout) : call_timeout_(call_timeout) {}

std::optional<std::string> LibsecretKeychain::get_password(const std::string& service, const std::string& account) {
  const Deadline deadline(call_timeout_);
  GError* raw = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), deadline.cancellable(), &raw, "service", service.c_str(),
                                             "username", account.c_str(), nullptr);
  const Error error(raw);
  // Checked before the null test, because a null result alone means that no entry matched.
  if (error) throw_unavailable("lookup", error);
  if (found == nullptr) return std::nullopt;
  std::string value(found);
  secret_password_free(found);
  return value;
}

void LibsecretKeychain::set_password(const std::string& service, const std::string& account,
                                     const std::string& password) {
  const Deadline deadline(call_timeout_);
  const std::string label = "Password for '" + account + "' on '" + service + "'";
  GError* raw = nullptr;
  // libsecret updates an entry with the same attributes instead of adding a second one. The
  // closing nullptr ends the attribute pairs.
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     password.c_str(), deadline.cancellable(), &raw, "service",
                                                     service.c_str(), "username", account.c_str(), nullptr);
  const Error error(raw);
  if (error || stored == FALSE) throw_unavailable("store", error);
}

void install_system_keychain() {
  // Static because only its address is handed over, and it must outlive this function. Later calls
  // install the same object again.
  static LibsecretKeychain keychain;
  set_active_keychain(&keychain);
}

}  // namespace dispatch
