// The providers of the object graph.
#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace app {

service::errors::Result<ZeebeProvided> InitZeebeClient() {
  auto made = service::zeebe::NewZeebe(config::C.Zeebe);
  if (!made) return std::unexpected(made.error());
  return ZeebeProvided{made->client, made->cleanup};
}

service::errors::Result<RedisProvided> InitRedisDB() {
  auto made = service::redisdb::NewRedisDB(config::C.Redis);
  if (!made.status) {
    // The cleanup that comes with the error is not run: the caller closes
    // what it opened and stops the start-up.
    return std::unexpected(made.status.error());
  }
  return RedisProvided{made.client, made.cleanup};
}

std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::redisdb::Client> cli) {
  return service::api::NewClient(std::move(cli), config::C.API);
}

service::errors::Result<std::shared_ptr<service::metrics::Server>> InitMetrics(
    std::shared_ptr<service::redisdb::Client> redis) {
  if (!config::C.Metrics || config::C.Metrics->Address.empty()) return nullptr;
  namespace metrics = service::metrics;
  metrics::Enable();
  metrics::Probes probes;
  // The hash the token lookups read: it answers from the node they use.
  probes.redis = [redis]() -> service::errors::Status {
    if (auto n = redis->Exists({"authToken"}); !n) return std::unexpected(n.error());
    return {};
  };
  auto server = metrics::Server::Start(config::C.Metrics->Address, std::move(probes));
  if (!server) return std::unexpected(server.error());
  service::logger::Infof("metrics endpoint on {} (port {})", config::C.Metrics->Address, (*server)->port());
  return std::shared_ptr<metrics::Server>(std::move(*server));
}

}  // namespace app
