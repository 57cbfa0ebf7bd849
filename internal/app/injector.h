// The service's object graph, built once at start-up.
#pragma once

#include <memory>

#include "internal/app/app.h"
#include "internal/app/bll/deleter.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"
#include "service/metrics/server.h"

namespace app {

struct Injector {
  std::shared_ptr<bll::DeleteProperty> UpdatePropertyBll;
};

struct ZeebeProvided {
  std::shared_ptr<service::zeebe::ZbClient> client;
  CleanFunc cleanup;
};
struct RedisProvided {
  std::shared_ptr<service::redisdb::Client> client;
  CleanFunc cleanup;
};

// The providers, each reading its section of the configuration.
service::errors::Result<ZeebeProvided> InitZeebeClient();
service::errors::Result<RedisProvided> InitRedisDB();
std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::redisdb::Client> cli);
// The metrics and health endpoint when Metrics.Address is set (counting
// starts with it); null otherwise. Its readiness probe asks `redis`.
service::errors::Result<std::shared_ptr<service::metrics::Server>> InitMetrics(
    std::shared_ptr<service::redisdb::Client> redis);

struct BuiltInjector {
  Injector injector;
  CleanFunc cleanup;  // closes the Redis client, then the gateway client
};

// Gateway client, Redis client (one PING), API client, then the job object.
// A failed step closes what the earlier steps opened.
service::errors::Result<BuiltInjector> BuildInjector();

}  // namespace app
