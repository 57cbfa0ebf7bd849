// The script helper's loop.
#include "service/flow/engine/helper_main.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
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

// A request that grew the helper's resident memory by more than this
// leaves free memory behind that the helper gives back after answering.
constexpr int64_t kShrinkAfterBytes = int64_t{8} << 20;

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

// The helper's resident memory: its peak since the last reset, and now. The
// service replaces a helper whose evaluation grew it by much, since the
// allocator and the engine keep what they once took.
class Residency {
 public:
  Residency()
      : clear_(::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC)),
        status_(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)) {}
  // Makes the peak the resident size of now; the resident size in bytes, or
  // -1 when the kernel does not tell.
  int64_t Reset() {
    if (clear_ < 0 || ::pwrite(clear_, "5", 1, 0) != 1) return -1;
    return Read("VmRSS:");
  }
  // The peak since Reset, in bytes, or -1.
  int64_t Peak() { return Read("VmHWM:"); }

 private:
  int64_t Read(const char* key) {
    if (status_ < 0) return -1;
    char buf[4096];
    ssize_t n = ::pread(status_, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char* at = std::strstr(buf, key);
    if (at == nullptr) return -1;
    return std::strtoll(at + std::strlen(key), nullptr, 10) * 1024;  // in kB
  }

  int clear_;
  int status_;
};

// Answers of the running request not sent yet: whole frames in
// [0, g_answers_complete), perhaps a partial one after them.
std::vector<uint8_t> g_answers;
size_t g_answers_complete = 0;

void SendBytes(const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(kHelperFd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A failed answer that ends its request; no "index" yet.
json::Value FailedAnswer(std::string_view kind, std::string message) {
  return {{"v", helper_frame::kVersion},
          {"last", true},
          {"ok", false},
          {"kind", std::string(kind)},
          {"message", std::move(message)},
          {"console", ""}};
}

// An allocation that fails outside the engine's account (building the
// result's values, encoding the answer) throws std::bad_alloc wherever it
// happens, where nothing can catch it and the process would abort. Instead
// the helper sends the answers it has and then, as the answer to the
// evaluation at hand, that the script ran out of memory, with a message
// encoded before any evaluation, and ends; the service replaces it.
std::vector<uint8_t>* g_out_of_memory_answer = nullptr;

[[noreturn]] void AnswerOutOfMemory() {
  SendBytes(g_answers.data(), g_answers_complete);
  SendBytes(g_out_of_memory_answer->data(), g_out_of_memory_answer->size());
  ::_exit(3);
}

void PrepareOutOfMemoryAnswer() {
  // No "index": it answers whichever evaluation was running.
  auto* bytes = new std::vector<uint8_t>();
  // A message of a few dozen bytes: it always fits.
  (void)helper_frame::Append(
      *bytes, FailedAnswer(KindName(errors::Kind::kOutOfMemory), "脚本函数执行错误,script ran out of memory"));
  g_out_of_memory_answer = bytes;
  std::set_new_handler(&AnswerOutOfMemory);
}

void SetLimits(const json::Value& request) {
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
}

json::Value Serve(const json::Value& call, std::string& console) {
  const auto& script = call.at("script").get_ref<const std::string&>();
  const auto& args = call.at("args").get_ref<const json::Value::array_t&>();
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

// Answers sit in g_answers while more evaluations run, so that the answers
// of quick evaluations go back together; once the oldest has waited this
// long, they go before the next evaluation starts. The service allows for
// it in how long it waits for an answer.
constexpr auto kHoldAnswers = std::chrono::milliseconds(50);

void Flush() {
  SendBytes(g_answers.data(), g_answers_complete);
  g_answers.clear();
  g_answers_complete = 0;
  // A buffer grown for a large answer goes back.
  if (g_answers.capacity() > (size_t{1} << 20)) g_answers.shrink_to_fit();
}

void AppendAnswer(json::Value& reply) {
  if (auto s = helper_frame::Append(g_answers, reply); !s) {
    // Too large to send even after the caps (a result of millions of
    // values): the evaluation fails with that reason.
    json::Value failed = FailedAnswer("plain", "脚本函数执行错误,script result too large: " + s.error().message());
    if (reply.contains("index")) failed["index"] = reply["index"];
    if (reply.contains("grown")) failed["grown"] = reply["grown"];
    reply = std::move(failed);
    if (!helper_frame::Append(g_answers, reply)) ::_exit(0);
  }
  g_answers_complete = g_answers.size();
}

// One request: its evaluations in order, each answered in a message of its
// own ("index", "last"). The answers stop after the first that failed (the
// job fails there; nothing after it would run), and before an evaluation
// that would start after the request's "budget_ms" (the job's resolution
// ran out of time: a last message says "skipped").
//
// The last answer says by how much the request grew the helper's resident
// memory ("grown": its peak over what it held before). Measured once a
// request: resetting the peak and reading it cost some 40 us, more than a
// quick evaluation.
void ServeRequest(const json::Value& request, std::string& console, Residency& residency) {
  using Clock = std::chrono::steady_clock;
  const auto received = Clock::now();
  const int64_t before = residency.Reset();
  int64_t grown = 0;
  auto note_growth = [&](json::Value& last) {
    if (const int64_t peak = residency.Peak(); before >= 0 && peak >= before) {
      grown = peak - before;
      last["grown"] = grown;
    }
  };
  size_t count = 0;
  try {
    if (request.at("v").get<int>() != helper_frame::kVersion) throw std::runtime_error("unknown request version");
    SetLimits(request);
    const auto& calls = request.at("calls").get_ref<const json::Value::array_t&>();
    if (calls.empty() || calls.size() > helper_frame::kMaxBatch) throw std::runtime_error("bad number of evaluations");
    count = calls.size();
    const auto budget_end = received + std::chrono::milliseconds(request.at("budget_ms").get<int64_t>());
    auto held_since = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && Clock::now() >= budget_end) {
        json::Value skipped = {{"v", helper_frame::kVersion}, {"index", i}, {"last", true}, {"skipped", true}};
        note_growth(skipped);
        AppendAnswer(skipped);
        break;
      }
      if (g_answers_complete > 0 && Clock::now() - held_since >= kHoldAnswers) Flush();
      if (g_answers_complete == 0) held_since = Clock::now();
      json::Value reply;
      try {
        reply = Serve(calls[i], console);
      } catch (const std::exception& e) {
        reply = {{"ok", false}, {"kind", "plain"}, {"message", fmt::format("脚本函数执行错误,bad request: {}", e.what())}};
      }
      const bool failed = !reply["ok"].get<bool>();
      reply["v"] = helper_frame::kVersion;
      reply["index"] = i;
      reply["last"] = failed || i + 1 == count;
      if (reply["last"].get<bool>()) note_growth(reply);
      AppendAnswer(reply);
      reply = json::Value();
      if (failed) break;
    }
  } catch (const std::exception& e) {
    g_answers.clear();
    g_answers_complete = 0;
    json::Value reply = FailedAnswer("plain", fmt::format("脚本函数执行错误,bad request: {}", e.what()));
    AppendAnswer(reply);
  }
  Flush();
  // Answered: what a large request left goes back to the system before the
  // next one (a helper that grew by more than 64 MB is replaced by the
  // service instead).
  if (grown > kShrinkAfterBytes) ShrinkScriptMemory();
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
  Residency residency;
  PrepareOutOfMemoryAnswer();
  // Ready before the first request: a helper is started ahead of the
  // evaluations it will serve. Should this fail, the first evaluation tries
  // again and reports the engine's error.
  (void)PrepareScriptEngine();
  helper_frame::Reader requests(kHelperFd);
  for (;;) {
    auto request = requests.Read(std::nullopt);
    // The end of the socket: the service closed it or is gone.
    if (!request) ::_exit(0);
    ServeRequest(*request, console, residency);
  }
}

}  // namespace service::flow
