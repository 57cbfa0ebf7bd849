#include "internal/app/wiring.h"

#include "internal/app/injector.h"

namespace app {

service::errors::Result<Stages> StartStages() {
  auto built = BuildInjector();
  if (!built) return std::unexpected(built.error());
  Stages stages;
  stages.injectorCleanFunc = std::move(built->cleanup);
  // The job object lives as long as its worker: the worker's cleanup holds it.
  auto job = built->injector.UpdatePropertyBll;
  auto closeWorker = job->Start();
  stages.workCleanFunc = [job, closeWorker = std::move(closeWorker)] { closeWorker(); };
  return stages;
}

}  // namespace app
