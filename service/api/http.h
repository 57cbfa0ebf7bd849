// One HTTP exchange (internal to service/api), over libcurl whatever the
// scheme: http, https, and proxies named by the usual environment variables
// (http_proxy, https_proxy, all_proxy, no_proxy).
//
// Each thread keeps one curl handle and reuses it, so connections to a
// service stay open between requests (an idle one for at most 30 s, any one
// for at most 5 minutes). The options every request shares are set once on
// the handle; a request sets only its URL, method, headers, body and time
// limit. No cookie engine and no curl authentication are ever enabled,
// redirects are not followed, and a response body is capped at 64 MiB.
// The trust store for https is the system's, or the file or folder named by
// SSL_CERT_FILE / SSL_CERT_DIR when the thread's handle is made.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/errors/errors.h"

namespace service::api::http {

struct Request {
  std::string_view method;  // "GET", "POST", ...
  std::string url;
  const Headers* headers = nullptr;  // sent as they are (an empty value included)
  const std::string* body = nullptr;  // null: no body
  std::chrono::milliseconds timeout{0};  // overall limit; must be positive
  size_t max_body = 0;  // largest answer body taken; 0: kMaxResponseBody
};

// The largest response body a request accepts; a larger one is an error.
inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

// Sends the request and reads the whole answer. Errors: connection, time
// limit (kind kTimeout), reading, or an invalid header. The error text names
// the method and the URL, never a header or the body.

errors::Result<Response> Perform(const Request& req);

// True for a JSON media type: application/json, text/json, */*+json and
// */json-*, parameters ignored, without regard to letter case.
bool IsJsonMediaType(std::string_view content_type);

// Leading and trailing white space removed.
std::string_view TrimSpace(std::string_view s);

// Equal without regard to ASCII letter case (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace service::api::http
