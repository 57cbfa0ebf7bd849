#include "internal/app/bll/lease.h"

#include <algorithm>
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
  std::string token;
  token.reserve(32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 2; ++i) {
    uint64_t word = Generator()();
    for (int j = 0; j < 16; ++j, word >>= 4) token.push_back(kHex[word & 0xf]);
  }
  return token;
}

long long Ms(steady_clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

std::string LeaseText(std::string_view assetID, std::string_view what) {
  return fmt::format("资产租约错误:asset {}: {}", assetID, what);
}

std::unexpected<Error> LeaseError(std::string_view assetID, std::string_view what) {
  return std::unexpected(Error(LeaseText(assetID, what)));
}

// The same with Redis's failure after it; its kind (a time limit, say) stays.
std::unexpected<Error> LeaseError(std::string_view assetID, std::string_view what, Error cause) {
  return std::unexpected(Wrap(std::move(cause), LeaseText(assetID, what)));
}

}  // namespace

std::string LeaseKey(std::string_view projectID, std::string_view assetID) {
  return fmt::format("ostrel:lease:{}:{}", projectID, assetID);
}

AssetLease::AssetLease(redisdb::Client& redis, const LeaseSettings& settings, std::string assetID, std::string key,
                       std::string token, steady_clock::time_point taken, milliseconds ttl)
    : redis_(&redis),
      settings_(settings),
      assetID_(std::move(assetID)),
      key_(std::move(key)),
      token_(std::move(token)),
      taken_(taken),
      ttl_(ttl),
      held_(true) {}

AssetLease::AssetLease(AssetLease&& other) noexcept
    : redis_(other.redis_),
      settings_(other.settings_),
      assetID_(std::move(other.assetID_)),
      key_(std::move(other.key_)),
      token_(std::move(other.token_)),
      taken_(other.taken_),
      ttl_(other.ttl_),
      held_(other.held_) {
  other.held_ = false;
}

AssetLease::~AssetLease() { Release(); }

Result<AssetLease> AssetLease::Acquire(redisdb::Client& redis, const LeaseSettings& settings,
                                       std::string_view projectID, std::string_view assetID,
                                       steady_clock::time_point waitUntil) {
  const std::string key = LeaseKey(projectID, assetID);
  const std::string token = NewToken();
  // The fetch and the write-back, each within its request limit, and the margin.
  const milliseconds ttl = 2 * settings.requestLimit + settings.margin;
  std::uniform_real_distribution<double> stretch(1.0, 1.4);
  const steady_clock::time_point started = steady_clock::now();
  milliseconds backoff = std::max(settings.backoffInitial, milliseconds(1));
  while (true) {
    // Taken before the command goes out: the server starts the time to live
    // later, so the lease ends no earlier than this plus ttl.
    const steady_clock::time_point asked = steady_clock::now();
    auto set = redis.SetNX(key, token, ttl);
    if (!set) {
      metrics::AssetLeaseWaited(steady_clock::now() - started);
      metrics::AssetLeaseNotObtained(metrics::LeaseMiss::kRedis);
      return LeaseError(assetID, "the lease cannot be taken, Redis failed: ", std::move(set.error()));
    }
    if (*set) {
      metrics::AssetLeaseWaited(steady_clock::now() - started);
      return AssetLease(redis, settings, std::string(assetID), key, token, asked, ttl);
    }
    const auto wait = milliseconds(static_cast<int64_t>(static_cast<double>(backoff.count()) * stretch(Generator())));
    if (steady_clock::now() + wait > waitUntil) {
      metrics::AssetLeaseWaited(steady_clock::now() - started);
      metrics::AssetLeaseNotObtained(metrics::LeaseMiss::kBusy);
      return LeaseError(assetID, fmt::format("another job holds its lease; gave up after waiting {} ms",
                                             Ms(steady_clock::now() - started)));
    }
    std::this_thread::sleep_for(wait);
    backoff = std::min(milliseconds(static_cast<int64_t>(static_cast<double>(backoff.count()) * settings.backoffFactor)),
                       std::max(settings.backoffMax, settings.backoffInitial));
  }
}

Status AssetLease::Confirm() {
  if (!held_) return LeaseError(assetID_, "the lease is not held; nothing written");
  const milliseconds needed = settings_.requestLimit + settings_.margin;
  const steady_clock::time_point now = steady_clock::now();
  if (now - taken_ < settings_.recheckAfter && taken_ + ttl_ - now >= needed) return {};
  // A slow fetch (or a stalled process): the lease may have run out and gone
  // to another job, or Redis may have lost it. Extend it if it is still ours.
  auto extended = redis_->Run(kExtend, {key_}, {token_, std::to_string(needed.count())});
  if (!extended) {
    metrics::AssetLeaseNotObtained(metrics::LeaseMiss::kRedis);
    return LeaseError(assetID_, "the lease cannot be checked before the write-back, Redis failed: " +
                                    extended.error().message() + "; nothing written");
  }
  if (extended->type != redisdb::Reply::Type::kInteger || extended->integer != 1) {
    metrics::AssetLeaseNotObtained(metrics::LeaseMiss::kExpired);
    held_ = false;  // someone else's now, or nobody's: nothing to release
    return LeaseError(assetID_, fmt::format("the lease ran out {} ms after it was taken, before the write-back "
                                            "(its time to live is {} ms); nothing written",
                                            Ms(now - taken_), ttl_.count()));
  }
  taken_ = now;
  ttl_ = needed;
  return {};
}

void AssetLease::Release() {
  if (!held_) return;
  held_ = false;
  // Nothing here depends on the answer, so it is not waited for: a lease
  // not released ends by itself.
  auto released = redis_->RunUnwaited(kRelease, {key_}, {token_});
  if (!released) {
    service::logger::Warnf("asset lease {} not released ({}); it ends by itself within {} ms", key_,
                           released.error().message(), Ms(taken_ + ttl_ - steady_clock::now()));
  }
}

}  // namespace app::bll
