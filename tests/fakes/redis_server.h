// Real redis-server processes for tests: a single server or a small local
// Redis Cluster, each on free 127.0.0.1 ports with its own temporary folder.
// Every process is killed when its object is destroyed, and also when the
// test binary exits or the thread that started it ends (so start servers
// from a thread that outlives them, e.g. the test's main thread).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ostrel::testing {

// A loopback port that was free a moment ago (bound to port 0 and released).
int FreePort();

class RedisServer {
 public:
  // Starts redis-server (with requirepass when password is not empty) and
  // waits until it answers PING. Null when it could not be started.
  // extra_args are added to the server's command line.
  static std::unique_ptr<RedisServer> Start(std::string password = "",
                                            std::vector<std::string> extra_args = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:<port>"
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }
  // The server process (to stop and continue it).
  pid_t pid() const { return pid_; }

  // Terminates the server and waits for it to end.
  void Stop();
  // Kills the server with SIGKILL and waits for it to end.
  void Kill();
  // Starts it again on the same port (after Stop or Kill, or stops it first);
  // true when it answers PING again.
  bool Restart();

  // Runs one command through a fresh connection (AUTH first when the server
  // has a password). True for a reply that is not an error. The reply, when
  // asked for, is its text: strings and status as they are, integers in
  // decimal, nil as "(nil)", arrays as their elements, one per line (nested
  // arrays flattened), errors as the server's text.
  bool Command(std::vector<std::string> argv, std::string* reply = nullptr) const;

 private:
  RedisServer() = default;
  bool Launch();

  int port_ = 0;
  int cluster_port_ = 0;
  pid_t pid_ = -1;
  std::string password_;
  std::string dir_;
  std::vector<std::string> extra_args_;
  friend class RedisCluster;
};

class RedisCluster {
 public:
  // Starts `masters` servers with cluster mode on, joins them with
  // `redis-cli --cluster create ... --cluster-replicas 0 --cluster-yes` and
  // waits until every node reports the cluster state ok and the same map.
  static std::unique_ptr<RedisCluster> Start(int masters = 3);
  ~RedisCluster();

  std::vector<std::string> addrs() const;
  size_t size() const { return nodes_.size(); }
  RedisServer& node(size_t i) { return *nodes_[i]; }
  // The node whose address is addr, or null.
  RedisServer* NodeByAddr(const std::string& addr);
  // Runtime id of node i (CLUSTER MYID).
  std::string NodeId(size_t i) const;
  // Index of the node that owns the slot, or -1.
  int OwnerOfSlot(int slot) const;
  // Moves one slot and its keys from node `from` to node `to`, in full
  // (IMPORTING, MIGRATING, MIGRATE of every key, SETSLOT NODE on every node).
  bool MoveSlot(int slot, size_t from, size_t to);
  // The first half of a move: IMPORTING on `to`, MIGRATING on `from`.
  bool BeginMove(int slot, size_t from, size_t to);
  // Moves one key of a slot in migration from node `from` to node `to`.
  bool MigrateKey(const std::string& key, size_t from, size_t to);
  // The last half of a move: SETSLOT NODE on every node, then waits until all
  // nodes agree on the owner.
  bool FinishMove(int slot, size_t to);

 private:
  RedisCluster() = default;
  bool WaitConsistent() const;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace ostrel::testing
