/*
 * Turns each client operation into command words built by the detail helpers, sends them through
 * the shared connection object and converts the reply to the operation's result type. Operations
 * on several keys and scripts go through overloads chosen by the connection type, since a cluster
 * must split or route them by key. Pipelines are separate objects that share the connection and
 * hand it their queued commands as one batch.
 */
#include "service/init/redisdb/internal/client_over.h"

#include "service/init/redisdb/internal/commands.h"

namespace service::redisdb {
namespace {

// Commands queued by a Pipeline, sent through one connection kind.
template <class Conn>
class BatchPipeline final : public redisdb::Pipeline {
 public:
  // Shares ownership of the connection object, so a pipeline stays usable after the ClientOver
  // that made it is gone.
  BatchPipeline(std::shared_ptr<Conn> c, bool tx) : conn_(std::move(c)), tx_(tx) {}

 protected:
  Result<std::vector<Result<Reply>>> Send(std::vector<std::vector<std::string>> cmds) override {
    // With tx_ set, the connection wraps the commands in a transaction; otherwise they are just
    // sent together.
    return conn_->DoBatch(cmds, tx_);
  }

 private:
  std::shared_ptr<Conn> conn_;
  bool tx_;
};

}  // namespace

template <class Conn>
Result<std::string> ClientOver<Conn>::Get(std::string_view key) {
  return detail::AsText(conn->Do(detail::GetArgs(key)));
}
template <class Conn>
Result<std::string> ClientOver<Conn>::HGet(std::string_view key, std::string_view field) {
  return detail::AsText(conn->Do(detail::HGetArgs(key, field)));
}
template <class Conn>
Result<std::vector<std::optional<std::string>>> ClientOver<Conn>::HMGet(std::string_view key,
                                                                        const std::vector<std::string>& fields) {
  return detail::AsOptionalTexts(conn->Do(detail::HMGetArgs(key, fields)));
}
template <class Conn>
Result<int64_t> ClientOver<Conn>::Del(const std::vector<std::string>& keys) {
  // CountKeys instead of a plain Do, because on a cluster the keys may belong to different nodes
  // and the counts must be added up.
  return detail::CountKeys(*conn, "DEL", keys);
}
template <class Conn>
Result<int64_t> ClientOver<Conn>::HDel(std::string_view key, const std::vector<std::string>& fields) {
  return detail::AsInt(conn->Do(detail::HDelArgs(key, fields)));
}
template <class Conn>
Result<std::string> ClientOver<Conn>::Set(std::string_view key, std::string_view value,
                                          std::chrono::milliseconds expiration) {
  return detail::AsText(conn->Do(detail::SetArgs(key, value, expiration)));
}
template <class Conn>
Result<int64_t> ClientOver<Conn>::HSet(std::string_view key, const FieldValues& values) {
  // HSET and HMSET share one argument builder; they differ in the command word and in how the
  // reply is read, a count here and a success flag in HMSet.
  return detail::AsInt(conn->Do(detail::HSetArgs("HSET", key, values)));
}
template <class Conn>
Result<bool> ClientOver<Conn>::HMSet(std::string_view key, const FieldValues& values) {
  return detail::AsBool(conn->Do(detail::HSetArgs("HMSET", key, values)));
}
template <class Conn>
Result<bool> ClientOver<Conn>::HSetNX(std::string_view key, std::string_view field, std::string_view value) {
  return detail::AsBool(conn->Do(detail::HSetNXArgs(key, field, value)));
}
template <class Conn>
Result<bool> ClientOver<Conn>::SetNX(std::string_view key, std::string_view value,
                                     std::chrono::milliseconds expiration) {
  return detail::AsBool(conn->Do(detail::SetNXArgs(key, value, expiration)));
}
template <class Conn>
Result<std::map<std::string, std::string>> ClientOver<Conn>::HGetAll(std::string_view key) {
  return detail::AsTextMap(conn->Do(detail::HGetAllArgs(key)));
}
template <class Conn>
Result<int64_t> ClientOver<Conn>::Exists(const std::vector<std::string>& keys) {
  return detail::CountKeys(*conn, "EXISTS", keys);
}
template <class Conn>
Result<Reply> ClientOver<Conn>::Run(const Script& script, const std::vector<std::string>& keys,
                                    const std::vector<std::string>& args) {
  // The digest first: one short command when the server has the script,
  // which it keeps until it restarts or is told to forget.
  auto r = detail::DoKeyed(*conn, detail::EvalArgs("EVALSHA", script.sha1(), keys, args), detail::kEvalKeyIndex);
  // NOSCRIPT means the script did not run, so sending it again in full cannot run it twice. Any
  // other error is returned as it is, because the script may have had effects.
  if (r || !detail::IsNoScript(r.error())) return r;
  return detail::DoKeyed(*conn, detail::EvalArgs("EVAL", script.source(), keys, args), detail::kEvalKeyIndex);
}
template <class Conn>
Status ClientOver<Conn>::RunUnwaited(const Script& script, std::vector<ScriptCall> calls) {
  std::vector<detail::Argv> cmds;
  cmds.reserve(calls.size());
  // The full source goes out each time: this path does not look for NOSCRIPT, so a digest unknown
  // to the server would lose the call.
  for (auto& call : calls) cmds.push_back(detail::EvalArgs("EVAL", script.source(), std::move(call)));
  return detail::PostKeyed(*conn, cmds, detail::kEvalKeyIndex);
}
template <class Conn>
std::unique_ptr<redisdb::Pipeline> ClientOver<Conn>::TxPipeline() {
  return std::make_unique<BatchPipeline<Conn>>(conn, true);
}
template <class Conn>
std::unique_ptr<redisdb::Pipeline> ClientOver<Conn>::Pipeline() {
  return std::make_unique<BatchPipeline<Conn>>(conn, false);
}

// The member definitions are visible only in this source file, so each connection type needs its
// instantiation here.
template class ClientOver<SingleClient>;
template class ClientOver<ClusterClient>;

}  // namespace service::redisdb
