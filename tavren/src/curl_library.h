// libcurl, loaded when the first request is made rather than when the program
// starts. Only phase 4 with its descriptions switched on speaks to a service,
// yet linking libcurl made every command load it and the thirty libraries it
// needs (TLS, Kerberos, LDAP, ...): some 30 ms before any work, on each run of
// each phase. The headers are libcurl's own; only the loading is deferred.
// Internal to tavren_llm. Thread-safe.
#pragma once

#include <curl/curl.h>

namespace tavren::llm_http {

// The functions of libcurl that the clients call, under their own names
// without the "curl_" prefix.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// libcurl, loaded and globally initialised once. Throws LlmServiceError
// (a failure of the service path, not of one pattern) when the library cannot
// be loaded, lacks a function, or does not initialise; a later call tries
// again.
const CurlLibrary& curl_library();

}  // namespace tavren::llm_http
