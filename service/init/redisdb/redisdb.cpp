#include "service/init/redisdb/redisdb.h"

#include <cctype>

#include "service/logger/logger.h"

namespace service::redisdb {
namespace {

// Close failures at shutdown go to the error log.
void LogCloseError(const Error& e) { logger::Errorf("redis close error: {}", e.message()); }

template <class C>
std::function<void()> MakeCleanup(std::shared_ptr<C> c) {
  return [c = std::move(c)] {
    if (auto st = c->Close(); !st) LogCloseError(st.error());
  };
}

template <class Wrapper, class C>
NewResult Open(std::shared_ptr<C> c) {
  NewResult out;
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
  for (unsigned char ch : type) up.push_back(static_cast<char>(std::toupper(ch)));
  return up == "CLUSTER";
}

Options OptionsFromConfig(const config::Redis& cfg) {
  Options o;
  if (cfg.Addrs) o.addrs = *cfg.Addrs;
  o.password = cfg.Password;
  o.pool_size = cfg.PoolSize;
  o.dial_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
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
  opts.addrs.resize(1);
  return Open<RedisClient>(std::make_shared<SingleClient>(std::move(opts)));
}

NewResult NewRedisDB(const config::Redis& cfg) {
  return NewRedisDB(IsClusterType(cfg.Type), OptionsFromConfig(cfg));
}

}  // namespace service::redisdb
