// The HTTP transport of the service's clients (the platform's REST client,
// the gateway's OAuth token requests): one exchange over libcurl whatever the
// scheme: http, https, and proxies named by the usual environment variables
// (http_proxy, https_proxy, all_proxy, no_proxy). Also the URL path and form
// encodings the clients build their requests with.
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
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"

namespace service::http {

// Request header fields by name.
using Headers = std::map<std::string, std::string>;

// An HTTP answer as received.
struct Response {
  long status = 0;
  // The status line's reason phrase as the server sent it (printable ASCII,
  // at most kMaxReason bytes); empty when it sent none (HTTP/2 has none).
  std::string reason;
  // Header fields in the order received (names as sent by the server).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header field whose name matches without regard to letter case;
  // empty when there is none.
  std::string Header(std::string_view name) const;
  // The same without a copy; valid while the answer lives.
  std::string_view HeaderView(std::string_view name) const;
  // "<status> <reason>", or the status alone when there is no reason.
  std::string StatusLine() const;
  // The error text of an answer that failed: its trimmed body, or its status
  // line when the body is empty (an error that ends in nothing tells nothing).
  std::string ErrorText() const;
  // What came, for error texts that must not quote the body: status line,
  // media type and size, for example "200 OK, text/html, 5120 bytes".
  std::string Describe() const;

  static constexpr size_t kMaxReason = 64;
};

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

// Form encoding (application/x-www-form-urlencoded) of the parameters, keys in
// ascending byte order.
std::string EncodeQuery(const std::map<std::string, std::string>& params);
// Percent-encoding of a URL path: letters, digits and - _ . ~ $ & + , / : ; = @
// stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);
// One argument encoded as exactly one path segment: EscapePath's rules, and
// also "/" as %2F and a whole "." or ".." as %2E / %2E%2E, so an argument can
// neither add a segment nor climb the path.
std::string EscapeSegment(std::string_view arg);

// Leading and trailing white space removed.
std::string_view TrimSpace(std::string_view s);

// Equal without regard to ASCII letter case (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace service::http
