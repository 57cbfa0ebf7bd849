/*
 * Handles the `try` arguments in two phases. ParseTry only records where each input comes from and
 * opens nothing, so usage errors surface before any file is touched; ReadInput then fetches the
 * text of one recorded input at a time. Neither prints: failures come back as text for the caller
 * to show. Flags are split by the same SplitFlag as the service's, but the rules are stricter: no
 * plain arguments, no values on the boolean flags and no input given twice.
 */
#include "cmd/ostrel/try.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace ostrel::cli {

// The text goes through fmt, so literal braces are doubled: "{{}}" prints as {}.
std::string TryHelpText() {
  return fmt::format(
      "NAME:\n"
      "   {0} try - run a task configuration through a job's own steps, before the flow is "
      "deployed\n"
      "\n"
      "USAGE:\n"
      "   {0} try -c <service config> --task <file> [--variables <file>] [--live] [--json]\n"
      "\n"
      "   The task's configuration (its \"config\" custom header) and the flow's variables are "
      "decoded,\n"
      "   the templates resolved (variables, the clock, system variables, record references, "
      "scripts\n"
      "   with their console output) and the asset list checked, by the same code a job runs. "
      "Nothing\n"
      "   is written anywhere: no asset is changed, no job command is sent, no lease is taken. "
      "The\n"
      "   platform and Redis of the service's configuration are read only when the input needs "
      "them.\n"
      "\n"
      "   Printed: the configuration after its templates, the output of its scripts, one line per\n"
      "   asset with the keys to remove; with --live, for each asset the keys it holds and does "
      "not\n"
      "   hold and its custom properties before and after; and, when the job would fail, the "
      "failure\n"
      "   message it would get and where it came from.\n"
      "\n"
      "OPTIONS:\n"
      "   --conf value, -c value  the service's configuration file (.json,.yaml,.toml)\n"
      "   --task value            file with the task's configuration (\"-\": standard input)\n"
      "   --task-text value       the task's configuration itself\n"
      "   --variables value       file with the flow's variables as a JSON object, which must "
      "hold\n"
      "                           \"#project\" (\"-\": standard input; none: the variables are "
      "{{}})\n"
      "   --variables-text value  the variables themselves\n"
      "   --live                  read the assets from the platform and show what would change\n"
      "   --json                  print one JSON document instead of the text report\n"
      "   --help, -h              show help\n"
      "\n"
      "EXIT STATUS:\n"
      "   0 the job would complete, 1 the job would fail (or the service's configuration cannot "
      "be\n"
      "   loaded), 2 a usage error\n"
      "\n"
      "EXAMPLE:\n"
      "   {0} try -c config/example.yaml --task config/examples/task.json \\\n"
      "       --variables config/examples/variables.json\n"
      "\n"
      "   With --live it also reads the assets; `bash scripts/demo.sh` runs it so against its "
      "local peers.\n",
      kName);
}

namespace {

// Leaves output empty, unlike the service's usage error, which carries the whole help text.
TryArgs Usage(std::string reason) {
  TryArgs t;
  t.action = Action::kFailure;
  t.error = std::move(reason);
  return t;
}

// A kind other than kNone marks the input as already given, so "--task a --task-text b" fails on
// the second flag. "-" means standard input only for the file form; as text it stays a literal
// dash.
bool SetInput(Input& in, Input::Kind kind, const std::string& value) {
  if (in.kind != Input::Kind::kNone) return false;
  in.kind = kind == Input::Kind::kFile && value == "-" ? Input::Kind::kStdin : kind;
  in.value = value;
  return true;
}

}  // namespace

TryArgs ParseTry(const std::vector<std::string>& args) {
  TryArgs t;
  bool have_conf = false, help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is refused here too; as the value of a flag it never reaches this test, because
    // the step that takes the value moves past it.
    if (arg.size() < 2 || arg[0] != '-') return Usage("unexpected argument: " + arg);
    if (arg == "--") {
      if (i + 1 < args.size()) return Usage("unexpected argument: " + args[i + 1]);
      break;
    }
    std::optional<Flag> flag = SplitFlag(arg);
    if (!flag) return Usage("bad flag syntax: " + arg);
    auto& [name, value, has_value] = *flag;
    if (name == "live" || name == "json" || name == "help" || name == "h") {
      if (has_value) return Usage(fmt::format("flag -{} takes no value", name));
      (name == "live" ? t.live : name == "json" ? t.json : help) = true;
      continue;
    }
    // The name is checked before a value is looked for, so an unknown flag at the end of the line
    // is reported as undefined, not as lacking an argument.
    const bool known = name == "conf" || name == "c" || name == "task" || name == "task-text" ||
                       name == "variables" || name == "variables-text";
    if (!known) return Usage("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return Usage("flag needs an argument: -" + name);
      value = args[++i];
    }
    // Stays true for conf, which may be repeated: the last path wins.
    bool first = true;
    if (name == "conf" || name == "c") {
      t.conf = value;
      have_conf = true;
    } else if (name == "task" || name == "task-text") {
      first = SetInput(t.task, name == "task" ? Input::Kind::kFile : Input::Kind::kText, value);
    } else {
      first = SetInput(t.variables, name == "variables" ? Input::Kind::kFile : Input::Kind::kText,
                       value);
    }
    if (!first)
      return Usage(fmt::format("flag -{} given twice (or with its -text or file form)", name));
  }
  // Comes after the loop and before the required flags, so `try --help` needs nothing else, yet a
  // syntax error anywhere in the line still takes precedence.
  if (help) {
    t.action = Action::kExit;
    t.output = TryHelpText();
    return t;
  }
  if (!have_conf) return Usage("Required flag \"conf\" not set");
  if (t.task.kind == Input::Kind::kNone)
    return Usage("Required flag \"task\" not set (or \"task-text\")");
  // The stream can be consumed only once; the second reader would find it at its end.
  if (t.task.kind == Input::Kind::kStdin && t.variables.kind == Input::Kind::kStdin) {
    return Usage("only one of --task and --variables can read standard input");
  }
  return t;
}

// The contents of text count only when this returns true: a failed read can leave part of the
// input in it.
bool ReadInput(const Input& in, const std::string& flag, const std::string& fallback,
               std::string& text, std::string& error) {
  switch (in.kind) {
    case Input::Kind::kNone:
      text = fallback;
      return true;
    case Input::Kind::kText:
      text = in.value;
      // Exactly kMaxInputBytes is still accepted, here and in the loop below.
      if (text.size() > kMaxInputBytes) {
        error = fmt::format("--{}-text: more than {} bytes", flag, kMaxInputBytes);
        return false;
      }
      return true;
    case Input::Kind::kFile:
    case Input::Kind::kStdin:
      break;
  }
  const bool stdin_in = in.kind == Input::Kind::kStdin;
  const std::string name = stdin_in ? std::string("standard input") : in.value;
  std::FILE* f = stdin_in ? stdin : std::fopen(in.value.c_str(), "rb");
  if (f == nullptr) {
    // errno is read straight after the failed open, before another library call can overwrite it.
    error = fmt::format("--{}: open {}: {}", flag, name, std::strerror(errno));
    return false;
  }
  text.clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    // Checked after every block, so an endless stream is stopped with at most one buffer beyond
    // the limit. The limit of 16777216 bytes is 256 full blocks of 65536: those pass, and a single
    // byte in the next read fails.
    if (text.size() > kMaxInputBytes) {
      error = fmt::format("--{}: {} is more than {} bytes", flag, name, kMaxInputBytes);
      ok = false;
      break;
    }
    // A short count means either the end or an error, and ferror tells them apart. An input that
    // is an exact multiple of the buffer takes one more read, which returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        error = fmt::format("--{}: read {}: {}", flag, name, std::strerror(errno));
        ok = false;
      }
      break;
    }
  }
  // Every way out of the loop passes here, so a file opened above is closed on failure too;
  // standard input was not opened here and stays open.
  if (!stdin_in) std::fclose(f);
  return ok;
}

}  // namespace ostrel::cli
