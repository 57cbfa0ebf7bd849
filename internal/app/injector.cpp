/*
 * Builds the job object from the global configuration, which must be loaded first. The clients are
 * opened in order of need, since the API client uses the Redis client. On success the caller
 * receives the cleanup and has to run it.
 */
#include "internal/app/injector.h"

#include <algorithm>
#include <climits>

#include "internal/app/config/config.h"
#include "service/util/json/budget.h"

namespace app {

service::errors::Result<BuiltInjector> BuildInjector() {
  auto zeebe = InitZeebeClient();
  if (!zeebe) return std::unexpected(zeebe.error());

  auto redis = InitRedisDB();
  if (!redis) {
    if (zeebe->cleanup) zeebe->cleanup();
    return std::unexpected(redis.error());
  }

  auto apiClient = InitAPIClient(redis->client);

  auto job = std::make_shared<bll::DeleteProperty>();
  job->ZbcClient = zeebe->client;
  job->RedisClient = redis->client;
  job->APIClient = std::move(apiClient);
  // On unless the configuration turns it off; it covers two requests of the
  // API client's time limit.
  if (!config::C.AssetLease || !config::C.AssetLease->Disabled) {
    bll::LeaseSettings lease;
    lease.requestLimit = service::api::RequestTimeout(config::C.API);
    job->Lease = lease;
  }

  // The budget defaults are declared in two places; the build stops if they drift apart.
  static_assert(service::config::Job{}.BudgetValues == service::json::Budget::kDefaultValues &&
                service::config::Job{}.BudgetBytes == service::json::Budget::kDefaultBytes);
  const service::config::Job jobSettings = config::C.Job.value_or(service::config::Job{});
  // Limited to 0 through 2147483 seconds, so the same time in milliseconds still fits 32 bits; -5
  // becomes 0.
  job->Flow.retryBackOff = std::chrono::seconds(std::clamp<int64_t>(jobSettings.RetryBackOff, 0, INT32_MAX / 1000));
  job->Flow.budget.values = jobSettings.BudgetValues;
  job->Flow.budget.bytes = jobSettings.BudgetBytes;

  BuiltInjector built;
  built.injector.UpdatePropertyBll = std::move(job);
  built.cleanup = [redisCleanup = redis->cleanup, zeebeCleanup = zeebe->cleanup] {
    if (redisCleanup) redisCleanup();
    if (zeebeCleanup) zeebeCleanup();
  };
  return built;
}

}  // namespace app
