// Redis access: one small interface, Client, over a single server or a Redis
// Cluster, built on hiredis with our own connection pool and cluster routing.
//
// Every operation sends one command and returns its reply or an error value:
// a network failure, an error reply of the server, or the null reply (kind
// errors::Kind::kRedisNil, text "redis: nil"; test it with IsNil).
//
// A Client is shared by all threads. Each command borrows a pooled connection
// for its duration; when the pool is full it waits (at most
// Options::pool_timeout) for a free one. A connection that failed is closed,
// never handed out again, so a restarted server heals by itself.
//
// Cluster mode reads the slot map from CLUSTER SLOTS of the first seed that
// answers, routes each key by its slot (CRC16, hash tags honoured), follows
// MOVED (and refreshes the map) and ASK (ASKING, one redirect), at most
// Options::max_redirects times. DEL and EXISTS with keys in several slots are
// split into one command per slot and the counts added; such a DEL is
// therefore not atomic across slots.
//
// The password is sent with AUTH on every new connection and never appears in
// an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/errors/errors.h"

namespace service::redisdb {

using errors::Error;
using errors::Result;
using errors::Status;

// The expiration value that keeps the key's current time to live (KEEPTTL).
inline constexpr std::chrono::milliseconds KeepTTL{-1};

// The text of the null reply.
inline constexpr std::string_view kNilText = "redis: nil";

// True for the null reply (a missing key or field).
bool IsNil(const Error& e);
// The null reply as an error value.
Error NilError();

// One decoded reply of the server.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;           // kStatus, kString, kError
  int64_t integer = 0;       // kInteger
  std::vector<Reply> elements;  // kArray

  bool is_nil() const { return type == Type::kNil; }
};

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// A Lua script for EVALSHA: its text and the text's SHA-1 (hex), which is
// the name the server caches it under. Made once, shared by all threads.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

// The keys and arguments of one run of a script.
struct ScriptCall {
  std::vector<std::string> keys;
  std::vector<std::string> args;
};

// Queued commands sent together. From Client::Pipeline they are written in
// one batch; from Client::TxPipeline they are wrapped in MULTI and EXEC (in
// cluster mode one MULTI/EXEC per slot). Not shared between threads.
class Pipeline {
 public:
  virtual ~Pipeline() = default;

  // Queue a command; the result is its position in the reply list of Exec.
  size_t Do(std::vector<std::string> argv);
  size_t Get(std::string_view key);
  size_t HGet(std::string_view key, std::string_view field);
  size_t HMGet(std::string_view key, const std::vector<std::string>& fields);
  size_t Del(const std::vector<std::string>& keys);
  size_t HDel(std::string_view key, const std::vector<std::string>& fields);
  size_t Set(std::string_view key, std::string_view value, std::chrono::milliseconds expiration);
  size_t HSet(std::string_view key, const FieldValues& values);
  size_t HMSet(std::string_view key, const FieldValues& values);
  size_t HSetNX(std::string_view key, std::string_view field, std::string_view value);
  size_t SetNX(std::string_view key, std::string_view value, std::chrono::milliseconds expiration);
  size_t HGetAll(std::string_view key);
  size_t Exists(const std::vector<std::string>& keys);

  size_t Len() const { return cmds_.size(); }
  void Discard() { cmds_.clear(); }

  // Sends every queued command and empties the queue. The outer error is set
  // when the batch as a whole failed (connection, MULTI/EXEC aborted); else
  // one entry per command, in queue order, each a reply or that command's own
  // error (error reply, or the null reply for a nil answer).
  Result<std::vector<Result<Reply>>> Exec();

 protected:
  virtual Result<std::vector<Result<Reply>>> Send(std::vector<std::vector<std::string>> cmds) = 0;

 private:
  std::vector<std::vector<std::string>> cmds_;
};

// The Redis operations the service uses. Shared by all threads.
class Client {
 public:
  virtual ~Client() = default;

  // GET key
  virtual Result<std::string> Get(std::string_view key) = 0;
  // HGET key field
  virtual Result<std::string> HGet(std::string_view key, std::string_view field) = 0;
  // HMGET key field...: one value, or nothing for a missing field, per field.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(
      std::string_view key, const std::vector<std::string>& fields) = 0;
  // DEL key...: the number of keys removed.
  virtual Result<int64_t> Del(const std::vector<std::string>& keys) = 0;
  // HDEL key field...: the number of fields removed.
  virtual Result<int64_t> HDel(std::string_view key, const std::vector<std::string>& fields) = 0;
  // SET key value [EX s | PX ms | KEEPTTL]: EX for a whole number of seconds,
  // PX for another positive span, KEEPTTL for KeepTTL, nothing for 0.
  virtual Result<std::string> Set(std::string_view key, std::string_view value,
                                  std::chrono::milliseconds expiration) = 0;
  // HSET key field value...: the number of fields added.
  virtual Result<int64_t> HSet(std::string_view key, const FieldValues& values) = 0;
  // HMSET key field value...
  virtual Result<bool> HMSet(std::string_view key, const FieldValues& values) = 0;
  // HSETNX key field value: true when the field was set.
  virtual Result<bool> HSetNX(std::string_view key, std::string_view field,
                              std::string_view value) = 0;
  // SETNX key value for expiration 0, else SET key value EX|PX|KEEPTTL NX:
  // true when the key was set.
  virtual Result<bool> SetNX(std::string_view key, std::string_view value,
                             std::chrono::milliseconds expiration) = 0;
  // HGETALL key
  virtual Result<std::map<std::string, std::string>> HGetAll(std::string_view key) = 0;
  // EXISTS key...: how many of the keys exist.
  virtual Result<int64_t> Exists(const std::vector<std::string>& keys) = 0;
  // EVALSHA sha numkeys key... arg...; when the server does not hold the
  // script (NOSCRIPT: after a restart, a failover or SCRIPT FLUSH), EVAL
  // with its text, which caches it again. The script's reply, decoded; an
  // error reply (or the script's own error) is an error, a nil reply the
  // null reply. In cluster mode the command goes to the node of the first
  // key, so every key must be in one slot.
  virtual Result<Reply> Run(const Script& script, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args) = 0;
  // Runs a script once per call, where the caller does not act on the
  // outcome (giving up leases). On a single server every call goes out in one
  // write, and it returns once they are written; the replies are read, error
  // replies logged, when their connection is next used. A cluster sends the
  // calls one by one and waits for each reply, to follow a redirect. Sent as
  // EVAL with the script's text, so a server that lost its scripts still runs
  // it. An error means the calls were not sent (or, in a cluster, one failed;
  // the calls after it are still sent).
  virtual Status RunUnwaited(const Script& script, std::vector<ScriptCall> calls) = 0;
  // Commands queued and sent wrapped in MULTI/EXEC.
  virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;
  // Commands queued and sent together.
  virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;
};

// Settings of the underlying clients.
struct Options {
  // Single server: the first address is used ("" means "localhost:6379").
  // Cluster: the seed nodes.
  std::vector<std::string> addrs;
  std::string password;
  // Most connections open at once (per node in cluster mode); 0 = 10 per
  // processor for a single server, 5 per processor and node for a cluster.
  int64_t pool_size = 0;
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // Longest wait for a free connection when the pool is full.
  std::chrono::milliseconds pool_timeout{std::chrono::seconds(11)};
  // Largest reply accepted (its encoded size); a larger one fails the command.
  size_t max_reply_bytes = 64u << 20;
  // Cluster mode: most MOVED/ASK redirects followed for one command.
  int max_redirects = 3;
};

// The cluster slot of a key: CRC16 (XMODEM) of the key, or of its hash tag
// (the text between the first "{" and the next "}" when not empty), mod 16384.
// Keys that one script touches must share it in cluster mode.
uint16_t KeySlot(std::string_view key);

struct NewResult {
  std::shared_ptr<Client> client;  // null when the PING failed
  std::function<void()> cleanup;   // set whenever a client was made
  Status status;                   // the failure, when there is no client
};

// Makes the client of the Redis section, sends one PING and returns the
// client, its cleanup (also when the PING failed) and the error, if any. An
// empty address list fails without a client and without a cleanup.
NewResult NewRedisDB(const config::Redis& cfg);
// The same from explicit settings.
NewResult NewRedisDB(bool cluster, Options opts);

}  // namespace service::redisdb
