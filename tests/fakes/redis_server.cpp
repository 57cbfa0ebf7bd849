/*
 * Starts and controls local redis-server processes, alone or joined into a cluster, and talks to
 * them through short-lived hiredis connections. Start picks ports and a folder, and Launch spawns
 * the server, records it in a process-wide table and polls with PING until it answers. Stop, Kill
 * and a failed Launch take the process out of that table again; whatever is still in it at exit is
 * killed by an atexit handler. The cluster methods issue commands to individual nodes, and a slot
 * move runs in the order BeginMove, MigrateKey for the keys, FinishMove.
 */
#include "tests/fakes/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <map>
#include <sstream>
#include <thread>

namespace ostrel::testing {
namespace {

// Every live child with its working folder: killed, reaped and the folder
// removed at exit, for the servers a test keeps for the whole process and
// never destroys.
std::mutex g_children_mu;
// The map is allocated once and never freed, so it still exists when the exit handler runs,
// whatever the order of static destruction.
std::map<pid_t, std::string>& Children() {
  static auto* s = new std::map<pid_t, std::string>();
  return *s;
}

pid_t g_owner = 0;  // the process that started them

void KillAllChildren() {
  // A forked copy of the test process that exits leaves them alone.
  if (::getpid() != g_owner) return;
  std::lock_guard<std::mutex> lock(g_children_mu);
  for (const auto& [p, dir] : Children()) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
    // Removal errors are dropped, since an exception thrown from an exit handler would terminate
    // the process.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
}

void Track(pid_t p, const std::string& dir) {
  // The first tracked child fixes the owner pid and registers the handler, so a process that
  // starts no server has no cleanup to run.
  static std::once_flag once;
  std::call_once(once, [] {
    g_owner = ::getpid();
    std::atexit(KillAllChildren);
  });
  std::lock_guard<std::mutex> lock(g_children_mu);
  Children()[p] = dir;
}

void Untrack(pid_t p) {
  std::lock_guard<std::mutex> lock(g_children_mu);
  Children().erase(p);
}

// Spawn uses execv, which does not search PATH, so the lookup happens here. If nothing is found
// the bare name is returned, and the exec normally fails with the child exiting with 127.
std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/bin:/usr/local/bin";
  std::stringstream ss(dirs);
  std::string d;
  while (std::getline(ss, d, ':')) {
    // An empty PATH entry would mean the current directory; it is skipped.
    if (d.empty()) continue;
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// Forks and executes argv with stdout and stderr sent to log_path. The child
// dies with the thread that started it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  // The argument array is built before the fork, because the child of a multi-threaded process
  // should not allocate memory before exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come. A changed parent
  // pid reveals that, so the child leaves by itself.
  if (::getppid() != parent) ::_exit(127);
  // Appending keeps the output of earlier runs when Restart launches the server again with the
  // same log.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Recursion flattens nested arrays: ["a", ["b", 3]] becomes "a\nb\n3". An empty array adds
// nothing, which MoveSlot uses to see that a slot has no keys left.
void AppendReply(const redisReply* r, std::string& out) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      // The explicit length keeps strings with embedded NUL bytes whole.
      out.append(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out += std::to_string(r->integer);
      break;
    case REDIS_REPLY_NIL:
      out += "(nil)";
      break;
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += "\n";
        AppendReply(r->element[i], out);
      }
      break;
    default:
      break;
  }
}

bool RunCommand(int port, const std::string& password, const std::vector<std::string>& argv,
                std::string* reply) {
  // Five seconds limit the connection attempt; the 30 seconds set after it limit each command.
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (c == nullptr) return false;
  // A failed connection still yields a context, which holds the error text and has to be freed
  // after that text is copied.
  if (c->err) {
    if (reply) *reply = c->errstr;
    redisFree(c);
    return false;
  }
  redisSetTimeout(c, timeval{30, 0});
  if (!password.empty()) {
    // %b takes a pointer and a length, so a password with spaces stays one argument.
    auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %b", password.data(), password.size()));
    bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
    if (!ok) {
      if (reply) *reply = "AUTH failed";
      redisFree(c);
      return false;
    }
  }
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    // Passing lengths lets arguments be empty or hold arbitrary bytes. The pointers borrow from
    // argv, which outlives the call.
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
  // No reply at all means the connection failed or timed out, so the reason comes from the
  // context.
  if (r == nullptr) {
    if (reply) *reply = c->errstr;
    redisFree(c);
    return false;
  }
  // An error reply makes the result false, but its text is still handed to the caller below.
  bool ok = r->type != REDIS_REPLY_ERROR;
  if (reply) {
    reply->clear();
    AppendReply(r, *reply);
  }
  freeReplyObject(r);
  redisFree(c);
  return ok;
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

std::unique_ptr<RedisServer> RedisServer::Start(std::string password,
                                                std::vector<std::string> extra_args) {
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->password_ = std::move(password);
  s->extra_args_ = std::move(extra_args);
  char tmpl[] = "/tmp/ostrel-redis-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  s->dir_ = tmpl;
  bool cluster = false;
  // Only the presence of the flag counts here; its value is not looked at.
  for (const auto& a : s->extra_args_) cluster = cluster || a == "--cluster-enabled";
  // FreePort releases the port before the server binds it, so another process can take it in
  // between. Each attempt therefore draws fresh ports.
  for (int attempt = 0; attempt < 8; ++attempt) {
    s->port_ = FreePort();
    s->cluster_port_ = cluster ? FreePort() : 0;
    // Zero means no port was found. The two calls can also return the same number, because the
    // first port is already released when the second is drawn.
    if (s->port_ == 0 || s->port_ == s->cluster_port_) continue;
    if (s->Launch()) return s;
  }
  return nullptr;
}

bool RedisServer::Launch() {
  // With snapshots and the append-only file both off, data does not survive a restart unless extra
  // arguments change that. Staying in the foreground keeps the server our direct child, so pid_
  // can be signalled and waited for.
  std::vector<std::string> argv = {FindProgram("redis-server"),
                                   "--port", std::to_string(port_),
                                   "--bind", "127.0.0.1",
                                   "--save", "",
                                   "--appendonly", "no",
                                   "--dir", dir_,
                                   "--daemonize", "no",
                                   "--loglevel", "warning"};
  if (!password_.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password_);
  }
  if (cluster_port_ != 0) {
    argv.push_back("--cluster-port");
    argv.push_back(std::to_string(cluster_port_));
  }
  for (const auto& a : extra_args_) argv.push_back(a);
  pid_ = Spawn(argv, dir_ + "/server.log");
  if (pid_ < 0) return false;
  Track(pid_, dir_);
  for (int i = 0; i < 200; ++i) {  // up to about 10 s
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it died: port taken, bad args
      Untrack(pid_);
      pid_ = -1;
      return false;
    }
    std::string reply;
    // Any other answer, such as an error while the server is not ready, leads to another round.
    if (RunCommand(port_, password_, {"PING"}, &reply) && reply == "PONG") return true;
    Pause();
  }
  // A server that runs but never answered is ended here, so a later attempt does not leave it
  // behind.
  Kill();
  return false;
}

RedisServer::~RedisServer() {
  // The process must be gone before its working folder is deleted.
  Kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string RedisServer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The server gets about 10 s (200 rounds of 50 ms) to end by itself before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      Untrack(pid_);
      pid_ = -1;
      return;
    }
    Pause();
  }
  Kill();
}

// SIGKILL also ends a server paused with SIGSTOP, so the blocking wait returns. Setting pid_ to -1
// makes a repeated call do nothing.
void RedisServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  Untrack(pid_);
  pid_ = -1;
}

// Port, folder, password and extra arguments are kept, so addr() stays valid for clients across
// the restart.
bool RedisServer::Restart() {
  Stop();
  // The port can stay busy for a moment after the old process ends.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Launch()) return true;
    Pause();
  }
  return false;
}

bool RedisServer::Command(std::vector<std::string> argv, std::string* reply) const {
  return RunCommand(port_, password_, argv, reply);
}

// --- cluster ---------------------------------------------------------------

std::unique_ptr<RedisCluster> RedisCluster::Start(int masters) {
  std::unique_ptr<RedisCluster> c(new RedisCluster());
  for (int i = 0; i < masters; ++i) {
    // The relative config file name resolves inside each server's own --dir, so nodes do not share
    // it.
    auto s = RedisServer::Start("", {"--cluster-enabled", "yes",
                                     "--cluster-config-file", "nodes.conf",
                                     "--cluster-node-timeout", "5000",
                                     "--cluster-require-full-coverage", "yes"});
    if (!s) return nullptr;
    c->nodes_.push_back(std::move(s));
  }
  std::vector<std::string> argv = {FindProgram("redis-cli"), "--cluster", "create"};
  for (const auto& n : c->nodes_) argv.push_back(n->addr());
  // With no replicas every node is a master, and redis-cli refuses to create a cluster of fewer
  // than three.
  argv.insert(argv.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  std::string log = c->nodes_[0]->dir() + "/cluster-create.log";
  pid_t pid = Spawn(argv, log);
  if (pid < 0) return nullptr;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "redis-cli --cluster create failed, see %s\n", log.c_str());
    return nullptr;
  }
  // redis-cli may finish before every node has learned the full slot map, so the nodes themselves
  // are asked.
  if (!c->WaitConsistent()) return nullptr;
  return c;
}

RedisCluster::~RedisCluster() = default;

std::vector<std::string> RedisCluster::addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->addr());
  return out;
}

RedisServer* RedisCluster::NodeByAddr(const std::string& addr) {
  for (auto& n : nodes_)
    if (n->addr() == addr) return n.get();
  return nullptr;
}

std::string RedisCluster::NodeId(size_t i) const {
  std::string id;
  if (!nodes_[i]->Command({"CLUSTER", "MYID"}, &id)) return "";
  return id;
}

int RedisCluster::OwnerOfSlot(int slot) const {
  // Each node's own line of CLUSTER NODES lists its slots from field 9 on.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    std::string nodes;
    if (!nodes_[i]->Command({"CLUSTER", "NODES"}, &nodes)) continue;
    std::stringstream ss(nodes);
    std::string line;
    while (std::getline(ss, line)) {
      // The flag "myself" marks the line of the node that answers.
      if (line.find("myself") == std::string::npos) continue;
      std::stringstream ls(line);
      std::string tok;
      int field = 0;
      while (ls >> tok) {
        // The eight fields before the slots include the id, address, flags and link state.
        if (++field <= 8) continue;
        if (tok.front() == '[') continue;  // a slot in migration
        auto dash = tok.find('-');
        int lo = std::atoi(tok.c_str());
        // "0-5460" gives lo 0 and hi 5460, so slot 5000 matches; a lone "7" gives 7 for both.
        int hi = dash == std::string::npos ? lo : std::atoi(tok.c_str() + dash + 1);
        if (slot >= lo && slot <= hi) return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// The target is prepared first: once the source is MIGRATING it redirects clients for missing keys
// to the target, which must already accept them.
bool RedisCluster::BeginMove(int slot, size_t from, size_t to) {
  std::string s = std::to_string(slot);
  return nodes_[to]->Command({"CLUSTER", "SETSLOT", s, "IMPORTING", NodeId(from)}) &&
         nodes_[from]->Command({"CLUSTER", "SETSLOT", s, "MIGRATING", NodeId(to)});
}

bool RedisCluster::MigrateKey(const std::string& key, size_t from, size_t to) {
  std::string out;
  bool ok = nodes_[from]->Command({"MIGRATE", "127.0.0.1", std::to_string(nodes_[to]->port()),
                                   key, "0", "5000"},
                                  &out);
  // NOKEY counts as success, because a key that expired or was deleted meanwhile leaves nothing to
  // move.
  return ok && (out == "OK" || out == "NOKEY");
}

bool RedisCluster::FinishMove(int slot, size_t to) {
  std::string s = std::to_string(slot);
  std::string id = NodeId(to);
  // The new owner is told first, so it already claims the slot when the other nodes start pointing
  // to it.
  bool ok = nodes_[to]->Command({"CLUSTER", "SETSLOT", s, "NODE", id});
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // The command stands left of "&& ok" so that every node is told even after one has failed.
    if (i != to) ok = nodes_[i]->Command({"CLUSTER", "SETSLOT", s, "NODE", id}) && ok;
  }
  return ok && WaitConsistent();
}

bool RedisCluster::MoveSlot(int slot, size_t from, size_t to) {
  if (!BeginMove(slot, from, to)) return false;
  std::string s = std::to_string(slot);
  // Migrated keys leave the source, so asking again returns the next batch. With 250 keys the
  // batches are 100, 100, 50 and then an empty one, which ends the loop.
  for (;;) {
    std::string keys;
    if (!nodes_[from]->Command({"CLUSTER", "GETKEYSINSLOT", s, "100"}, &keys)) return false;
    if (keys.empty()) break;
    std::stringstream ks(keys);
    std::string k;
    // The reply has one key per line, so this works for key names without a newline.
    while (std::getline(ks, k)) {
      if (!MigrateKey(k, from, to)) return false;
    }
  }
  return FinishMove(slot, to);
}

bool RedisCluster::WaitConsistent() const {
  for (int i = 0; i < 400; ++i) {  // up to about 20 s
    bool ok = true;
    std::string first;
    for (size_t n = 0; n < nodes_.size() && ok; ++n) {
      std::string info;
      // Besides an ok state, all 16384 slots must be assigned as this node sees it.
      ok = nodes_[n]->Command({"CLUSTER", "INFO"}, &info) &&
           info.find("cluster_state:ok") != std::string::npos &&
           info.find("cluster_slots_assigned:16384") != std::string::npos;
      std::string slots;
      ok = ok && nodes_[n]->Command({"CLUSTER", "SLOTS"}, &slots);
      if (n == 0) first = slots;
      // Node 0's slot map is the reference; the other nodes must return exactly the same text, so
      // a node with an outdated owner causes another round.
      ok = ok && slots == first;
    }
    if (ok) return true;
    Pause();
  }
  return false;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was. If any step fails,
  // the result stays 0.
  a.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace ostrel::testing
