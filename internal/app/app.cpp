#include "internal/app/app.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/wiring.h"
#include "service/init/logger/logger.h"

namespace app {

namespace logger = service::logger;
namespace errors = service::errors;

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

errors::Result<CleanFunc> InitLogger() { return service::init_logger::NewLogger(config::C.Log); }

errors::Result<CleanFunc> Init(const logger::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();

  // Written before the logger is set up, so it always goes to standard error
  // in the text layout.
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode, o.Version,
                                 static_cast<long>(::getpid()));

  auto loggerCleanFunc = InitLogger();
  if (!loggerCleanFunc) return std::unexpected(loggerCleanFunc.error());

  auto stages = StartStages();
  if (!stages) return std::unexpected(stages.error());

  // Stop order: the job worker first (no new jobs; the jobs in hand finish and
  // report while the clients are still open), then the clients, then the
  // logger's cleanup, so the last record still reaches its output.
  return CleanFunc([injector = std::move(stages->injectorCleanFunc), log = std::move(*loggerCleanFunc),
                    work = std::move(stages->workCleanFunc)] {
    if (work) work();
    if (injector) injector();
    if (log) log();
  });
}

namespace {

// The signals Run acts on, in the order they are taken.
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

}  // namespace

errors::Status Run(const logger::Context& ctx, const std::vector<Option>& opts) {
  // Blocked before start-up, so every thread made from here on inherits the
  // mask and a signal that arrives meanwhile stays pending until sigwait
  // below takes it.
  const sigset_t set = StopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return errors::Failf("signal mask: error {}", err);
  }

  auto cleanFunc = Init(ctx, opts);
  if (!cleanFunc) return std::unexpected(cleanFunc.error());
  // Tells a service manager that start-up is done (a no-op outside systemd).
  sd_notify(0, "READY=1");

  int state = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGQUIT || sig == SIGTERM || sig == SIGINT) {
      state = 0;
      break;
    }
  }

  sd_notify(0, "STOPPING=1");
  (*cleanFunc)();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Other threads may still hold library state; end here without running
  // static destructors under them.
  std::_Exit(state);
}

}  // namespace app
