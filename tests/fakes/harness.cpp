/*
 * Runs a service binary as a child process and prepares the peers, token and YAML configuration it
 * works with. Launch gives each child a temporary folder that holds its output files, and the
 * process object owns that folder. Running is where a child's end is noticed and its status kept;
 * Wait and WaitForStderr poll through it, and the signalling methods rely on the flag it sets.
 * Peers::Start has to succeed before SeedToken or Config is called, because both use the redis
 * pointer it fills.
 */
#include "tests/fakes/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fakes/processes.h"

extern char** environ;

namespace ostrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so the template has to be a writable string of our own.
  std::string tmpl = (fs::temp_directory_path() / "ostrel-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is flushed before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::unique_ptr<ServiceProcess> ServiceProcess::Launch(const std::string& binary,
                                                       const std::vector<std::string>& args,
                                                       const std::vector<std::string>& env, bool own_group) {
  std::unique_ptr<ServiceProcess> p(new ServiceProcess());
  p->dir_ = std::make_unique<TempDir>();
  p->outPath_ = p->dir_->path() + "/stdout";
  p->errPath_ = p->dir_->path() + "/stderr";

  std::vector<std::string> argvStore{binary};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers borrow the strings in argvStore, so that vector must be complete before this
  // loop and stay unchanged until the spawn. The same holds for envStore and envp below.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reads of standard input meet end of file at once instead of taking the test runner's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, p->outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, p->errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with no signals blocked, whatever the test runner did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  // An ignored signal stays ignored across exec, so dispositions are reset too; otherwise a runner
  // that ignores SIGINT would pass that on to the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    // Group 0 means a new group whose id is the child's own pid, which is the equality SignalGroup
    // checks.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The mask, defaults and group set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // On failure pid_ is still -1, so destroying p signals nothing and just removes the folder.
  if (rc != 0) return nullptr;
  p->pid_ = pid;
  return p;
}

ServiceProcess::~ServiceProcess() {
  // Once reaped, the pid may belong to another process, so it is signalled only while ended_ is
  // false. The wait runs before dir_ is destroyed, so the child is gone when its folder is
  // removed.
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ServiceProcess::Signal(int sig) const {
  if (pid_ > 0 && !ended_) kill(pid_, sig);
}

void ServiceProcess::SignalGroup(int sig) const {
  // Only a group the child leads: never the test runner's own.
  if (pid_ > 0 && !ended_ && getpgid(pid_) == pid_) kill(-pid_, sig);
}

bool ServiceProcess::Running() {
  if (ended_) return false;
  int st = 0;
  // WNOHANG returns 0 while the child runs. A child can be reaped only once, so the status is
  // stored here for later calls.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    ended_ = true;
    status_ = st;
    return false;
  }
  return true;
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the clock, so even a zero timeout yields the status of one that
  // has already ended. Exit code 3 gives 3; death by SIGKILL gives -1.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return -1;
}

std::string ServiceProcess::Stdout() const { return ReadFile(outPath_); }
std::string ServiceProcess::Stderr() const { return ReadFile(errPath_); }

bool ServiceProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stderr().find(text) != std::string::npos) return true;
    // The text may have been written between the read above and the child's end, so the now final
    // output is read once more.
    if (!Running()) return Stderr().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Peers::Start() {
  redis = RedisServer::Start();
  // Evaluation stops at the first failure: the platform is not started without redis, nor the
  // gateway without the platform.
  return redis && platform.Start() && gateway.Start();
}

bool Peers::SeedToken(const std::string& project, const std::string& accessToken) {
  // Unix time in seconds; 86400 is 24 * 60 * 60.
  long long expires = static_cast<long long>(std::time(nullptr)) + 86400;
  // The access token is inserted verbatim, so it must already be valid inside a JSON string.
  std::string token = "{\"tokenType\":\"Bearer\",\"expiresAt\":" + std::to_string(expires) +
                      ",\"accessToken\":\"" + accessToken + "\"}";
  return redis->Command({"HSET", "authToken", project, token});
}

std::string Peers::Config(const std::string& jobType, int logLevel, const std::string& metricsAddress) const {
  std::ostringstream c;
  c << "RunMode: test\n"
    << "FlowTypeName: " << jobType << "\n"
    << "Log:\n  Level: " << logLevel << "\n  Format: text\n  Output: stderr\n"
    << "Zeebe:\n  GatewayAddress: " << gateway.addr() << "\n  UsePlaintextConnection: true\n"
    << "Redis:\n  Type: single\n  Addrs:\n    - " << redis->addr() << "\n"
    << "API:\n  Schema: http\n  Host: " << platform.host() << "\n  Timeout: 5\n";
  if (!metricsAddress.empty()) c << "Metrics:\n  Address: " << metricsAddress << "\n";
  return c.str();
}

// A variable that is set but empty counts as unset; then the path fixed at build time is used, or
// the bare name if none was defined.
std::string ServiceBinary() {
  // A wrapper (a profiler, a debugger) can stand in for the binary.
  if (const char* path = std::getenv("OSTREL_SERVICE_BINARY"); path != nullptr && *path != '\0') return path;
#ifdef OSTREL_BINARY
  return OSTREL_BINARY;
#else
  return "ostrel";
#endif
}

}  // namespace ostrel::testing
