// One connection to one server, and the bounded pool of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/redisdb.h"

struct redisContext;

namespace service::redisdb::detail {

struct Addr {
  std::string host;
  int port = 0;
  std::string text() const;  // host:port, IPv6 hosts in brackets
};

// "host:port", "[v6]:port"; "" gives localhost:6379.
Result<Addr> ParseAddr(std::string_view s);

using Argv = std::vector<std::string>;

// Appends the commands in the wire format.
void Encode(const std::vector<const Argv*>& cmds, std::string& out);

// A blocking hiredis connection with per-operation time limits and a bounded
// reply size. Not shared between threads.
class Conn {
 public:
  // Connects within the dial timeout and authenticates when a password is set.
  static Result<std::unique_ptr<Conn>> Dial(const Addr& addr, const Options& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes every command, then reads one reply per command. Error replies are
  // replies (Type::kError). Any failure to write or read marks the
  // connection broken and fails the whole round trip.
  Result<std::vector<Reply>> RoundTrip(const std::vector<const Argv*>& cmds);
  Result<Reply> RoundTrip(const Argv& cmd);
  // Writes the commands and returns without their replies. The replies are
  // read by the connection's next use (an error reply is logged there), so
  // the caller saves the wait for them; for commands whose outcome it does
  // not act on.
  Status Post(const std::vector<const Argv*>& cmds);

  bool broken() const { return broken_; }
  // For an idle connection, checked without blocking: takes in the replies
  // of posted commands that have arrived; false when the peer closed it,
  // sent something unasked or a reply cannot be read.
  bool Usable();
  // Posted commands whose replies are not read yet.
  size_t unread() const { return unread_; }
  const Addr& addr() const { return addr_; }

 private:
  Conn(redisContext* c, Addr addr, const Options& opts);
  Error IoError(std::string_view op, int err, const char* errstr);
  Status Write(const std::vector<const Argv*>& cmds);
  // The next whole reply in the reader, if any (nullopt: more bytes are
  // needed). A reader error or a reply over the size limit breaks the
  // connection.
  Result<std::optional<Reply>> NextBuffered();
  // A posted command's reply, read after its caller left.
  void TakeLate(const Reply& r);

  redisContext* ctx_;
  Addr addr_;
  std::chrono::milliseconds read_timeout_;
  size_t max_reply_bytes_;
  bool broken_ = false;
  size_t unread_ = 0;
  size_t reply_bytes_ = 0;  // taken by the reply being read so far
};

class Pool;

// A borrowed connection; goes back to its pool (or is closed when broken)
// when destroyed.
class PooledConn {
 public:
  PooledConn(Pool* pool, std::unique_ptr<Conn> c) : pool_(pool), conn_(std::move(c)) {}
  PooledConn(PooledConn&&) = default;
  PooledConn& operator=(PooledConn&&) = delete;
  ~PooledConn();
  Conn* operator->() { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// At most `max` connections to one address, shared by all threads.
class Pool {
 public:
  Pool(Addr addr, Options opts, size_t max);
  ~Pool();

  // An idle connection (the one returned last), a new one while fewer than
  // `max` are open, or else waits up to pool_timeout for one to come back.
  Result<PooledConn> Get();
  void Put(std::unique_ptr<Conn> c);
  // Closes the idle connections; borrowed ones are closed when they return.
  // False when the pool was already closed.
  bool Close();
  size_t open() const;
  const Addr& addr() const { return addr_; }

 private:
  const Addr addr_;
  const Options opts_;
  const size_t max_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

// The reply as a command result: an error reply becomes an error value, the
// null reply NilError().
Result<Reply> ToResult(Reply r);

// "redis: client is closed"
Error ClosedError();

}  // namespace service::redisdb::detail
