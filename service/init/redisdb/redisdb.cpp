/*
 * Turns the configuration into a ready Redis client and holds what both modes share: the
 * null-reply error, script hashing and the pipeline queue. NewRedisDB picks cluster or single
 * server, builds that client and hands it to Open, which makes the cleanup, sends a PING and wraps
 * the client only if the PING succeeds. Pipeline methods encode a command and queue it; Exec then
 * passes the whole queue to the Send of the mode's own subclass.
 */
#include "service/init/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>

#include <openssl/sha.h>

#include "service/init/redisdb/internal/client_over.h"
#include "service/init/redisdb/internal/commands.h"
#include "service/init/redisdb/internal/settings.h"
#include "service/logger/logger.h"

namespace service::redisdb {

Error NilError() { return Error(std::string(kNilText), errors::Kind::kRedisNil); }

bool IsNil(const Error& e) { return e.is(errors::Kind::kRedisNil); }

// EVALSHA names a script by 40 hex digits, so each of the 20 digest bytes becomes two characters,
// high half first: 0xa3 gives "a3".
Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source_.data()), source_.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  sha1_.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    sha1_.push_back(kHex[b >> 4]);
    sha1_.push_back(kHex[b & 0xf]);
  }
}

// --- Pipeline -------------------------------------------------------------

size_t Pipeline::Do(std::vector<std::string> argv) {
  cmds_.push_back(std::move(argv));
  return cmds_.size() - 1;
}
size_t Pipeline::Get(std::string_view key) { return Do(detail::GetArgs(key)); }
size_t Pipeline::HGet(std::string_view key, std::string_view field) {
  return Do(detail::HGetArgs(key, field));
}
size_t Pipeline::HMGet(std::string_view key, const std::vector<std::string>& fields) {
  return Do(detail::HMGetArgs(key, fields));
}
size_t Pipeline::Del(const std::vector<std::string>& keys) {
  return Do(detail::KeysArgs("DEL", keys));
}
size_t Pipeline::HDel(std::string_view key, const std::vector<std::string>& fields) {
  return Do(detail::HDelArgs(key, fields));
}
size_t Pipeline::Set(std::string_view key, std::string_view value,
                     std::chrono::milliseconds expiration) {
  return Do(detail::SetArgs(key, value, expiration));
}
size_t Pipeline::HSet(std::string_view key, const FieldValues& values) {
  return Do(detail::HSetArgs("HSET", key, values));
}
size_t Pipeline::HMSet(std::string_view key, const FieldValues& values) {
  return Do(detail::HSetArgs("HMSET", key, values));
}
size_t Pipeline::HSetNX(std::string_view key, std::string_view field, std::string_view value) {
  return Do(detail::HSetNXArgs(key, field, value));
}
size_t Pipeline::SetNX(std::string_view key, std::string_view value,
                       std::chrono::milliseconds expiration) {
  return Do(detail::SetNXArgs(key, value, expiration));
}
size_t Pipeline::HGetAll(std::string_view key) { return Do(detail::HGetAllArgs(key)); }
size_t Pipeline::Exists(const std::vector<std::string>& keys) {
  return Do(detail::KeysArgs("EXISTS", keys));
}

Result<std::vector<Result<Reply>>> Pipeline::Exec() {
  std::vector<std::vector<std::string>> cmds;
  // The queue is emptied before anything is sent, so a failed batch is not repeated by a second
  // Exec and positions start again at 0.
  cmds.swap(cmds_);
  // Stopping here keeps an empty transaction from sending a bare MULTI and EXEC.
  if (cmds.empty()) return std::vector<Result<Reply>>{};
  return Send(std::move(cmds));
}

// --- the factory ----------------------------------------------------------

namespace {

// Close failures at shutdown go to the error log.
void LogCloseError(const Error& e) { logger::Errorf("redis close error: {}", e.message()); }

template <class C>
std::function<void()> MakeCleanup(std::shared_ptr<C> c) {
  // The closure shares ownership, so the client stays alive for Close even after the wrapper is
  // gone.
  return [c = std::move(c)] {
    if (auto st = c->Close(); !st) LogCloseError(st.error());
  };
}

template <class Wrapper, class C>
NewResult Open(std::shared_ptr<C> c) {
  NewResult out;
  // Made before the PING so that the caller can also close a client whose PING failed.
  out.cleanup = MakeCleanup(c);
  if (auto st = c->Ping(); !st) {
    out.status = errors::Failf("Redis客户端Ping错误: {}", st.error().detailed());
    return out;
  }
  out.client = std::make_shared<Wrapper>(std::move(c));
  return out;
}

}  // namespace

bool IsClusterType(std::string_view type) {
  std::string up;
  up.reserve(type.size());
  // toupper is undefined for negative values, hence the unsigned char. "Cluster" and "cluster"
  // both match.
  for (unsigned char ch : type) up.push_back(static_cast<char>(std::toupper(ch)));
  return up == "CLUSTER";
}

Options OptionsFromConfig(const config::Redis& cfg) {
  Options o;
  if (cfg.Addrs) o.addrs = *cfg.Addrs;
  o.password = cfg.Password;
  o.pool_size = cfg.PoolSize;
  // Zero or a negative number becomes 10 seconds, 30 stays 30, and 100000 is cut to one day,
  // 86400. Settings not assigned here keep the defaults of Options.
  auto limit = [](int64_t seconds) {
    return std::chrono::seconds(seconds > 0 ? std::min<int64_t>(seconds, 86400) : 10);
  };
  o.dial_timeout = limit(cfg.DialTimeout);
  o.read_timeout = limit(cfg.ReadTimeout);
  o.write_timeout = limit(cfg.WriteTimeout);
  return o;
}

NewResult NewRedisDB(bool cluster, Options opts) {
  if (opts.addrs.empty()) {
    NewResult out;
    out.status = errors::Fail(Error(cluster ? "redis: no seed address for the cluster"
                                            : "redis: no server address"));
    return out;
  }
  if (cluster) return Open<RedisClusterClient>(std::make_shared<ClusterClient>(std::move(opts)));
  // The list is not empty at this point, so this drops extra addresses and never adds a blank one.
  opts.addrs.resize(1);
  return Open<RedisClient>(std::make_shared<SingleClient>(std::move(opts)));
}

NewResult NewRedisDB(const config::Redis& cfg) {
  return NewRedisDB(IsClusterType(cfg.Type), OptionsFromConfig(cfg));
}

}  // namespace service::redisdb
