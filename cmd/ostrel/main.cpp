// Entry function of the service.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/ostrel/cli.h"
#include "internal/app/app.h"
#include "service/flow/script_helper.h"
#include "service/logger/logger.h"

namespace {
// The service's version, fixed at build time.
const std::string VERSION = "v3.0.6";
}  // namespace

int main(int argc, char** argv) {
  // The service starts its script helpers from its own executable; a helper
  // never reaches the command line or the service's start-up.
  if (argc > 1 && argv[1] == service::flow::kScriptHelperArg) service::flow::RunScriptHelper(argc, argv);

  namespace logger = service::logger;
  logger::SetVersion(VERSION);
  const logger::Context ctx = logger::NewTagContext(logger::Background(), "__main__");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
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

  // Every script runs in a helper process, so that an engine abort fails
  // one job and not the service. The link names this very executable even
  // if its file is replaced while the service runs.
  service::flow::UseScriptHelpers("/proc/self/exe");

  // Run returns only when start-up fails.
  auto status = app::Run(ctx, {app::SetConfigFile(parsed.conf), app::SetVersion(VERSION)});
  if (!status) {
    logger::WithContext(ctx).Errorf("{}", status.error().message());
    return 1;
  }
  return 0;
}
