#include "internal/app/service.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "internal/app/config/config.h"
#include "service/flow/script_helper.h"
#include "service/init/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/json/budget.h"

namespace app {

namespace errors = service::errors;
namespace logger = service::logger;
namespace metrics = service::metrics;

namespace {

// The signals RunUntilStopped acts on.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "unknown signal";
  }
}

// The job object's settings from the configuration.
std::optional<bll::LeaseSettings> LeaseFromConfig() {
  // On unless the configuration turns it off; it covers two requests of the
  // API client's time limit.
  if (config::C.AssetLease && config::C.AssetLease->Disabled) return std::nullopt;
  bll::LeaseSettings lease;
  lease.requestLimit = service::api::RequestTimeout(config::C.API);
  return lease;
}

service::flow::FlowSettings FlowFromConfig() {
  static_assert(service::config::Job{}.BudgetValues == service::json::Budget::kDefaultValues &&
                service::config::Job{}.BudgetBytes == service::json::Budget::kDefaultBytes);
  const service::config::Job job = config::C.Job.value_or(service::config::Job{});
  service::flow::FlowSettings flow;
  flow.retryBackOff = std::chrono::seconds(std::clamp<int64_t>(job.RetryBackOff, 0, INT32_MAX / 1000));
  flow.budget.values = job.BudgetValues;
  flow.budget.bytes = job.BudgetBytes;
  return flow;
}

// The metrics and health endpoint when Metrics.Address is set (counting
// starts with it); null otherwise. Its readiness probe asks `redis`.
errors::Result<std::shared_ptr<metrics::Server>> StartMetrics(std::shared_ptr<service::redisdb::Client> redis) {
  if (!config::C.Metrics || config::C.Metrics->Address.empty()) return nullptr;
  metrics::Enable();
  metrics::Probes probes;
  // The hash the token lookups read: it answers from the node they use.
  probes.redis = [redis]() -> errors::Status {
    if (auto n = redis->Exists({"authToken"}); !n) return std::unexpected(n.error());
    return {};
  };
  auto server = metrics::Server::Start(config::C.Metrics->Address, std::move(probes));
  if (!server) return std::unexpected(server.error());
  logger::Infof("metrics endpoint on {} (port {})", config::C.Metrics->Address, (*server)->port());
  return std::shared_ptr<metrics::Server>(std::move(*server));
}

}  // namespace

errors::Status BlockStopSignals() {
  const sigset_t set = StopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return errors::Failf("signal mask: error {}", err);
  }
  return {};
}

void LoadConfiguration(const std::string& path) {
  config::MustLoad({path});
  config::PrintWithJSON();
}

errors::Result<std::unique_ptr<Service>> Service::Start(const logger::Context& ctx, const std::string& version) {
  // Written before the logger is set up, so it always goes to standard error
  // in the text layout.
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode, version,
                                 static_cast<long>(::getpid()));
  // Built member by member; a step that fails returns, and the members
  // built so far go in reverse order with the object.
  std::unique_ptr<Service> s(new Service());
  auto log = service::init_logger::NewLogger(config::C.Log);
  if (!log) return std::unexpected(log.error());
  s->logger_ = Closing(std::move(*log));

  auto zeebe = service::zeebe::NewZeebe(config::C.Zeebe);
  if (!zeebe) return std::unexpected(zeebe.error());
  s->zeebe_ = zeebe->client;
  s->zeebeClose_ = Closing(std::move(zeebe->cleanup));

  auto redis = service::redisdb::NewRedisDB(config::C.Redis);
  // The cleanup that comes with an error is not run: nothing stays open.
  if (!redis.status) return std::unexpected(redis.status.error());
  s->redis_ = redis.client;
  s->redisClose_ = Closing(std::move(redis.cleanup));

  s->api_ = service::api::NewClient(s->redis_, config::C.API);
  s->job_ = std::make_shared<bll::DeleteProperty>(s->zeebe_, s->redis_, s->api_, LeaseFromConfig(), FlowFromConfig());

  // The endpoint comes up before the worker, so it sees the first activation.
  auto endpoint = StartMetrics(s->redis_);
  if (!endpoint) return std::unexpected(endpoint.error());
  s->metrics_ = std::move(*endpoint);

  s->scriptHelpers_ = Closing(service::flow::StopScriptHelpers);
  s->worker_ = Closing([closeWorker = s->job_->Start()] {
    metrics::SetWorkerRunning(false);
    closeWorker();
  });
  metrics::SetWorkerRunning(true);
  return s;
}

void RunUntilStopped(const logger::Context& ctx, std::unique_ptr<Service> service) {
  // Tells a service manager that start-up is done (a no-op outside systemd).
  sd_notify(0, "READY=1");
  const sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGQUIT || sig == SIGTERM || sig == SIGINT) break;
  }
  sd_notify(0, "STOPPING=1");
  service.reset();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Other threads may still hold library state; end here without running
  // static destructors under them.
  std::_Exit(0);
}

}  // namespace app
