#include "internal/app/bll/deleter.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/app/bll/internal/writeback.h"
#include "internal/app/config/config.h"
#include "service/errors/quote.h"
#include "service/flow/flow.h"
#include "service/flow/script_helper.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace app::bll {

namespace api = service::api;
namespace json = service::json;
namespace redisdb = service::redisdb;
namespace zeebe = service::zeebe;
using service::errors::Error;
using service::errors::Result;
using service::errors::Status;
using service::errors::Wrap;

AssetLocks::Guard::Guard(AssetLocks& owner, std::vector<std::string> ids, std::chrono::steady_clock::time_point until)
    : owner_(owner), ids_(std::move(ids)) {
  // In one order for every job, so that two jobs never wait for each other.
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  std::unique_lock lock(owner_.tableMutex_);
  // Counted as waiting for all of them at once, so that their holders see it.
  for (const auto& id : ids_) ++owner_.entries_.try_emplace(id).first->second.users;
  size_t taken = 0;
  for (; taken < ids_.size(); ++taken) {
    auto it = owner_.entries_.find(ids_[taken]);
    if (!owner_.released_.wait_until(lock, until, [&] { return !it->second.held; })) break;
    it->second.held = true;
  }
  held_ = taken == ids_.size();
  if (held_) return;
  // Gave up: nothing stays held or counted.
  waitedFor_ = ids_[taken];
  for (size_t i = 0; i < ids_.size(); ++i) {
    auto it = owner_.entries_.find(ids_[i]);
    if (i < taken) it->second.held = false;
    if (--it->second.users == 0) owner_.entries_.erase(it);
  }
  ids_.clear();
  lock.unlock();
  owner_.released_.notify_all();
}

AssetLocks::Guard::~Guard() {
  if (ids_.empty()) return;
  {
    std::lock_guard lock(owner_.tableMutex_);
    for (const auto& id : ids_) {
      auto it = owner_.entries_.find(id);
      it->second.held = false;
      if (--it->second.users == 0) owner_.entries_.erase(it);
    }
  }
  owner_.released_.notify_all();
}

namespace {

// Another job of this process held an asset past the wait bound: the job
// runs again later (the engine's retry, after its back-off).
Error LockNotHad(const AssetLocks::Guard& guard, std::chrono::milliseconds waited) {
  return service::errors::Rekind(
      Error(fmt::format("资产租约错误:asset {}: another job of this process holds it; gave up after waiting {} ms",
                        guard.waitedFor(), waited.count())),
      service::errors::Kind::kInfrastructure);
}

}  // namespace

DeleteProperty::DeleteProperty(std::shared_ptr<zeebe::ZbClient> zeebe, std::shared_ptr<redisdb::Client> redis,
                               std::shared_ptr<api::Client> api, std::optional<LeaseSettings> lease,
                               service::flow::FlowSettings flow)
    : zeebe_(std::move(zeebe)),
      redis_(std::move(redis)),
      api_(std::move(api)),
      lease_(std::move(lease)),
      flow_(flow) {}

std::function<void()> DeleteProperty::Start() {
  zeebe::JobWorkerConfig cfg;
  cfg.jobType = config::C.FlowTypeName;
  cfg.handler = [this](zeebe::JobClient& client, const zeebe::Job& job) { handleJobNew(client, job); };
  // At most one script helper per handler thread; none starts before the
  // first script.
  if (auto started = service::flow::StartScriptHelpers(cfg.concurrency); !started) {
    service::logger::Warnf("script helpers not set up: {}", started.error().message());
  }
  std::shared_ptr<zeebe::JobWorker> worker = zeebe::OpenJobWorker(zeebe_, std::move(cfg));
  service::metrics::WatchJobsInHand([held = std::weak_ptr(worker)] { auto w = held.lock(); return w ? w->Held() : 0; });
  return [worker] {
    worker->Close();
    worker->AwaitClose();
    // The jobs in hand are done: the idle helpers and their keeper end.
    service::flow::StopScriptHelpers();
  };
}

JobClock::JobClock(zeebe::JobClient& client, const zeebe::Job& job, std::chrono::milliseconds jobTimeout)
    : client_(client), key_(job.key()), jobTimeout_(jobTimeout) {
  // The engine's deadline is wall-clock milliseconds; ours run on the steady clock.
  const auto left = std::chrono::milliseconds(job.deadline()) -
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch());
  deadline_ = std::chrono::steady_clock::now() + (job.deadline() > 0 ? left : jobTimeout);
}

void JobClock::Ensure(std::chrono::milliseconds needed) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline_ - now >= needed) return;
  const auto timeout = std::max(jobTimeout_, needed);
  auto moved = client_.UpdateJobTimeout(key_, timeout, now + std::chrono::seconds(10));
  if (!moved) {
    service::logger::Warnf("job {}: its deadline could not be moved out ({}); it may be handed out again while "
                           "it runs",
                           key_, service::errors::Cut(moved.error().message()));
    return;
  }
  if (*moved) deadline_ = now + timeout;
}

void DeleteProperty::handleJobNew(zeebe::JobClient& client, const zeebe::Job& job) {
  JobClock clock(client, job, zeebe::JobWorkerConfig{}.jobTimeout);
  service::flow::Flow(service::flow::kReportTimeout, client, &job, *api_,
                      [this, &clock](std::string_view projectID, const json::Value& data) {
                        return handler(projectID, data, &clock);
                      },
                      flow_);
}

std::chrono::milliseconds DeleteProperty::LockWait() const {
  return lease_ ? lease_->waitLimit : LeaseSettings{}.waitLimit;
}

Result<std::optional<json::Value>> DeleteProperty::handler(std::string_view projectID,
                                                          const json::Value& data, JobClock* clock) {
  auto tuples = DecodeTuples(data);
  if (!tuples) return std::unexpected(tuples.error());
  // Every tuple is checked before any asset is touched.
  std::vector<std::string> ids;
  ids.reserve(tuples->size());
  for (const auto& tuple : *tuples) {
    if (auto s = CheckTuple(tuple); !s) return std::unexpected(s.error());
    ids.push_back(tuple.DeviceId);
  }
  // The job holds its assets from its first fetch to its last write-back:
  // in this process, then across replicas. The leases go when the handler
  // returns, on every path, but for one kept after a write whose outcome is
  // unknown.
  AssetLocks::Guard guard(assetLocks_, ids, std::chrono::steady_clock::now() + LockWait());
  if (!guard.held()) return std::unexpected(LockNotHad(guard, LockWait()));
  std::optional<AssetLeases> leases;
  if (lease_) {
    auto taken = AssetLeases::Acquire(*redis_, *lease_, projectID, ids,
                                      std::chrono::steady_clock::now() + lease_->waitLimit);
    if (!taken) return std::unexpected(taken.error());
    leases.emplace(std::move(*taken));
  }
  AssetLeases* leased = leases ? &*leases : nullptr;
  // What one asset can take: its fetch and its write-back, each within the
  // request limit, and the margin.
  const LeaseSettings limits = lease_.value_or(LeaseSettings{});
  const std::chrono::milliseconds perAsset = 2 * limits.requestLimit + limits.margin;
  for (const auto& tuple : *tuples) {
    if (clock) clock->Ensure(perAsset);
    if (leases) {
      if (auto live = leases->BeforeFetch(tuple.DeviceId); !live) return std::unexpected(live.error());
    }
    auto device = FetchAsset(*api_, projectID, tuple);
    if (!device) return std::unexpected(device.error());
    auto write = RemoveKeys(*device, tuple);
    if (!write) return std::unexpected(write.error());
    if (!*write) continue;
    // The write goes to the record's id. Listed by that id (here or in
    // another tuple of this job), it is under this job's lock and lease.
    const bool own = device->Id == tuple.DeviceId || std::binary_search(ids.begin(), ids.end(), device->Id);
    if (!own) {
      if (auto s = WriteAlias(projectID, tuple, device->Id); !s) return std::unexpected(s.error());
      continue;
    }
    if (auto s = resetProperty(*api_, leased, projectID, device->Id, device->Id, std::move(device->Custom)); !s) {
      return std::unexpected(s.error());
    }
  }
  // Given up before the in-process locks are, so a job of this process
  // waiting for one of the assets asks for its lease after the release.
  if (leases) leases->Release();
  return std::optional<json::Value>();
}

Status DeleteProperty::WriteAlias(std::string_view projectID, const entity::DeleteTuple& tuple,
                                  const std::string& recordID) {
  // Taken out of id order while the job's own are held: both waits are
  // bounded, so two jobs that alias each other's assets cost time, never
  // a hang.
  AssetLocks::Guard guard(assetLocks_, {recordID}, std::chrono::steady_clock::now() + LockWait());
  if (!guard.held()) return std::unexpected(LockNotHad(guard, LockWait()));
  std::optional<AssetLeases> leases;
  if (lease_) {
    auto taken = AssetLeases::Acquire(*redis_, *lease_, projectID, {recordID},
                                      std::chrono::steady_clock::now() + lease_->waitLimit);
    if (!taken) return std::unexpected(taken.error());
    leases.emplace(std::move(*taken));
    if (auto live = leases->BeforeFetch(recordID); !live) return live;
  }
  // Fetched again under the record's own lease: the first read was not
  // covered by it.
  entity::DeleteTuple byRecord{recordID, tuple.PropertyKey};
  auto device = FetchAsset(*api_, projectID, byRecord);
  if (!device) return std::unexpected(device.error());
  if (device->Id != recordID) {
    return std::unexpected(Error(fmt::format("删除资产属性报错:asset {} answers as {}, and {} as {}; nothing written",
                                             tuple.DeviceId, recordID, recordID, device->Id)));
  }
  auto write = RemoveKeys(*device, byRecord);
  if (!write) return std::unexpected(write.error());
  if (!*write) return {};
  return resetProperty(*api_, leases ? &*leases : nullptr, projectID, recordID, recordID,
                       std::move(device->Custom));
}

Result<std::vector<entity::DeleteTuple>> DecodeTuples(const json::Value& data) {
  std::vector<entity::DeleteTuple> tuples;
  if (auto s = json::CopyByJson(&tuples, &data); !s) {
    return std::unexpected(Wrap(std::move(s.error()), "格式转换错误:"));
  }
  return tuples;
}

Status CheckTuple(const entity::DeleteTuple& tuple) {
  // An empty id would address the collection itself (core/node/_id/).
  if (tuple.DeviceId.empty()) return std::unexpected(Error("未查询到资产:"));
  return {};
}

Result<entity::Device> FetchAsset(api::Client& apiClient, std::string_view projectID,
                                  const entity::DeleteTuple& tuple) {
  auto device = queryNodeById(apiClient, projectID, tuple.DeviceId);
  if (!device) return std::unexpected(Wrap(std::move(device.error()), "根据ID查询资产出错:"));
  if (!*device) return std::unexpected(Error("未查询到资产:" + tuple.DeviceId));
  return std::move(**device);
}

Result<bool> RemoveKeys(entity::Device& asset, const entity::DeleteTuple& tuple) {
  if (asset.Custom.empty()) return false;
  // The write-back goes to the fetched record's id; without one it would go
  // to the collection (core/node/).
  if (asset.Id.empty()) return std::unexpected(Error("未查询到资产:" + tuple.DeviceId));
  for (const auto& key : tuple.PropertyKey) asset.Custom.erase(key);
  return true;
}

Result<std::optional<entity::Device>> queryNodeById(api::Client& apiClient,
                                                    std::string_view projectID,
                                                    std::string_view id) {
  entity::Device device;
  api::Headers headers{{"x-request-project", std::string(projectID)}};
  json::Value answer;
  // Only a JSON object (or null) is an answer about the asset; a page from a
  // proxy or an empty answer would otherwise read as an asset without
  // custom properties, and the job would complete having removed nothing.
  auto fetched = apiClient.FindNodeObjectById(headers, id, &answer);
  // A record without the shape of an asset counts as a failed fetch.
  if (fetched && !answer.is_null()) fetched = entity::FromJson(answer, device);
  if (!fetched) {
    // The record quotes at most kMaxQuoted bytes; the job's failure message
    // is cut where it is reported.
    service::logger::Warnln("根据ID查询资产出错:", service::errors::Cut(fetched.error().message()));
    return std::unexpected(fetched.error());
  }
  if (answer.is_null()) return std::optional<entity::Device>();
  return std::optional<entity::Device>(std::move(device));
}

Status resetProperty(api::Client& apiClient, AssetLeases* leases, std::string_view projectID,
                     std::string_view leaseID, std::string_view id, std::map<std::string, json::Value> custom) {
  return WriteBack(apiClient, leases, projectID, leaseID).Run(id, std::move(custom));
}

}  // namespace app::bll
