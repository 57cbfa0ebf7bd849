// The delete-property job: for every asset listed in a job's configuration,
// remove the listed keys from the asset's custom properties and write the map
// back through the platform API.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/lease.h"
#include "internal/app/entity/entity.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/flow/flow.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/json/json.h"

namespace app::bll {

// Serialises the jobs that change one asset within this process, so two
// jobs changing the same asset at once cannot erase each other's deletions,
// and only one thread per process waits for the asset's lease in Redis
// (which does the same across replicas). One entry per asset id in use;
// entries go away with their last holder, so the table never holds more ids
// than the jobs in hand list.
class AssetLocks {
 public:
  // Holds the assets named (repeats allowed), locked one by one in the order
  // of their ids, so that two jobs never wait for each other, waiting no
  // later than `until`.
  class Guard {
   public:
    Guard(AssetLocks& owner, std::vector<std::string> ids, std::chrono::steady_clock::time_point until);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // False when one of the assets stayed locked by another job past the
    // bound: then none is held. `waitedFor` names it.
    bool held() const { return held_; }
    const std::string& waitedFor() const { return waitedFor_; }

   private:
    AssetLocks& owner_;
    std::vector<std::string> ids_;
    bool held_ = false;
    std::string waitedFor_;
  };

 private:
  struct Entry {
    bool held = false;
    int users = 0;  // holder plus waiters
  };
  mutable std::mutex tableMutex_;  // guards entries_
  std::condition_variable released_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// A job's activation deadline as the handler sees it: before an asset's
// fetch, when less is left than the asset can take (a fetch and a
// write-back, each within the request limit, and the margin), the deadline
// is moved out with UpdateJobTimeout, so that the engine does not hand the
// job to another replica while this one still works on it.
class JobClock {
 public:
  JobClock(service::zeebe::JobClient& client, const service::zeebe::Job& job,
           std::chrono::milliseconds jobTimeout);
  // Extends the deadline when less than `needed` is left. A gateway without
  // the command, or a failed call, leaves it as it is (a warning for the
  // latter).
  void Ensure(std::chrono::milliseconds needed);

 private:
  service::zeebe::JobClient& client_;
  int64_t key_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds jobTimeout_;
};

class DeleteProperty {
 public:
  // `zeebe` opens the worker (Start); a handler driven by hand (tests) may
  // go without. `redis` holds the asset leases, `api` reads and writes the
  // assets. With a lease, a job's fetches and write-backs run under leases
  // in Redis on its assets, so that replicas never undo each other's
  // removals; without one (a deployment of one replica) there is none.
  // `flow`: the retry back-off of a job failed by the service's trouble
  // (Job.RetryBackOff) and the job's decoding budget.
  DeleteProperty(std::shared_ptr<service::zeebe::ZbClient> zeebe, std::shared_ptr<service::redisdb::Client> redis,
                 std::shared_ptr<service::api::Client> api, std::optional<LeaseSettings> lease,
                 service::flow::FlowSettings flow = {});

  // Opens the job worker for the configured job type (FlowTypeName); returns its cleanup,
  // which closes the worker and waits until the jobs in hand have finished.
  std::function<void()> Start();

  // The per-job entry, called on one of the worker's handler threads.
  void handleJobNew(service::zeebe::JobClient& client, const service::zeebe::Job& job);

  // The task-specific step: decode the tuples and delete the keys.
  // `clock`, when given, keeps the job's deadline ahead of its work.
  service::errors::Result<std::optional<service::json::Value>> handler(std::string_view projectID,
                                                                       const service::json::Value& data,
                                                                       JobClock* clock = nullptr);

 private:
  // Longest wait for another job of this process to let go of an asset.
  std::chrono::milliseconds LockWait() const;
  // An asset whose record answers to another id than the one listed: its
  // removal written under the lock and lease of the record's own id, after
  // a fetch under them.
  service::errors::Status WriteAlias(std::string_view projectID, const entity::DeleteTuple& tuple,
                                     const std::string& recordID);

  const std::shared_ptr<service::zeebe::ZbClient> zeebe_;
  const std::shared_ptr<service::redisdb::Client> redis_;
  const std::shared_ptr<service::api::Client> api_;
  const std::optional<LeaseSettings> lease_;
  const service::flow::FlowSettings flow_;
  AssetLocks assetLocks_;
};

// The handler's steps one by one, each with the job's failure texts, so that
// `ostrel try` runs the very same checks without writing anything.
//
// The converted configuration as the job's tuples ("格式转换错误:...").
service::errors::Result<std::vector<entity::DeleteTuple>> DecodeTuples(const service::json::Value& data);
// A tuple the handler can act on: one with an asset id ("未查询到资产:").
service::errors::Status CheckTuple(const entity::DeleteTuple& tuple);
// The asset a tuple names ("根据ID查询资产出错:..." when it cannot be read,
// "未查询到资产:<id>" when the platform has none).
service::errors::Result<entity::Device> FetchAsset(service::api::Client& apiClient, std::string_view projectID,
                                                   const entity::DeleteTuple& tuple);
// Removes the tuple's keys from the fetched asset's custom map. False when
// the asset has no custom properties: nothing is written for it. An asset
// record without an id cannot be written back ("未查询到资产:<id>").
service::errors::Result<bool> RemoveKeys(entity::Device& asset, const entity::DeleteTuple& tuple);

// Fetches an asset; a JSON null answer gives no asset. A failed fetch (an
// answer that is not a JSON object, or a record that is not an asset) is
// logged as a warning (its text cut to errors::kMaxQuoted bytes) and
// returned as the error.
service::errors::Result<std::optional<entity::Device>> queryNodeById(
    service::api::Client& apiClient, std::string_view projectID, std::string_view id);

// Writes the custom map back as {"custom": ...}, under the asset's lease
// (`leases` null: none), through the write-back's owner (writeback.h).
service::errors::Status resetProperty(service::api::Client& apiClient, AssetLeases* leases,
                                      std::string_view projectID, std::string_view leaseID, std::string_view id,
                                      std::map<std::string, service::json::Value> custom);

}  // namespace app::bll
