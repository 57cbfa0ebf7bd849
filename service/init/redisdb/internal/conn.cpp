/*
 * Opens connections through hiredis, sends encoded commands, reads replies into Reply trees and
 * lends the connections out from a bounded pool. A command borrows a connection with Pool::Get,
 * uses RoundTrip or Post, and the PooledConn destructor hands it back through Put. Replies carry
 * no identifiers and are matched to commands by order alone, so a connection whose stream may be
 * out of step is marked broken and dropped, not reused. Posted commands leave a count of unread
 * replies, which the next use must consume before its own. A Conn has no lock; the pool's mutex
 * guards the idle list, the open count and the closed flag.
 */
#include "service/init/redisdb/internal/conn.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "service/logger/logger.h"
#include "service/util/net/net.h"

namespace service::redisdb::detail {
namespace {

using Clock = std::chrono::steady_clock;

timeval ToTimeval(std::chrono::milliseconds d) {
  // For the socket options a zero timeval means waiting without limit.
  if (d.count() <= 0) return timeval{0, 0};  // no limit
  timeval tv;
  // 1500 ms becomes 1 second and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// --- reply building --------------------------------------------------------
//
// hiredis parses; these functions build our Reply tree directly. Children live
// inside their parent's element vector (sized once when the array starts), so
// only roots are heap objects, and hiredis frees only roots. The running size
// of the reply under construction is checked against the limit; returning
// null makes hiredis stop with an error.

struct ReadBudget {
  size_t used = 0;
  size_t limit = 0;
  bool exceeded = false;
  bool Take(size_t n) {
    // Written with a subtraction because used + n could overflow. With limit 100 and used 60, n =
    // 40 is accepted and n = 41 refused.
    if (n > limit || used > limit - n) {
      exceeded = true;
      return false;
    }
    used += n;
    return true;
  }
};

// The hiredis callbacks receive just the read task, so NextBuffered passes the budget through this
// pointer for the length of one parse. Being per thread, it keeps connections parsed at the same
// time apart. When it is null no limit applies.
thread_local ReadBudget* t_budget = nullptr;

constexpr size_t kNodeCost = sizeof(Reply);

Reply* Place(const redisReadTask* task) {
  if (task->parent == nullptr) return new Reply();
  auto* parent = static_cast<Reply*>(task->parent->obj);
  // The parent's vector already has its final size, so this address stays valid while deeper
  // levels are filled in.
  return &parent->elements[static_cast<size_t>(task->idx)];
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  // The node's own size is added to the text, so a reply of many empty strings still uses up the
  // budget.
  if (t_budget && !t_budget->Take(len + kNodeCost)) return nullptr;
  Reply* r = Place(task);
  switch (task->type) {
    case REDIS_REPLY_ERROR: r->type = Reply::Type::kError; break;
    case REDIS_REPLY_STATUS: r->type = Reply::Type::kStatus; break;
    default: r->type = Reply::Type::kString; break;
  }
  r->str.assign(str, len);
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  size_t n = elements > 0 ? static_cast<size_t>(elements) : 0;
  // The announced count is checked before anything is allocated, so a short header claiming a huge
  // array cannot trigger a huge resize. Dividing the limit also avoids multiplying an unchecked
  // count.
  if (t_budget && n > t_budget->limit / kNodeCost) {
    t_budget->exceeded = true;
    return nullptr;
  }
  if (t_budget && !t_budget->Take((n + 1) * kNodeCost)) return nullptr;
  Reply* r = Place(task);
  r->type = Reply::Type::kArray;
  r->elements.resize(n);
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  if (t_budget && !t_budget->Take(kNodeCost)) return nullptr;
  Reply* r = Place(task);
  r->type = Reply::Type::kInteger;
  r->integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) {
  if (t_budget && !t_budget->Take(kNodeCost)) return nullptr;
  Reply* r = Place(task);
  r->type = Reply::Type::kNil;
  return r;
}

void FreeObject(void* obj) { delete static_cast<Reply*>(obj); }

// The functions are matched by position, so their order must follow the hiredis struct.
redisReplyObjectFunctions g_reply_functions = {CreateString, CreateArray, CreateInteger,
                                               CreateNil, FreeObject};

}  // namespace

std::string Addr::text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<Addr> ParseAddr(std::string_view s) {
  if (s.empty()) return Addr{"localhost", 6379};
  auto split = net::SplitHostPort(s);
  if (!split && split.error() == net::AddressFault::kNoPort)
    return errors::Failf("redis: address {:?} has no port", s);
  if (!split && split.error() == net::AddressFault::kUnbracketedIPv6)
    return errors::Failf("redis: address {:?} needs brackets around its IPv6 host", s);
  // Port 0 means "any port" to a listener; a server cannot be reached there.
  if (!split || split->port == 0) return errors::Failf("redis: address {:?} has an invalid port", s);
  // A port without a host means this machine.
  if (split->host.empty()) split->host = "localhost";
  return Addr{std::move(split->host), split->port};
}

Error ClosedError() { return Error("redis: client is closed"); }

// Looks at the outermost reply alone; errors and nulls inside an array stay as elements.
Result<Reply> ToResult(Reply r) {
  if (r.type == Reply::Type::kError) return errors::Fail(Error(std::move(r.str)));
  if (r.type == Reply::Type::kNil) return errors::Fail(NilError());
  return r;
}

// --- Conn -----------------------------------------------------------------

Conn::Conn(redisContext* c, Addr addr, const Options& opts)
    : ctx_(c), addr_(std::move(addr)), read_timeout_(opts.read_timeout),
      max_reply_bytes_(opts.max_reply_bytes) {}

Conn::~Conn() {
  if (ctx_) redisFree(ctx_);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Addr& addr, const Options& opts) {
  redisContext* c = opts.dial_timeout.count() > 0
                        ? redisConnectWithTimeout(addr.host.c_str(), addr.port,
                                                  ToTimeval(opts.dial_timeout))
                        : redisConnect(addr.host.c_str(), addr.port);
  if (c == nullptr) return errors::Failf("redis: dial {}: out of memory", addr.text());
  if (c->err) {
    // Copied because the text lives inside the context freed on the next line.
    std::string why = c->errstr;
    redisFree(c);
    return errors::Failf("redis: dial {}: {}", addr.text(), why);
  }
  timeval rtv = ToTimeval(opts.read_timeout);
  timeval wtv = ToTimeval(opts.write_timeout);
  if (::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv) != 0 ||
      ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv) != 0) {
    // Saved first, since redisFree may change errno.
    int err = errno;
    redisFree(c);
    return errors::Failf("redis: dial {}: setting time limits: {}", addr.text(),
                         std::strerror(err));
  }
  redisEnableKeepAlive(c);
  redisReader* reader = redisReaderCreateWithFunctions(&g_reply_functions);
  if (reader == nullptr) {
    redisFree(c);
    return errors::Failf("redis: dial {}: out of memory", addr.text());
  }
  // The default reader is swapped before any reply is read, so each one is built by our functions.
  // The context owns the new reader and frees it with itself.
  redisReaderFree(c->reader);
  c->reader = reader;

  // From here the Conn owns the context, so a failed AUTH closes the socket on return.
  std::unique_ptr<Conn> conn(new Conn(c, addr, opts));
  if (!opts.password.empty()) {
    auto r = conn->RoundTrip(Argv{"AUTH", opts.password});
    if (!r) return errors::Fail(std::move(r.error()));
    // The server's own text ("WRONGPASS ...", "ERR AUTH ...") never holds
    // the password.
    if (r->type == Reply::Type::kError)
      return errors::Failf("redis: AUTH on {} failed: {}", addr.text(), r->str);
  }
  return conn;
}

Error Conn::IoError(std::string_view op, int err, const char* errstr) {
  broken_ = true;
  // A socket time limit that runs out shows up as EAGAIN or EWOULDBLOCK, which is how a timeout is
  // told from other failures. Callers rely on this function to mark the connection broken.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
    return Error(fmt::format("redis: {} {}: i/o timeout", op, addr_.text()), errors::Kind::kTimeout);
  }
  return Error(fmt::format("redis: {} {}: {}", op, addr_.text(), errstr));
}

// GET k becomes the lines *2, $3, GET, $1 and k, each ended by CR LF. Lengths are in bytes, so a
// value may itself contain line ends or zero bytes.
void Encode(const std::vector<const Argv*>& cmds, std::string& out) {
  // Sized once: a command's header takes at most 23 bytes, each part its
  // text and at most 25 more.
  size_t size = out.size();
  for (const Argv* cmd : cmds) {
    size += 23;
    for (const auto& a : *cmd) size += a.size() + 25;
  }
  out.reserve(size);
  auto frame = [&](char kind, size_t n) {
    char buf[24];
    buf[0] = kind;
    // Two bytes are held back for CR LF; the 21 left after the kind are enough for the 20 digits
    // of the largest 64-bit size.
    char* end = std::to_chars(buf + 1, buf + sizeof buf - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out.append(buf, static_cast<size_t>(end - buf));
  };
  for (const Argv* cmd : cmds) {
    frame('*', cmd->size());
    for (const auto& a : *cmd) {
      frame('$', a.size());
      out += a;
      out += "\r\n";
    }
  }
}

Status Conn::Write(const std::vector<const Argv*>& cmds) {
  if (broken_) return errors::Failf("redis: connection to {} is broken", addr_.text());
  // Encoded here and written with send(MSG_NOSIGNAL): a peer that has gone
  // away must give an error, not a SIGPIPE.
  std::string out;
  Encode(cmds, out);
  size_t off = 0;
  while (off < out.size()) {
    // send may accept just part of the data, so the loop goes on from the offset. After a failure
    // the server may hold half a command, which is why the connection cannot be used again.
    ssize_t n = ::send(ctx_->fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return errors::Fail(IoError("write", err, std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<std::optional<Reply>> Conn::NextBuffered() {
  // The reply under construction may have been started by an earlier call.
  ReadBudget budget{reply_bytes_, max_reply_bytes_};
  void* obj = nullptr;
  t_budget = &budget;
  int rc = redisGetReplyFromReader(ctx_, &obj);
  t_budget = nullptr;
  // An unfinished reply keeps its running size for the next call; otherwise one arriving in many
  // pieces would start with a fresh budget each time. A finished reply resets it.
  reply_bytes_ = obj == nullptr ? budget.used : 0;
  if (rc != REDIS_OK) {
    broken_ = true;
    if (budget.exceeded)
      return errors::Failf("redis: reply from {} is larger than {} bytes", addr_.text(), max_reply_bytes_);
    return errors::Failf("redis: protocol error from {}: {}", addr_.text(), ctx_->errstr);
  }
  if (obj == nullptr) {
    // The reply is not complete: the bytes waiting in the reader count too.
    const redisReader* rd = ctx_->reader;
    // A long string is charged to the budget when it is complete, so until then its bytes pile up
    // in the reader and are bounded here.
    if (rd->len - rd->pos > max_reply_bytes_) {
      broken_ = true;
      return errors::Failf("redis: reply from {} is larger than {} bytes", addr_.text(), max_reply_bytes_);
    }
    return std::optional<Reply>();
  }
  std::unique_ptr<Reply> root(static_cast<Reply*>(obj));
  return std::optional<Reply>(std::move(*root));
}

void Conn::TakeLate(const Reply& r) {
  // Callers check that unread_ is above zero; the count is unsigned and would wrap. A successful
  // reply is simply dropped.
  --unread_;
  if (r.type == Reply::Type::kError)
    logger::Warnf("redis: a command sent to {} without waiting failed: {}", addr_.text(), r.str);
}

Result<Reply> Conn::RoundTrip(const Argv& cmd) {
  auto r = RoundTrip(std::vector<const Argv*>{&cmd});
  if (!r) return errors::Fail(std::move(r.error()));
  return std::move(r->front());
}

Result<std::vector<Reply>> Conn::RoundTrip(const std::vector<const Argv*>& cmds) {
  if (auto w = Write(cmds); !w) return errors::Fail(std::move(w.error()));
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  const auto start = Clock::now();
  while (replies.size() < cmds.size()) {
    auto next = NextBuffered();
    if (!next) return errors::Fail(std::move(next.error()));
    if (*next) {
      // Replies come in order: those of posted commands first.
      if (unread_ > 0) {
        TakeLate(**next);
      } else {
        replies.push_back(std::move(**next));
      }
      continue;
    }
    // The socket limit covers a single read, so a server trickling bytes could keep the loop
    // going; this bounds the whole wait. It is tested between reads, so the last read may run past
    // it.
    if (read_timeout_.count() > 0 && Clock::now() - start > read_timeout_) {
      broken_ = true;
      return errors::Fail(Error(fmt::format("redis: read {}: i/o timeout", addr_.text()),
                                errors::Kind::kTimeout));
    }
    // Cleared so that a failure which sets no errno is not reported as a timeout left over from an
    // earlier call.
    errno = 0;
    if (redisBufferRead(ctx_) != REDIS_OK) {
      int err = errno;
      if (ctx_->err == REDIS_ERR_EOF)
        return errors::Fail(IoError("read", 0, "server closed the connection"));
      return errors::Fail(IoError("read", err, ctx_->errstr));
    }
  }
  return replies;
}

Status Conn::Post(const std::vector<const Argv*>& cmds) {
  if (auto w = Write(cmds); !w) return w;
  // Counted after the write has succeeded; a failed write has already broken the connection.
  unread_ += cmds.size();
  return {};
}

bool Conn::Usable() {
  if (broken_ || ctx_->fd < 0) return false;
  if (unread_ == 0) {
    char b;
    ssize_t n = ::recv(ctx_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // Nothing to read is the healthy answer for an idle connection. MSG_PEEK leaves the byte in
    // place, and MSG_DONTWAIT keeps the check from blocking.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return false;  // closed by the peer (0) or unasked data (> 0)
  }
  // Posted commands are waiting for replies: one read without blocking takes
  // in what has arrived (their replies are short; what does not fit is read
  // by the next round trip), in place of the check above.
  char buf[4096];
  // Read without MSG_PEEK, because these bytes are wanted: they are fed to the reader and parsed
  // below.
  ssize_t n = ::recv(ctx_->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  if (n > 0 && redisReaderFeed(ctx_->reader, buf, static_cast<size_t>(n)) != REDIS_OK) return false;
  while (unread_ > 0) {
    auto next = NextBuffered();
    if (!next) return false;
    if (!*next) return true;  // the rest is still on its way
    TakeLate(**next);
  }
  // Every posted reply is in: anything more was not asked for.
  const redisReader* rd = ctx_->reader;
  return rd->len == rd->pos;
}

// --- Pool -----------------------------------------------------------------

PooledConn::~PooledConn() {
  // A moved-from PooledConn holds null, so the connection is returned once. The pool pointer is
  // raw: the pool must outlive what it lends.
  if (conn_) pool_->Put(std::move(conn_));
}

// A maximum of 0 is raised to 1, since Get could otherwise never dial and would end in a timeout.
Pool::Pool(Addr addr, Options opts, size_t max)
    : addr_(std::move(addr)), opts_(std::move(opts)), max_(max == 0 ? 1 : max) {}

Pool::~Pool() { Close(); }

Result<PooledConn> Pool::Get() {
  const auto deadline = Clock::now() + opts_.pool_timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return errors::Fail(ClosedError());
    while (!idle_.empty()) {
      // Taking from the back reuses the most recently returned connection. It stays counted in
      // open_ while it is checked, so no other thread can dial in its place.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      // Checked (a system call) without the lock held: other threads take
      // and return connections meanwhile.
      lock.unlock();
      if (c->Usable()) return PooledConn(this, std::move(c));
      c.reset();
      lock.lock();
      --open_;  // dropped
      freed_.notify_one();
      // The pool may have been closed while the lock was released; without this test the code
      // below would dial a new connection for a closed pool.
      if (closed_) return errors::Fail(ClosedError());
    }
    if (open_ < max_) {
      // The place is taken before the lock is released, so threads dialing at once cannot exceed
      // max_. A failed dial gives it back and wakes a waiter.
      ++open_;
      lock.unlock();
      auto c = Conn::Dial(addr_, opts_);
      if (!c) {
        lock.lock();
        --open_;
        freed_.notify_one();
        return errors::Fail(std::move(c.error()));
      }
      return PooledConn(this, std::move(*c));
    }
    // A connection or a place may become free just as the time runs out, so the timeout is
    // reported when there is still neither; otherwise the loop tries again.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline &&
        idle_.empty() && open_ >= max_) {
      return errors::Failf("redis: connection pool timeout: all {} connections to {} are busy",
                           max_, addr_.text());
    }
  }
}

void Pool::Put(std::unique_ptr<Conn> c) {
  std::unique_lock<std::mutex> lock(mu_);
  // A connection with unread posted replies is not broken and goes back to the idle list; Usable
  // deals with them at the next Get.
  if (closed_ || c->broken()) {
    --open_;
    lock.unlock();
    c.reset();
    freed_.notify_one();
    return;
  }
  idle_.push_back(std::move(c));
  lock.unlock();
  freed_.notify_one();
}

bool Pool::Close() {
  // Declared outside the locked block, so the sockets are closed after the mutex is released.
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // Borrowed connections stay counted until Put sees closed_ and drops them.
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  // All waiters must wake to find the pool closed, not just one.
  freed_.notify_all();
  return true;
}

size_t Pool::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

}  // namespace service::redisdb::detail
