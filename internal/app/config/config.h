// The service's settings record and its one process-wide instance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/config/config.h"

namespace app::config {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  std::string FlowTypeName;
  service::config::Log Log;
  service::config::Zeebe Zeebe;
  service::config::Redis Redis;
  service::config::API API;
  // Present only when the file names the section, so that a configuration
  // without it prints exactly as before.
  std::optional<service::config::Metrics> Metrics;
  // The same; the lease is on unless the section turns it off.
  std::optional<service::config::AssetLease> AssetLease;
  // The same; without it a failed job's retry back-off is the default.
  std::optional<service::config::Job> Job;

  // True exactly when RunMode is "debug" (letter case matters).
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// Filled once by MustLoad at start-up, read-only afterwards.
extern Config C;

// Loads the configuration file into C. Runs at most once per process; later
// calls return at once. On any failure writes one line to standard error and
// ends the process with exit status 1.
void MustLoad(const std::vector<std::string>& paths);
// The same, but a failure is handed back (false, after its line is written)
// instead of ending the process.
bool LoadOrReport(const std::vector<std::string>& paths);

// Prints C as indented JSON on standard output when C.PrintConfig is true.
void PrintWithJSON();

}  // namespace app::config
