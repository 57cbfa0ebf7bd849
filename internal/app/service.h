// The running service: its parts, their start and their stop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/app/bll/deleter.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/metrics/server.h"

namespace app {

// Blocks the stop signals (hangup, interrupt, termination, quit) in the
// calling thread. Called before any other thread exists, so every thread
// inherits the mask and a signal that arrives during start-up stays pending
// until RunUntilStopped takes it.
service::errors::Status BlockStopSignals();

// Loads the configuration file (a file that cannot be read or decoded ends
// the process with status 1) and prints it.
void LoadConfiguration(const std::string& path);

// Every long-lived part of the service, built by Start in the order each
// needs the ones before it. Members go in the reverse order of their
// declaration, so the list below read upwards is the stop order.
class Service {
 public:
  // Writes the start-up record, sets up the logger from the configuration
  // and builds the parts in the order of the members. A part that fails
  // stops the start: what was built before it is closed again and the error
  // comes back.
  static service::errors::Result<std::unique_ptr<Service>> Start(const service::logger::Context& ctx,
                                                                 const std::string& version);
  ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  Service() = default;

  // Runs its closing step when it goes.
  class Closing {
   public:
    Closing() = default;
    explicit Closing(std::function<void()> step) : step_(std::move(step)) {}
    Closing(Closing&& other) noexcept : step_(std::exchange(other.step_, nullptr)) {}
    Closing& operator=(Closing&& other) noexcept {
      Run();
      step_ = std::exchange(other.step_, nullptr);
      return *this;
    }
    ~Closing() { Run(); }

   private:
    void Run() {
      if (auto step = std::exchange(step_, nullptr)) step();
    }
    std::function<void()> step_;
  };

  // Last to go, so that the last record still reaches its output.
  Closing logger_;
  std::shared_ptr<service::zeebe::ZbClient> zeebe_;
  Closing zeebeClose_;
  std::shared_ptr<service::redisdb::Client> redis_;
  Closing redisClose_;
  std::shared_ptr<service::api::Client> api_;
  std::shared_ptr<bll::DeleteProperty> job_;
  // Answers until the jobs in hand have reported; stops before the clients
  // its probes use are closed.
  std::shared_ptr<service::metrics::Server> metrics_;
  // The script helpers end once no handler thread can ask for one.
  Closing scriptHelpers_;
  // First to go: no new jobs; the jobs in hand finish and report while the
  // clients are still open.
  Closing worker_;
};

// Waits for a stop signal, stops the service, writes its last record, pauses
// one second and ends the process with status 0.
[[noreturn]] void RunUntilStopped(const service::logger::Context& ctx, std::unique_ptr<Service> service);

}  // namespace app
