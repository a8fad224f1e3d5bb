/*
 * Fills a table of libcurl function pointers and starts the library on first use. Windows builds
 * take the addresses from the linked library; other builds open the shared library at run time and
 * look up each function by name. Callers reach the table through curl_library, which must load it
 * first because the start call itself goes through it.
 */
#include "funnel/curl_library.h"

#include <stdexcept>
#include <string>

#if defined(_WIN32)
// Windows builds link libcurl: its DLL sits beside the program and costs nothing comparable to load.
#else
#include <dlfcn.h>
#endif

namespace funnel {
namespace {

#if defined(_WIN32)
CurlLibrary load_library() {
  // The values are matched by position, so their order must follow the members of CurlLibrary.
  return {&::curl_global_init,  &::curl_easy_init,     &::curl_easy_setopt,  &::curl_easy_perform,
          &::curl_easy_cleanup, &::curl_easy_strerror, &::curl_slist_append, &::curl_slist_free_all,
          &::curl_url,          &::curl_url_set,       &::curl_url_get,      &::curl_url_cleanup,
          &::curl_url_strerror, &::curl_free};
}
#else
// The runtime library's own name, as the linker would have recorded it.
constexpr const char* LIBRARY_NAME = "libcurl.so.4";

// The pointer type is deduced from the member passed in. A missing symbol throws here, so a null
// pointer is never left to be called later.
template <typename Function>
void resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr) throw std::runtime_error(std::string(LIBRARY_NAME) + " has no " + name);
}

CurlLibrary load_library() {
  // Never unloaded: its functions stay in use until the process ends.
  void* library = dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, which must not reach the std::string constructor.
    const char* reason = dlerror();
    throw std::runtime_error("the HTTP client could not be loaded: " +
                             std::string(reason != nullptr ? reason : LIBRARY_NAME));
  }
  CurlLibrary curl;
  resolve(library, "curl_global_init", curl.global_init);
  resolve(library, "curl_easy_init", curl.easy_init);
  resolve(library, "curl_easy_setopt", curl.easy_setopt);
  resolve(library, "curl_easy_perform", curl.easy_perform);
  resolve(library, "curl_easy_cleanup", curl.easy_cleanup);
  resolve(library, "curl_easy_strerror", curl.easy_strerror);
  resolve(library, "curl_slist_append", curl.slist_append);
  resolve(library, "curl_slist_free_all", curl.slist_free_all);
  resolve(library, "curl_url", curl.url);
  resolve(library, "curl_url_set", curl.url_set);
  resolve(library, "curl_url_get", curl.url_get);
  resolve(library, "curl_url_cleanup", curl.url_cleanup);
  resolve(library, "curl_url_strerror", curl.url_strerror);
  resolve(library, "curl_free", curl.free);
  return curl;
}
#endif

}  // namespace

const CurlLibrary& curl_library() {
  static const CurlLibrary curl = load_library();
  // A static whose initialiser throws is initialised again on the next call, so loading is
  // retried. A failed start only yields a code, which is kept and makes every later call throw.
  static const CURLcode started = curl.global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) throw std::runtime_error(curl.easy_strerror(started));
  return curl;
}

}  // namespace funnel
