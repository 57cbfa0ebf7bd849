// `ostrel try`: a task configuration run through a job's own steps on the
// author's input, before the flow is deployed. Nothing is written anywhere:
// no write-back, no job command, no lease; the platform and Redis are read
// only when the input needs them.
#pragma once

#include <cstdio>
#include <string>

namespace app {

struct TryOptions {
  std::string ConfigFile;  // the service's configuration (-c)
  std::string Task;        // the task's `config` header text
  std::string Variables;   // the flow's variables as a JSON text
  bool Live = false;       // read the assets and show what would change
  bool Json = false;       // one JSON document instead of the text report
};

// Exit statuses of the command.
inline constexpr int kTryCompletes = 0;  // the job would complete
inline constexpr int kTryFails = 1;      // the job would fail
// The command line is wrong, or the configuration cannot be read or decoded:
// a CI gate must not read a broken file as a failing task.
inline constexpr int kTryUsage = 2;

// Loads the configuration (a failure writes the start-up's failure line and
// returns kTryUsage), runs the job's steps on the input and writes the
// report to `out`. Returns kTryCompletes, kTryFails or kTryUsage.
int Try(const TryOptions& o, std::FILE* out);

}  // namespace app
