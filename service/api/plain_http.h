// A lean HTTP/1.1 transport for plain "http://" URLs (internal to
// service/api).
//
// The platform's services are called several times for every job, always
// over plain HTTP inside the cluster. libcurl spends most of a request's CPU
// time on generality this traffic never uses, so plain requests go through
// this transport instead: one kept-alive blocking socket per origin and
// thread, the whole request written with one call and the answer read with
// as few calls as it arrives in. Everything else (https, proxies, URLs this
// transport does not take) stays with libcurl.
//
// On the wire it behaves like libcurl did: "Host" and "Accept: */*" unless
// the caller set them, the caller's headers as given, Content-Length with a
// body, no redirects followed; a request on a reused connection that the
// server had closed meanwhile is sent once more on a new one when no byte of
// an answer had come back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/api/http.h"

namespace service::api::http::plain {

// Where a request goes, split out of its URL.
struct Target {
  std::string host;        // name or address, without brackets
  std::string port;        // decimal
  std::string authority;   // as written in the URL, for the Host header
  std::string_view path;   // request target: path and query (into the URL)
};

// The parts of a plain "http://" URL, or nothing when this transport does
// not take the URL (another scheme, user information, a fragment, or a byte
// that libcurl would judge for itself: controls, spaces, non-ASCII).
std::optional<Target> ParseUrl(std::string_view url);

// True unless the environment names a proxy for plain HTTP (http_proxy,
// all_proxy or ALL_PROXY), which only libcurl knows how to use. The
// variables are read at the first request, as most HTTP clients do.
bool Usable();
// Reads the proxy variables again (for a process that changes them).
void ReadProxyEnvironment();

// Sends the request and reads the whole answer. `op` is the operation name
// that starts every error text ("Get", "Post", ...). Header names and values
// must have been checked by the caller.
errors::Result<Response> Perform(const Request& req, const Target& target, std::string_view op);

// Closes the calling thread's idle connections (the next request opens a
// new one).
void CloseIdleConnections();

}  // namespace service::api::http::plain
