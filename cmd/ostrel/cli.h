// The service's command line: one required text flag "conf" (alias "c"),
// the help and version options and the "help" command.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ostrel::cli {

inline constexpr const char* kName = "ostrel";
inline constexpr const char* kUsage = "Nimbra流程删除资产属性服务";

enum class Action {
  kRun,      // start the service with `conf`
  kExit,     // help or version shown; nothing else to do
  kFailure,  // a command-line error: `error` is its text
};

struct Outcome {
  Action action = Action::kRun;
  std::string conf;    // the configuration path, for kRun
  std::string output;  // text for the standard output stream
  std::string error;   // for kFailure
};

// One flag argument ("-name", "--name", "-name=value") split into its name
// and the value written after "="; empty for bad flag syntax ("---x", "-=x").
struct Flag {
  std::string name;
  std::string value;
  bool has_value = false;
};
std::optional<Flag> SplitFlag(const std::string& arg);

// The help text of the program.
std::string HelpText(const std::string& version);

// Reads the arguments (without the program name). Flags may be written with
// one or two dashes, their values as the next argument or after "=". Flags
// end at "--" or at the first argument that is not a flag; a first such
// argument "help" or "h" is the help command.
Outcome Parse(const std::vector<std::string>& args, const std::string& version);

}  // namespace ostrel::cli
