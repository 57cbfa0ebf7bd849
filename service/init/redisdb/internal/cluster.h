// The client of a Redis Cluster: a slot map and one pool per node.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/internal/conn.h"

namespace service::redisdb {

class ClusterClient {
 public:
  explicit ClusterClient(Options opts);
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  // Sends one command to the node of its key (argv[key_index], default 1;
  // -1 for a command without a key, sent to any master).
  Result<Reply> Do(const std::vector<std::string>& argv, int key_index = 1);
  // Sends the commands grouped by node (by slot and MULTI/EXEC when tx); the
  // key of each command is its second word.
  Result<std::vector<Result<Reply>>> DoBatch(const std::vector<std::vector<std::string>>& cmds,
                                             bool tx);
  // Reads the slot map (when not yet read), then PING to one master.
  Status Ping();
  Status Close();
  // Reads the slot map again from the known nodes.
  Status ReloadSlots();
  // The address serving a key's slot in the current map ("" when unknown).
  std::string NodeOf(std::string_view key);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// One command routed by its word `keyIndex` (a script without keys goes to
// any master).
Result<Reply> DoKeyed(ClusterClient& c, const Argv& argv, int keyIndex);
// Commands sent one by one, each reply waited for, to follow a redirect.
Status PostKeyed(ClusterClient& c, const std::vector<Argv>& cmds, int keyIndex);
// DEL or EXISTS: one command per slot, the counts added.
Result<int64_t> CountKeys(ClusterClient& c, std::string_view cmd, const std::vector<std::string>& keys);

}  // namespace detail
}  // namespace service::redisdb
