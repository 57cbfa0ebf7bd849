// A lease in Redis on one asset, so that the fetch and the write-back of an
// asset's custom map run for one job at a time across every replica of the
// service. The write-back sends the whole map; without the lease, a replica
// that fetched before another's write-back would put the other's removed
// keys back.
//
// The lease is one key per project and asset, "ostrel:lease:<project>:<asset
// id>", set with SET NX and a time to live to a random token of its holder.
// Only the holder's token releases or extends it (compare-and-delete and
// compare-and-PEXPIRE scripts), so a holder whose lease ran out and went to
// another replica can never release or extend the new holder's lease. Each
// command names one key, so it works on a Redis Cluster as it is.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/init/redisdb/redisdb.h"

namespace app::bll {

struct LeaseSettings {
  // The time limit of one REST request (API.Timeout): the lease covers the
  // fetch and the write-back, each bounded by it, plus the margin.
  std::chrono::milliseconds requestLimit{std::chrono::seconds(60)};
  std::chrono::milliseconds margin{std::chrono::seconds(5)};
  // Longest time one job waits for leases that others hold, over all its
  // assets: well under the job's activation timeout (300 s), so a job that
  // gives up is failed (and retried by the engine) while still its own.
  std::chrono::milliseconds waitLimit{std::chrono::seconds(60)};
  // A fetch slower than this is followed by a check of the lease in Redis
  // before the write-back (a restarted or failed-over Redis loses leases);
  // after a quicker one the lease's remaining time, known locally, is enough.
  std::chrono::milliseconds recheckAfter{std::chrono::seconds(1)};
  // Waiting for a lease another holds: from the first value, growing by the
  // factor up to the second, each wait stretched by up to 40% of jitter (so
  // at most 20 tries a second, fewer as the wait goes on).
  std::chrono::milliseconds backoffInitial{50};
  std::chrono::milliseconds backoffMax{1000};
  double backoffFactor = 1.5;
};

// The lease key of an asset.
std::string LeaseKey(std::string_view projectID, std::string_view assetID);

// One held lease. Released by Release or when destroyed.
class AssetLease {
 public:
  // Takes the lease, waiting (with back-off) while another holds it, until
  // `waitUntil`. Fails with "资产租约错误:" and a text naming the asset and
  // the cause when the wait ends or Redis fails.
  static service::errors::Result<AssetLease> Acquire(service::redisdb::Client& redis, const LeaseSettings& settings,
                                                     std::string_view projectID, std::string_view assetID,
                                                     std::chrono::steady_clock::time_point waitUntil);

  AssetLease(AssetLease&& other) noexcept;
  AssetLease& operator=(AssetLease&&) = delete;
  AssetLease(const AssetLease&) = delete;
  AssetLease& operator=(const AssetLease&) = delete;
  ~AssetLease();

  // Right before the write-back: makes sure the lease outlasts the
  // write-back's own time limit. After a quick fetch the remaining time is
  // known without asking Redis; otherwise the lease is extended in Redis if
  // it is still ours. An error means no write-back may go out.
  [[nodiscard]] service::errors::Status Confirm();

  // Gives the lease up (if still ours). A failure is logged; the lease then
  // ends by itself when its time runs out.
  void Release();

  const std::string& key() const { return key_; }

 private:
  AssetLease(service::redisdb::Client& redis, const LeaseSettings& settings, std::string assetID, std::string key,
             std::string token, std::chrono::steady_clock::time_point taken, std::chrono::milliseconds ttl);

  service::redisdb::Client* redis_;
  LeaseSettings settings_;
  std::string assetID_;
  std::string key_;
  std::string token_;
  // When the lease was asked for (so it ends no earlier than taken_ + ttl_
  // by the server's clock) and for how long.
  std::chrono::steady_clock::time_point taken_;
  std::chrono::milliseconds ttl_;
  bool held_ = false;
};

}  // namespace app::bll
