// The script helper's loop.
#include "service/flow/engine/helper_main.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/errors/quote.h"
#include "service/flow/engine/evaluate.h"
#include "service/flow/engine/helper_frame.h"
#include "service/flow/engine/script_engine.h"

namespace service::flow {
namespace {

using helper_frame::KindName;

// A helper's error text travels in one message; the service cuts failure
// texts to 8 KiB later anyway.
constexpr size_t kMaxErrorBytes = size_t{64} << 10;

// Headroom of the helper's data limit over the evaluation's memory bound:
// the engine itself, the compiled libraries and the memory account's slack.
constexpr size_t kDataHeadroom = size_t{512} << 20;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory counts as data: no data limit there.
constexpr bool kDataLimit = false;
#else
constexpr bool kDataLimit = true;
#endif

void CollectConsole(std::string_view text, void* data) { static_cast<std::string*>(data)->append(text); }

json::Value Serve(const json::Value& request, std::string& console) {
  const auto& script = request.at("script").get_ref<const std::string&>();
  const auto& args = request.at("args").get_ref<const json::Value::array_t&>();
  ScriptLimits limits{std::chrono::milliseconds(request.at("time_ms").get<int64_t>()),
                      request.at("heap_bytes").get<size_t>()};
  SetScriptLimits(limits);
  static size_t data_limit = 0;
  if (kDataLimit && limits.heap_bytes + kDataHeadroom != data_limit) {
    // A backstop the kernel enforces, should the engine ever take memory
    // past its account.
    data_limit = limits.heap_bytes + kDataHeadroom;
    rlimit rl{data_limit, data_limit};
    rlimit old{};
    if (getrlimit(RLIMIT_DATA, &old) == 0 && old.rlim_max != RLIM_INFINITY && old.rlim_max < data_limit) {
      rl.rlim_cur = rl.rlim_max = old.rlim_max;
    }
    setrlimit(RLIMIT_DATA, &rl);
  }
  console.clear();
  auto result = EvaluateHere(script, args);
  json::Value reply;
  if (result) {
    reply = {{"ok", true}, {"exported", std::move(result->exported)}, {"text", std::move(result->text)}};
  } else {
    reply = {{"ok", false},
             {"kind", KindName(result.error().kind())},
             {"message", errors::Cut(result.error().message(), kMaxErrorBytes)}};
  }
  reply["console"] = console;
  return reply;
}

}  // namespace

void RunScriptHelper(int argc, char** argv) {
  // Never outlive the service: the kernel kills a helper whose parent
  // thread ends, and one that started after its parent was gone leaves.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Started through /proc/self/exe, it would show as "exe" in ps and top.
  ::prctl(PR_SET_NAME, "ostrel-script");
  const pid_t parent = argc > 2 ? static_cast<pid_t>(std::atoi(argv[2])) : 0;
  if (parent <= 0 || ::getppid() != parent) ::_exit(2);
  std::string console;
  SetConsoleSink(&CollectConsole, &console);
  // Ready before the first request: a helper is started ahead of the
  // evaluations it will serve. Should this fail, the first evaluation tries
  // again and reports the engine's error.
  (void)PrepareScriptEngine();
  helper_frame::Reader requests(kHelperFd);
  for (;;) {
    auto request = requests.Read(std::nullopt);
    // The end of the socket: the service closed it or is gone.
    if (!request) ::_exit(0);
    json::Value reply;
    try {
      reply = Serve(*request, console);
    } catch (const std::exception& e) {
      reply = {{"ok", false}, {"kind", "plain"}, {"message", fmt::format("脚本函数执行错误,bad request: {}", e.what())}};
    }
    if (auto s = helper_frame::Write(kHelperFd, reply); !s) {
      // Too large to send even after the caps (a result of millions of
      // values): the evaluation fails with that reason.
      json::Value failed = {{"ok", false},
                            {"kind", "plain"},
                            {"message", "脚本函数执行错误,script result too large: " + s.error().message()},
                            {"console", ""}};
      if (!helper_frame::Write(kHelperFd, failed)) ::_exit(0);
    }
  }
}

}  // namespace service::flow
