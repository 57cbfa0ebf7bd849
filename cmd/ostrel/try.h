// The command line of `ostrel try`: a task configuration and flow variables
// run through a job's steps without deploying the flow.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cmd/ostrel/cli.h"

namespace ostrel::cli {

// Where one input comes from: a file, standard input ("-") or the text given
// on the command line.
struct Input {
  enum class Kind { kNone, kFile, kStdin, kText } kind = Kind::kNone;
  std::string value;  // the path, or the text itself
};

struct TryArgs {
  Action action = Action::kRun;
  std::string conf;
  Input task;
  Input variables;  // none: the variables are {}
  bool live = false;
  bool json = false;
  std::string output;  // help text for standard output (kExit)
  std::string error;   // for kFailure: the reason, naming the flag
};

// Most bytes read from one input; a gateway would refuse a larger job.
inline constexpr size_t kMaxInputBytes = size_t{16} << 20;

// The help text of the command.
std::string TryHelpText();

// Reads the arguments after "try". Flags as for the service: one or two
// dashes, values as the next argument or after "=".
TryArgs ParseTry(const std::vector<std::string>& args);

// The text of an input (at most kMaxInputBytes); false with `error` set when
// it cannot be read. An input of kind kNone gives `fallback`.
bool ReadInput(const Input& in, const std::string& flag, const std::string& fallback,
               std::string& text, std::string& error);

}  // namespace ostrel::cli
