// Entry function of the service.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/try.h"
#include "internal/app/service.h"
#include "internal/app/try.h"
#include "service/flow/engine/helper_main.h"
#include "service/flow/script_helper.h"
#include "service/logger/logger.h"

namespace {
// The service's version, fixed at build time.
const std::string VERSION = "v3.0.6";
// `ostrel try`: its own flags, and its own exit statuses.
int Try(const std::vector<std::string>& args) {
  namespace cli = ostrel::cli;
  cli::TryArgs t = cli::ParseTry(args);
  if (t.action == cli::Action::kExit) {
    std::fwrite(t.output.data(), 1, t.output.size(), stdout);
    return 0;
  }
  app::TryOptions o;
  std::string error;
  bool read = t.action == cli::Action::kRun && cli::ReadInput(t.task, "task", "", o.Task, error) &&
              cli::ReadInput(t.variables, "variables", "{}", o.Variables, error);
  if (t.action == cli::Action::kFailure) error = t.error;
  if (!read) {
    std::fprintf(stderr, "Incorrect Usage: %s\nRun '%s try --help' for the options.\n", error.c_str(), cli::kName);
    return app::kTryUsage;
  }
  o.ConfigFile = t.conf;
  o.Live = t.live;
  o.Json = t.json;
  return app::Try(o, stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // One heap for every thread. The C library otherwise gives threads heaps
  // of their own and can hand back to the system only the top of its main
  // heap: after four large script results or sixteen jobs with 3.9 MB of
  // variables, 70-110 MB more than before stayed resident for good. With one
  // heap, the trim after a large job brings the process back to where it was
  // within 5 s, and the handler threads' contention for it did not show in
  // the CPU per job (bench/e2e/e2e_memory, bench/e2e/compare.sh). An operator
  // who sets MALLOC_ARENA_MAX keeps what they set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 1);

  // The service starts its script helpers from its own executable; a helper
  // never reaches the command line or the service's start-up.
  if (argc > 1 && argv[1] == service::flow::kScriptHelperArg) service::flow::RunScriptHelper(argc, argv);

  namespace logger = service::logger;
  logger::SetVersion(VERSION);
  const logger::Context ctx = logger::NewTagContext(logger::Background(), "__main__");

  // Every script runs in a helper process, so that an engine abort fails
  // one job and not the service; `try` evaluates the same way. The link
  // names this very executable even if its file is replaced while the
  // service runs.
  service::flow::UseScriptHelpers("/proc/self/exe");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "try") return Try({args.begin() + 1, args.end()});
  ostrel::cli::Outcome parsed = ostrel::cli::Parse(args, VERSION);
  if (!parsed.output.empty()) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stdout);
    std::fflush(stdout);
  }
  switch (parsed.action) {
    case ostrel::cli::Action::kExit:
      return 0;
    case ostrel::cli::Action::kFailure:
      logger::WithContext(ctx).Errorf("{}", parsed.error);
      return 1;
    case ostrel::cli::Action::kRun:
      break;
  }

  if (auto blocked = app::BlockStopSignals(); !blocked) {
    logger::WithContext(ctx).Errorf("{}", blocked.error().message());
    return 1;
  }
  app::LoadConfiguration(parsed.conf);
  auto running = app::Service::Start(ctx, VERSION);
  if (!running) {
    logger::WithContext(ctx).Errorf("{}", running.error().message());
    return 1;
  }
  app::RunUntilStopped(ctx, std::move(*running));
}
