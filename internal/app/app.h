// Start-up sequence and signal loop of the service.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace app {

// Settings given to start-up by the entry function.
struct options {
  std::string ConfigFile;  // path of the configuration file
  std::string Version;     // version shown in the start-up record
};

// Sets one field of the options record.
using Option = std::function<void(options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Undoes one set-up step.
using CleanFunc = std::function<void()>;

// Loads and prints the configuration, writes the start-up record, sets up
// the logger and runs the start-up stages. Returns the combined cleanup.
// A configuration that cannot be loaded ends the process with status 1.
service::errors::Result<CleanFunc> Init(const service::logger::Context& ctx, const std::vector<Option>& opts);

// Takes the stop signals, runs Init and waits for a stop signal; then runs
// the cleanup, writes its last record, pauses one second and ends the
// process with status 0. Returns only when Init fails, with its error.
service::errors::Status Run(const service::logger::Context& ctx, const std::vector<Option>& opts);

// Sets the logger up from the Log section of the configuration.
service::errors::Result<CleanFunc> InitLogger();

}  // namespace app
