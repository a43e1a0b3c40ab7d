// The transport under HttpLlmClient: the key and base-URL settings, one JSON
// POST over libcurl with the limits every request must keep, and the reading
// of the reply. Internal to tavren_llm. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "tavren/llm_http_client.h"

namespace tavren::llm_http {

// Replies larger than this are refused before they are kept whole.
inline constexpr long kMaxReplyBytes = 1L << 20;

// The value of the key variable. Throws LlmServiceError naming the variable
// (never its value) when it is unset, empty, or holds a character that cannot
// stand in a header line.
std::string read_key(const char* variable);

// A service's base URL, without a trailing "/", and its host (with the port
// when the URL gives one), as the user is told where requests go; and the
// proxy of the process environment that carries the requests, if any.
struct BaseUrl {
  std::string url;
  std::string host;
  HttpProxy proxy;
};

// The base URL from `setting`, or `default_url` when the setting is unset or
// empty. Throws LlmServiceError naming the setting when the URL does not
// parse, carries a query, fragment or user name, or is not https while its
// host is not a loopback address. The proxy of an https URL is read from the
// environment as libcurl reads it, once, here: https_proxy, else
// HTTPS_PROXY, else all_proxy, else ALL_PROXY (a variable set to the empty
// text counts as unset); none when no_proxy (else NO_PROXY) is "*" or lists
// the host, or a domain it is in, among names separated by commas or blanks.
// post_json hands libcurl exactly this choice, so the requests go where the
// user was told. Throws LlmServiceError naming the proxy's variable (never
// its value) when the value names no host, or gives a user name or password
// that does not decode (an escaped control character): libcurl would not use
// such a proxy. A plain http URL (to a loopback address) never goes through a
// proxy.
BaseUrl base_url(const char* setting, const char* default_url);

// A POST of a JSON body. `service` names the service in error messages;
// `secret` is removed from any text the messages take from outside. `proxy`
// is BaseUrl::proxy: the request goes through it, or through none when its
// URL is empty, whatever the environment says now. The request ends by
// `deadline` (on the steady clock) at the latest, when there is one.
struct Request {
  std::string_view service;
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  std::string_view secret;
  const HttpProxy& proxy;
  std::optional<core::SteadyTime> deadline;
};

// Sends the request and reads the reply as JSON. Throws LlmServiceError on
// every failure: no connection, TLS, a time-out (the deadline's included),
// any HTTP status outside 2xx (redirects are not followed), a reply over
// kMaxReplyBytes, a body that is not a JSON map or that carries the service's
// error. The message carries the service's own error message when it gives
// one.
core::json post_json(const Request& request, const LlmHttpOptions& options);

// The "messages" list of both services' requests: the prompt as the one user
// message.
core::json user_messages(const std::string& prompt);

// Throws LlmServiceError "<service> reply <what>": a reply that is not the
// service's is a failure of the service.
[[noreturn]] void bad_reply(std::string_view service, std::string_view what);

}  // namespace tavren::llm_http
