#include "internal/app/bll/lease.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace app::bll {

namespace metrics = service::metrics;
namespace redisdb = service::redisdb;
using service::errors::Error;
using service::errors::Result;
using service::errors::Status;
using service::errors::Wrap;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Deletes the key only while it holds the caller's token.
const redisdb::Script kRelease(R"(if redis.call("GET", KEYS[1]) == ARGV[1] then
  return redis.call("DEL", KEYS[1])
end
return 0)");

// Sets the key's time to live (ms) while it holds the caller's token, or
// sets it to the token when nobody holds it: 1 when the caller holds it.
const redisdb::Script kRenew(R"(local holder = redis.call("GET", KEYS[1])
if holder == ARGV[1] then
  return redis.call("PEXPIRE", KEYS[1], ARGV[2])
end
if not holder then
  redis.call("SET", KEYS[1], ARGV[1], "PX", ARGV[2])
  return 1
end
return 0)");

// Sets the key's time to live (ms) only while it holds the caller's token.
const redisdb::Script kExtend(R"(if redis.call("GET", KEYS[1]) == ARGV[1] then
  return redis.call("PEXPIRE", KEYS[1], ARGV[2])
end
return 0)");

// A thread's generator, seeded once from the system's entropy (128 bits):
// reading the device for every token would cost system calls on every
// asset, and the token needs to be unique, not secret.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

// 128 random bits as hex: no two acquisitions, on any replica, share one.
std::string NewToken() {
  std::string token(32, '0');
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 2; ++i) {
    uint64_t word = Generator()();
    for (size_t j = 0; j < 16; ++j, word >>= 4) token[16 * i + j] = kHex[word & 0xf];
  }
  return token;
}

// What one REST request needs left of a lease: its limit and the margin.
milliseconds OneRequest(const LeaseSettings& settings) { return settings.requestLimit + settings.margin; }

// A lease's time to live: the fetch and the write-back, each within its
// request limit, and the margin.
milliseconds FullTtl(const LeaseSettings& settings) { return settings.requestLimit + OneRequest(settings); }

long long Ms(steady_clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

std::string LeaseText(std::string_view assetID, std::string_view what) {
  return fmt::format("资产租约错误:asset {}: {}", assetID, what);
}

std::unexpected<Error> LeaseError(std::string_view assetID, std::string_view what) {
  return std::unexpected(Error(LeaseText(assetID, what)));
}

// The same with Redis's failure after it.
std::unexpected<Error> LeaseError(std::string_view assetID, std::string_view what, Error cause) {
  return std::unexpected(Wrap(std::move(cause), LeaseText(assetID, what)));
}

// Redis's failure as the service's trouble, not the job's; a time limit
// keeps its kind.
Error RedisTrouble(Error cause) {
  if (cause.is(service::errors::Kind::kTimeout)) return cause;
  return service::errors::Rekind(std::move(cause), service::errors::Kind::kInfrastructure);
}

// A lease lost or not had: the job may run again later, on any replica.
std::unexpected<Error> Unavailable(std::unexpected<Error> e) {
  return std::unexpected(service::errors::Rekind(std::move(e.error()), service::errors::Kind::kInfrastructure));
}

}  // namespace

std::string LeaseKey(std::string_view projectID, std::string_view assetID) {
  static constexpr std::string_view kPrefix = "ostrel:lease:";
  std::string key;
  key.reserve(kPrefix.size() + projectID.size() + 1 + assetID.size());
  key.append(kPrefix).append(projectID).append(1, ':').append(assetID);
  return key;
}

AssetLeases::AssetLeases(redisdb::Client& redis, const LeaseSettings& settings)
    : redis_(&redis), settings_(settings) {}

AssetLeases::AssetLeases(AssetLeases&& other) noexcept
    : redis_(other.redis_), settings_(other.settings_), leases_(std::move(other.leases_)) {
  other.leases_.clear();
}

AssetLeases::~AssetLeases() { Release(); }

Result<AssetLeases> AssetLeases::Acquire(redisdb::Client& redis, const LeaseSettings& settings,
                                         std::string_view projectID, std::vector<std::string> assetIDs,
                                         steady_clock::time_point waitUntil) {
  std::sort(assetIDs.begin(), assetIDs.end());
  assetIDs.erase(std::unique(assetIDs.begin(), assetIDs.end()), assetIDs.end());
  AssetLeases out(redis, settings);
  out.leases_.reserve(assetIDs.size());
  for (auto& id : assetIDs) {
    Lease& lease = out.leases_.emplace_back();
    lease.key = LeaseKey(projectID, id);
    lease.assetID = std::move(id);
  }
  const milliseconds ttl = FullTtl(settings);
  const steady_clock::time_point started = steady_clock::now();
  // Each failure gives up what was taken (the destructor) and is counted once.
  auto fail = [&](metrics::LeaseMiss why, const Lease& lease, std::string_view what, std::optional<Error> cause) {
    metrics::AssetLeaseWaited(steady_clock::now() - started);
    metrics::AssetLeaseNotObtained(why);
    if (cause) return LeaseError(lease.assetID, what, RedisTrouble(std::move(*cause)));
    return Unavailable(LeaseError(lease.assetID, what));
  };
  // Taken (or perhaps taken: its answer was lost) when asked for at `asked`.
  auto held = [&](Lease& lease, steady_clock::time_point asked) {
    lease.held = true;
    lease.taken = asked;
    lease.ttl = ttl;
  };

  std::uniform_real_distribution<double> stretch(1.0, 1.4);
  milliseconds backoff = std::max(settings.backoffInitial, milliseconds(1));
  // The next wait of the back-off, or none when it would end past the bound.
  auto nextWait = [&]() -> std::optional<milliseconds> {
    const auto wait = milliseconds(static_cast<int64_t>(static_cast<double>(backoff.count()) * stretch(Generator())));
    if (steady_clock::now() + wait > waitUntil) return std::nullopt;
    backoff = std::min(milliseconds(static_cast<int64_t>(static_cast<double>(backoff.count()) * settings.backoffFactor)),
                       std::max(settings.backoffMax, settings.backoffInitial));
    return wait;
  };
  // Redis failed under a take: a lost answer says nothing of whether the
  // SET ran, so every token sent in it is released (safe: tokens are
  // unique), and the take is tried again after the back-off while the wait
  // lasts. Redis's trouble costs the job time, not its input's verdict.
  std::optional<Error> redisFailure;
  // Takes whose answer was lost. Their compare-and-delete goes once Redis
  // answers again (and in any case when the take ends): sent at once on
  // another connection, it could run before the lost SET itself, which
  // would then hold the asset until its time to live runs out.
  std::vector<Lease> lost;
  auto releaseLost = [&] {
    if (lost.empty()) return;
    std::vector<Lease*> all;
    for (Lease& l : lost) {
      l.held = true;
      all.push_back(&l);
    }
    out.GiveUp(std::move(all));
    lost.clear();
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } releaseLostAtEnd{releaseLost};
  auto redisFailed = [&](const Lease& lease) {
    return fail(metrics::LeaseMiss::kRedis, lease, "the lease cannot be taken, Redis failed: ", *redisFailure);
  };

  size_t next = 0;  // the leases before it are held
  while (next < out.leases_.size()) {
    // Every lease not yet held, in one batch. Taken before the commands go
    // out: the server starts the time to live later, so each lease ends no
    // earlier than this plus ttl.
    auto batch = redis.Pipeline();
    for (size_t i = next; i < out.leases_.size(); ++i) {
      out.leases_[i].token = NewToken();
      batch->SetNX(out.leases_[i].key, out.leases_[i].token, ttl);
    }
    const steady_clock::time_point asked = steady_clock::now();
    auto replies = batch->Exec();
    // The first lease not taken; those after it that were taken are given
    // back, so that nothing is held past a lease being waited for.
    size_t busy = out.leases_.size();
    bool failed = !replies;
    if (!replies) redisFailure = std::move(replies.error());
    for (size_t i = next; replies && i < out.leases_.size(); ++i) {
      auto& reply = (*replies)[i - next];
      Lease& lease = out.leases_[i];
      if (reply && (reply->type != redisdb::Reply::Type::kStatus || reply->str != "OK")) {
        reply = std::unexpected(Error("redis: SET NX answered neither OK nor nil"));
      }
      if (reply) {
        held(lease, asked);
      } else if (redisdb::IsNil(reply.error())) {
        if (busy == out.leases_.size()) busy = i;
      } else {
        // A node that failed (a cluster) may still have set it.
        lost.push_back(lease);
        if (!failed) redisFailure = std::move(reply.error());
        failed = true;
      }
    }
    if (!replies) {
      for (size_t i = next; i < out.leases_.size(); ++i) lost.push_back(out.leases_[i]);
    } else {
      releaseLost();  // Redis answers again
    }
    if (failed) {
      // Those taken are given back too: the take starts again from `next`.
      std::vector<Lease*> taken;
      for (size_t i = next; i < out.leases_.size(); ++i) taken.push_back(&out.leases_[i]);
      out.GiveUp(std::move(taken));
      auto wait = nextWait();
      if (!wait) return redisFailed(out.leases_[next]);
      service::logger::Warnf("asset lease {}: Redis failed ({}); trying again in {} ms", out.leases_[next].key,
                             redisFailure->message(), wait->count());
      std::this_thread::sleep_for(*wait);
      continue;
    }
    if (busy == out.leases_.size()) break;
    std::vector<Lease*> after;
    for (size_t i = busy + 1; i < out.leases_.size(); ++i) after.push_back(&out.leases_[i]);
    out.GiveUp(std::move(after));

    // Another holds this one: try it alone until it is free or the wait ends.
    Lease& lease = out.leases_[busy];
    while (!lease.held) {
      auto wait = nextWait();
      if (!wait) {
        if (redisFailure) return redisFailed(lease);
        return fail(metrics::LeaseMiss::kBusy, lease,
                    fmt::format("another job holds its lease; gave up after waiting {} ms",
                                Ms(steady_clock::now() - started)),
                    std::nullopt);
      }
      std::this_thread::sleep_for(*wait);
      lease.token = NewToken();
      const steady_clock::time_point retried = steady_clock::now();
      auto set = redis.SetNX(lease.key, lease.token, ttl);
      if (!set) {
        // Its answer lost: released in case it was set, then tried again.
        lost.push_back(lease);
        redisFailure = std::move(set.error());
        continue;
      }
      releaseLost();
      redisFailure.reset();
      if (*set) held(lease, retried);
    }
    next = busy + 1;
  }
  metrics::AssetLeaseWaited(steady_clock::now() - started);
  return out;
}

AssetLeases::Lease* AssetLeases::Find(std::string_view assetID) {
  auto it = std::lower_bound(leases_.begin(), leases_.end(), assetID,
                             [](const Lease& l, std::string_view id) { return l.assetID < id; });
  return it != leases_.end() && it->assetID == assetID ? &*it : nullptr;
}

Status AssetLeases::BeforeFetch(std::string_view assetID) {
  Lease* lease = Find(assetID);
  if (!lease || !lease->held) return Unavailable(LeaseError(assetID, "the lease is not held; nothing fetched"));
  const steady_clock::time_point now = steady_clock::now();
  if (lease->taken + lease->ttl - now >= OneRequest(settings_)) return {};
  // The job's earlier assets took long: renew the lease for the fetch and
  // the write-back, or take it again if it ran out and nobody has it.
  const milliseconds ttl = FullTtl(settings_);
  auto renewed = redis_->Run(kRenew, {lease->key}, {lease->token, std::to_string(ttl.count())});
  if (!renewed) {
    metrics::AssetLeaseNotObtained(metrics::LeaseMiss::kRedis);
    return LeaseError(assetID, "the lease cannot be renewed before the fetch, Redis failed: ",
                      RedisTrouble(std::move(renewed.error())));
  }
  if (renewed->type != redisdb::Reply::Type::kInteger || renewed->integer != 1) {
    metrics::AssetLeaseNotObtained(metrics::LeaseMiss::kExpired);
    lease->held = false;  // another job's now: nothing to release
    return Unavailable(LeaseError(assetID, fmt::format("the lease ran out {} ms after it was taken and another job "
                                                       "holds it now; nothing fetched",
                                                       Ms(now - lease->taken))));
  }
  lease->taken = now;
  lease->ttl = ttl;
  return {};
}

Status AssetLeases::Confirm(std::string_view assetID) {
  Lease* lease = Find(assetID);
  if (!lease || !lease->held) return Unavailable(LeaseError(assetID, "the lease is not held; nothing written"));
  const milliseconds needed = OneRequest(settings_);
  const steady_clock::time_point now = steady_clock::now();
  if (now - lease->taken < settings_.recheckAfter && lease->taken + lease->ttl - now >= needed) return {};
  // A slow fetch (or a stalled process): the lease may have run out and gone
  // to another job, or Redis may have lost it. Extend it if it is still ours.
  auto extended = redis_->Run(kExtend, {lease->key}, {lease->token, std::to_string(needed.count())});
  if (!extended) {
    metrics::AssetLeaseNotObtained(metrics::LeaseMiss::kRedis);
    return Unavailable(LeaseError(assetID, "the lease cannot be checked before the write-back, Redis failed: " +
                                               extended.error().message() + "; nothing written"));
  }
  if (extended->type != redisdb::Reply::Type::kInteger || extended->integer != 1) {
    metrics::AssetLeaseNotObtained(metrics::LeaseMiss::kExpired);
    lease->held = false;  // someone else's now, or nobody's: nothing to release
    return Unavailable(LeaseError(assetID, fmt::format("the lease ran out {} ms after it was taken, before the "
                                                       "write-back (its time to live is {} ms); nothing written",
                                                       Ms(now - lease->taken), lease->ttl.count())));
  }
  lease->taken = now;
  lease->ttl = needed;
  return {};
}

milliseconds AssetLeases::Keep(std::string_view assetID) {
  Lease* lease = Find(assetID);
  if (!lease || !lease->held) return milliseconds(0);
  // Not released: it ends by itself, and no replica fetches the asset before.
  lease->held = false;
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(lease->taken + lease->ttl -
                                                                              steady_clock::now()));
}

void AssetLeases::Release() {
  std::vector<Lease*> all;
  all.reserve(leases_.size());
  for (auto& lease : leases_) all.push_back(&lease);
  GiveUp(std::move(all));
}

void AssetLeases::GiveUp(std::vector<Lease*> leases) {
  std::vector<redisdb::ScriptCall> calls;
  calls.reserve(leases.size());
  const Lease* first = nullptr;
  steady_clock::time_point lastEnd{};
  for (Lease* lease : leases) {
    if (!lease->held) continue;
    lease->held = false;
    // The token is not needed once given up; the key names it in a warning.
    redisdb::ScriptCall& call = calls.emplace_back();
    call.keys.push_back(lease->key);
    call.args.push_back(std::move(lease->token));
    if (!first) first = lease;
    lastEnd = std::max(lastEnd, lease->taken + lease->ttl);
  }
  if (calls.empty()) return;
  // Nothing here depends on the answers, so they are not waited for: a
  // lease not released ends by itself.
  const size_t count = calls.size();
  auto released = redis_->RunUnwaited(kRelease, std::move(calls));
  if (!released) {
    service::logger::Warnf("asset lease {}{} not released ({}); they end by themselves within {} ms", first->key,
                           count > 1 ? fmt::format(" and {} more", count - 1) : std::string(),
                           released.error().message(), std::max<long long>(0, Ms(lastEnd - steady_clock::now())));
  }
}

}  // namespace app::bll
