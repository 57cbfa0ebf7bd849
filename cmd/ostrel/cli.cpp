/*
 * Turns the argument list into an Outcome without printing or exiting, so the caller decides what
 * to do with the text and the error. Parse first consumes the leading flags, splitting each with
 * SplitFlag, and returns through Usage at the first bad one, even if a help flag came before it.
 * Only then does it settle the result, in a fixed order: help, version, the help command, a
 * missing conf, and last the run.
 */
#include "cmd/ostrel/cli.h"

#include "cmd/ostrel/try.h"

#include <fmt/format.h>

namespace ostrel::cli {

std::string HelpText(const std::string& version) {
  return fmt::format(
      "NAME:\n"
      "   {0} - {1}\n"
      "\n"
      "USAGE:\n"
      "   {0} [global options] command [command options] [arguments...]\n"
      "\n"
      "VERSION:\n"
      "   {2}\n"
      "\n"
      "COMMANDS:\n"
      "   try      Run a task configuration through a job's steps, writing nothing (see {0} try --help)\n"
      "   help, h  Shows a list of commands or help for one command\n"
      "\n"
      "GLOBAL OPTIONS:\n"
      "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
      "   --help, -h  show help\n"
      "   --version, -v  print the version\n",
      kName, kUsage, version);
}

namespace {

std::string HelpCommandText() {
  return fmt::format(
      "NAME:\n"
      "   {0} help - Shows a list of commands or help for one command\n"
      "\n"
      "USAGE:\n"
      "   {0} help [command]\n",
      kName);
}

// The truth value a boolean flag gives after "="; none for any other text.
std::optional<bool> ParseBool(const std::string& s) {
  // The spellings are matched exactly, so "yes" or "tRUE" gives none and ends as a usage error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

Outcome Usage(const std::string& reason, const std::string& version) {
  Outcome o;
  o.action = Action::kFailure;
  o.error = reason;
  o.output = "Incorrect Usage. " + reason + "\n\n" + HelpText(version);
  return o;
}

}  // namespace

// Expects an argument that starts with a dash, which callers check first: the first character is
// dropped unseen, and an empty string would make substr throw.
std::optional<Flag> SplitFlag(const std::string& arg) {
  const size_t dashes = arg.size() > 1 && arg[1] == '-' ? 2 : 1;
  Flag flag{arg.substr(dashes), "", false};
  // For "---x" two dashes are cut and "-x" is left, which the second test refuses.
  if (flag.name.empty() || flag.name[0] == '-' || flag.name[0] == '=') return std::nullopt;
  // Only the first "=" splits: "--conf=a=b" gives the value "a=b". "-c=" gives an empty value but
  // still sets has_value, so the next argument is not consumed.
  if (auto eq = flag.name.find('='); eq != std::string::npos) {
    flag.value = flag.name.substr(eq + 1);
    flag.name.resize(eq);
    flag.has_value = true;
  }
  return flag;
}

Outcome Parse(const std::vector<std::string>& args, const std::string& version) {
  bool have_conf = false, help = false, show_version = false;
  std::string conf;
  // Declared outside the loop because the help command below reads the argument at which the flags
  // ended.
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument
    if (arg == "--") {
      ++i;
      break;
    }
    std::optional<Flag> flag = SplitFlag(arg);
    if (!flag) return Usage("bad flag syntax: " + arg, version);
    auto& [name, value, has_value] = *flag;
    if (name == "conf" || name == "c") {
      if (!has_value) {
        if (i + 1 >= args.size()) return Usage("flag needs an argument: -" + name, version);
        // The next argument is taken whatever it looks like: "-c --help" makes "--help" the path.
        value = args[++i];
      }
      conf = value;
      have_conf = true;
    } else if (name == "help" || name == "h" || name == "version" || name == "v") {
      // A bare flag means true, and a later "--help=false" switches it off again. The four names
      // differ in their first letter by meaning, which is what picks the variable below.
      std::optional<bool> on = has_value ? ParseBool(value) : true;
      if (!on) {
        return Usage(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name), version);
      }
      (name[0] == 'h' ? help : show_version) = *on;
    } else {
      return Usage("flag provided but not defined: -" + name, version);
    }
  }

  Outcome o;
  if (help) {
    o.action = Action::kExit;
    o.output = HelpText(version);
    return o;
  }
  if (show_version) {
    o.action = Action::kExit;
    o.output = fmt::format("{} version {}\n", kName, version);
    return o;
  }
  // Tested before the check for conf, so that help works without a configuration.
  if (i < args.size() && (args[i] == "help" || args[i] == "h")) {
    o.action = Action::kExit;
    if (i + 1 >= args.size()) {
      o.output = HelpText(version);
    } else if (args[i + 1] == "help" || args[i + 1] == "h") {
      o.output = HelpCommandText();
    } else if (args[i + 1] == "try") {
      o.output = TryHelpText();
    } else {
      o.action = Action::kFailure;
      o.error = fmt::format("No help topic for '{}'", args[i + 1]);
    }
    return o;
  }
  if (!have_conf) {
    o.action = Action::kFailure;
    o.output = HelpText(version);
    o.error = "Required flag \"conf\" not set";
    return o;
  }
  o.conf = conf;
  return o;
}

}  // namespace ostrel::cli
