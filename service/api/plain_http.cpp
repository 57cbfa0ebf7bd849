/*
 * Carries out one plain HTTP/1.1 exchange directly over sockets, without libcurl. A URL is first
 * split into a target, or declined; the request is then written to a new or idle connection, and
 * the answer is parsed, framed and size-limited as it arrives. One deadline covers connecting,
 * sending, reading and a possible second attempt. Idle connections and the read buffer belong to
 * the calling thread, while the flag that a proxy is configured is shared by the process. Callers
 * have to ask for that flag themselves, because the exchange does not look at it.
 */
#include "service/api/plain_http.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "service/util/net/net.h"

namespace service::api::http::plain {

namespace {

using Clock = net::Clock;
using Failure = net::Failure;

// Limits on what a server may send before the body.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// Idle connections a thread keeps (one per origin, the oldest closed first).
constexpr size_t kMaxIdle = 8;
// The least room that one read offers; Fill raises smaller wishes to this size.
constexpr size_t kReadChunk = 16 * 1024;

// ---- connections -----------------------------------------------------------------------

struct Conn {
  // The key for reuse, made from the parsed host and port: a URL without a port and one with ":80"
  // share the entry "a:80".
  std::string origin;  // "host:port"
  net::Socket sock;
};

void Close(Conn& c) { c.sock.Close(); }

// Its destructor runs when the thread ends and closes the connections still idle then.
struct Pool {
  std::vector<Conn> idle;
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (auto& c : idle) Close(c);
  }
};

// No lock is needed, because each thread sees only its own pool.
Pool& ThreadPool() {
  thread_local Pool pool;
  return pool;
}

// The connection is moved out of the pool, so it belongs to the caller until it is put back or
// closed. When nothing matches, `out` is left alone.
bool TakeIdle(const std::string& origin, Conn& out) {
  auto& idle = ThreadPool().idle;
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (it->origin == origin) {
      out = std::move(*it);
      idle.erase(it);
      return true;
    }
  }
  return false;
}

void PutIdle(Conn&& c) {
  auto& idle = ThreadPool().idle;
  // New entries go to the back, so the front is the one that has been idle longest. With eight in
  // place, it is closed to make room for the ninth.
  if (idle.size() >= kMaxIdle) {
    Close(idle.front());
    idle.erase(idle.begin());
  }
  idle.push_back(std::move(c));
}

// ---- sending ----------------------------------------------------------------------------

std::string RequestHead(const Request& req, const Target& t) {
  bool has_host = false, has_accept = false;
  // Only an estimate for the reservation: 64 covers the fixed text, and the 4 added per field
  // below stands for ": " and the line end.
  size_t size = req.method.size() + t.path.size() + t.authority.size() + 64;
  if (req.headers != nullptr) {
    for (const auto& [name, value] : *req.headers) {
      size += name.size() + value.size() + 4;
      if (EqualFold(name, "Host")) has_host = true;
      if (EqualFold(name, "Accept")) has_accept = true;
    }
  }
  std::string head;
  head.reserve(size);
  head.append(req.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  // Host and Accept are filled in only when the caller's table lacks them, in whatever letter
  // case, so that neither is sent twice.
  if (!has_host) head.append("Host: ").append(t.authority).append("\r\n");
  if (!has_accept) head.append("Accept: */*\r\n");
  if (req.headers != nullptr) {
    for (const auto& [name, value] : *req.headers) {
      // A field with an empty value goes out as "Name:" and is not dropped.
      head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
    }
  }
  // A null body sends no length at all, while an empty string sends "Content-Length: 0".
  if (req.body != nullptr) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, req.body->size());
    head.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// ---- receiving --------------------------------------------------------------------------

// Buffered reads from one connection up to a deadline.
class Reader {
 public:
  // The buffer is borrowed and only emptied, so its capacity carries over from one request to the
  // next. It and the connection must outlive the reader.
  Reader(Conn& c, Clock::time_point deadline, std::string& buf) : c_(c), deadline_(deadline), buf_(buf) {
    buf_.clear();
  }

  // Bytes received and not yet consumed.
  std::string_view Pending() const { return std::string_view(buf_).substr(pos_); }
  // Only moves the read position; n must not exceed the size of Pending(). Views taken from
  // Pending() become invalid with the next Fill, which may move or reallocate the bytes.
  void Consume(size_t n) { pos_ += n; }
  size_t received() const { return received_; }

  // Receives more bytes (at least one). False at the end of the stream or
  // on a failure, which `failure()` then describes (empty `why` at the end
  // of the stream).
  bool Fill(size_t want = kReadChunk) {
    // Consumed bytes are cut off once they make up at least half of the buffer. With 100 bytes of
    // which 60 are consumed, 40 move, so the copying never exceeds what has been consumed.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    // A wish for 10 bytes becomes 16 KiB, and one for 50 MiB becomes 1 MiB per call. Surplus bytes
    // do no harm, as they simply stay pending.
    want = std::clamp<size_t>(want, kReadChunk, size_t{1} << 20);
    size_t got = 0;
    std::optional<Failure> failed;
    // Grows the buffer without clearing the room the bytes are read into.
    buf_.resize_and_overwrite(old + want, [&](char* p, size_t) {
      failed = c_.sock.Receive(p + old, want, deadline_, got);
      return old + got;
    });
    if (!failed) {
      received_ += got;
      return true;
    }
    // An orderly close is kept apart from a failure, because for a body without a length it is the
    // normal end.
    eof_ = failed->closed;
    failure_ = eof_ ? Failure{} : *failed;
    return false;
  }

  bool eof() const { return eof_; }
  const Failure& failure() const { return failure_; }

 private:
  Conn& c_;
  Clock::time_point deadline_;
  std::string& buf_;
  size_t pos_ = 0;
  size_t received_ = 0;
  bool eof_ = false;
  Failure failure_;
};

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

// The end of the header section (just past the blank line) in `s`, looking
// from `from`, or npos.
size_t HeaderEnd(std::string_view s, size_t from) {
  // Accepts line ends with or without a carriage return. In "A: b\r\n\r\n" the first '\n' is at 5
  // and the blank line follows, so the result is 8.
  for (size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// The whole text must be digits: an empty string, a sign, "12a" and a number too large for 64 bits
// all fail.
bool ParseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// What the header section says about the body and the connection.
struct Framing {
  int status = 0;
  bool http10 = false;
  bool chunked = false;
  // Tells a length of 0 from no length: the first ends the body at once, the second reads until
  // the connection closes.
  bool has_length = false;
  uint64_t length = 0;
  bool close = false;
  bool keep_alive = false;  // an HTTP/1.0 server asked to keep the connection
};

// Parses one header section (status line to blank line) into `resp` and
// `f`; returns an error text or nothing.
std::optional<std::string> ParseHead(std::string_view head, Response& resp, Framing& f) {
  // Fields of an interim answer must not remain in the final one, which is parsed into the same
  // object.
  resp.headers.clear();
  size_t eol = head.find('\n');
  std::string_view status_line = Trim(head.substr(0, eol));
  // The shortest line accepted has 12 characters, such as "HTTP/1.1 200": the space is at index 8
  // and the code at 9 to 11. The reason phrase may be missing.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return std::string("Unsupported HTTP version or malformed status line in response");
  }
  f.http10 = status_line[7] == '0';
  uint64_t code = 0;
  std::string_view code_text = status_line.substr(9, 3);
  // The character after the code must be a space, so "HTTP/1.1 2000" is refused and not read as
  // 200.
  if (!ParseDecimal(code_text, code) || code < 100 || code > 999 ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return std::string("Malformed status line in response");
  }
  f.status = static_cast<int>(code);
  size_t pos = eol + 1;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !resp.headers.empty()) {
      // An old-style continuation of the previous field.
      auto& value = resp.headers.back().second;
      value.append(value.empty() ? "" : " ").append(Trim(line));
      continue;
    }
    size_t colon = line.find(':');
    // A line without a colon is skipped; it does not make the answer fail.
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    resp.headers.emplace_back(std::string(name), std::string(value));
  }
  for (const auto& [name, value] : resp.headers) {
    if (EqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      // Repeated lengths are accepted when they agree. Two different ones leave the end of the
      // body undecided, so the answer is refused.
      if (!ParseDecimal(value, n) || (f.has_length && n != f.length)) {
        return std::string("Invalid Content-Length in response");
      }
      f.has_length = true;
      f.length = n;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      std::string_view codings = value;
      size_t comma = codings.rfind(',');
      // Only the last coding decides the framing: "gzip, chunked" is chunked, "chunked, gzip" is
      // not.
      std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
      f.chunked = EqualFold(Trim(last), "chunked");
      // Any other final coding leaves the body running to the end of the
      // connection.
      if (!f.chunked) f.close = true;
    } else if (EqualFold(name, "Connection")) {
      std::string_view rest = value;
      // The field is a list, so "keep-alive, Upgrade" is taken apart at the commas and each token
      // is compared by itself.
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view token = Trim(rest.substr(0, comma));
        if (EqualFold(token, "close")) f.close = true;
        if (EqualFold(token, "keep-alive")) f.keep_alive = true;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
  }
  if (f.chunked) f.has_length = false;  // the chunks frame the body
  return std::nullopt;
}

std::string TooLarge() { return fmt::format("response body larger than {} bytes", kMaxResponseBody); }

// Reads a body of known length.
std::optional<Failure> ReadLength(Reader& r, uint64_t length, std::string& body) {
  // `length` is the size the whole body must reach, not the number of bytes to add; ReadChunked
  // relies on this when it appends to a partly filled body. The limit comes before the
  // reservation, so an announced size can't claim more memory than allowed.
  if (length > kMaxResponseBody) return Failure{TooLarge()};
  body.reserve(static_cast<size_t>(length));
  for (;;) {
    auto pending = r.Pending();
    size_t take = std::min<size_t>(pending.size(), static_cast<size_t>(length) - body.size());
    body.append(pending.substr(0, take));
    r.Consume(take);
    // Tested before receiving, so a length of 0 returns without waiting for the server.
    if (body.size() == length) return std::nullopt;
    if (!r.Fill(static_cast<size_t>(length) - body.size())) {
      if (r.eof()) {
        return Failure{fmt::format("transfer closed with {} bytes remaining to read", length - body.size())};
      }
      return r.failure();
    }
  }
}

// Reads a body that runs to the end of the connection.
std::optional<Failure> ReadToEnd(Reader& r, std::string& body) {
  for (;;) {
    auto pending = r.Pending();
    // The body never exceeds the limit, so the subtraction can't wrap around.
    if (pending.size() > kMaxResponseBody - body.size()) return Failure{TooLarge()};
    body.append(pending);
    r.Consume(pending.size());
    if (!r.Fill()) return r.eof() ? std::nullopt : std::optional<Failure>(r.failure());
  }
}

// A line of a chunked body (without its line end), waiting for it to arrive.
std::optional<Failure> ReadLine(Reader& r, std::string& line) {
  // `scanned` avoids searching the same bytes again. It counts from the start of the pending bytes
  // and stays right across Fill, because nothing is consumed until the line is complete.
  for (size_t scanned = 0;;) {
    auto pending = r.Pending();
    size_t nl = pending.find('\n', scanned);
    if (nl != std::string_view::npos) {
      std::string_view l = pending.substr(0, nl);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line.assign(l);
      r.Consume(nl + 1);
      return std::nullopt;
    }
    scanned = pending.size();
    if (scanned > 64 * 1024) return Failure{"Malformed chunked encoding in response"};
    if (!r.Fill()) {
      if (r.eof()) return Failure{"transfer closed with outstanding read data remaining"};
      return r.failure();
    }
  }
}

// Example: "5;x=1", "hello", an empty line, "0", an empty line. The part after the semicolon is
// dropped, five bytes are read, the size 0 ends the data and the last empty line ends the trailer.
std::optional<Failure> ReadChunked(Reader& r, std::string& body) {
  std::string line;
  for (;;) {
    if (auto f = ReadLine(r, line)) return f;
    std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
    uint64_t size = 0;
    // Sizes are hexadecimal without a prefix: "1a" is 26, while "0x1a" stops at the x and is
    // refused.
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) {
      return Failure{"Malformed chunked encoding in response"};
    }
    if (size == 0) break;
    if (size > kMaxResponseBody - body.size()) return Failure{TooLarge()};
    size_t want = body.size() + static_cast<size_t>(size);
    if (auto f = ReadLength(r, want, body)) return f;
    // The data of a chunk is followed by a line end of its own. Any other text here means that the
    // size did not match the data.
    if (auto f = ReadLine(r, line)) return f;
    if (!line.empty()) return Failure{"Malformed chunked encoding in response"};
  }
  // Trailer fields, up to the blank line; they are not kept.
  size_t trailer = 0;
  for (;;) {
    if (auto f = ReadLine(r, line)) return f;
    if (line.empty()) return std::nullopt;
    // The sum over all trailer lines is limited, since ReadLine limits only a single line.
    trailer += line.size();
    if (trailer > kMaxHeaderBytes) return Failure{"Response trailer too large"};
  }
}

// Reads one whole answer. `reusable` tells whether the connection may carry
// another request afterwards.
std::optional<Failure> ReadResponse(Reader& r, bool head_request, Response& resp, bool& reusable) {
  // Stays false on every early return, so a connection is kept only after a complete answer.
  reusable = false;
  Framing f;
  for (;;) {
    size_t scanned = 0;
    size_t end = std::string_view::npos;
    for (;;) {
      auto pending = r.Pending();
      // Goes back two bytes because the end mark can be split between two reads: when the first
      // stops after "\n\r", the search must start at that '\n' again.
      end = HeaderEnd(pending, scanned > 2 ? scanned - 2 : 0);
      if (end != std::string_view::npos) break;
      scanned = pending.size();
      if (scanned > kMaxHeaderBytes) return Failure{"Response header too large"};
      if (!r.Fill()) {
        if (!r.eof()) return r.failure();
        Failure f{r.received() == 0 ? "Empty reply from server" : "Connection closed before the answer ended"};
        // Marks the end of the stream for StaleConnection, which may then allow a second attempt
        // if no byte had arrived.
        f.closed = true;
        return f;
      }
    }
    f = Framing{};
    if (auto why = ParseHead(r.Pending().substr(0, end), resp, f)) return Failure{*why};
    r.Consume(end);
    // An interim answer ("100 Continue" and the like) is followed by the
    // real one.
    if (f.status >= 100 && f.status < 200 && f.status != 101) continue;
    break;
  }
  resp.status = f.status;
  resp.body.clear();
  // These answers have no body even when they announce a length; reading one would wait for bytes
  // that don't come.
  bool no_body = head_request || f.status == 204 || f.status == 304 || f.status == 101;
  std::optional<Failure> failed;
  bool delimited = true;
  if (no_body) {
    // nothing to read
  } else if (f.chunked) {
    failed = ReadChunked(r, resp.body);
  } else if (f.has_length) {
    failed = ReadLength(r, f.length, resp.body);
  } else {
    // Here the end of the connection is the end of the body, so nothing is left to reuse.
    delimited = false;
    failed = ReadToEnd(r, resp.body);
  }
  if (failed) return failed;
  // Bytes left over mean that the two sides disagree about where the answer ended, so the
  // connection is given up. An HTTP/1.0 server must have asked for keep-alive explicitly.
  reusable = delimited && !f.close && (!f.http10 || f.keep_alive) && f.status != 101 && r.Pending().empty();
  return std::nullopt;
}

// Whether a failure on a reused connection means the server had closed it
// while it sat idle, so the request can safely go out once more.
bool StaleConnection(const Failure& f, size_t received) {
  // A timeout has used up the shared deadline, and a single received byte shows that the server
  // had begun to answer; neither is repeated.
  if (f.timeout || received != 0) return false;
  return f.closed || f.err == ECONNRESET || f.err == EPIPE || f.err == ECONNABORTED;
}

}  // namespace

std::optional<Target> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = 0;
  while (slash < rest.size() && rest[slash] != '/' && rest[slash] != '?') ++slash;
  if (slash == rest.size()) slash = std::string_view::npos;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty() || path.empty() || path.front() != '/') return std::nullopt;
  for (char c : path) {
    // Both comparisons are needed for bytes above 0x7f: where char is signed they are negative and
    // fail the first, where it is unsigned they fail the second.
    if (c <= ' ' || c >= 0x7f || c == '#') return std::nullopt;
  }
  Target t;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:81" gives the host "::1" and the port "81"; the brackets remain only in the
    // authority.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  uint64_t port_number = 80;
  // An empty port, as in "h:", keeps the default 80, while 0 and 70000 are refused.
  if (!port.empty() && (!ParseDecimal(port, port_number) || port_number == 0 || port_number > 65535)) {
    return std::nullopt;
  }
  t.host = std::string(host);
  // Written back from the number, so "080" and "80" lead to the same pool entry.
  t.port = std::to_string(port_number);
  t.authority = std::string(authority);
  t.path = path;
  return t;
}

namespace {

// One non-empty variable is enough. no_proxy is not consulted, so a configured proxy counts even
// for hosts exempted from it.
bool ProxyInEnvironment() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::atomic<bool>& ProxySet() {
  // The environment is read at the first use; later changes count only after ReadProxyEnvironment.
  static std::atomic<bool> set{ProxyInEnvironment()};
  return set;
}

}  // namespace

bool Usable() { return !ProxySet().load(std::memory_order_relaxed); }

// Reads the environment through getenv, so it must not run while another thread is changing it.
void ReadProxyEnvironment() { ProxySet().store(ProxyInEnvironment(), std::memory_order_relaxed); }

errors::Result<Response> Perform(const Request& req, const Target& target, std::string_view op) {
  const auto start = Clock::now();
  // A limit of zero or less becomes one millisecond. The deadline is set once, so a second attempt
  // gets only the time that remains.
  const auto deadline = start + std::max(req.timeout, std::chrono::milliseconds(1));
  auto fail = [&](const Failure& f, size_t received) {
    if (f.timeout) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      return errors::Fail(errors::Error(fmt::format("{} \"{}\": Operation timed out after {} milliseconds with {} "
                                                    "bytes received",
                                                    op, req.url, spent, received),
                                        errors::Kind::kTimeout));
    }
    return errors::Fail(errors::Error(fmt::format("{} \"{}\": {}", op, req.url, f.why)));
  };

  const std::string head = RequestHead(req, target);
  const std::string origin = target.host + ":" + target.port;
  thread_local std::string buffer;
  for (int attempt = 0;; ++attempt) {
    Conn conn;
    // Only the first attempt may take an idle connection. The second therefore always connects
    // anew, `reused` is false, and the loop ends after two attempts at most.
    bool reused = attempt == 0 && TakeIdle(origin, conn);
    if (!reused) {
      conn.origin = origin;
      if (auto f = net::Connect(target.host, target.port, deadline, conn.sock.fd)) return fail(*f, 0);
    }
    std::string_view body = req.body != nullptr ? std::string_view(*req.body) : std::string_view{};
    if (auto f = conn.sock.SendAll(head, body, deadline)) {
      Close(conn);
      if (reused && StaleConnection(*f, 0)) continue;
      return fail(*f, 0);
    }
    Response resp;
    Reader reader(conn, deadline, buffer);
    bool reusable = false;
    auto f = ReadResponse(reader, req.method == "HEAD", resp, reusable);
    // Has to wait until the answer has been copied out. From here on the reader may be asked only
    // for its byte count, since its position no longer fits the buffer.
    if (buffer.capacity() > size_t{1} << 20) std::string().swap(buffer);  // keep no large buffer
    if (f) {
      Close(conn);
      if (reused && StaleConnection(*f, reader.received())) continue;
      return fail(*f, reader.received());
    }
    if (reusable) {
      PutIdle(std::move(conn));
    } else {
      Close(conn);
    }
    // Any complete answer is a success at this level, a 404 or 500 included; judging the status is
    // left to the caller.
    return resp;
  }
}

// Reaches only the pool of the calling thread; idle connections of other threads stay open.
void CloseIdleConnections() {
  auto& idle = ThreadPool().idle;
  for (auto& c : idle) Close(c);
  idle.clear();
}

}  // namespace service::api::http::plain
