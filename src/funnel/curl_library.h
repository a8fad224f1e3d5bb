// libcurl, loaded the first time an upload needs it. Most scans upload nothing, and linking the HTTP
// client at start would load it and its TLS, Kerberos and LDAP libraries into every run.
#pragma once
#include <curl/curl.h>

namespace funnel {

// The libcurl functions the upload calls, by the names they have in the library without "curl_".
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The library, loaded and started (curl_global_init) once per process. Throws std::runtime_error
// saying why when it cannot be loaded or started; a later call tries loading again.
const CurlLibrary& curl_library();

}  // namespace funnel
