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
//
// A job holds the leases of all the assets it lists from its first fetch to
// its last write-back (AssetLeases).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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
  // A lease taken (or last checked) longer ago than this is checked in Redis
  // before a write-back (a restarted or failed-over Redis loses leases);
  // for a younger one its remaining time, known locally, is enough.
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

// The leases of one job's assets: taken together before the job's first
// fetch, given up together after its last write-back (or when it fails).
// Taking them all at once costs one round trip to Redis per job, and giving
// them up one write, however many assets the job lists.
//
// They are taken in the order of their asset ids, and a job waits for a
// lease another holds while holding only leases that come before it, so two
// jobs never wait for each other (on any replica).
class AssetLeases {
 public:
  // Takes the lease of every asset named (in any order, repeats allowed):
  // every free one in one batch, then, for one another holds, waits with
  // back-off until `waitUntil`, the leases after it given back meanwhile.
  // A take Redis fails (a lost answer, a failed cluster node) releases every
  // token it sent and is tried again with the same back-off. Fails with
  // "资产租约错误:" and a text naming the asset and the cause when the wait
  // ends; the leases taken are given up.
  static service::errors::Result<AssetLeases> Acquire(service::redisdb::Client& redis, const LeaseSettings& settings,
                                                      std::string_view projectID, std::vector<std::string> assetIDs,
                                                      std::chrono::steady_clock::time_point waitUntil);

  AssetLeases(AssetLeases&& other) noexcept;
  AssetLeases& operator=(AssetLeases&&) = delete;
  AssetLeases(const AssetLeases&) = delete;
  AssetLeases& operator=(const AssetLeases&) = delete;
  ~AssetLeases();

  // Right before an asset's fetch: makes sure its lease outlasts the fetch's
  // time limit. Known locally while the job is young; else the lease is
  // renewed in Redis, taken again if it ran out and nobody took it. An error
  // means the asset may not be fetched for its write-back.
  [[nodiscard]] service::errors::Status BeforeFetch(std::string_view assetID);

  // Right before an asset's write-back: makes sure its lease outlasts the
  // write-back's own time limit. After a quick fetch the remaining time is
  // known without asking Redis; otherwise the lease is extended in Redis if
  // it is still ours. An error means no write-back may go out.
  [[nodiscard]] service::errors::Status Confirm(std::string_view assetID);

  // Keeps an asset's lease until its time to live runs out instead of giving
  // it up: a write whose outcome is unknown may still land meanwhile, and no
  // replica may read the asset before it has. Returns the time left (zero
  // for a lease not held).
  std::chrono::milliseconds Keep(std::string_view assetID);

  // Gives every lease up (those still ours), in one write not waited for
  // (redisdb::Client::RunUnwaited). A failure is logged; the leases then end
  // by themselves when their time runs out.
  void Release();

 private:
  struct Lease {
    std::string assetID;
    std::string key;
    std::string token;  // 128 random bits, new for each take
    // When the lease was asked for (so it ends no earlier than taken + ttl
    // by the server's clock) and for how long.
    std::chrono::steady_clock::time_point taken;
    std::chrono::milliseconds ttl{0};
    bool held = false;
  };

  AssetLeases(service::redisdb::Client& redis, const LeaseSettings& settings);
  Lease* Find(std::string_view assetID);
  // Gives up the leases among `leases` still held (one write).
  void GiveUp(std::vector<Lease*> leases);

  service::redisdb::Client* redis_;
  LeaseSettings settings_;
  std::vector<Lease> leases_;  // by asset id
};

}  // namespace app::bll
