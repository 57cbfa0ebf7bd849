/*
 * Runs commands against one server through a connection pool. Each call stops at a stored address
 * error, borrows a connection, exchanges words for replies and gives the connection back when the
 * local handle is destroyed. The keyed helpers at the end offer the same signatures as the cluster
 * client's, so the key index is ignored here.
 */
#include "service/init/redisdb/internal/single.h"

#include <algorithm>
#include <thread>

#include "service/init/redisdb/internal/commands.h"

namespace service::redisdb {

using detail::Argv;

// The constructor sets either pool or addr_error, so code that has passed the addr_error test may
// use pool without checking it.
struct SingleClient::Impl {
  Options opts;
  std::optional<detail::Addr> addr;
  std::optional<Error> addr_error;  // a bad address fails every command
  std::unique_ptr<detail::Pool> pool;
};

SingleClient::SingleClient(Options opts) : impl_(std::make_unique<Impl>()) {
  if (opts.pool_size <= 0) {
    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1. Eight
    // threads give a pool of 80.
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    opts.pool_size = 10 * static_cast<int64_t>(cpus);
  }
  // Just the first address is used, and an empty list gives the local default. The view points
  // into opts, so it must be parsed before opts is moved.
  auto addr = detail::ParseAddr(opts.addrs.empty() ? std::string_view() : opts.addrs.front());
  impl_->opts = std::move(opts);
  if (addr) {
    impl_->addr = *addr;
    impl_->pool = std::make_unique<detail::Pool>(*addr, impl_->opts,
                                                 static_cast<size_t>(impl_->opts.pool_size));
  } else {
    impl_->addr_error = addr.error();
  }
}

SingleClient::~SingleClient() = default;

const Options& SingleClient::options() const { return impl_->opts; }

size_t SingleClient::PoolOpen() const { return impl_->pool ? impl_->pool->open() : 0; }

Result<Reply> SingleClient::Do(const std::vector<std::string>& argv) {
  if (impl_->addr_error) return errors::Fail(*impl_->addr_error);
  auto conn = impl_->pool->Get();
  if (!conn) return errors::Fail(std::move(conn.error()));
  auto r = (*conn)->RoundTrip(argv);
  if (!r) return errors::Fail(std::move(r.error()));
  return detail::ToResult(std::move(*r));
}

Result<std::vector<Result<Reply>>> SingleClient::DoBatch(
    const std::vector<std::vector<std::string>>& cmds, bool tx) {
  if (impl_->addr_error) return errors::Fail(*impl_->addr_error);
  static const Argv kMulti{"MULTI"};
  static const Argv kExec{"EXEC"};
  // Holds pointers, so the command texts are not copied; cmds outlives the round trip. MULTI, the
  // commands and EXEC travel in one batch on one connection, because a transaction belongs to its
  // connection.
  std::vector<const Argv*> batch;
  batch.reserve(cmds.size() + 2);
  if (tx) batch.push_back(&kMulti);
  for (const auto& c : cmds) batch.push_back(&c);
  if (tx) batch.push_back(&kExec);
  auto conn = impl_->pool->Get();
  if (!conn) return errors::Fail(std::move(conn.error()));
  auto r = (*conn)->RoundTrip(batch);
  if (!r) return errors::Fail(std::move(r.error()));
  if (tx) return detail::TxResults(std::move(*r), cmds.size());
  return detail::ToResults(std::move(*r));
}

Status SingleClient::Post(const std::vector<const Argv*>& cmds) {
  if (impl_->addr_error) return errors::Fail(*impl_->addr_error);
  // Returns before a connection is borrowed for nothing.
  if (cmds.empty()) return {};
  auto conn = impl_->pool->Get();
  if (!conn) return errors::Fail(std::move(conn.error()));
  // The connection goes back to the pool with its replies unread, and its next user takes them in.
  return (*conn)->Post(cmds);
}

Status SingleClient::Ping() {
  auto r = Do({"PING"});
  if (!r) return errors::Fail(std::move(r.error()));
  return {};
}

Status SingleClient::Close() {
  if (impl_->pool) {
    // The pool object is kept after closing, so borrowed connections can still return to it and
    // later commands get the closed error from Get.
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

Result<Reply> detail::DoKeyed(SingleClient& c, const Argv& argv, int) { return c.Do(argv); }

Status detail::PostKeyed(SingleClient& c, const std::vector<Argv>& cmds, int) {
  std::vector<const Argv*> batch;
  batch.reserve(cmds.size());
  for (const auto& cmd : cmds) batch.push_back(&cmd);
  return c.Post(batch);
}

Result<int64_t> detail::CountKeys(SingleClient& c, std::string_view cmd, const std::vector<std::string>& keys) {
  // One server holds all the keys, so a single command returns the whole count.
  return AsInt(c.Do(KeysArgs(cmd, keys)));
}

}  // namespace service::redisdb
