#include "tests/fakes/fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>
#include <string>

// The server is written by hand rather than taken from a library so that each
// answer, head and body, leaves in one send(): a client then sees one TCP
// segment per small answer, as it would from a production HTTP server, and
// the CPU time the load driver charges to the service is not inflated by the
// extra segment and ACK of a split write.

namespace ostrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;     // request line and fields
constexpr size_t kMaxBody = size_t{256} << 20;
constexpr int kIdleMs = 1000;              // a kept-alive connection without a new request
constexpr int kReadMs = 5000;              // a request that stops arriving half-way
constexpr int kLingerMs = 1000;            // waiting for the client's end after ours

// Whole milliseconds left before the deadline (rounded up), 0 once passed.
long MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

// Percent-encoded text (%XX, either letter case) decoded; every other byte,
// "+" and a malformed escape included, is kept as it is.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Calls f on every comma-separated element of a field value, trimmed.
template <typename F>
void ForEachElement(std::string_view value, F&& f) {
  while (true) {
    auto comma = value.find(',');
    f(Trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// The whole answer, head and body, in one buffer.
std::string Answer(const Reply& r, bool head_request, bool closing) {
  const bool no_length = r.status < 200 || r.status == 204;
  const bool no_body = head_request || no_length || r.status == 304;
  std::string out;
  out.reserve(160 + r.content_type.size() + (no_body ? 0 : r.body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += Reason(r.status);
  out += "\r\n";
  if (!r.content_type.empty()) {
    out += "Content-Type: ";
    out += r.content_type;
    out += "\r\n";
  }
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!no_length) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  if (closing) out += "Connection: close\r\n";
  out += "\r\n";
  if (!no_body) out += r.body;
  return out;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class Got { kData, kEnd };  // kEnd: closed, failed or timed out

// Waits up to timeout_ms for the socket to become readable.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int r = ::poll(&p, 1, static_cast<int>(MsLeft(deadline)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

ssize_t RecvSome(int fd, char* buf, size_t len) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, len, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The bytes received on one connection and not yet consumed.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}

  int fd() const { return fd_; }
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  void Consume(size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

  // Appends what arrives within timeout_ms.
  Got Fill(int timeout_ms) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (!WaitReadable(fd_, timeout_ms)) return Got::kEnd;
    char tmp[16 * 1024];
    ssize_t n = RecvSome(fd_, tmp, sizeof tmp);
    if (n <= 0) return Got::kEnd;
    buf_.append(tmp, static_cast<size_t>(n));
    return Got::kData;
  }

  // Appends exactly n bytes to out: those already received first, the rest
  // straight from the socket.
  Got Take(size_t n, std::string& out) {
    size_t have = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, have);
    Consume(have);
    n -= have;
    while (n > 0) {
      size_t step = std::min<size_t>(n, 1 << 20);
      size_t at = out.size();
      out.resize(at + step);
      size_t got = 0;
      while (got < step) {
        if (!WaitReadable(fd_, kReadMs)) return Got::kEnd;
        ssize_t r = RecvSome(fd_, out.data() + at + got, step - got);
        if (r <= 0) return Got::kEnd;
        got += static_cast<size_t>(r);
      }
      n -= step;
    }
    return Got::kData;
  }

  // One line without its LF (and CR); false when the connection ends first.
  // A line longer than `cap` sets `too_long`.
  bool Line(size_t cap, std::string& line, bool& too_long) {
    size_t scanned = 0;
    while (true) {
      auto p = pending();
      auto lf = p.find('\n', scanned);
      if (lf != std::string_view::npos) {
        if (lf > cap) {
          too_long = true;
          return false;
        }
        line.assign(p.substr(0, lf));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Consume(lf + 1);
        return true;
      }
      if (p.size() > cap) {
        too_long = true;
        return false;
      }
      scanned = p.size();
      if (Fill(kReadMs) != Got::kData) return false;
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// What became of reading one request.
struct Outcome {
  int status = 0;      // an error answer to send before closing; 0: none
  bool ok = false;     // a whole request was read
  bool keep = false;   // the connection may carry another request
  bool head = false;   // a HEAD request: the answer has no body
};

Outcome Fault(int status) { return Outcome{status, false, false, false}; }
Outcome Gone() { return Outcome{}; }

// Splits the request target into path and query. A proxy-style absolute
// target keeps only the part after scheme and host.
void SplitTarget(RecordedRequest& req) {
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form, as a client sends it to a proxy.
    auto rest = target.substr(target.find("//") + 2);
    auto slash = rest.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (auto q = target.find('?'); q != std::string_view::npos) {
    req.path = std::string(target.substr(0, q));
    req.query = std::string(target.substr(q + 1));
  } else {
    req.path = std::string(target);
  }
}

// Reads a chunked body into out; trailers are read and dropped.
Outcome ReadChunked(Input& in, std::string& out) {
  std::string line;
  bool too_long = false;
  while (true) {
    if (!in.Line(kMaxHead, line, too_long)) return too_long ? Fault(400) : Gone();
    std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
    if (size_text.empty()) return Fault(400);
    size_t size = 0;
    for (char c : size_text) {
      int d = std::isdigit(static_cast<unsigned char>(c))   ? c - '0'
              : (c >= 'a' && c <= 'f')                      ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                      ? c - 'A' + 10
                                                            : -1;
      if (d < 0) return Fault(400);
      if (size > (kMaxBody >> 4)) return Fault(413);
      size = size * 16 + static_cast<size_t>(d);
    }
    if (size == 0) break;
    if (size > kMaxBody - out.size()) return Fault(413);
    if (in.Take(size, out) != Got::kData) return Gone();
    if (!in.Line(kMaxHead, line, too_long)) return too_long ? Fault(400) : Gone();
    if (!line.empty()) return Fault(400);
  }
  size_t trailer_bytes = 0;
  while (true) {
    if (!in.Line(kMaxHead, line, too_long)) return too_long ? Fault(431) : Gone();
    if (line.empty()) return Outcome{0, true, true, false};
    trailer_bytes += line.size();
    if (trailer_bytes > kMaxHead) return Fault(431);
  }
}

// Reads one request from the connection into req (all fields but
// remote_port).
Outcome ReadRequest(Input& in, RecordedRequest& req) {
  // The head: wait for its end, allowing a kept-alive connection to stay
  // quiet for kIdleMs before the first byte.
  size_t head_end = std::string_view::npos;
  bool started = false;
  while (true) {
    auto p = in.pending();
    // Empty lines before a request line are ignored.
    size_t skip = 0;
    while (skip < p.size() && (p[skip] == '\n' || (p[skip] == '\r' && skip + 1 < p.size() && p[skip + 1] == '\n')))
      skip += p[skip] == '\n' ? 1 : 2;
    in.Consume(skip);
    p = in.pending();
    auto a = p.find("\n\n");
    auto b = p.find("\n\r\n");
    if (a != std::string_view::npos) head_end = a + 2;
    if (b != std::string_view::npos && (head_end == std::string_view::npos || b + 3 < head_end)) head_end = b + 3;
    if (head_end != std::string_view::npos) break;
    if (p.size() > kMaxHead) return Fault(431);
    started = started || !p.empty();
    if (in.Fill(started ? kReadMs : kIdleMs) != Got::kData) return Gone();
  }
  if (head_end > kMaxHead) return Fault(431);
  std::string head(in.pending().substr(0, head_end));
  in.Consume(head_end);

  std::string_view rest = head;
  auto next_line = [&rest]() {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // METHOD SP target SP HTTP/1.x
  std::string_view request_line = next_line();
  auto sp1 = request_line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fault(400);
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Fault(400);
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return Fault(400);
  }
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || !std::isdigit(static_cast<unsigned char>(version[7])))
    return Fault(400);
  const bool http10 = version[7] == '0';
  req.method = std::string(method);
  req.target = std::string(target);
  SplitTarget(req);

  bool close = false, keep_alive = false, expect_continue = false, chunked = false, has_te = false;
  std::optional<size_t> length;
  while (true) {
    std::string_view line = next_line();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return Fault(400);  // folded lines are not taken
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Fault(400);
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (!IsToken(name)) return Fault(400);
    for (char c : value) {
      if (c == '\r' || c == '\0') return Fault(400);
    }
    req.headers.emplace_back(std::string(name), std::string(value));
    if (EqualFold(name, "Connection")) {
      ForEachElement(value, [&](std::string_view e) {
        if (EqualFold(e, "close")) close = true;
        if (EqualFold(e, "keep-alive")) keep_alive = true;
      });
    } else if (EqualFold(name, "Content-Length")) {
      if (value.empty() || value.size() > 18) return value.empty() ? Fault(400) : Fault(413);
      size_t n = 0;
      for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return Fault(400);
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      if (length && *length != n) return Fault(400);
      length = n;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      has_te = true;
      // Only the last coding decides how the body ends.
      ForEachElement(value, [&](std::string_view e) { chunked = EqualFold(e, "chunked"); });
    } else if (EqualFold(name, "Expect")) {
      expect_continue = EqualFold(value, "100-continue");
    }
  }
  if (has_te && !chunked) return Fault(400);  // no way to tell where the body ends

  Outcome out{0, true, !close && (!http10 || keep_alive), method == "HEAD"};
  // Both framings at once: the chunked one wins, and the connection is not
  // trusted with another request.
  if (has_te && length) out.keep = false;
  if (!chunked && length && *length > kMaxBody) return Fault(413);

  const bool has_body = chunked || (length && *length > 0);
  if (has_body && expect_continue && !http10) {
    if (!SendAll(in.fd(), "HTTP/1.1 100 Continue\r\n\r\n")) return Gone();
  }
  if (chunked) {
    auto body = ReadChunked(in, req.body);
    if (!body.ok) return body;
  } else if (length && *length > 0) {
    req.body.reserve(std::min(*length, size_t{1} << 20));
    if (in.Take(*length, req.body) != Got::kData) return Gone();
  }
  return out;
}

// Ends our side, lets the client read what we sent and end its side (so
// unread bytes do not turn our close into a reset), within kLingerMs.
void Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
  char tmp[4096];
  while (true) {
    long left = MsLeft(deadline);
    if (left <= 0 || !WaitReadable(fd, static_cast<int>(left))) return;
    if (RecvSome(fd, tmp, sizeof tmp) <= 0) return;
  }
}

}  // namespace

struct FakePlatform::Connection {
  int fd = -1;  // -1 once closed; guarded by conns_mu_
  int remote_port = 0;
  std::thread thread;
  std::atomic<bool> done{false};  // the thread has finished and may be joined
};

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

FakePlatform::FakePlatform() = default;

FakePlatform::~FakePlatform() { Stop(); }

std::string FakePlatform::host() const { return "127.0.0.1:" + std::to_string(port_); }

bool FakePlatform::Start() {
  if (accept_thread_.joinable()) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FakePlatform::Stop() {
  if (!accept_thread_.joinable()) return;
  stopping_ = true;
  // Wakes the blocked accept().
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(conns_mu_);
    // Wakes every connection thread that waits for bytes, idle ones included.
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    conns.swap(conns_);
  }
  for (auto& c : conns) c->thread.join();
}

void FakePlatform::AcceptLoop() {
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    std::vector<std::unique_ptr<Connection>> finished;
    {
      std::lock_guard lock(conns_mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Connections whose threads are done leave the list here, so a long
      // run of short connections does not keep a thread object for each.
      auto live = std::partition(conns_.begin(), conns_.end(), [](const auto& c) { return !c->done; });
      std::move(live, conns_.end(), std::back_inserter(finished));
      conns_.erase(live, conns_.end());
      auto conn = std::make_unique<Connection>();
      conn->fd = fd;
      conn->remote_port = ntohs(peer.sin_port);
      Connection& c = *conn;
      conns_.push_back(std::move(conn));
      c.thread = std::thread([this, &c] { ServeConnection(c); });
    }
    for (auto& c : finished) c->thread.join();
  }
}

void FakePlatform::CloseConnection(Connection& conn) {
  int fd;
  {
    std::lock_guard lock(conns_mu_);
    fd = conn.fd;
    conn.fd = -1;
  }
  ::close(fd);
}

void FakePlatform::ServeConnection(Connection& conn) {
  // The socket stays open until CloseConnection, so reading conn.fd without
  // the lock here is safe: only this thread closes it.
  const int fd = conn.fd;
  Input in(fd);
  while (true) {
    RecordedRequest req;
    Outcome got = ReadRequest(in, req);
    if (!got.ok) {
      if (got.status != 0) {
        SendAll(fd, Answer(Text(got.status, "text/plain", std::string(Reason(got.status))), false, true));
      }
      break;
    }
    req.remote_port = conn.remote_port;
    Reply reply;
    try {
      reply = Serve(req);
    } catch (const std::exception& e) {
      reply = Text(500, "text/plain", e.what());
      got.keep = false;
    }
    if (!SendAll(fd, Answer(reply, got.head, !got.keep)) || !got.keep) break;
  }
  if (!stopping_) Linger(fd);
  CloseConnection(conn);
  conn.done = true;
}

void FakePlatform::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakePlatform::On(std::string method, std::string path, Reply reply) {
  On(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

Reply FakePlatform::Json(int status, std::string body) {
  return Reply{status, "application/json", std::move(body), {}};
}

Reply FakePlatform::Text(int status, std::string content_type, std::string body) {
  return Reply{status, std::move(content_type), std::move(body), {}};
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakePlatform::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size() + unrecorded_;
}

void FakePlatform::SetRecording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

void FakePlatform::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  unrecorded_ = 0;
}

void FakePlatform::PutNode(const std::string& id, service::json::Value node) {
  std::lock_guard lock(mu_);
  nodes_[id] = std::move(node);
}

std::optional<service::json::Value> FakePlatform::Node(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

void FakePlatform::RefuseAuthorization(std::string value) {
  std::lock_guard lock(mu_);
  refused_.insert(std::move(value));
}

Reply FakePlatform::Serve(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (recording_) {
      requests_.push_back(req);
    } else {
      ++unrecorded_;
    }
    // A refused token is refused everywhere, before any route.
    if (auto auth = req.Header("Authorization"); auth && refused_.contains(*auth)) return Text(401, "", "");
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) handler = it->second;
  }
  if (handler) return handler(req);

  static constexpr std::string_view kNodeById = "/core/node/_id/";
  static constexpr std::string_view kNode = "/core/node/";
  std::string_view path = req.path;
  if (req.method == "GET" && path.starts_with(kNodeById) && path.size() > kNodeById.size()) {
    std::string_view seg = path.substr(kNodeById.size());
    if (seg.find('/') == std::string_view::npos) {
      auto node = Node(PercentDecode(seg));
      if (!node) return Json(404, R"({"code":404,"message":"资产不存在"})");
      auto text = service::json::Marshal(*node);
      return Json(200, text ? *text : "null");
    }
  }
  if (req.method == "PATCH" && path.starts_with(kNode) && path.size() > kNode.size()) {
    std::string_view seg = path.substr(kNode.size());
    if (seg.find('/') == std::string_view::npos) {
      std::string id = PercentDecode(seg);
      auto body = service::json::Parse(req.body);
      if (!body || !body->is_object()) return Json(400, R"({"code":400,"message":"请求体错误"})");
      std::lock_guard lock(mu_);
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return Json(404, R"({"code":404,"message":"资产不存在"})");
      if (!it->second.is_object()) it->second = service::json::Value::object();
      for (const auto& [k, v] : body->items()) it->second[k] = v;
      auto text = service::json::Marshal(it->second);
      return Json(200, text ? *text : "null");
    }
  }
  return Text(404, "text/plain", "not found");
}

}  // namespace ostrel::testing
