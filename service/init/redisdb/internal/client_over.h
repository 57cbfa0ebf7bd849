// The Client over one kind of connection (SingleClient or ClusterClient):
// each operation sends its command words through `conn` and decodes the reply.
#pragma once

#include <memory>

#include "service/init/redisdb/internal/cluster.h"
#include "service/init/redisdb/internal/single.h"
#include "service/init/redisdb/redisdb.h"

namespace service::redisdb {

// Conn must offer Do and DoBatch, and the detail overloads DoKeyed, PostKeyed and CountKeys must
// accept it. A new connection kind needs those plus an explicit instantiation.
template <class Conn>
class ClientOver final : public Client {
 public:
  explicit ClientOver(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
  // Shared with the pipelines made from this client, which keep it alive on their own.
  std::shared_ptr<Conn> conn;

  Result<std::string> Get(std::string_view key) override;
  Result<std::string> HGet(std::string_view key, std::string_view field) override;
  Result<std::vector<std::optional<std::string>>> HMGet(
      std::string_view key, const std::vector<std::string>& fields) override;
  // On a cluster this becomes one command per slot, so keys of different slots are not deleted
  // atomically, and an error can come after some are already gone.
  Result<int64_t> Del(const std::vector<std::string>& keys) override;
  Result<int64_t> HDel(std::string_view key, const std::vector<std::string>& fields) override;
  Result<std::string> Set(std::string_view key, std::string_view value,
                          std::chrono::milliseconds expiration) override;
  Result<int64_t> HSet(std::string_view key, const FieldValues& values) override;
  Result<bool> HMSet(std::string_view key, const FieldValues& values) override;
  Result<bool> HSetNX(std::string_view key, std::string_view field,
                      std::string_view value) override;
  Result<bool> SetNX(std::string_view key, std::string_view value,
                     std::chrono::milliseconds expiration) override;
  Result<std::map<std::string, std::string>> HGetAll(std::string_view key) override;
  Result<int64_t> Exists(const std::vector<std::string>& keys) override;
  Result<Reply> Run(const Script& script, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args) override;
  // Over a cluster the replies are still waited for, since a redirect has to be followed.
  Status RunUnwaited(const Script& script, std::vector<ScriptCall> calls) override;
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;
};

// Client over a single server.
using RedisClient = ClientOver<SingleClient>;
// Client over a Redis Cluster.
using RedisClusterClient = ClientOver<ClusterClient>;
// Stops including files from instantiating the members themselves; the definitions are linked from
// the explicit instantiations in client_over.cpp.
extern template class ClientOver<SingleClient>;
extern template class ClientOver<ClusterClient>;

}  // namespace service::redisdb
