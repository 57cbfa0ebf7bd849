/*
 * Runs commands against one Redis server and puts the typed Client operations on top. SingleClient
 * parses its address once: a good one yields a connection pool, a bad one an error that Do and
 * DoBatch return at once. Both borrow a connection, make one round trip and turn the raw replies
 * into results. RedisClient encodes the arguments, calls Do and decodes the reply, while its
 * pipelines end in DoBatch.
 */
#include <algorithm>
#include <thread>

#include "service/init/redisdb/commands.h"

namespace service::redisdb {

using detail::Argv;

// The constructor sets either pool or addr_error, so commands must test addr_error before they
// touch pool.
struct SingleClient::Impl {
  Options opts;
  std::optional<detail::Addr> addr;
  std::optional<Error> addr_error;  // a bad address fails every command
  std::unique_ptr<detail::Pool> pool;
};

SingleClient::SingleClient(Options opts) : impl_(std::make_unique<Impl>()) {
  if (opts.pool_size <= 0) {
    // hardware_concurrency may return 0 when the count is unknown; taking at least 1 keeps the
    // default pool at 10 or more. With 8 processors it is 80.
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    opts.pool_size = 10 * static_cast<int64_t>(cpus);
  }
  // Parsed before opts is moved from, because the view points into opts.addrs.
  auto addr = detail::ParseAddr(opts.addrs.empty() ? std::string_view() : opts.addrs.front());
  impl_->opts = std::move(opts);
  if (addr) {
    impl_->addr = *addr;
    // Reads impl_->opts, since the local opts has been moved away by now.
    impl_->pool = std::make_unique<detail::Pool>(*addr, impl_->opts,
                                                 static_cast<size_t>(impl_->opts.pool_size));
  } else {
    impl_->addr_error = addr.error();
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
SingleClient::~SingleClient() = default;

const Options& SingleClient::options() const { return impl_->opts; }

size_t SingleClient::PoolOpen() const { return impl_->pool ? impl_->pool->open() : 0; }

Result<Reply> SingleClient::Do(const std::vector<std::string>& argv) {
  if (impl_->addr_error) return errors::Fail(*impl_->addr_error);
  auto conn = impl_->pool->Get();
  if (!conn) return errors::Fail(std::move(conn.error()));
  // A failed round trip is returned as it is; an error reply or the null reply arrives as a good
  // round trip and becomes an error in ToResult.
  auto r = (*conn)->RoundTrip(argv);
  if (!r) return errors::Fail(std::move(r.error()));
  return detail::ToResult(std::move(*r));
}

Result<std::vector<Result<Reply>>> SingleClient::DoBatch(
    const std::vector<std::vector<std::string>>& cmds, bool tx) {
  if (impl_->addr_error) return errors::Fail(*impl_->addr_error);
  static const Argv kMulti{"MULTI"};
  static const Argv kExec{"EXEC"};
  // Holds pointers to the caller's commands, not copies, so cmds must stay alive until the round
  // trip is over. With tx, 3 commands make 5 entries.
  std::vector<const Argv*> batch;
  batch.reserve(cmds.size() + 2);
  if (tx) batch.push_back(&kMulti);
  for (const auto& c : cmds) batch.push_back(&c);
  if (tx) batch.push_back(&kExec);
  auto conn = impl_->pool->Get();
  if (!conn) return errors::Fail(std::move(conn.error()));
  auto r = (*conn)->RoundTrip(batch);
  if (!r) return errors::Fail(std::move(r.error()));
  // The server also answers MULTI and EXEC themselves, so TxResults is told how many commands the
  // caller queued.
  if (tx) return detail::TxResults(std::move(*r), cmds.size());
  return detail::ToResults(std::move(*r));
}

Status SingleClient::Ping() {
  auto r = Do({"PING"});
  if (!r) return errors::Fail(std::move(r.error()));
  return {};
}

Status SingleClient::Close() {
  if (impl_->pool) {
    if (!impl_->pool->Close()) return errors::Fail(detail::ClosedError());
    return {};
  }
  if (impl_->addr_error) {
    // Nothing was opened; a second close is still an error.
    impl_->addr_error = detail::ClosedError();
    return {};
  }
  return errors::Fail(detail::ClosedError());
}

// --- RedisClient ----------------------------------------------------------

namespace {

// Shares ownership of the client, so a pipeline still works after the RedisClient that made it is
// gone.
class SinglePipeline final : public redisdb::Pipeline {
 public:
  SinglePipeline(std::shared_ptr<SingleClient> c, bool tx) : client_(std::move(c)), tx_(tx) {}

 protected:
  Result<std::vector<Result<Reply>>> Send(std::vector<std::vector<std::string>> cmds) override {
    return client_->DoBatch(cmds, tx_);
  }

 private:
  std::shared_ptr<SingleClient> client_;
  bool tx_;
};

}  // namespace

Result<std::string> RedisClient::Get(std::string_view key) {
  // A missing key is the null reply, which Do has already made an error, so it cannot pass for an
  // empty value.
  return detail::AsText(Client->Do(detail::GetArgs(key)));
}
Result<std::string> RedisClient::HGet(std::string_view key, std::string_view field) {
  return detail::AsText(Client->Do(detail::HGetArgs(key, field)));
}
Result<std::vector<std::optional<std::string>>> RedisClient::HMGet(
    std::string_view key, const std::vector<std::string>& fields) {
  // Missing fields are nulls inside the array reply, so they do not fail the command as a whole.
  return detail::AsOptionalTexts(Client->Do(detail::HMGetArgs(key, fields)));
}
Result<int64_t> RedisClient::Del(const std::vector<std::string>& keys) {
  return detail::AsInt(Client->Do(detail::KeysArgs("DEL", keys)));
}
Result<int64_t> RedisClient::HDel(std::string_view key, const std::vector<std::string>& fields) {
  return detail::AsInt(Client->Do(detail::HDelArgs(key, fields)));
}
Result<std::string> RedisClient::Set(std::string_view key, std::string_view value,
                                     std::chrono::milliseconds expiration) {
  return detail::AsText(Client->Do(detail::SetArgs(key, value, expiration)));
}
Result<int64_t> RedisClient::HSet(std::string_view key, const FieldValues& values) {
  return detail::AsInt(Client->Do(detail::HSetArgs("HSET", key, values)));
}
Result<bool> RedisClient::HMSet(std::string_view key, const FieldValues& values) {
  return detail::AsBool(Client->Do(detail::HSetArgs("HMSET", key, values)));
}
Result<bool> RedisClient::HSetNX(std::string_view key, std::string_view field,
                                 std::string_view value) {
  return detail::AsBool(Client->Do(detail::HSetNXArgs(key, field, value)));
}
Result<bool> RedisClient::SetNX(std::string_view key, std::string_view value,
                                std::chrono::milliseconds expiration) {
  // SETNX answers 1 or 0, while SET with NX answers OK or null, so AsBool is given different reply
  // forms depending on the expiration.
  return detail::AsBool(Client->Do(detail::SetNXArgs(key, value, expiration)));
}
Result<std::map<std::string, std::string>> RedisClient::HGetAll(std::string_view key) {
  return detail::AsTextMap(Client->Do(detail::HGetAllArgs(key)));
}
Result<int64_t> RedisClient::Exists(const std::vector<std::string>& keys) {
  return detail::AsInt(Client->Do(detail::KeysArgs("EXISTS", keys)));
}
std::unique_ptr<redisdb::Pipeline> RedisClient::TxPipeline() {
  // The flag makes DoBatch add MULTI and EXEC; nothing is sent before Exec.
  return std::make_unique<SinglePipeline>(Client, true);
}
std::unique_ptr<redisdb::Pipeline> RedisClient::Pipeline() {
  return std::make_unique<SinglePipeline>(Client, false);
}

}  // namespace service::redisdb
