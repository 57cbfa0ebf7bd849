// Script helper processes, the service's side: starting them, their pool and
// the deadline of each evaluation.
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
#include <optional>
#include <set>

#include <fmt/format.h>

#include "service/flow/engine/helper_frame.h"
#include "service/flow/engine/helper_main.h"
#include "service/metrics/metrics.h"

extern char** environ;

namespace service::flow {

using Clock = std::chrono::steady_clock;
using errors::Error;
using errors::Fail;
using errors::Kind;
using errors::Result;
using errors::Status;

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

std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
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
  helper_frame::Reader& reader() { return *reader_; }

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
  std::optional<helper_frame::Reader> reader_;  // of fd_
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
  h->reader_.emplace(sv[0]);
  {
    std::lock_guard lock(g_pids_mu);
    g_pids.insert(pid);
  }
  metrics::ScriptHelperStarted();
  return h;
}

// The calling thread's helper; killed and reaped when the thread ends.
thread_local std::unique_ptr<Helper> t_helper;

// Helpers started ahead by StartScriptHelpers that no thread has taken yet.
std::mutex g_spare_mu;  // guards g_spare
std::vector<std::unique_ptr<Helper>> g_spare;

Error Stopped(std::string_view why, Kind kind = Kind::kPlain) {
  return Error(fmt::format("脚本函数执行错误,script engine stopped: {}", why), kind);
}

Error Unavailable(std::string_view why) {
  return Error(fmt::format("脚本函数执行错误,script engine unavailable: {}", why));
}

std::string Executable() {
  std::lock_guard lock(g_config_mu);
  return g_executable;
}

// How long restarts still back off; zero when a helper may start now.
std::chrono::milliseconds BackingOff() {
  std::lock_guard lock(g_restart_mu);
  auto now = Clock::now();
  if (now >= g_next_start) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(g_next_start - now);
}

// The thread's helper: its own, else one started ahead, else a new one if
// restarts are not backing off.
Result<Helper*> ThreadHelper() {
  if (t_helper) return t_helper.get();
  {
    std::lock_guard lock(g_spare_mu);
    if (!g_spare.empty()) {
      t_helper = std::move(g_spare.back());
      g_spare.pop_back();
      return t_helper.get();
    }
  }
  if (auto wait = BackingOff(); wait.count() > 0) {
    metrics::ScriptHelperRefused();
    std::lock_guard lock(g_restart_mu);
    return Fail(Unavailable(fmt::format("{} helper processes ended in a row; the next starts in {}",
                                        g_deaths_in_row, LimitText(wait))));
  }
  auto h = Helper::Start(Executable());
  if (!h) {
    NoteDeath();
    return Fail(Unavailable(h.error().message()));
  }
  t_helper = std::move(*h);
  return t_helper.get();
}

// Ends the thread's helper (killed if it still runs, and reaped) and returns
// its exit status. Unless it was replaced on purpose, the end counts towards
// the restart back-off. The thread's next helper starts at once when restarts
// allow it, so that it readies its engine while the failure is reported; else
// the next evaluation starts it.
int EndThreadHelper(metrics::HelperEnd why) {
  const int status = t_helper->Kill();
  t_helper.reset();
  metrics::ScriptHelperEnded(why);
  if (why != metrics::HelperEnd::kReplaced) NoteDeath();
  if (BackingOff().count() == 0) {
    auto h = Helper::Start(Executable());
    if (h) {
      t_helper = std::move(*h);
    } else {
      NoteDeath();
    }
  }
  return status;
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

Status StartScriptHelpers(int count) {
  if (!ScriptHelpersInUse()) return {};
  const std::string executable = Executable();
  for (int i = 0; i < count; ++i) {
    auto h = Helper::Start(executable);
    if (!h) {
      NoteDeath();
      return Fail(h.error());
    }
    std::lock_guard lock(g_spare_mu);
    g_spare.push_back(std::move(*h));
  }
  return {};
}

void StopScriptHelpers() {
  std::vector<std::unique_ptr<Helper>> spare;
  {
    std::lock_guard lock(g_spare_mu);
    spare.swap(g_spare);
  }
  // Each is killed and reaped as it goes.
  spare.clear();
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
    const int status = EndThreadHelper(metrics::HelperEnd::kDied);
    if (attempt > 0) return Fail(Stopped(StatusText(status)));
  }
  // The helper stops the script itself at the time limit; a second more is
  // for its answer. Past that it is stuck (or stopped) and is killed.
  const auto deadline = Clock::now() + limits.time + std::chrono::seconds(1);
  auto reply = h->reader().Read(deadline);
  if (!reply) {
    if (reply.error().is(Kind::kTimeout)) {
      EndThreadHelper(metrics::HelperEnd::kDeadline);
      return Fail(Stopped(fmt::format("no answer within the time limit ({}) and 1s more; the helper was killed",
                                      LimitText(limits.time)),
                          Kind::kTimeout));
    }
    // The socket ended or failed: the helper died (or is dying).
    return Fail(Stopped(StatusText(EndThreadHelper(metrics::HelperEnd::kDied))));
  }
  NoteAnswer();
  try {
    json::Value& r = *reply;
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
      value.exported = std::move(r.at("exported"));
      value.text = std::move(r.at("text").get_ref<std::string&>());
      return value;
    }
    Kind kind = helper_frame::KindOf(r.at("kind").get_ref<const std::string&>());
    if (kind == Kind::kOutOfMemory) {
      // The engine keeps what it once took; a new helper gives it back.
      EndThreadHelper(metrics::HelperEnd::kReplaced);
    }
    return Fail(Error(r.at("message").get<std::string>(), kind));
  } catch (const std::exception& e) {
    EndThreadHelper(metrics::HelperEnd::kDied);
    return Fail(Stopped(fmt::format("unreadable answer: {}", e.what())));
  }
}

}  // namespace service::flow
