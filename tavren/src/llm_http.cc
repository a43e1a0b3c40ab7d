#include "llm_http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/errors.h"
#include "curl_library.h"

namespace tavren::llm_http {

namespace {

struct EasyFree {
  void operator()(CURL* curl) const { curl_library().easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_library().slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_library().url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_library().free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_library().url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(value);
  return std::string(value);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Only an address that never leaves the machine may be spoken to without TLS.
// Names other than "localhost" are refused: they could resolve anywhere.
bool is_loopback_host(const std::string& host_text) {
  const std::string host = lower(host_text);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// A variable of the environment as libcurl reads it: set to the empty text
// counts as unset.
const char* set_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Whether the host of a request is exempt from the proxy by `no_proxy`: "*"
// exempts every host; otherwise each entry of the list (separated by commas
// or blanks, a leading or trailing dot ignored) exempts the host that equals
// it and every host in that domain ("example.com" exempts api.example.com,
// not apiexample.com), compared without regard to case. An IPv6 address is
// compared without its brackets.
bool exempt_from_proxy(std::string host, std::string_view no_proxy) {
  if (no_proxy == "*") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = lower(std::move(host));
  for (std::size_t at = 0; at < no_proxy.size();) {
    const std::size_t end = no_proxy.find_first_of(", \t", at);
    std::string_view entry = no_proxy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? no_proxy.size() : end + 1;
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string domain = lower(std::string(entry));
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The user name or password of a proxy URL, decoded as libcurl decodes it,
// or nothing when the URL has none. One that does not decode (an escaped
// control character) refuses the proxy: libcurl, given it, would drop the
// proxy and connect straight to the service.
std::optional<std::string> proxy_login_part(CURLU* url, CURLUPart part, const char* variable) {
  char* value = nullptr;
  const CURLUcode code = curl_library().url_get(url, part, &value, CURLU_URLDECODE);
  std::unique_ptr<char, CurlFree> owned(value);
  if (code == CURLUE_NO_USER || code == CURLUE_NO_PASSWORD) return std::nullopt;
  if (code != CURLUE_OK || value == nullptr) {
    throw LlmServiceError(std::string(variable) + " gives the proxy a user name or password with a control character");
  }
  return std::string(value);
}

// The proxy from the environment for an https request to `host`, as
// base_url() says.
void choose_proxy(const std::string& host, BaseUrl& base) {
  const char* no_proxy = set_variable("no_proxy");
  if (no_proxy == nullptr) no_proxy = set_variable("NO_PROXY");
  if (no_proxy != nullptr && exempt_from_proxy(host, no_proxy)) return;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = set_variable(name);
    if (value == nullptr) continue;
    const CurlLibrary& curl = curl_library();
    std::unique_ptr<CURLU, UrlFree> url(curl.url());
    if (!url) throw core::Error(std::string(name) + ": out of memory");
    // A proxy is often given without a scheme ("proxy:3128"), or with one
    // that is no URL scheme of libcurl's ("socks5h://").
    if (curl.url_set(url.get(), CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      throw LlmServiceError(std::string(name) + " does not name a proxy host");
    }
    const std::optional<std::string> proxy_host = url_part(url.get(), CURLUPART_HOST, CURLU_URLDECODE);
    if (!proxy_host || proxy_host->empty()) throw LlmServiceError(std::string(name) + " does not name a proxy host");
    HttpProxy& proxy = base.proxy;
    const std::optional<std::string> user = proxy_login_part(url.get(), CURLUPART_USER, name);
    const std::optional<std::string> password = proxy_login_part(url.get(), CURLUPART_PASSWORD, name);
    // libcurl sends a login when the URL has either part, the other empty.
    proxy.has_login = user || password;
    proxy.user = user.value_or("");
    proxy.password = password.value_or("");
    if (curl.url_set(url.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl.url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) {
      throw core::Error(std::string(name) + ": out of memory");
    }
    proxy.url = url_part(url.get(), CURLUPART_URL).value_or("");
    if (proxy.url.empty()) throw LlmServiceError(std::string(name) + " does not name a proxy host");
    proxy.host = lower(*proxy_host);
    if (const std::optional<std::string> port = url_part(url.get(), CURLUPART_PORT)) proxy.host += ":" + *port;
    return;
  }
}

// A text taken from outside (a service's error message, libcurl's detail) made
// fit for an error message: the key removed wherever it appears, control
// characters blanked, and the length bounded.
std::string outside_text(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (!secret.empty()) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), "[redacted]");
    }
  }
  constexpr size_t kMax = 300;
  if (out.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// The service's own error message in a reply of the shape both services use,
// {"error": {"message": ...}}, or nothing.
std::optional<std::string> service_error(const core::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto error = reply.find("error");
  if (error == reply.end() || error->is_null()) return std::nullopt;
  if (error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  if (error->is_string()) return error->get<std::string>();
  return std::string("(no message)");
}

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // A reply without a length header is bounded here; one with it already by
  // CURLOPT_MAXFILESIZE_LARGE.
  if (sink->body.size() + n > static_cast<size_t>(kMaxReplyBytes)) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

template <typename T>
void set(CURL* curl, CURLoption option, T value, std::string_view service) {
  const CURLcode code = curl_library().easy_setopt(curl, option, value);
  if (code != CURLE_OK) {
    throw LlmServiceError(std::string(service) + " request failed: " + curl_library().easy_strerror(code));
  }
}

// How long the request may take in all: the client's limit, or less where
// the caller's deadline comes first.
std::chrono::milliseconds time_allowed(const Request& request, const LlmHttpOptions& options) {
  if (!request.deadline) return options.total_timeout;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - core::steady_now());
  if (left <= std::chrono::milliseconds(0)) {
    throw LlmServiceError(std::string(request.service) + " request not sent: its time is up");
  }
  return std::min(options.total_timeout, left);
}

}  // namespace

std::string read_key(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') throw LlmServiceError(std::string(variable) + " is unset or empty");
  std::string key(value);
  // A line feed in the key would let it end the header and start another.
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) throw LlmServiceError(std::string(variable) + " holds a control character");
  }
  return key;
}

BaseUrl base_url(const char* setting, const char* default_url) {
  const char* value = std::getenv(setting);
  const std::string text = value != nullptr && *value != '\0' ? value : default_url;
  const std::string name(setting);
  const CurlLibrary& curl = curl_library();
  std::unique_ptr<CURLU, UrlFree> url(curl.url());
  if (!url) throw core::Error(name + ": out of memory");
  if (curl.url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw LlmServiceError(name + " is not a URL with a scheme and a host");
  }
  const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host))) {
    throw LlmServiceError(name + " must be an https URL (plain http only to a loopback address)");
  }
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) {
    throw LlmServiceError(name + " must not carry a user name or password");
  }
  if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) {
    throw LlmServiceError(name + " must not carry a query or fragment");
  }
  BaseUrl base;
  base.url = url_part(url.get(), CURLUPART_URL).value_or("");
  while (!base.url.empty() && base.url.back() == '/') base.url.pop_back();
  base.host = lower(host);
  if (const std::optional<std::string> port = url_part(url.get(), CURLUPART_PORT)) base.host += ":" + *port;
  if (scheme == "https") choose_proxy(host, base);
  return base;
}

core::json user_messages(const std::string& prompt) {
  core::json message = core::json::object();
  message["role"] = "user";
  message["content"] = prompt;
  return core::json::array({message});
}

void bad_reply(std::string_view service, std::string_view what) {
  throw LlmServiceError(std::string(service) + " reply " + std::string(what));
}

core::json post_json(const Request& request, const LlmHttpOptions& options) {
  const std::string service(request.service);
  const std::chrono::milliseconds allowed = time_allowed(request, options);
  const CurlLibrary& lib = curl_library();
  std::unique_ptr<CURL, EasyFree> owned(lib.easy_init());
  if (!owned) throw LlmServiceError(service + " request failed: cannot create a libcurl handle");
  CURL* curl = owned.get();

  std::unique_ptr<curl_slist, ListFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* head = lib.slist_append(headers.get(), line.c_str());
    if (head == nullptr) throw LlmServiceError(service + " request failed: out of memory");
    headers.release();
    headers.reset(head);
  };
  for (const std::string& line : request.headers) add_header(line);
  add_header("Content-Type: application/json");
  add_header("Accept: application/json");
  // No "100 Continue" round trip before larger prompts.
  add_header("Expect:");

  // base_url() admits plain http only towards a loopback address; such a
  // request must not be handed to a proxy, which would see the key. Any
  // other request goes through the proxy base_url() chose, or none: libcurl
  // is told both, so that it does not choose again from the environment.
  const bool plain = request.url.rfind("http://", 0) == 0;
  const HttpProxy none;
  const HttpProxy& proxy = plain ? none : request.proxy;
  Sink sink;
  char detail[CURL_ERROR_SIZE] = {0};
  set(curl, CURLOPT_URL, request.url.c_str(), service);
  set(curl, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https", service);
  set(curl, CURLOPT_FOLLOWLOCATION, 0L, service);
  set(curl, CURLOPT_PROXY, proxy.url.c_str(), service);
  if (proxy.has_login) {
    set(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str(), service);
    set(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str(), service);
  }
  set(curl, CURLOPT_NOPROXY, plain ? "*" : "", service);
  set(curl, CURLOPT_NOSIGNAL, 1L, service);
  set(curl, CURLOPT_SSL_VERIFYPEER, 1L, service);
  set(curl, CURLOPT_SSL_VERIFYHOST, 2L, service);
  set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()), service);
  set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(allowed.count()), service);
  set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes), service);
  set(curl, CURLOPT_POST, 1L, service);
  set(curl, CURLOPT_POSTFIELDS, request.body.data(), service);
  set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()), service);
  set(curl, CURLOPT_HTTPHEADER, headers.get(), service);
  set(curl, CURLOPT_USERAGENT, "tavren", service);
  set(curl, CURLOPT_WRITEFUNCTION, &collect, service);
  set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink), service);
  set(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(detail), service);

  const CURLcode code = lib.easy_perform(curl);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) bad_reply(service, "is larger than 1 MiB");
  if (code != CURLE_OK) {
    const std::string why = detail[0] != '\0' ? detail : curl_library().easy_strerror(code);
    throw LlmServiceError(service + " request failed: " + outside_text(why, request.secret));
  }
  long status = 0;
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  std::optional<core::json> reply;
  try {
    reply = core::parse_json(sink.body, service + " reply");
  } catch (const core::Error& e) {
    if (status >= 200 && status < 300) throw LlmServiceError(e.what());
  }
  const std::optional<std::string> message = reply ? service_error(*reply) : std::nullopt;
  if (status < 200 || status >= 300) {
    std::string text = service + " answered HTTP " + std::to_string(status);
    // The key must reach only the host the user was told of.
    if (status >= 300 && status < 400) text += " (a redirect, not followed)";
    if (message) text += ": " + outside_text(*message, request.secret);
    throw LlmServiceError(text);
  }
  if (message) {
    throw LlmServiceError(service + " answered with an error: " + outside_text(*message, request.secret));
  }
  if (!reply->is_object()) bad_reply(service, "is not a JSON map");
  return std::move(*reply);
}

}  // namespace tavren::llm_http
