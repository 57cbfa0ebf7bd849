// Script helper processes, the service's side: starting them, their pool and
// the deadline of each evaluation.
#include "service/flow/script_helper.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "service/flow/engine/helper_frame.h"
#include "service/flow/engine/helper_main.h"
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

// The environment a helper starts with: only what the engine reads (the
// time zone for local dates, the locale variables), never the service's
// secrets (the gateway's client secret, passwords in variables). Built once;
// the service's environment does not change after start-up.
std::vector<char*>& HelperEnvironment() {
  static std::vector<std::string> kept = [] {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      const bool wanted = name == "TZ" || name == "TZDIR" || name == "LANG" || name == "LANGUAGE" ||
                          name.starts_with("LC_")
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
                          // The sanitizer runtime's own settings (suppressions among them).
                          || name == "ASAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "UBSAN_OPTIONS" ||
                          name == "TSAN_OPTIONS"
#endif
          ;
      if (wanted) out.emplace_back(entry);
    }
    return out;
  }();
  static std::vector<char*> pointers = [] {
    std::vector<char*> out;
    for (auto& e : kept) out.push_back(e.data());
    out.push_back(nullptr);
    return out;
  }();
  return pointers;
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
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = status;
    Forget();
    return status_;
  }

  // Whether the kernel holds it stopped (SIGSTOP, a debugger).
  bool Stopped() const {
    std::ifstream in(fmt::format("/proc/{}/stat", pid_));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'T' || stat[close + 2] == 't');
  }

  // Kept by the pool, under its lock.
  int pidfd = -1;           // readable once the process has ended
  bool exited = false;      // its pidfd was seen readable
  Clock::time_point idle_since{};
  uint64_t uses = 0;        // evaluations it answered

 private:
  Helper() = default;
  void Forget();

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
  // A group of its own: a signal to the service's group (Ctrl-C in a
  // terminal, a closed terminal's SIGHUP, a supervisor that signals the
  // group) reaches the service alone, which then lets the evaluations of its
  // jobs in hand finish. The helper still ends with the service: the
  // parent-death signal and the end of its socket.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string parent = std::to_string(::getpid());
  std::string mode(kScriptHelperArg);
  std::string name = "ostrel";
  char* argv[] = {name.data(), mode.data(), parent.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv, HelperEnvironment().data());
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
  // Readable once the process ended (the system call itself: the C library
  // header of this release declares no C linkage for it).
  h->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (h->pidfd < 0) {
    const int err = errno;
    h->Kill();
    return errors::Failf("pidfd_open: {}", std::strerror(err));
  }
  {
    std::lock_guard lock(g_pids_mu);
    g_pids.insert(pid);
  }
  metrics::ScriptHelperStarted();
  return h;
}

void Helper::Forget() {
  std::lock_guard lock(g_pids_mu);
  g_pids.erase(pid_);
  pid_ = -1;
}

Error Stopped(std::string_view why, Kind kind = Kind::kPlain) {
  return Error(fmt::format("脚本函数执行错误,script engine stopped: {}", why), kind);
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

// ---------------------------------------------------------------------------
// The pool
//
// Helpers are shared by the threads that evaluate: an evaluation takes the
// helper that answered last (its memory is the warmest), or waits for one.
// One keeper thread starts every helper (the kernel sends a helper its
// parent-death signal when the *thread* that started it ends, so they all
// come from a thread that lives as long as they are wanted), replaces the
// ones that ended, reaps the ones that died while idle (it watches a pidfd
// of each) and ends the ones idle past the idle bound. Evaluations never
// wake it on their usual path: take a helper, evaluate, put it back.

// Most helpers at once before StartScriptHelpers names the figure: enough
// for the evaluating threads of a test or of `try`.
constexpr int kDefaultMostHelpers = 16;

// An evaluation whose helper's resident memory grew by more than this (its
// peak over what it held before) leaves memory the helper keeps: the helper
// is replaced so that the system gets it back. The scripts of the flows run
// in a few megabytes; a result of millions of values takes hundreds.
constexpr int64_t kRecycleBytes = int64_t{64} << 20;

class Pool {
 public:
  // An idle helper, waiting until `deadline` for one.
  Result<std::unique_ptr<Helper>> Take(Clock::time_point deadline, std::chrono::milliseconds limit);
  // Back to the idle list after an answer.
  void Give(std::unique_ptr<Helper> h);
  // Ends a helper that failed or is replaced on purpose; its exit status. A
  // replacement starts at once. Only `counts` ends count towards the restart
  // back-off: deaths no script can have caused.
  int End(std::unique_ptr<Helper> h, metrics::HelperEnd why, bool counts);

  // A large answer was decoded: its memory goes back to the system once the
  // job is likely done with it.
  void ScheduleTrims();

  void SetMost(int most);
  void SetIdleLimit(std::chrono::milliseconds limit);
  void Stop();
  void Wake();

 private:
  void EnsureKeeper();  // under mu_
  void Keep();
  void Forget(Helper* h);  // under mu_: out of the registry

  std::mutex mu_;
  std::condition_variable ready_;                 // an idle helper came
  std::vector<std::unique_ptr<Helper>> idle_;     // back: the one that answered last
  std::vector<Helper*> all_;                      // every live helper, idle or in use
  std::vector<int> retired_fds_;                  // pidfds the keeper may still poll; it closes them
  int waiting_ = 0;                               // evaluations waiting for a helper
  int owed_ = 0;                                  // replacements due
  int most_ = kDefaultMostHelpers;
  std::chrono::milliseconds idle_limit_ = kHelperIdleLimit;
  bool seen_ = false;                             // an evaluation came: keep one helper warm
  std::vector<Clock::time_point> trims_;          // when to give free memory back
  bool stopping_ = false;
  std::thread keeper_;
  bool keeper_alive_ = false;  // keeper_ runs or is being joined by Stop
  int wake_fd_ = -1;
};

// Never destroyed: helpers may still be handed back while the process ends.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

void Pool::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wake_fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void Pool::EnsureKeeper() {
  if (keeper_alive_) return;
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  keeper_ = std::thread([this] { Keep(); });
  keeper_alive_ = true;
}

void Pool::Forget(Helper* h) {
  all_.erase(std::remove(all_.begin(), all_.end(), h), all_.end());
  if (h->pidfd >= 0) {
    if (keeper_alive_) {
      retired_fds_.push_back(h->pidfd);
    } else {
      ::close(h->pidfd);
    }
    h->pidfd = -1;
  }
}

Result<std::unique_ptr<Helper>> Pool::Take(Clock::time_point deadline, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  seen_ = true;
  if (idle_.empty()) {
    EnsureKeeper();
    ++waiting_;
    Wake();
    while (idle_.empty()) {
      if (ready_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
        --waiting_;
        lock.unlock();
        metrics::ScriptHelperRefused();
        std::string why = fmt::format("no helper ready within the time limit ({})", LimitText(limit));
        {
          std::lock_guard restart(g_restart_mu);
          if (g_deaths_in_row >= 2) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(g_next_start - Clock::now());
            why += fmt::format("; {} helper processes ended in a row", g_deaths_in_row);
            if (left.count() > 0) why += fmt::format(", the next starts in {}", LimitText(left));
          }
        }
        return Fail(Error(fmt::format("脚本函数执行错误,script engine unavailable: {}", why),
                          Kind::kInfrastructure));
      }
    }
    --waiting_;
  }
  std::unique_ptr<Helper> h = std::move(idle_.back());
  idle_.pop_back();
  return h;
}

// Whether the helper's process has ended (its pidfd is readable).
bool Ended(const Helper& h) {
  pollfd p{h.pidfd, POLLIN, 0};
  return h.pidfd >= 0 && ::poll(&p, 1, 0) > 0;
}

void Pool::Give(std::unique_ptr<Helper> h) {
  std::lock_guard lock(mu_);
  ++h->uses;
  h->idle_since = Clock::now();
  idle_.push_back(std::move(h));
  if (waiting_ > 0) ready_.notify_one();
}

int Pool::End(std::unique_ptr<Helper> h, metrics::HelperEnd why, bool counts) {
  {
    // Out of the registry and its replacement owed at once: the keeper may
    // see the registry before this helper is reaped.
    std::lock_guard lock(mu_);
    Forget(h.get());
    ++owed_;
  }
  const int status = h->Kill();
  h.reset();
  metrics::ScriptHelperEnded(why);
  if (counts) NoteDeath();
  std::lock_guard lock(mu_);
  EnsureKeeper();
  Wake();
  return status;
}

// The C library's allocator keeps the pages of freed small blocks (the values
// of a large result are millions of them) and gives back only the top of its
// heap. malloc_trim returns every free page. It walks the heap under its
// lock, a few milliseconds when it is large, so it runs only after large
// jobs: 1 s after one ended (the jobs beside it are mostly done by then) and
// 5 s after (for the rest).
void Pool::ScheduleTrims() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // At most two pending: a burst of large answers gives two trims in all.
  trims_.erase(std::remove_if(trims_.begin(), trims_.end(), [&](auto t) { return t - now < std::chrono::seconds(4); }),
               trims_.end());
  trims_.push_back(now + std::chrono::seconds(1));
  trims_.push_back(now + std::chrono::seconds(5));
  EnsureKeeper();
  Wake();
}

void Pool::SetMost(int most) {
  std::lock_guard lock(mu_);
  most_ = std::max(1, most);
}

void Pool::SetIdleLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  idle_limit_ = limit;
  Wake();
}

void Pool::Stop() {
  std::thread keeper;
  std::vector<std::unique_ptr<Helper>> idle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    keeper = std::move(keeper_);
    Wake();
  }
  if (keeper.joinable()) keeper.join();
  {
    std::lock_guard lock(mu_);
    keeper_alive_ = false;
    idle.swap(idle_);
    for (auto& h : idle) Forget(h.get());
    for (int fd : retired_fds_) ::close(fd);
    retired_fds_.clear();
    stopping_ = false;
    seen_ = false;
    owed_ = 0;
  }
  // Each is killed and reaped as it goes.
  idle.clear();
}

void Pool::Keep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    // Starts: for evaluations that wait, for helpers that ended, and one
    // kept warm once evaluations have come.
    for (;;) {
      const int live = static_cast<int>(all_.size());
      // A waiting evaluation takes the replacement of one that ended.
      int want = std::max(waiting_ - static_cast<int>(idle_.size()), owed_);
      if (seen_ && live == 0) want = std::max(want, 1);
      want = std::min(want, most_ - live);
      if (want <= 0) {
        owed_ = 0;  // none is due past the most helpers at once
        break;
      }
      if (auto wait = BackingOff(); wait.count() > 0) {
        next = std::min(next, Clock::now() + wait);
        break;
      }
      lock.unlock();
      auto h = Helper::Start(Executable());
      lock.lock();
      if (!h) {
        NoteDeath();
        continue;
      }
      if (owed_ > 0) --owed_;
      (*h)->idle_since = Clock::now();
      all_.push_back(h->get());
      idle_.push_back(std::move(*h));
      ready_.notify_one();
      if (stopping_) break;
    }
    // Free memory back to the system, when due.
    if (!trims_.empty()) {
      auto due = std::find_if(trims_.begin(), trims_.end(), [&](auto t) { return t <= now; });
      if (due != trims_.end()) {
        trims_.erase(due);
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
        continue;
      }
      next = std::min(next, *std::min_element(trims_.begin(), trims_.end()));
    }
    // Idle past the bound, oldest first, keeping one.
    std::vector<std::unique_ptr<Helper>> ending;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (all_.size() <= 1) break;
      const auto expiry = (*it)->idle_since + idle_limit_;
      if (expiry <= now) {
        Forget(it->get());
        ending.push_back(std::move(*it));
        it = idle_.erase(it);
        continue;
      }
      next = std::min(next, expiry);
      break;  // the later ones went idle later
    }
    if (!ending.empty()) {
      lock.unlock();
      for (auto& h : ending) {
        h.reset();
        metrics::ScriptHelperEnded(metrics::HelperEnd::kIdle);
      }
      lock.lock();
      continue;
    }
    // One that answered and then ended (it was put back before its end was
    // seen): reaped now.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (!(*it)->exited) {
        ++it;
        continue;
      }
      Forget(it->get());
      ending.push_back(std::move(*it));
      it = idle_.erase(it);
      ++owed_;
    }
    if (!ending.empty()) {
      lock.unlock();
      for (auto& h : ending) {
        h.reset();
        metrics::ScriptHelperEnded(metrics::HelperEnd::kDied);
      }
      lock.lock();
      continue;
    }
    // Wait for a wake-up, a helper's end or the next deadline.
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    for (Helper* h : all_) {
      if (!h->exited && h->pidfd >= 0) fds.push_back({h->pidfd, POLLIN, 0});
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    lock.unlock();
    int r = ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (r > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      while (::read(wake_fd_, &count, sizeof count) > 0) {
      }
    }
    std::vector<std::unique_ptr<Helper>> dead;
    for (size_t i = 1; r > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto at = std::find_if(all_.begin(), all_.end(), [&](Helper* h) { return h->pidfd == fds[i].fd; });
      if (at == all_.end()) continue;  // ended by its evaluation meanwhile
      Helper* h = *at;
      h->exited = true;
      // One in use is ended by its evaluation, which sees its socket end.
      auto in_idle = std::find_if(idle_.begin(), idle_.end(), [&](const auto& p) { return p.get() == h; });
      if (in_idle == idle_.end()) continue;
      Forget(h);
      dead.push_back(std::move(*in_idle));
      idle_.erase(in_idle);
      ++owed_;
    }
    for (int fd : retired_fds_) ::close(fd);
    retired_fds_.clear();
    if (!dead.empty()) {
      lock.unlock();
      for (auto& h : dead) {
        h.reset();
        metrics::ScriptHelperEnded(metrics::HelperEnd::kDied);
        // Died while idle: no script ran in it.
        NoteDeath();
      }
      lock.lock();
    }
  }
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

void SetHelperIdleLimit(std::chrono::milliseconds limit) { ThePool().SetIdleLimit(limit); }

Status StartScriptHelpers(int count) {
  ThePool().SetMost(count);
  return {};
}

void StopScriptHelpers() { ThePool().Stop(); }

void ReturnFreeMemorySoon() { ThePool().ScheduleTrims(); }

std::vector<pid_t> ScriptHelperPids() {
  std::lock_guard lock(g_pids_mu);
  return {g_pids.begin(), g_pids.end()};
}

namespace {

// Writes a helper's console output where the service's standard error is.
void WriteConsole(std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

// Sends one request for `calls` to a helper and returns it, or the reason
// no helper could take it ("message too large" when the request exceeds the
// frame bound: the caller splits it).
Result<std::unique_ptr<Helper>> Send(Pool& pool, const json::Value& request, const ScriptLimits& limits) {
  // No helper ready (all busy, starting or restarts backing off): wait for
  // one within the evaluation's own time limit.
  const auto wait_until = Clock::now() + limits.time;
  // A helper that died while idle and was not reaped yet is found when the
  // request cannot be sent; no script ran, so the request goes to another
  // helper once.
  for (int attempt = 0;; ++attempt) {
    auto taken = pool.Take(wait_until, limits.time);
    if (!taken) return Fail(taken.error());
    if (Ended(**taken)) {
      // Killed while idle, not reaped yet: no script ran in it.
      pool.End(std::move(*taken), metrics::HelperEnd::kDied, /*counts=*/true);
      --attempt;
      continue;
    }
    auto s = helper_frame::Write((*taken)->fd(), request);
    if (s) return std::move(*taken);
    if (s.error().message().starts_with("message too large")) {
      pool.Give(std::move(*taken));
      return Fail(s.error());
    }
    const int status = pool.End(std::move(*taken), metrics::HelperEnd::kDied, /*counts=*/true);
    if (attempt > 0) return Fail(Stopped(StatusText(status), Kind::kInfrastructure));
  }
}

// One request's evaluations: appends a result per evaluation that ran (or
// whose helper failed it) to `results`. Returns false when the helper
// skipped the rest (the resolution's budget ran out).
bool EvaluateRequest(std::span<const ScriptCall> calls, Clock::time_point budget_end,
                     const std::function<void(size_t)>& before_answer, size_t first_index,
                     std::vector<Result<ScriptValue>>& results) {
  const ScriptLimits limits = GetScriptLimits();
  json::Value list = json::Value::array();
  for (const auto& call : calls) list.push_back({{"script", call.script}, {"args", call.args}});
  const auto budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - Clock::now()).count();
  json::Value request = {{"v", helper_frame::kVersion},
                         {"calls", std::move(list)},
                         {"budget_ms", std::max<int64_t>(budget_ms, 0)},
                         {"time_ms", limits.time.count()},
                         {"heap_bytes", limits.heap_bytes}};
  Pool& pool = ThePool();
  auto sent = Send(pool, request, limits);
  request = json::Value();
  if (!sent && sent.error().message().starts_with("message too large")) {
    if (calls.size() == 1) {
      results.push_back(Fail(Error("脚本函数执行错误,script arguments too large")));
      return true;
    }
    // Halves until each request fits, the first before the second.
    const size_t half = calls.size() / 2;
    const size_t before = results.size();
    if (!EvaluateRequest(calls.first(half), budget_end, before_answer, first_index, results)) return false;
    if (results.size() - before < half || !results.back()) return true;
    return EvaluateRequest(calls.subspan(half), budget_end, before_answer, first_index + half, results);
  }
  if (!sent) {
    results.push_back(Fail(sent.error()));
    return true;
  }
  std::unique_ptr<Helper> h = std::move(*sent);
  // The helper stops each script itself at the time limit; a second more is
  // for its answer, and answers of quick evaluations may wait for the next
  // one to end before they are sent (engine/helper_main.cpp holds them at
  // most 50 ms before an evaluation starts): an answer is due within two
  // time limits and a second of the one before it. Past that the helper
  // stopped answering (held stopped from outside, or stuck where the engine
  // does not look at its time) and is killed.
  const auto answer_within = 2 * limits.time + std::chrono::seconds(1);
  bool replace = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    json::Budget own;
    json::Budget* budget = JobBudget();
    auto reply = h->reader().Read(Clock::now() + answer_within, budget != nullptr ? *budget : own);
    if (!reply && reply.error().is(Kind::kJobLimit)) {
      // The answer was read whole and dropped unbuilt: the helper is fine, but
      // it built that much itself. The rest of its answers are not read.
      before_answer(first_index + i);
      pool.End(std::move(h), metrics::HelperEnd::kReplaced, /*counts=*/false);
      results.push_back(
          Fail(Error("脚本函数执行错误,script result too large: " + reply.error().message(), Kind::kJobLimit)));
      return true;
    }
    if (!reply) {
      before_answer(first_index + i);
      if (reply.error().is(Kind::kTimeout)) {
        // Held stopped: none of the script's doing.
        const bool held = h->Stopped();
        pool.End(std::move(h), metrics::HelperEnd::kDeadline, /*counts=*/false);
        results.push_back(Fail(Stopped(fmt::format("the helper stopped answering{} (no answer within the time limit "
                                                   "of {} and 1s more); it was killed",
                                                   held ? ", held stopped" : "", LimitText(limits.time)),
                                       held ? Kind::kInfrastructure : Kind::kTimeout)));
        return true;
      }
      // The socket ended or failed: the helper died (or is dying) while it
      // ran this job's script, which may have caused it. It fails this job
      // alone and does not hold back the helpers of others.
      results.push_back(
          Fail(Stopped(StatusText(pool.End(std::move(h), metrics::HelperEnd::kDied, /*counts=*/false)))));
      return true;
    }
    NoteAnswer();
    const size_t mark = results.size();
    bool announced = false;
    try {
      json::Value& r = *reply;
      // A message of another version, or an answer out of turn, is not read
      // as this evaluation's result. The helper's last-resort answers
      // (out of memory, a request it could not read) name no index: they
      // answer the evaluation at hand.
      if (r.at("v").get<int>() != helper_frame::kVersion) throw std::runtime_error("answer of another version");
      if (r.contains("index") && r.at("index").get<size_t>() != i) throw std::runtime_error("answer out of turn");
      const bool last = r.at("last").get<bool>();
      if (r.contains("skipped")) {
        if (!last || i == 0) throw std::runtime_error("bad skip");
        pool.Give(std::move(h));
        return false;
      }
      before_answer(first_index + i);
      announced = true;
      if (const auto& console = r.at("console").get_ref<const std::string&>(); !console.empty()) {
        WriteConsole(console);
      }
      // What the request took beyond what the helper held before it (on its
      // last answer).
      const auto grown = r.contains("grown") ? r.at("grown").get<int64_t>() : 0;
      replace = replace || grown > kRecycleBytes;
      if (r.at("ok").get<bool>()) {
        ScriptValue value;
        value.exported = std::move(r.at("exported"));
        value.text = std::move(r.at("text").get_ref<std::string&>());
        results.push_back(std::move(value));
      } else {
        Kind kind = helper_frame::KindOf(r.at("kind").get_ref<const std::string&>());
        // The engine keeps what it once took; a new helper gives it back.
        replace = replace || kind == Kind::kOutOfMemory;
        results.push_back(Fail(Error(r.at("message").get<std::string>(), kind)));
        if (!last) throw std::runtime_error("a failure that is not the last answer");
      }
      if (last != (!results.back() || i + 1 == calls.size())) throw std::runtime_error("answers end out of turn");
    } catch (const std::exception& e) {
      if (!announced) before_answer(first_index + i);
      pool.End(std::move(h), metrics::HelperEnd::kDied, /*counts=*/false);
      // A result taken before the check failed is not one.
      results.resize(mark);
      results.push_back(Fail(Stopped(fmt::format("unreadable answer: {}", e.what()))));
      return true;
    }
    if (!results.back()) break;
  }
  if (replace) {
    pool.End(std::move(h), metrics::HelperEnd::kReplaced, /*counts=*/false);
  } else {
    pool.Give(std::move(h));
  }
  return true;
}

}  // namespace

std::vector<Result<ScriptValue>> EvaluateBatchInHelper(std::span<const ScriptCall> calls,
                                                       Clock::time_point budget_end,
                                                       const std::function<void(size_t)>& before_answer) {
  std::vector<Result<ScriptValue>> results;
  for (size_t first = 0; first < calls.size(); first += helper_frame::kMaxBatch) {
    const size_t n = std::min(helper_frame::kMaxBatch, calls.size() - first);
    const size_t before = results.size();
    if (!EvaluateRequest(calls.subspan(first, n), budget_end, before_answer, first, results)) break;
    if (results.size() - before < n || !results.back()) break;
    if (first + n < calls.size() && Clock::now() >= budget_end) break;
  }
  return results;
}

Result<ScriptValue> EvaluateInHelper(std::string_view script, const std::vector<json::Value>& args) {
  const ScriptCall call{std::string(script), args};
  auto results = EvaluateBatchInHelper(std::span<const ScriptCall>(&call, 1), Clock::now() + std::chrono::hours(1),
                                       [](size_t) {});
  return std::move(results.front());
}

}  // namespace service::flow
