// A script helper process: the service's own executable started with
// kScriptHelperArg. It serves one evaluation at a time (EvaluateHere) over
// the socket it gets as descriptor kHelperFd, until the socket ends.
#pragma once

#include <string_view>

namespace service::flow {

// The first argument that starts the service's executable as a script helper.
// Internal: not a command for users, not shown by --help.
inline constexpr std::string_view kScriptHelperArg = "--internal-script-helper";

// The descriptor a helper finds its end of the socket on.
inline constexpr int kHelperFd = 3;

// The helper's main: serves evaluations on kHelperFd until the socket ends.
// argv: executable, kScriptHelperArg, the parent's process id.
[[noreturn]] void RunScriptHelper(int argc, char** argv);

}  // namespace service::flow
