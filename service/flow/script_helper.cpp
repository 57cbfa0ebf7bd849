// Script helper processes: the helper's loop, the parent's pool and the
// framing between them.
#include "service/flow/script_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "service/errors/quote.h"
#include "service/flow/script.h"
#include "service/metrics/metrics.h"

extern char** environ;

namespace service::flow {

using Clock = std::chrono::steady_clock;
using errors::Error;
using errors::Fail;
using errors::Kind;
using errors::Result;
using errors::Status;

// ---------------------------------------------------------------------------
// Framing

namespace helper_frame {
namespace {

Status SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a peer that is gone is an error here, not SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Failf("send: {}", std::strerror(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Fills `out` from the socket, waiting at most until the deadline.
Status ReceiveAll(int fd, uint8_t* out, size_t size, std::optional<Clock::time_point> deadline) {
  while (size > 0) {
    // With a deadline, wait in poll only when nothing is there yet (the
    // body usually arrives with the length).
    ssize_t n = ::recv(fd, out, size, deadline ? MSG_DONTWAIT : 0);
    if (n == 0) return Fail(Error("end of stream"));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Fail(Error("no answer in time", Kind::kTimeout));
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
        if (r < 0 && errno != EINTR) return errors::Failf("poll: {}", std::strerror(errno));
        continue;
      }
      return errors::Failf("recv: {}", std::strerror(errno));
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status Write(int fd, const json::Value& message) {
  std::vector<uint8_t> bytes(4);
  try {
    json::Value::to_cbor(message, bytes);
  } catch (const std::exception& e) {
    return errors::Failf("message cannot be encoded: {}", e.what());
  }
  const size_t size = bytes.size() - 4;
  if (size > kMaxBytes) return errors::Failf("message too large ({} bytes)", size);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return SendAll(fd, bytes.data(), bytes.size());
}

Result<json::Value> Read(int fd, std::optional<Clock::time_point> deadline) {
  uint8_t head[4];
  if (auto s = ReceiveAll(fd, head, sizeof head, deadline); !s) return Fail(s.error());
  const size_t size = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  if (size > kMaxBytes) return errors::Failf("message too large ({} bytes)", size);
  std::vector<uint8_t> body(size);
  if (auto s = ReceiveAll(fd, body.data(), size, deadline); !s) return Fail(s.error());
  json::Value v = json::Value::from_cbor(body, true, false);
  if (v.is_discarded()) return Fail(Error("message cannot be decoded"));
  return v;
}

}  // namespace helper_frame

namespace {

// ---------------------------------------------------------------------------
// Messages

constexpr std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kTimeout:
      return "timeout";
    case Kind::kOutOfMemory:
      return "memory";
    default:
      return "plain";
  }
}

Kind KindOf(std::string_view name) {
  if (name == "timeout") return Kind::kTimeout;
  if (name == "memory") return Kind::kOutOfMemory;
  return Kind::kPlain;
}

// A helper's error text travels in one message; the service cuts failure
// texts to 8 KiB later anyway.
constexpr size_t kMaxErrorBytes = size_t{64} << 10;

std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// ---------------------------------------------------------------------------
// The helper's side

constexpr int kHelperFd = 3;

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
  std::vector<json::Value> args = request.at("args").get<std::vector<json::Value>>();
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
  for (;;) {
    auto request = helper_frame::Read(kHelperFd, std::nullopt);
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

namespace {

// ---------------------------------------------------------------------------
// The parent's side

std::mutex g_config_mu;  // guards g_executable and g_backoff
std::string g_executable;
HelperBackoff g_backoff;
std::atomic<bool> g_in_use{false};

// Live helpers, for ScriptHelperPids.
std::mutex g_pids_mu;
std::set<pid_t> g_pids;

// Deaths in a row across all threads and when the next start may happen.
std::mutex g_restart_mu;  // guards the two below
int g_deaths_in_row = 0;
Clock::time_point g_next_start{};
std::atomic<bool> g_any_deaths{false};

void NoteDeath() {
  HelperBackoff backoff;
  {
    std::lock_guard lock(g_config_mu);
    backoff = g_backoff;
  }
  std::lock_guard lock(g_restart_mu);
  ++g_deaths_in_row;
  g_any_deaths.store(true, std::memory_order_relaxed);
  std::chrono::milliseconds delay{0};
  if (g_deaths_in_row >= 2) {
    delay = backoff.first;
    for (int i = 2; i < g_deaths_in_row && delay < backoff.most; ++i) delay *= 2;
    delay = std::min(delay, backoff.most);
  }
  g_next_start = Clock::now() + delay;
}

void NoteAnswer() {
  if (!g_any_deaths.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_restart_mu);
  g_deaths_in_row = 0;
  g_next_start = {};
  g_any_deaths.store(false, std::memory_order_relaxed);
}

std::string SignalText(int sig) {
  const char* name = sigdescr_np(sig);
  return fmt::format("signal {} ({})", sig, name != nullptr ? name : "unknown");
}

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) return "killed by " + SignalText(WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  return "ended";
}

class Helper {
 public:
  static Result<std::unique_ptr<Helper>> Start(const std::string& executable);
  ~Helper() { Kill(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }

  // Kills the helper (if it still runs) and reaps it; its exit status.
  int Kill() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    return Reap();
  }
  // Waits for a helper that is known to end (its socket ended).
  int Reap() {
    if (pid_ <= 0) return status_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = status;
    Forget();
    return status_;
  }
 private:
  Helper() = default;
  void Forget() {
    std::lock_guard lock(g_pids_mu);
    g_pids.erase(pid_);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
};

Result<std::unique_ptr<Helper>> Helper::Start(const std::string& executable) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errors::Failf("socketpair: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper's end becomes descriptor 3; nothing else of the service's
  // passes (sockets, log files), whatever its close-on-exec flag.
  posix_spawn_file_actions_adddup2(&actions, sv[1], kHelperFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kHelperFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Handler threads may block signals; the helper starts with none blocked
  // and every signal at its default action.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string parent = std::to_string(::getpid());
  std::string mode(kScriptHelperArg);
  std::string name = "ostrel";
  char* argv[] = {name.data(), mode.data(), parent.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return errors::Failf("cannot start {}: {}", executable, std::strerror(rc));
  }
  std::unique_ptr<Helper> h(new Helper());
  h->pid_ = pid;
  h->fd_ = sv[0];
  {
    std::lock_guard lock(g_pids_mu);
    g_pids.insert(pid);
  }
  metrics::ScriptHelperStarted();
  return h;
}

// The calling thread's helper; killed and reaped when the thread ends.
thread_local std::unique_ptr<Helper> t_helper;

Error Stopped(std::string_view why, Kind kind = Kind::kPlain) {
  return Error(fmt::format("脚本函数执行错误,script engine stopped: {}", why), kind);
}

Error Unavailable(std::string_view why) {
  return Error(fmt::format("脚本函数执行错误,script engine unavailable: {}", why));
}

// The thread's helper, started if there is none and restarts are not
// backing off.
Result<Helper*> ThreadHelper() {
  if (t_helper) return t_helper.get();
  {
    std::lock_guard lock(g_restart_mu);
    auto now = Clock::now();
    if (now < g_next_start) {
      metrics::ScriptHelperRefused();
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(g_next_start - now);
      return Fail(Unavailable(fmt::format("{} helper processes ended in a row; the next starts in {}",
                                          g_deaths_in_row, LimitText(wait))));
    }
  }
  std::string executable;
  {
    std::lock_guard lock(g_config_mu);
    executable = g_executable;
  }
  auto h = Helper::Start(executable);
  if (!h) {
    NoteDeath();
    return Fail(Unavailable(h.error().message()));
  }
  t_helper = std::move(*h);
  return t_helper.get();
}

}  // namespace

void UseScriptHelpers(std::string executable) {
  {
    std::lock_guard lock(g_config_mu);
    g_executable = std::move(executable);
  }
  g_in_use.store(true);
}

bool ScriptHelpersInUse() { return g_in_use.load(std::memory_order_relaxed); }

void SetHelperBackoff(const HelperBackoff& backoff) {
  std::lock_guard lock(g_config_mu);
  g_backoff = backoff;
}

std::vector<pid_t> ScriptHelperPids() {
  std::lock_guard lock(g_pids_mu);
  return {g_pids.begin(), g_pids.end()};
}

Result<ScriptValue> EvaluateInHelper(std::string_view script, const std::vector<json::Value>& args) {
  const ScriptLimits limits = GetScriptLimits();
  json::Value request = {{"script", script},
                         {"args", args},
                         {"time_ms", limits.time.count()},
                         {"heap_bytes", limits.heap_bytes}};
  Helper* h = nullptr;
  // A helper that died while idle (killed from outside) is found when the
  // request cannot be sent; no script ran, so the request goes to a fresh
  // helper once.
  for (int attempt = 0; h == nullptr; ++attempt) {
    auto helper = ThreadHelper();
    if (!helper) return Fail(helper.error());
    auto s = helper_frame::Write((*helper)->fd(), request);
    if (s) {
      h = *helper;
      break;
    }
    if (s.error().message().starts_with("message too large")) {
      return Fail(Error("脚本函数执行错误,script arguments too large"));
    }
    int status = (*helper)->Kill();
    t_helper.reset();
    metrics::ScriptHelperEnded(metrics::HelperEnd::kDied);
    NoteDeath();
    if (attempt > 0) return Fail(Stopped(StatusText(status)));
  }
  // The helper stops the script itself at the time limit; a second more is
  // for its answer. Past that it is stuck (or stopped) and is killed.
  const auto deadline = Clock::now() + limits.time + std::chrono::seconds(1);
  auto reply = helper_frame::Read(h->fd(), deadline);
  if (!reply) {
    if (reply.error().is(Kind::kTimeout)) {
      h->Kill();
      t_helper.reset();
      metrics::ScriptHelperEnded(metrics::HelperEnd::kDeadline);
      NoteDeath();
      return Fail(Stopped(fmt::format("no answer within the time limit ({}) and 1s more; the helper was killed",
                                      LimitText(limits.time)),
                          Kind::kTimeout));
    }
    // The socket ended or failed: the helper died (or is dying).
    int status = h->Kill();
    t_helper.reset();
    metrics::ScriptHelperEnded(metrics::HelperEnd::kDied);
    NoteDeath();
    return Fail(Stopped(StatusText(status)));
  }
  NoteAnswer();
  try {
    const json::Value& r = *reply;
    if (const auto& console = r.at("console").get_ref<const std::string&>(); !console.empty()) {
      // Written here, where the service's standard error is.
      std::string_view rest = console;
      while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    if (r.at("ok").get<bool>()) {
      ScriptValue value;
      value.exported = r.at("exported");
      value.text = r.at("text").get<std::string>();
      return value;
    }
    Kind kind = KindOf(r.at("kind").get_ref<const std::string&>());
    if (kind == Kind::kOutOfMemory) {
      // The engine keeps what it once took; a new helper gives it back.
      h->Kill();
      t_helper.reset();
      metrics::ScriptHelperEnded(metrics::HelperEnd::kReplaced);
    }
    return Fail(Error(r.at("message").get<std::string>(), kind));
  } catch (const std::exception& e) {
    h->Kill();
    t_helper.reset();
    metrics::ScriptHelperEnded(metrics::HelperEnd::kDied);
    return Fail(Stopped(fmt::format("unreadable answer: {}", e.what())));
  }
}

}  // namespace service::flow
