/*
 * Carries gRPC calls over plain-text HTTP/2, with nghttp2 doing the framing and blocking sockets
 * the transport. Call and Stream both enter Run, which frames the request, gets a connection from
 * Take, drives the call in Attempt and hands the connection back through Give. A connection
 * carries one call at a time; nghttp2 callbacks store what arrives in its Conn, and Attempt reads
 * the outcome from there. mu_ guards the closed flag and the idle and busy sets. Close and Cancel
 * only shut sockets down, which wakes the blocked call, and its own thread then disposes of the
 * connection.
 */
#include "service/init/zeebe/channel.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "service/util/net/net.h"

namespace service::zeebe {

namespace {

// Idle connections kept; callers beyond that open and close their own.
constexpr size_t kMaxIdle = 8;
// The largest answer accepted, as for the gRPC library's channel.
constexpr size_t kMaxResponseBytes = 64 * 1024 * 1024;
// Also the slack OnData allows above one full message, so it must not be smaller than the buffer
// Attempt reads into.
constexpr size_t kReadChunk = 16 * 1024;

// Reported both for a cancelled call and for a channel that was closed.
const grpc::Status kCancelled(grpc::StatusCode::CANCELLED, "Cancelled");
const grpc::Status kDeadline(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");

grpc::Status Unavailable(std::string_view why) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(why));
}

// The gRPC code for an HTTP status that came without a gRPC status.
grpc::StatusCode CodeForHttpStatus(int status) {
  switch (status) {
    case 400: return grpc::StatusCode::INTERNAL;
    case 401: return grpc::StatusCode::UNAUTHENTICATED;
    case 403: return grpc::StatusCode::PERMISSION_DENIED;
    case 404: return grpc::StatusCode::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504: return grpc::StatusCode::UNAVAILABLE;
    default: return grpc::StatusCode::UNKNOWN;
  }
}

// "grpc-timeout" value: at most eight digits and a unit.
std::string TimeoutHeader(GatewayChannel::Clock::time_point deadline) {
  // 30 seconds gives "30000m". 200,000,500 ms needs nine digits, so it becomes "200000S"; the
  // division rounds down, so the server is not told a longer limit than ours.
  long ms = net::MsLeft(deadline);
  if (ms <= 99'999'999) return fmt::format("{}m", ms);
  long s = ms / 1000;
  if (s <= 99'999'999) return fmt::format("{}S", s);
  return fmt::format("{}H", std::min<long>(s / 3600, 99'999'999));
}

// Checks the 5-byte head of a gRPC message and reads its length.
std::optional<grpc::Status> MessageHeader(std::string_view d, uint32_t& length) {
  // The caller must have at least five bytes in d. The first is the compression flag, which has to
  // be 0 because the request offers no encoding.
  if (d[0] != 0) return grpc::Status(grpc::StatusCode::INTERNAL, "compressed answer without a negotiated encoding");
  // Big-endian: 00 00 01 02 is 258. Going through uint8_t keeps bytes of 0x80 and above from being
  // sign-extended.
  length = (static_cast<uint32_t>(static_cast<uint8_t>(d[1])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[3])) << 8) | static_cast<uint8_t>(d[4]);
  // Tested on the head alone, so an oversized streamed message is turned down before its body has
  // been collected. Exactly 67108864 bytes still pass.
  if (length > kMaxResponseBytes) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("received message larger than max ({} bytes)", kMaxResponseBytes));
  }
  return std::nullopt;
}

// Stores pointers, not text: name and value must live until nghttp2_submit_request, which copies
// them because no NO_COPY flag is set. The const_cast only satisfies the C struct.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One HTTP/2 connection and the state of the call it carries.
struct GatewayChannel::Conn {
  net::Socket sock;
  // Start registers this object as the session's user data, so a Conn must keep its address for
  // life; it is passed around by unique_ptr.
  nghttp2_session* session = nullptr;
  bool broken = false;  // no further call may use it

  // Above 1 the connection was reused, which Attempt needs to know before it allows a retry.
  int calls = 0;  // calls started on this connection

  // The call in progress.
  int32_t stream = 0;
  // A view of the string built in Run, which outlives both attempts. ReadBody takes from it while
  // Flush runs.
  std::string_view body;  // gRPC-framed request
  size_t body_sent = 0;
  // Stays 0 until the answer's first headers arrive.
  int http_status = 0;
  // Empty until the header or trailer is seen, which keeps a missing status apart from status 0,
  // OK.
  std::optional<int> grpc_status;
  std::string grpc_message;
  std::string data;
  bool too_large = false;
  bool stream_closed = false;
  uint32_t reset_code = 0;
  // Scratch space of Flush, a member so that its capacity is reused.
  std::string out;

  ~Conn() {
    if (session != nullptr) nghttp2_session_del(session);
    sock.Close();
  }

  void StartCall(std::string_view framed) {
    ++calls;
    // Client streams have odd ids, so 0 matches none and leftovers of an earlier stream are
    // ignored until the new id is known.
    stream = 0;
    body = framed;
    body_sent = 0;
    http_status = 0;
    grpc_status.reset();
    grpc_message.clear();
    data.clear();
    too_large = false;
    stream_closed = false;
    reset_code = 0;
  }

  // Writes what the session has to send (frames, acknowledgements).
  std::optional<net::Failure> Flush(Clock::time_point deadline) {
    out.clear();
    // A chunk is valid only until the next mem_send, so the chunks are copied together and leave
    // in one write. The loop also ends when flow control holds back part of the body; a later
    // Flush sends the rest once a window update was read.
    for (;;) {
      const uint8_t* chunk = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &chunk);
      if (n < 0) {
        broken = true;
        return net::Failure{nghttp2_strerror(static_cast<int>(n))};
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    }
    if (out.empty()) return std::nullopt;
    auto failed = sock.SendAll(out, {}, deadline);
    // Part of a frame may already be on the wire, so the stream of bytes cannot be resumed.
    if (failed) broken = true;
    return failed;
  }

  // Feeds received bytes to the session.
  bool Feed(const char* bytes, size_t n) {
    // Runs the On... callbacks below before it returns, so the call's fields are up to date for
    // the caller.
    ssize_t used = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes), n);
    if (used < 0) broken = true;
    return used >= 0;
  }

  // Reads what an idle connection received meanwhile (a GOAWAY, a PING, its
  // end) without waiting. False when the connection cannot carry a call.
  bool StillUsable() {
    for (;;) {
      pollfd p{sock.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(sock.fd, buf, sizeof buf, MSG_DONTWAIT);
      // 0 bytes mean the peer closed its end. A GOAWAY passes Feed without error but sets broken,
      // which is why broken is tested again after the loop.
      if (n <= 0 || !Feed(buf, static_cast<size_t>(n))) return false;
    }
    // A connection whose stream ids run out (after about a billion calls)
    // is replaced before it refuses one.
    return !broken && nghttp2_session_check_request_allowed(session) != 0 &&
           nghttp2_session_get_next_stream_id(session) < (1u << 31) - 2;
  }

  // nghttp2 calls this for the next piece of the body. If it asks for 16384 bytes at a time, a
  // 40000-byte body goes as 16384, 16384 and 7232; the last piece sets EOF, which ends our side of
  // the stream.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* c = static_cast<Conn*>(source->ptr);
    size_t n = std::min(length, c->body.size() - c->body_sent);
    std::copy_n(c->body.data() + c->body_sent, n, buf);
    c->body_sent += n;
    if (c->body_sent == c->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    // Callbacks return 0 even for what they ignore, because another value makes nghttp2 report a
    // failure.
    if (frame->hd.stream_id != c->stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Called for leading headers and trailers alike, so grpc-status is found in either place.
    if (n == ":status") {
      std::from_chars(v.data(), v.data() + v.size(), c->http_status);
    } else if (n == "grpc-status") {
      int code = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      // The whole value must be a number from 0 to 16. "17" or "3x" becomes UNKNOWN, so the later
      // cast to StatusCode always meets a defined code.
      c->grpc_status = (ec == std::errc() && p == v.data() + v.size() && code >= 0 && code <= 16)
                           ? code
                           : static_cast<int>(grpc::StatusCode::UNKNOWN);
    } else if (n == "grpc-message") {
      c->grpc_message = net::PercentDecode(v);
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (stream_id != c->stream) return 0;
    // A streamed answer is drained after every read, so the buffer holds at
    // most one message and one read more.
    if (c->data.size() + len > kMaxResponseBytes + 5 + kReadChunk) {
      // This chunk is dropped and the stream read on to its end; Attempt then reports the flag,
      // unless the server sent an error status of its own.
      c->too_large = true;
      return 0;
    }
    c->data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (stream_id != c->stream) return 0;
    c->stream_closed = true;
    // NGHTTP2_NO_ERROR for a normal end, otherwise the code of the reset, which Attempt maps to a
    // status.
    c->reset_code = error_code;
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // After GOAWAY the connection takes no new calls; the one in progress
    // still ends normally if the server had taken it.
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Conn*>(user)->broken = true;
    return 0;
  }

  bool Start(int fd) {
    // Taken over first, so the destructor closes the descriptor if a step below fails.
    sock.fd = fd;
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    int rc = nghttp2_session_client_new(&session, cbs, this);
    // The session has its own copy of the callbacks, so the set is freed whether or not the
    // session was made.
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return false;
    // Turns server push off and lets the gateway send up to 16 MiB (1 << 24 bytes) on a stream
    // before it needs a window update.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24},
    };
    // Only queued here: the connection preface and the settings leave with the first Flush.
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }
};

// Accepts "host:port" and "[v6]:port" and returns null for other forms, URLs included. The address
// is kept as written for the :authority header.
std::unique_ptr<GatewayChannel> GatewayChannel::ForTarget(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    // For "[::1]:80" close is 4, host is "::1" and port is "80". A bracket with no colon after it
    // is refused.
    size_t close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return nullptr;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return nullptr;
    }
  } else {
    // Exactly one colon is allowed, so an IPv6 address without brackets is refused instead of
    // being split at the wrong place.
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return nullptr;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return nullptr;
    }
  }
  int number = 0;
  // p must reach the end, so "80x" is refused. Passing the number on through to_string also turns
  // "080" into "80".
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || port.empty() || ec != std::errc() || p != port.data() + port.size() || number <= 0 ||
      number > 65535) {
    return nullptr;
  }
  return std::unique_ptr<GatewayChannel>(
      new GatewayChannel(std::string(host), std::to_string(number), std::string(address)));
}

GatewayChannel::GatewayChannel(std::string host, std::string port, std::string authority)
    : host_(std::move(host)), port_(std::move(port)), authority_(std::move(authority)) {}

// Defined where Conn is complete, because destroying idle_ deletes connections.
GatewayChannel::~GatewayChannel() = default;

void GatewayChannel::Close() {
  std::lock_guard lock(mu_);
  // Set under the same lock that MarkBusy and Give take: a connection is either in busy_ and shut
  // down below, or finds the flag and is dropped.
  closed_ = true;
  idle_.clear();
  // Wakes the callers blocked on these connections; each closes its own.
  for (Conn* c : busy_) ::shutdown(c->sock.fd, SHUT_RDWR);
}

std::unique_ptr<GatewayChannel::Conn> GatewayChannel::Take(Clock::time_point deadline, grpc::Status& status) {
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        status = kCancelled;
        return nullptr;
      }
      if (idle_.empty()) break;
      // The most recently returned connection is tried first. One that fails StillUsable is closed
      // at the end of the round, and the loop tries the next until none is left.
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // Checked outside the lock: it may read what arrived meanwhile.
    if (c->StillUsable()) return MarkBusy(std::move(c), status);
  }
  int fd = -1;
  // Connecting happens without the lock, so a slow dial does not hold up other callers.
  if (auto failed = net::Connect(host_, port_, deadline, fd)) {
    status = failed->timeout ? kDeadline : Unavailable(failed->why);
    return nullptr;
  }
  auto c = std::make_unique<Conn>();
  if (!c->Start(fd)) {
    status = Unavailable("cannot start an HTTP/2 session");
    return nullptr;
  }
  return MarkBusy(std::move(c), status);
}

std::unique_ptr<GatewayChannel::Conn> GatewayChannel::MarkBusy(std::unique_ptr<Conn> c, grpc::Status& status) {
  std::lock_guard lock(mu_);
  // Asked again because Close may have run while Take was probing or connecting without the lock.
  // Returning null destroys c and closes its socket.
  if (closed_) {
    status = kCancelled;
    return nullptr;
  }
  busy_.insert(c.get());
  return c;
}

void GatewayChannel::Give(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  // Done first in every case, so busy_ holds no pointer to a connection that is about to be
  // destroyed and Close can use its entries.
  busy_.erase(conn.get());
  if (closed_ || conn->broken || idle_.size() >= kMaxIdle) return;  // closed as it goes
  idle_.push_back(std::move(conn));
}

// Runs one call on c: submits it, alternates writing and reading until the stream closes, then
// derives the status. Call supplies response and Stream supplies on_message, never both. refused
// tells Run that the request may be sent again; received records that a message was handed out,
// which rules that out.
grpc::Status GatewayChannel::Attempt(Conn& c, std::string_view path, const std::string& framed,
                                     std::string* response, const MessageFn* on_message, Canceller* canceller,
                                     Clock::time_point deadline, bool& refused, bool& received) {
  refused = false;
  c.StartCall(framed);
  // A named local, because Header keeps a pointer to its text.
  const std::string timeout = TimeoutHeader(deadline);
  const nghttp2_nv headers[] = {
      Header(":method", "POST"),
      Header(":scheme", "http"),
      Header(":path", path),
      Header(":authority", authority_),
      Header("te", "trailers"),
      Header("content-type", "application/grpc"),
      Header("user-agent", "ostrel"),
      Header("grpc-timeout", timeout),
  };
  nghttp2_data_provider provider{};
  provider.source.ptr = &c;
  provider.read_callback = &Conn::ReadBody;
  // Only queues the request. The id is stored before anything is read, so the callbacks recognise
  // the answer's frames.
  c.stream = nghttp2_submit_request(c.session, nullptr, headers, std::size(headers), &provider, nullptr);
  if (c.stream < 0) {
    c.broken = true;
    // Nothing was sent: a connection that cannot open another stream is
    // replaced and the call made on the new one.
    refused = c.stream == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE || c.stream == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED;
    return grpc::Status(refused ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::INTERNAL,
                        nghttp2_strerror(c.stream));
  }

  // A shutdown by Cancel or Close looks like an ordinary socket failure here, so those flags are
  // consulted before the failure itself is reported. The two locks are taken one after the other,
  // not nested.
  auto io_failure = [&](const net::Failure& f) {
    c.broken = true;
    if (canceller != nullptr) {
      std::lock_guard lock(canceller->mu_);
      if (canceller->cancelled_) return kCancelled;
    }
    if (f.timeout) return kDeadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) return kCancelled;
    }
    // A kept-alive connection the gateway closed just before this call:
    // the request could not be read, so it may go once more.
    if (c.calls > 1 && f.err != 0 && c.http_status == 0 && !c.stream_closed &&
        (f.err == EPIPE || f.err == ECONNRESET)) {
      refused = true;
    }
    return Unavailable(f.closed ? "Socket closed" : f.why);
  };
  char buf[kReadChunk];
  for (;;) {
    // The first round sends the request; later ones send acknowledgements, window updates and any
    // body that flow control held back. Reading without this could leave both sides waiting.
    if (auto f = c.Flush(deadline)) return io_failure(*f);
    // Tested after the flush, so that replies raised by the last read are sent before the
    // connection goes idle.
    if (c.stream_closed) break;
    size_t got = 0;
    if (auto f = c.sock.Receive(buf, sizeof buf, deadline, got)) return io_failure(*f);
    if (!c.Feed(buf, got)) return grpc::Status(grpc::StatusCode::INTERNAL, "HTTP/2 protocol error from the gateway");
    if (on_message != nullptr) {
      // Hands out every whole message received so far.
      size_t pos = 0;
      grpc::Status failed;
      while (failed.ok() && c.data.size() - pos >= 5) {
        uint32_t length = 0;
        if (auto bad = MessageHeader(std::string_view(c.data).substr(pos), length)) {
          failed = *bad;
          break;
        }
        // The message is still incomplete: with length 10 and 12 bytes on hand, only 7 follow the
        // head, so it waits for another read.
        if (c.data.size() - pos - 5 < length) break;
        // Set before the callback runs, so a message that was handed out is not delivered again by
        // a second attempt.
        received = true;
        // The view points into c.data and ends with the erase below; a callback that keeps the
        // message must copy it.
        failed = (*on_message)(std::string_view(c.data).substr(pos + 5, length));
        pos += 5 + length;
      }
      c.data.erase(0, pos);
      if (!failed.ok()) {
        // The stream is still open on the gateway's side: the connection
        // goes rather than carry it further.
        c.broken = true;
        return failed;
      }
    }
  }

  // The server's own status outranks a reset or the HTTP status. Status 0 falls through to the
  // checks of the message itself.
  if (c.grpc_status) {
    if (*c.grpc_status != 0) return grpc::Status(static_cast<grpc::StatusCode>(*c.grpc_status), c.grpc_message);
  } else if (c.reset_code != NGHTTP2_NO_ERROR) {
    if (c.reset_code == NGHTTP2_REFUSED_STREAM) {
      refused = true;
      return Unavailable("the gateway refused the call");
    }
    if (c.reset_code == NGHTTP2_CANCEL) return kCancelled;
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("stream terminated by RST_STREAM with error code: {}", c.reset_code));
  } else if (c.http_status != 200) {
    return grpc::Status(CodeForHttpStatus(c.http_status),
                        fmt::format("Received http2 header with status: {}", c.http_status));
  } else {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "the answer carried no grpc-status");
  }
  if (c.too_large) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("received message larger than max ({} bytes)", kMaxResponseBytes));
  }
  const std::string& d = c.data;
  if (on_message != nullptr) {
    // Every whole message went out above; anything left is a cut one.
    if (!d.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "malformed message in the answer");
    return grpc::Status::OK;
  }
  if (d.size() < 5) return grpc::Status(grpc::StatusCode::INTERNAL, "the answer carried no message");
  uint32_t length = 0;
  if (auto bad = MessageHeader(d, length)) return *bad;
  // A unary answer is exactly one message: 12 bytes of data must announce a length of 7. A cut
  // message and a second one both fail here, and response stays untouched.
  if (length != d.size() - 5) return grpc::Status(grpc::StatusCode::INTERNAL, "malformed message in the answer");
  response->assign(d, 5, length);
  return grpc::Status::OK;
}

grpc::Status GatewayChannel::Call(std::string_view path, const std::string& request, std::string* response,
                                  Clock::time_point deadline) {
  bool received = false;
  return Run(path, request, response, nullptr, nullptr, deadline, received);
}

grpc::Status GatewayChannel::Stream(std::string_view path, const std::string& request,
                                    const MessageFn& on_message, Clock::time_point deadline,
                                    Canceller* canceller, bool& received) {
  // Cleared here because Run can return before any attempt, and the caller still reads it.
  received = false;
  return Run(path, request, nullptr, &on_message, canceller, deadline, received);
}

// May come before, during or after the call. An early one is remembered in cancelled_ and found by
// Run. The socket is shut down, not closed, so its number cannot be reused while the call's thread
// still reads from it.
void GatewayChannel::Canceller::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

grpc::Status GatewayChannel::Run(std::string_view path, const std::string& request, std::string* response,
                                 const MessageFn* on_message, Canceller* canceller, Clock::time_point deadline,
                                 bool& received) {
  if (net::MsLeft(deadline) <= 0) return kDeadline;
  // The gRPC message frame: no compression, then the length.
  std::string framed;
  framed.reserve(request.size() + 5);
  // Big-endian, as MessageHeader reads it: a 258-byte request gets the head 00 00 00 01 02.
  const auto n = static_cast<uint32_t>(request.size());
  framed.push_back('\0');
  framed.push_back(static_cast<char>(n >> 24));
  framed.push_back(static_cast<char>(n >> 16));
  framed.push_back(static_cast<char>(n >> 8));
  framed.push_back(static_cast<char>(n));
  framed.append(request);

  // At most two rounds, both with the same framed bytes and the same deadline. The second may use
  // another idle connection or a new one.
  for (int attempt = 0;; ++attempt) {
    grpc::Status status;
    std::unique_ptr<Conn> conn = Take(deadline, status);
    if (!conn) return status;
    if (canceller != nullptr) {
      std::lock_guard lock(canceller->mu_);
      if (canceller->cancelled_) {
        // Nothing was sent, so the connection can go back to the idle ones. Give takes mu_ while
        // the canceller's lock is held; taking them in the opposite order elsewhere could
        // deadlock.
        Give(std::move(conn));
        return kCancelled;
      }
      // Published under the lock that guards cancelled_, so a Cancel is either seen just above or
      // finds this descriptor.
      canceller->fd_ = conn->sock.fd;
    }
    bool refused = false;
    status = Attempt(*conn, path, framed, response, on_message, canceller, deadline, refused, received);
    if (canceller != nullptr) {
      // From here a Cancel must not reach the connection: it may serve
      // another call.
      std::lock_guard lock(canceller->mu_);
      canceller->fd_ = -1;
      // Cancel may have shut the socket down even though the call ended normally, so Give must not
      // keep the connection.
      if (canceller->cancelled_) conn->broken = true;
    }
    Give(std::move(conn));
    // A refused stream never reached the service; it may go once more.
    if (refused && !received && attempt == 0) continue;
    return status;
  }
}

}  // namespace service::zeebe
