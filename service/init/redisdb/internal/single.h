// The client of one server: a bounded pool of connections.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/internal/conn.h"

namespace service::redisdb {

class SingleClient {
 public:
  explicit SingleClient(Options opts);
  ~SingleClient();
  SingleClient(const SingleClient&) = delete;
  SingleClient& operator=(const SingleClient&) = delete;

  // Sends one command and reads its reply. An error reply and the null reply
  // come back as errors.
  Result<Reply> Do(const std::vector<std::string>& argv);
  // Sends the commands in one batch (wrapped in MULTI/EXEC when tx).
  Result<std::vector<Result<Reply>>> DoBatch(const std::vector<std::vector<std::string>>& cmds,
                                             bool tx);
  // Writes the commands in one batch without waiting for their replies (see
  // Conn::Post).
  Status Post(const std::vector<const std::vector<std::string>*>& cmds);
  Status Ping();
  // Closes every pooled connection; later commands fail. A second Close fails.
  Status Close();

  // Connections open now (idle and borrowed).
  size_t PoolOpen() const;
  const Options& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// The keyed commands of ClientOver on one server, where the key plays no part.
Result<Reply> DoKeyed(SingleClient& c, const Argv& argv, int keyIndex);
Status PostKeyed(SingleClient& c, const std::vector<Argv>& cmds, int keyIndex);
Result<int64_t> CountKeys(SingleClient& c, std::string_view cmd, const std::vector<std::string>& keys);

}  // namespace detail
}  // namespace service::redisdb
