#include "curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "tavren/llm_client.h"

namespace tavren::llm_http {

namespace {

// The name under which every libcurl of this interface is installed.
constexpr const char* kSoname = "libcurl.so.4";

[[noreturn]] void refuse(const std::string& why) { throw LlmServiceError("cannot load libcurl: " + why); }

template <typename Function>
void take(void* handle, const char* name, Function& slot) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) refuse(std::string(kSoname) + " has no " + name);
  slot = reinterpret_cast<Function>(symbol);
}

CurlLibrary load() {
  // The handle is never closed: libcurl stays for the rest of the process.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    refuse(why != nullptr ? why : kSoname);
  }
  CurlLibrary lib{};
  take(handle, "curl_easy_init", lib.easy_init);
  take(handle, "curl_easy_setopt", lib.easy_setopt);
  take(handle, "curl_easy_perform", lib.easy_perform);
  take(handle, "curl_easy_getinfo", lib.easy_getinfo);
  take(handle, "curl_easy_cleanup", lib.easy_cleanup);
  take(handle, "curl_easy_strerror", lib.easy_strerror);
  take(handle, "curl_slist_append", lib.slist_append);
  take(handle, "curl_slist_free_all", lib.slist_free_all);
  take(handle, "curl_url", lib.url);
  take(handle, "curl_url_set", lib.url_set);
  take(handle, "curl_url_get", lib.url_get);
  take(handle, "curl_url_cleanup", lib.url_cleanup);
  take(handle, "curl_free", lib.free);
  decltype(&::curl_global_init) global_init = nullptr;
  take(handle, "curl_global_init", global_init);
  // curl_global_init is not safe to run twice at once; the caller's once
  // flag sees to that.
  const CURLcode code = global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) refuse(lib.easy_strerror(code));
  return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
  // A failed attempt leaves the flag unset, so a later request tries again.
  static std::once_flag once;
  static CurlLibrary lib{};
  std::call_once(once, [] { lib = load(); });
  return lib;
}

}  // namespace tavren::llm_http
