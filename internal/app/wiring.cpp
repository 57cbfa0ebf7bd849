#include "internal/app/wiring.h"

#include "internal/app/injector.h"
#include "service/metrics/metrics.h"

namespace app {

service::errors::Result<Stages> StartStages() {
  auto built = BuildInjector();
  if (!built) return std::unexpected(built.error());
  Stages stages;
  stages.injectorCleanFunc = std::move(built->cleanup);
  auto job = built->injector.UpdatePropertyBll;
  // The endpoint comes up before the worker, so it sees the first activation.
  auto endpoint = InitMetrics(job->RedisClient);
  if (!endpoint) {
    stages.injectorCleanFunc();
    return std::unexpected(endpoint.error());
  }
  // The job object lives as long as its worker: the worker's cleanup holds it.
  auto closeWorker = job->Start();
  service::metrics::SetWorkerRunning(true);
  // The endpoint answers until the jobs in hand have reported, and stops
  // before the clients its probes use are closed.
  stages.workCleanFunc = [job, closeWorker = std::move(closeWorker), endpoint = std::move(*endpoint)]() mutable {
    service::metrics::SetWorkerRunning(false);
    closeWorker();
    endpoint.reset();
  };
  return stages;
}

}  // namespace app
