#include "service/util/http/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace service::http {

namespace {

// A connection idle this long is not used again (servers commonly close idle
// keep-alive connections after 60 s or more; reusing one they are about to
// close races with their close).
constexpr long kMaxIdleSeconds = 30;
// A connection this old is not used again, however busy it is.
constexpr long kMaxLifetimeSeconds = 300;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnBody(char* data, size_t size, size_t n, void* user);
size_t OnHeader(char* data, size_t size, size_t n, void* user);

// The calling thread's handle, reused for every request of the thread so its
// connections stay open between requests; cleaned up when the thread ends.
// Options that are the same for every request are set once here; Perform
// sets only what changes and clears its pointers into the caller's frame.
struct ThreadHandle {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ThreadHandle() {
    GlobalInit();
    easy = curl_easy_init();
    if (easy == nullptr) return;
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
    curl_easy_setopt(easy, CURLOPT_MAXLIFETIME_CONN, kMaxLifetimeSeconds);
    // The trust store: the system's, or the one the usual variables name.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    }
  }
  ~ThreadHandle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
};

ThreadHandle& Handle() {
  thread_local ThreadHandle handle;
  return handle;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Collects a response body up to kMaxResponseBody bytes; a larger answer
// stops the transfer instead of growing without bound.
struct BodySink {
  std::string* body;
  size_t limit;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  if (len > sink->limit - sink->body->size()) {
    sink->tooLarge = true;
    return 0;  // makes curl end the transfer
  }
  sink->body->append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (for example after "100 Continue"). Its reason
    // phrase follows the version and the status code.
    resp->headers.clear();
    resp->reason.clear();
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ')));
    rest = TrimSpace(rest);
    rest = rest.substr(std::min(rest.size(), rest.find(' ')));
    rest = TrimSpace(rest);
    for (char c : rest.substr(0, Response::kMaxReason)) resp->reason.push_back(c >= ' ' && c < 0x7f ? c : '?');
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    resp->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                               std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Go-style operation name: "Get", "Post", ...
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool PathKeeps(unsigned char c) {
  if (Unreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

void AppendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void AppendForm(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
}
}  // namespace

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    AppendForm(out, k);
    out.push_back('=');
    AppendForm(out, v);
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EscapeSegment(std::string_view arg) {
  if (arg == ".") return "%2E";
  if (arg == "..") return "%2E%2E";
  std::string out;
  out.reserve(arg.size());
  for (unsigned char c : arg) {
    if (c != '/' && PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string_view Response::HeaderView(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::string Response::Header(std::string_view name) const { return std::string(HeaderView(name)); }

std::string Response::StatusLine() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string Response::ErrorText() const {
  std::string_view trimmed = TrimSpace(body);
  return trimmed.empty() ? StatusLine() : std::string(trimmed);
}

std::string Response::Describe() const {
  // The media type is the server's text: kept short and printable.
  constexpr size_t kMaxMediaType = 100;
  std::string_view type = TrimSpace(HeaderView("Content-Type"));
  std::string shown;
  for (char c : type.substr(0, kMaxMediaType)) shown.push_back(c >= ' ' && c < 0x7f ? c : '?');
  if (type.size() > kMaxMediaType) shown += "...";
  return fmt::format("{}, {}, {} bytes", StatusLine(), shown.empty() ? "no media type" : shown, body.size());
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsJsonMediaType(std::string_view ct) {
  ct = TrimSpace(ct.substr(0, ct.find(';')));
  auto slash = ct.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = ct.substr(0, slash);
  std::string_view sub = ct.substr(slash + 1);
  if (sub.size() > 5 && EqualFold(sub.substr(sub.size() - 5), "+json")) return true;
  if (!EqualFold(type, "application") && !EqualFold(type, "text")) return false;
  return EqualFold(sub, "json") || (sub.size() >= 5 && EqualFold(sub.substr(0, 5), "json-"));
}

errors::Result<Response> Perform(const Request& req) {
  const std::string op = OpName(req.method);
  auto fail = [&](std::string_view why, errors::Kind kind = errors::Kind::kPlain) {
    return errors::Fail(errors::Error(fmt::format("{} \"{}\": {}", op, req.url, why), kind));
  };

  ThreadHandle& handle = Handle();
  CURL* easy = handle.easy;
  if (easy == nullptr) return fail("cannot make an HTTP handle");

  SList lines;
  bool has_content_type = false;
  if (req.headers != nullptr) {
    for (const auto& [name, value] : *req.headers) {
      if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
        // Neither the name nor the value goes into the text: it may be a secret.
        return fail("invalid header field");
      }
      if (EqualFold(name, "Content-Type")) has_content_type = true;
      // "Name;" is curl's way to send a header with an empty value.
      if (!lines.Append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
  }
  // curl would add a form Content-Type to a body and wait for "100 Continue"
  // on larger ones; neither is wanted.
  if (req.body != nullptr && !has_content_type && !lines.Append("Content-Type:")) return fail("out of memory");
  if (!lines.Append("Expect:")) return fail("out of memory");

  Response resp;
  const size_t max_body = req.max_body == 0 ? kMaxResponseBody : std::min(req.max_body, kMaxResponseBody);
  BodySink sink{&resp.body, max_body};
  handle.errbuf[0] = '\0';
  const long timeout_ms = static_cast<long>(std::clamp<int64_t>(req.timeout.count(), 1, INT32_MAX));

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // The one limit covers everything, name resolution (a resolver thread)
  // and connecting included.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.list);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &resp);
  // Back to a plain GET first: it undoes the previous request's method,
  // body and HEAD mode.
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    // CUSTOMREQUEST copies its text.
    const std::string method(req.method);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (req.body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
  }

  CURLcode rc = curl_easy_perform(easy);
  // The handle must not keep pointers into this frame or the caller's.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  if (req.body != nullptr) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) {
    // Whether the server may have acted on the request: only a request that
    // never reached the transfer phase (no name, no connection, no TLS) is
    // known not to have gone out. A caller that writes must treat every
    // other failure as a write that may still land.
    curl_off_t pretransfer = 0;
    const bool sent = curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer > 0;
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return fail(fmt::format("response body larger than {} bytes", max_body), errors::Kind::kUnknownOutcome);
    }
    std::string why = handle.errbuf[0] != '\0' ? std::string(handle.errbuf) : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    errors::Kind kind = !sent ? errors::Kind::kInfrastructure : errors::Kind::kUnknownOutcome;
    if (rc == CURLE_OPERATION_TIMEDOUT) kind = errors::Kind::kTimeout;
    return fail(why, kind);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  // An answer framed both by Content-Length and chunked coding cannot be
  // trusted to have ended where the server meant (curl reads it as chunked):
  // its connection is not used again. Shutting the socket down makes curl
  // find it dead and drop it before the next request.
  if (!resp.Header("Transfer-Encoding").empty() && !resp.Header("Content-Length").empty()) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD) {
      ::shutdown(socket, SHUT_RDWR);
    }
  }
  return resp;
}

}  // namespace service::http
