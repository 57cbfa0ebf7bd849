// The delete-property handler under its asset lease, against a real
// redis-server (and a three-master cluster), the fake platform and the real
// API client. Two DeleteProperty objects sharing one Redis stand for two
// replicas: each has its own in-process asset locks, as separate processes do.
#include "internal/app/bll/deleter.h"

#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/bll/lease.h"
#include "service/api/client.h"
#include "service/config/config.h"
#include "service/init/redisdb/redisdb.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/metric_value.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/redis_server.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakePlatform;
using ostrel::testing::RecordedRequest;
using ostrel::testing::RedisCluster;
using ostrel::testing::RedisServer;
using service::json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bll = app::bll;
namespace redisdb = service::redisdb;

using ostrel::testing::MetricValue;

// The calls of each command since the last CONFIG RESETSTAT, from one
// INFO commandstats (whose own call is not in it yet).
std::map<std::string, int64_t> CallsByCommand(const RedisServer& server) {
  std::string stats;
  EXPECT_TRUE(server.Command({"INFO", "commandstats"}, &stats));
  std::map<std::string, int64_t> calls;
  for (size_t at = 0; (at = stats.find("cmdstat_", at)) != std::string::npos;) {
    const size_t colon = stats.find(":calls=", at);
    if (colon == std::string::npos) break;
    calls[stats.substr(at + 8, colon - at - 8)] = std::stoll(stats.substr(colon + 7));
    at = colon;
  }
  return calls;
}

int64_t Calls(const RedisServer& server, const std::string& command) { return CallsByCommand(server)[command]; }

// Every command the server ran since the last CONFIG RESETSTAT but for the
// test's own INFO and CONFIG and those named.
int64_t CallsBesides(const RedisServer& server, std::set<std::string> ignored = {}) {
  ignored.insert({"info", "config"});
  int64_t total = 0;
  for (const auto& [command, n] : CallsByCommand(server)) {
    // Subcommands count as "config|resetstat" on newer servers.
    if (!ignored.contains(command.substr(0, command.find('|')))) total += n;
  }
  return total;
}

Value Tuples(const std::string& id, std::vector<std::string> keys) {
  return Value::array({Value{{"id", id}, {"keys", keys}}});
}

class LeaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service::metrics::Enable(); }

  void SetUp() override {
    redis_ = RedisServer::Start();
    ASSERT_NE(redis_, nullptr);
    ASSERT_TRUE(redis_->Command({"HSET", "authToken", "p1",
                                 R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})"}));
    ASSERT_TRUE(platform_.Start());
    redisdb::Options opts;
    opts.addrs = {redis_->addr()};
    auto made = redisdb::NewRedisDB(false, opts);
    ASSERT_TRUE(made.status) << made.status.error().message();
    redisClient_ = made.client;
    redisCleanup_ = made.cleanup;
    service::api::Config cfg;
    cfg.Host = platform_.host();
    cfg.Timeout = 10;
    api_ = service::api::NewClient(redisClient_, cfg);
  }
  void TearDown() override {
    if (redisCleanup_) redisCleanup_();
  }

  // One replica's job object; lease settings quick enough for tests.
  // Its own API or Redis client when given.
  std::unique_ptr<bll::DeleteProperty> Replica(std::optional<bll::LeaseSettings> lease = Settings(),
                                               std::shared_ptr<service::api::Client> api = nullptr,
                                               std::shared_ptr<redisdb::Client> redis = nullptr) {
    return std::make_unique<bll::DeleteProperty>(nullptr, redis ? redis : redisClient_, api ? api : api_, lease);
  }
  static bll::LeaseSettings Settings() {
    bll::LeaseSettings s;
    s.requestLimit = 10s;
    s.margin = 1s;
    s.waitLimit = 5s;
    return s;
  }
  // The stored asset, as of the fetch's start, answered after `delay`.
  void SlowFetch(const std::string& id, std::chrono::milliseconds delay, std::function<void()> during = nullptr) {
    platform_.On("GET", "/core/node/_id/" + id, [this, id, delay, during](const RecordedRequest&) {
      const std::string current = platform_.Node(id)->dump();
      if (during) during();
      std::this_thread::sleep_for(delay);
      return FakePlatform::Json(200, current);
    });
  }
  size_t Patches() const {
    size_t n = 0;
    for (const auto& r : platform_.Requests()) n += r.method == "PATCH" ? 1 : 0;
    return n;
  }
  std::string Stored(const std::string& key) const {
    std::string out;
    redis_->Command({"GET", key}, &out);
    return out;
  }
  // The value once the server has run what was sent to it without waiting:
  // a release is not waited for, so it may still be on its way.
  std::string StoredOnceSent(const std::string& key) const {
    std::string out = Stored(key);
    for (int i = 0; i < 100 && out != "(nil)"; ++i) {
      std::this_thread::sleep_for(20ms);
      out = Stored(key);
    }
    return out;
  }

  std::unique_ptr<RedisServer> redis_;
  FakePlatform platform_;
  std::shared_ptr<redisdb::Client> redisClient_;
  std::function<void()> redisCleanup_;
  std::shared_ptr<service::api::Client> api_;
};

// A job's leases are in Redis from before its first fetch until after its
// last write-back, with the documented keys and a time to live of two
// request limits and the margin; each asset costs two Redis commands (take,
// release) when the fetches are quick.
TEST_F(LeaseTest, FetchesAndWriteBacksRunUnderTheLeasesAtTwoCommandsPerAsset) {
  std::map<std::string, std::vector<std::string>> seenDuringFetch;  // asset -> both leases' values
  int64_t ttlDuringFetch = 0;
  for (const std::string id : {"a1", "a2"}) {
    platform_.PutNode(id, Value{{"id", id}, {"custom", {{"k1", 1}, {"k2", 2}}}});
    platform_.On("GET", "/core/node/_id/" + id, [&, id](const RecordedRequest&) {
      seenDuringFetch[id] = {Stored("ostrel:lease:p1:a1"), Stored("ostrel:lease:p1:a2")};
      std::string pttl;
      redis_->Command({"PTTL", "ostrel:lease:p1:" + id}, &pttl);
      ttlDuringFetch = std::stoll(pttl);
      return FakePlatform::Json(200, platform_.Node(id)->dump());
    });
  }
  auto job = Replica();
  ASSERT_TRUE(job->handler("p1", Tuples("a1", {"k1"}))) << "first run";  // caches the token
  ASSERT_EQ(StoredOnceSent("ostrel:lease:p1:a1"), "(nil)");                 // its release is in
  ASSERT_TRUE(redis_->Command({"CONFIG", "RESETSTAT"}));
  Value both = Value::array({Value{{"id", "a2"}, {"keys", {"k1", "k2"}}}, Value{{"id", "a1"}, {"keys", {"k2"}}}});
  auto done = job->handler("p1", both);
  ASSERT_TRUE(done) << done.error().message();

  // Both leases were held at both fetches, each by its own 128-bit token.
  ASSERT_EQ(seenDuringFetch.size(), 2u);
  EXPECT_EQ(seenDuringFetch["a1"], seenDuringFetch["a2"]);
  for (const auto& token : seenDuringFetch["a1"]) EXPECT_EQ(token.size(), 32u) << token;
  EXPECT_NE(seenDuringFetch["a1"][0], seenDuringFetch["a1"][1]);
  EXPECT_GT(ttlDuringFetch, 20000);
  EXPECT_LE(ttlDuringFetch, 21000);
  EXPECT_EQ(StoredOnceSent("ostrel:lease:p1:a1"), "(nil)");  // released
  EXPECT_EQ(StoredOnceSent("ostrel:lease:p1:a2"), "(nil)");
  EXPECT_EQ((*platform_.Node("a1"))["custom"], Value::object());
  EXPECT_EQ((*platform_.Node("a2"))["custom"], Value::object());
  // Per asset: SET ... NX and the release script. The server also counts the
  // script's own GET and DEL, and the test's GET and PTTL during the fetches.
  const auto calls = CallsByCommand(*redis_);
  EXPECT_EQ(calls.at("set"), 2);
  EXPECT_EQ(calls.at("eval"), 2);
  EXPECT_EQ(CallsBesides(*redis_, {"get", "pttl", "del"}), 4) << ::testing::PrintToString(calls);
}

// Without the lease the job sends nothing to Redis.
TEST_F(LeaseTest, TurnedOffTheJobLeavesRedisAlone) {
  platform_.PutNode("a2", Value::parse(R"({"id":"a2","custom":{"k1":1}})"));
  auto job = Replica(std::nullopt);
  ASSERT_TRUE(job->handler("p1", Tuples("a2", {"k1"})));  // caches the token
  ASSERT_TRUE(redis_->Command({"CONFIG", "RESETSTAT"}));
  platform_.PutNode("a2", Value::parse(R"({"id":"a2","custom":{"k1":1}})"));
  ASSERT_TRUE(job->handler("p1", Tuples("a2", {"k1"})));
  EXPECT_EQ(CallsBesides(*redis_), 0) << ::testing::PrintToString(CallsByCommand(*redis_));
  EXPECT_EQ((*platform_.Node("a2"))["custom"], Value::object());
}

// A lease another job holds: the job waits with back-off (no more than about
// 20 tries a second) and takes it once it is free; past its wait bound it
// fails naming the asset, with nothing fetched or written, and the other's
// lease untouched.
TEST_F(LeaseTest, ALeaseHeldElsewhereIsWaitedForWithinTheBound) {
  platform_.PutNode("b1", Value::parse(R"({"id":"b1","custom":{"k1":1,"k2":2}})"));
  struct Case {
    const char* name;
    std::chrono::milliseconds heldFor;  // the other's remaining time to live
    std::chrono::milliseconds waitLimit;
    bool obtained;
  };
  const Case cases[] = {
      {"freed while waiting", 600ms, 5s, true},
      {"held past the bound", 60s, 1500ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    ASSERT_TRUE(redis_->Command({"SET", "ostrel:lease:p1:b1", "someone-else", "PX", std::to_string(c.heldFor.count())}));
    ASSERT_TRUE(redis_->Command({"CONFIG", "RESETSTAT"}));
    const double busyBefore = MetricValue("ostrel_asset_leases_not_obtained_total{reason=\"busy\"}");
    const double waitsBefore = MetricValue("ostrel_asset_lease_wait_seconds_count");
    bll::LeaseSettings settings = Settings();
    settings.waitLimit = c.waitLimit;
    auto job = Replica(settings);
    const auto start = std::chrono::steady_clock::now();
    auto done = job->handler("p1", Tuples("b1", {"k1"}));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Tries: at most one per 50 ms, fewer as the wait goes on.
    EXPECT_LE(Calls(*redis_, "set"), static_cast<int64_t>(waited * 20) + 1);
    EXPECT_GE(Calls(*redis_, "set"), 3);
    EXPECT_EQ(MetricValue("ostrel_asset_lease_wait_seconds_count"), waitsBefore + 1);
    if (c.obtained) {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(Patches(), 1u);
      EXPECT_EQ(StoredOnceSent("ostrel:lease:p1:b1"), "(nil)");
      EXPECT_EQ(MetricValue("ostrel_asset_leases_not_obtained_total{reason=\"busy\"}"), busyBefore);
    } else {
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().message(),
                  StartsWith("资产租约错误:asset b1: another job holds its lease; gave up after waiting "));
      EXPECT_TRUE(platform_.Requests().empty());
      EXPECT_EQ(Stored("ostrel:lease:p1:b1"), "someone-else");
      EXPECT_EQ(MetricValue("ostrel_asset_leases_not_obtained_total{reason=\"busy\"}"), busyBefore + 1);
    }
  }
}

// Two replicas' jobs listing two assets in opposite orders, met at the
// worst moment: one holds x and waits for y, which a third holder lets go
// just before the other job asks for both. Taken in one order everywhere,
// the second job waits for x holding nothing and both jobs finish; taken in
// the listed order, it would hold y while the first holds x, and both would
// wait until they gave up.
TEST_F(LeaseTest, JobsListingAssetsInOppositeOrdersNeverWaitForEachOther) {
  for (const std::string id : {"x1", "y1"}) {
    platform_.PutNode(id, Value{{"id", id}, {"custom", {{"ka", 1}, {"kb", 2}, {"keep", true}}}});
  }
  ASSERT_TRUE(redis_->Command({"SET", "ostrel:lease:p1:y1", "someone-else", "PX", "60000"}));
  auto a = Replica(), b = Replica();
  auto first = std::async(std::launch::async, [&] {
    return a->handler("p1", Value::array({Value{{"id", "x1"}, {"keys", {"ka"}}}, Value{{"id", "y1"}, {"keys", {"ka"}}}}));
  });
  for (int i = 0; i < 100 && Stored("ostrel:lease:p1:x1") == "(nil)"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(Stored("ostrel:lease:p1:x1"), "(nil)");
  ASSERT_TRUE(redis_->Command({"DEL", "ostrel:lease:p1:y1"}));
  auto second =
      b->handler("p1", Value::array({Value{{"id", "y1"}, {"keys", {"kb"}}}, Value{{"id", "x1"}, {"keys", {"kb"}}}}));
  EXPECT_TRUE(second) << second.error().message();
  auto firstDone = first.get();
  EXPECT_TRUE(firstDone) << firstDone.error().message();
  for (const std::string id : {"x1", "y1"}) {
    EXPECT_EQ((*platform_.Node(id))["custom"], Value::parse(R"({"keep":true})")) << id;
  }
}

// A job whose middle asset's lease another holds: it keeps the lease before
// that one, gives back the one after it while it waits, and takes both once
// the other lets go.
TEST_F(LeaseTest, AWaitingJobHoldsOnlyTheLeasesBeforeTheBusyOne) {
  for (const std::string id : {"f1", "f2", "f3"}) platform_.PutNode(id, Value{{"id", id}, {"custom", {{"k", 1}}}});
  ASSERT_TRUE(redis_->Command({"SET", "ostrel:lease:p1:f2", "someone-else", "PX", "60000"}));
  auto job = Replica();
  Value tuples = Value::array({Value{{"id", "f3"}, {"keys", {"k"}}}, Value{{"id", "f2"}, {"keys", {"k"}}},
                               Value{{"id", "f1"}, {"keys", {"k"}}}});
  auto done = std::async(std::launch::async, [&] { return job->handler("p1", tuples); });
  // Waiting: f1 held, f3 given back (once the release has run), f2 the other's.
  std::string f1;
  for (int i = 0; i < 100 && (f1 = Stored("ostrel:lease:p1:f1")) == "(nil)"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f1.size(), 32u) << f1;
  EXPECT_EQ(StoredOnceSent("ostrel:lease:p1:f3"), "(nil)");
  EXPECT_EQ(Stored("ostrel:lease:p1:f2"), "someone-else");
  EXPECT_TRUE(platform_.Requests().empty());
  ASSERT_TRUE(redis_->Command({"DEL", "ostrel:lease:p1:f2"}));
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().message();
  for (const std::string id : {"f1", "f2", "f3"}) {
    EXPECT_EQ((*platform_.Node(id))["custom"], Value::object()) << id;
    EXPECT_EQ(StoredOnceSent("ostrel:lease:p1:" + id), "(nil)") << id;
  }
}

// A job whose first asset took long enough that its second asset's lease
// runs short: before the second fetch the lease is renewed if still its own,
// taken again if nobody has it, and the asset is left alone (the job fails)
// if another job took it.
TEST_F(LeaseTest, ALeaseRunningShortBeforeAFetchIsRenewedOrTakenAgain) {
  struct Case {
    const char* name;
    std::function<void(RedisServer&)> duringFirstFetch;
    bool secondWritten;
  };
  const Case cases[] = {
      {"still its own", [](RedisServer&) {}, true},
      {"lost by Redis", [](RedisServer& r) { r.Command({"DEL", "ostrel:lease:p1:h2"}); }, true},
      {"taken by another job", [](RedisServer& r) { r.Command({"SET", "ostrel:lease:p1:h2", "other", "PX", "60000"}); },
       false},
  };
  bll::LeaseSettings shortLease = Settings();
  shortLease.requestLimit = 200ms;
  shortLease.margin = 100ms;  // a lease of 500 ms; a fetch needs 300 ms of it left
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    ASSERT_TRUE(redis_->Command({"DEL", "ostrel:lease:p1:h2"}));
    for (const std::string id : {"h1", "h2"}) platform_.PutNode(id, Value{{"id", id}, {"custom", {{"k", 1}}}});
    SlowFetch("h1", 350ms, [&] { c.duringFirstFetch(*redis_); });
    auto job = Replica(shortLease);
    auto done = job->handler("p1", Value::array({Value{{"id", "h1"}, {"keys", {"k"}}}, Value{{"id", "h2"}, {"keys", {"k"}}}}));
    EXPECT_EQ((*platform_.Node("h1"))["custom"], Value::object());
    if (c.secondWritten) {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ((*platform_.Node("h2"))["custom"], Value::object());
      EXPECT_EQ(StoredOnceSent("ostrel:lease:p1:h2"), "(nil)");
    } else {
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().message(), StartsWith("资产租约错误:asset h2: the lease ran out "));
      EXPECT_THAT(done.error().message(), HasSubstr("another job holds it now; nothing fetched"));
      EXPECT_EQ(platform_.Requests().size(), 2u);  // h1's fetch and write-back only
      EXPECT_EQ(Stored("ostrel:lease:p1:h2"), "other");
    }
  }
}

// A holder stalled past its lease (its fetch answered after longer than the
// lease lasts) sends no PATCH: the next holder took the lease meanwhile and
// its write-back stands; the stalled job fails naming the asset.
TEST_F(LeaseTest, AStalledHolderSendsNoWriteBack) {
  platform_.PutNode("c1", Value::parse(R"({"id":"c1","custom":{"k1":1,"k2":2,"k3":3}})"));
  bll::LeaseSettings shortLease = Settings();
  shortLease.requestLimit = 200ms;
  shortLease.margin = 100ms;  // a lease of 500 ms
  auto stalled = Replica(shortLease);
  auto next = Replica(Settings());
  std::atomic<int> fetches{0};
  platform_.On("GET", "/core/node/_id/c1", [&](const RecordedRequest&) {
    const std::string current = platform_.Node("c1")->dump();
    if (fetches++ == 0) std::this_thread::sleep_for(1500ms);  // the first holder stalls
    return FakePlatform::Json(200, current);
  });
  const double expiredBefore = MetricValue("ostrel_asset_leases_not_obtained_total{reason=\"expired\"}");
  auto first = std::async(std::launch::async, [&] { return stalled->handler("p1", Tuples("c1", {"k1"})); });
  while (fetches.load() == 0) std::this_thread::sleep_for(5ms);
  // The second replica waits for the stalled lease to run out, then works.
  auto second = next->handler("p1", Tuples("c1", {"k2"}));
  ASSERT_TRUE(second) << second.error().message();
  auto firstDone = first.get();
  ASSERT_FALSE(firstDone);
  EXPECT_THAT(firstDone.error().message(), StartsWith("资产租约错误:asset c1: the lease ran out "));
  EXPECT_THAT(firstDone.error().message(), HasSubstr("nothing written"));
  EXPECT_EQ(Patches(), 1u);
  EXPECT_EQ((*platform_.Node("c1"))["custom"], Value::parse(R"({"k1":1,"k3":3})"));
  EXPECT_EQ(MetricValue("ostrel_asset_leases_not_obtained_total{reason=\"expired\"}"), expiredBefore + 1);
  EXPECT_EQ(StoredOnceSent("ostrel:lease:p1:c1"), "(nil)");
}

// Redis failing: at the take, or (after a slow fetch) at the check before the
// write-back. The job fails naming the asset and the cause; nothing is
// written.
TEST_F(LeaseTest, RedisStoppedBeforeTheTakeOrBetweenFetchAndWriteBack) {
  platform_.PutNode("d1", Value::parse(R"({"id":"d1","custom":{"k1":1}})"));
  auto job = Replica();
  ASSERT_TRUE(job->handler("p1", Tuples("d1", {"nothing"})));  // the token is cached from here on
  platform_.ClearRequests();
  const double redisBefore = MetricValue("ostrel_asset_leases_not_obtained_total{reason=\"redis\"}");

  SlowFetch("d1", 1200ms, [&] { redis_->Stop(); });
  auto between = job->handler("p1", Tuples("d1", {"k1"}));
  ASSERT_FALSE(between);
  EXPECT_THAT(between.error().message(),
              StartsWith("资产租约错误:asset d1: the lease cannot be checked before the write-back, Redis failed: "));
  EXPECT_EQ(Patches(), 0u);
  EXPECT_EQ(platform_.Requests().size(), 1u);  // the fetch alone

  auto before = job->handler("p1", Tuples("d1", {"k1"}));
  ASSERT_FALSE(before);
  EXPECT_THAT(before.error().message(), StartsWith("资产租约错误:asset d1: the lease cannot be taken, Redis failed: "));
  EXPECT_EQ(platform_.Requests().size(), 1u);  // nothing more fetched
  EXPECT_EQ((*platform_.Node("d1"))["custom"], Value::parse(R"({"k1":1})"));
  EXPECT_EQ(MetricValue("ostrel_asset_leases_not_obtained_total{reason=\"redis\"}"), redisBefore + 2);
}

// A failure on the job's path keeps its kind through the handler's own
// prefixes: a time limit of the platform or of Redis is still a time limit
// and a missing token still the Redis null reply, with the texts unchanged.
TEST_F(LeaseTest, HandlerFailuresKeepTheKindOfTheirCause) {
  using service::errors::Kind;
  // A client with a one-second request limit, and a Redis client that gives
  // up on a silent server after 300 ms.
  service::api::Config cfg;
  cfg.Host = platform_.host();
  cfg.Timeout = 1;
  const auto quickApi = service::api::NewClient(redisClient_, cfg);
  redisdb::Options opts;
  opts.addrs = {redis_->addr()};
  opts.read_timeout = opts.write_timeout = 300ms;
  opts.pool_timeout = 1s;
  auto quickRedis = redisdb::NewRedisDB(false, opts);
  ASSERT_TRUE(quickRedis.status) << quickRedis.status.error().message();
  const auto slow = [](const RecordedRequest&) {
    std::this_thread::sleep_for(1500ms);
    return FakePlatform::Json(200, R"({"id":"k1","custom":{"k1":1}})");
  };
  for (std::string id : {"warm", "k1", "k2", "k3", "k4"}) {
    platform_.PutNode(id, Value::parse(R"({"id":")" + id + R"(","custom":{"k1":1}})"));
  }
  const std::string url = "http://" + platform_.host() + "/core/node/";

  struct Case {
    const char* name;
    std::string id;
    std::function<void()> arrange, undo;
    std::string project;
    Kind kind;
    std::string prefix;
  } cases[] = {
      {"fetch past the request limit", "k1", [&] { platform_.On("GET", "/core/node/_id/k1", slow); }, nullptr,
       "p1", Kind::kTimeout, "根据ID查询资产出错:Get \"" + url + "_id/k1\": "},
      // A write whose answer never came may still land: its outcome is unknown.
      {"write-back past the request limit", "k2", [&] { platform_.On("PATCH", "/core/node/k2", slow); }, nullptr,
       "p1", Kind::kUnknownOutcome, "删除资产属性报错:Patch \"" + url + "k2\": "},
      {"no token for the project", "k3", nullptr, nullptr, "p-without-token", Kind::kRedisNil,
       "根据ID查询资产出错:redis: nil"},
      {"Redis silent when the lease is taken", "k4", [&] { ASSERT_EQ(::kill(redis_->pid(), SIGSTOP), 0); },
       [&] { ::kill(redis_->pid(), SIGCONT); }, "p1", Kind::kTimeout,
       "资产租约错误:asset k4: the lease cannot be taken, Redis failed: redis: "},
  };
  auto job = Replica(Settings(), quickApi, quickRedis.client);
  ASSERT_TRUE(job->handler("p1", Tuples("warm", {"absent"})));  // the token is cached from here on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    auto failed = job->handler(c.project, Tuples(c.id, {"k1"}));
    if (c.undo) c.undo();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), StartsWith(c.prefix));
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().message();
  }
  quickRedis.cleanup();
}

// Two replicas, many jobs each removing one key of one asset with a slow
// fetch: with the lease no removal comes back; without it some do (so the
// test can tell the two apart).
TEST_F(LeaseTest, TwoReplicasOnOneAssetLoseNoRemoval) {
  for (bool leased : {false, true}) {
    SCOPED_TRACE(leased ? "lease on" : "lease off");
    constexpr int kJobs = 16;
    Value custom = Value::object();
    for (int i = 0; i < kJobs; ++i) custom["k" + std::to_string(i)] = i;
    custom["keep"] = true;
    platform_.PutNode("e1", Value{{"id", "e1"}, {"custom", custom}});
    SlowFetch("e1", 20ms);
    std::optional<bll::LeaseSettings> lease;
    if (leased) lease = Settings();
    auto a = Replica(lease), b = Replica(lease);
    std::vector<std::future<bool>> jobs;
    for (int i = 0; i < kJobs; ++i) {
      bll::DeleteProperty* replica = i % 2 == 0 ? a.get() : b.get();
      jobs.push_back(std::async(std::launch::async, [replica, i] {
        return replica->handler("p1", Tuples("e1", {"k" + std::to_string(i)})).has_value();
      }));
    }
    for (auto& j : jobs) EXPECT_TRUE(j.get());
    const Value left = (*platform_.Node("e1"))["custom"];
    if (leased) {
      EXPECT_EQ(left, Value::parse(R"({"keep":true})"));
    } else {
      EXPECT_GT(left.size(), 1u) << "removals should have come back without the lease: " << left.dump();
    }
  }
}

// The lease on a three-master cluster: assets whose keys live on every
// master are each taken and released on their own node.
TEST(LeaseClusterTest, LeasesOnAThreeMasterCluster) {
  auto cluster = RedisCluster::Start(3);
  ASSERT_NE(cluster, nullptr);
  service::config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = cluster->addrs();
  auto made = redisdb::NewRedisDB(cfg);
  ASSERT_TRUE(made.status) << made.status.error().message();
  ASSERT_TRUE(made.client->HSet("authToken", {{"p1", R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})"}}));
  FakePlatform platform;
  ASSERT_TRUE(platform.Start());
  service::api::Config apiCfg;
  apiCfg.Host = platform.host();
  apiCfg.Timeout = 10;
  bll::LeaseSettings lease;
  lease.waitLimit = 300ms;  // for the busy lease at the end
  bll::DeleteProperty job(nullptr, made.client, service::api::NewClient(made.client, apiCfg), lease);
  Value tuples = Value::array();
  std::set<int> owners;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    platform.PutNode(id, Value{{"id", id}, {"custom", {{"k", i}, {"keep", i}}}});
    tuples.push_back(Value{{"id", id}, {"keys", {"k"}}});
    owners.insert(cluster->OwnerOfSlot(redisdb::KeySlot(bll::LeaseKey("p1", id))));
  }
  ASSERT_EQ(owners.size(), 3u);  // the leases spread over all masters
  auto done = job.handler("p1", tuples);
  ASSERT_TRUE(done) << done.error().message();
  for (int i = 0; i < 12; ++i) {
    const std::string id = "asset-" + std::to_string(i);
    EXPECT_EQ((*platform.Node(id))["custom"], Value({{"keep", i}})) << id;
    EXPECT_EQ(made.client->Exists({bll::LeaseKey("p1", id)}).value_or(-1), 0) << id;
  }
  // A lease held on its node is waited for there.
  ASSERT_TRUE(made.client->Set(bll::LeaseKey("p1", "asset-3"), "other", 60s));
  auto busy = job.handler("p1", Tuples("asset-3", {"keep"}));
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().message(), StartsWith("资产租约错误:asset asset-3: another job holds its lease"));
  made.cleanup();
}

}  // namespace

namespace {

// The stored asset with the PATCH body's custom map applied, as the
// platform does.
void Apply(FakePlatform& platform, const std::string& id, const RecordedRequest& req) {
  Value node = *platform.Node(id);
  node["custom"] = Value::parse(req.body)["custom"];
  platform.PutNode(id, node);
}

// Every answer a write-back can get, and what becomes of the job and of the
// asset's lease: applied and refused writes give the lease up, a write whose
// outcome is unknown keeps it until it runs out and asks the job's retry to
// wait as long. A 401 is sent once more only with a new token.
TEST_F(LeaseTest, WriteBackAnswersDecideTheJobAndTheLease) {
  using service::errors::Kind;
  service::api::Config cfg;
  cfg.Host = platform_.host();
  cfg.Timeout = 1;
  enum class Then { kCompletes, kRefused, kUnknown };
  struct Row {
    const char* name;
    std::function<ostrel::testing::Reply(const std::string& id, const RecordedRequest&, int call)> answer;
    Then then;
    size_t patches;
    std::string text;  // in the failure message
  };
  auto token = [this](const std::string& access) {
    return redis_->Command({"HSET", "authToken", "p1",
                            R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":")" + access + R"("})"});
  };
  const Row rows[] = {
      {"204", [&](auto& id, auto& r, int) { Apply(platform_, id, r); return FakePlatform::Text(204, "", ""); },
       Then::kCompletes, 1, ""},
      {"200 JSON object", [&](auto& id, auto& r, int) { Apply(platform_, id, r); return FakePlatform::Json(200, R"({"id":"x"})"); },
       Then::kCompletes, 1, ""},
      {"200 empty", [&](auto& id, auto& r, int) { Apply(platform_, id, r); return FakePlatform::Text(200, "", ""); },
       Then::kCompletes, 1, ""},
      {"200 HTML page", [](auto&, auto&, int) { return FakePlatform::Text(200, "text/html", "<html>Sign in</html>"); },
       Then::kUnknown, 1, "the answer is not a JSON object: 200 OK, text/html, 20 bytes"},
      {"200 JSON array", [](auto&, auto&, int) { return FakePlatform::Json(200, "[]"); }, Then::kUnknown, 1,
       "the answer is not a JSON object: 200 OK, application/json, 2 bytes"},
      {"404", [](auto&, auto&, int) { return FakePlatform::Json(404, R"({"message":"gone"})"); }, Then::kRefused, 1,
       R"(删除资产属性报错:{"message":"gone"})"},
      {"409", [](auto&, auto&, int) { return FakePlatform::Json(409, R"({"message":"conflict"})"); }, Then::kRefused,
       1, "conflict"},
      {"500", [](auto&, auto&, int) { return FakePlatform::Json(500, R"({"message":"db down"})"); }, Then::kUnknown,
       1, "500 Internal Server Error"},
      {"503", [](auto&, auto&, int) { return FakePlatform::Text(503, "text/html", "<html>busy</html>"); },
       Then::kUnknown, 1, "the write may still land"},
      {"no answer within the limit",
       [](auto&, auto&, int) {
         std::this_thread::sleep_for(1300ms);
         return FakePlatform::Json(200, "{}");
       },
       Then::kUnknown, 1, "timed out"},
      {"401, then 200 with the project's new token",
       [&](auto& id, auto& r, int call) {
         if (call == 0) {
           token("t2");
           return FakePlatform::Text(401, "", "");
         }
         EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer t2");
         Apply(platform_, id, r);
         return FakePlatform::Json(200, "{}");
       },
       Then::kCompletes, 2, ""},
      {"401 twice", [&](auto&, auto&, int call) { if (call == 0) token("t3"); return FakePlatform::Text(401, "", ""); },
       Then::kRefused, 2, "401 Unauthorized"},
      {"401 with the same token", [](auto&, auto&, int) { return FakePlatform::Text(401, "", ""); }, Then::kRefused, 1,
       "401 Unauthorized"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(token("t"));
    const std::string id = "w" + std::to_string(n++);
    platform_.PutNode(id, Value{{"id", id}, {"custom", {{"k1", 1}, {"keep", 2}}}});
    auto calls = std::make_shared<std::atomic<int>>(0);
    platform_.On("PATCH", "/core/node/" + id, [&r, id, calls](const RecordedRequest& req) {
      return r.answer(id, req, calls->fetch_add(1));
    });
    auto job = Replica(Settings(), service::api::NewClient(redisClient_, cfg));
    auto done = job->handler("p1", Tuples(id, {"k1"}));
    EXPECT_EQ(static_cast<size_t>(calls->load()), r.patches);
    const std::string key = "ostrel:lease:p1:" + id;
    switch (r.then) {
      case Then::kCompletes:
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ((*platform_.Node(id))["custom"], Value::parse(R"({"keep":2})"));
        EXPECT_EQ(StoredOnceSent(key), "(nil)");
        break;
      case Then::kRefused:
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error().message(), HasSubstr(r.text));
        EXPECT_FALSE(done.error().is(Kind::kUnknownOutcome));
        EXPECT_EQ(done.error().retryAfter(), 0ms);
        EXPECT_EQ(StoredOnceSent(key), "(nil)") << "a refused write gives its lease up";
        break;
      case Then::kUnknown: {
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error().message(), StartsWith("删除资产属性报错:"));
        EXPECT_THAT(done.error().message(), HasSubstr(r.text));
        EXPECT_THAT(done.error().message(), ::testing::Not(HasSubstr("Sign in")));
        EXPECT_TRUE(done.error().is(Kind::kUnknownOutcome)) << static_cast<int>(done.error().kind());
        std::string pttl;
        ASSERT_TRUE(redis_->Command({"PTTL", key}, &pttl));
        EXPECT_GT(std::stoll(pttl), 15000) << "the lease is kept until it runs out";
        EXPECT_GT(done.error().retryAfter(), 15000ms);
        EXPECT_LE(done.error().retryAfter(), 21000ms);
        break;
      }
    }
  }
}

// Replica A's write-back times out, but the platform applies it later with
// the map A read. Replica B's job on the same asset must not read the asset
// before that late write has landed, or its removal comes back. Run with
// the lease released at once after the timeout, B's removal is lost.
TEST_F(LeaseTest, ALateWriteAfterATimeoutDoesNotResurrectARemoval) {
  service::api::Config cfg;
  cfg.Host = platform_.host();
  cfg.Timeout = 1;
  bll::LeaseSettings lease = Settings();
  lease.requestLimit = 1s;
  lease.margin = 800ms;
  platform_.PutNode("late", Value::parse(R"({"id":"late","custom":{"a":1,"b":2,"keep":3}})"));
  std::atomic<int> patches{0};
  std::atomic<bool> landed{false};
  platform_.On("PATCH", "/core/node/late", [&](const RecordedRequest& req) {
    if (patches.fetch_add(1) == 0) {
      std::this_thread::sleep_for(1600ms);  // past the client's limit, then applied
      Apply(platform_, "late", req);
      landed = true;
      return FakePlatform::Json(200, "{}");
    }
    Apply(platform_, "late", req);
    return FakePlatform::Json(200, "{}");
  });
  auto a = Replica(lease, service::api::NewClient(redisClient_, cfg));
  auto b = Replica(lease, service::api::NewClient(redisClient_, cfg));
  auto first = a->handler("p1", Tuples("late", {"a"}));
  ASSERT_FALSE(first);
  auto second = b->handler("p1", Tuples("late", {"b"}));
  ASSERT_TRUE(second) << second.error().message();
  for (int i = 0; i < 150 && !landed; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(landed.load());
  // B completed: its removal stays, whatever A's late write carried.
  EXPECT_FALSE((*platform_.Node("late"))["custom"].contains("b")) << platform_.Node("late")->dump();
  EXPECT_EQ(patches.load(), 2);
}

// Redis stalls past the client's read limit while a take is under way: the
// SET may still run when Redis wakes up. The take is tried again, the lost
// token is released, and after the job no lease is left behind, so the next
// job on the asset does not wait for it.
TEST_F(LeaseTest, ATakeWhoseAnswerIsLostLeavesNoLeaseBehind) {
  redisdb::Options opts;
  opts.addrs = {redis_->addr()};
  opts.read_timeout = opts.write_timeout = 300ms;
  auto quickRedis = redisdb::NewRedisDB(false, opts);
  ASSERT_TRUE(quickRedis.status) << quickRedis.status.error().message();
  platform_.PutNode("st", Value::parse(R"({"id":"st","custom":{"k1":1,"k2":2}})"));
  auto job = Replica(Settings(), nullptr, quickRedis.client);
  ASSERT_TRUE(job->handler("p1", Tuples("st", {"none"})));  // the token is cached from here on
  ASSERT_EQ(StoredOnceSent("ostrel:lease:p1:st"), "(nil)");

  ASSERT_EQ(::kill(redis_->pid(), SIGSTOP), 0);  // silent for a second, then on again
  std::thread stall([&] {
    std::this_thread::sleep_for(1s);
    ::kill(redis_->pid(), SIGCONT);
  });
  auto done = job->handler("p1", Tuples("st", {"k1"}));
  stall.join();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(StoredOnceSent("ostrel:lease:p1:st"), "(nil)");
  // The next job takes the lease at once.
  auto next = job->handler("p1", Tuples("st", {"k2"}));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*platform_.Node("st"))["custom"], Value::object());
  quickRedis.cleanup();
}

// A record that answers to another id than the one listed (an alias): the
// write goes to the record's id under that id's lock and lease, after a
// fetch under them, so a job listing the record by its own id cannot lose
// a removal to it.
TEST_F(LeaseTest, AnAliasIsWrittenUnderTheLeaseOfTheRecordsOwnId) {
  Value custom = Value::object();
  constexpr int kJobs = 12;
  for (int i = 0; i < kJobs; ++i) custom["k" + std::to_string(i)] = i;
  custom["keep"] = true;
  platform_.PutNode("real-1", Value{{"id", "real-1"}, {"custom", custom}});
  // Both names answer with the record of real-1, slowly.
  for (std::string name : {"alias-1", "real-1"}) {
    platform_.On("GET", "/core/node/_id/" + name, [this](const RecordedRequest&) {
      const std::string current = platform_.Node("real-1")->dump();
      std::this_thread::sleep_for(20ms);
      return FakePlatform::Json(200, current);
    });
  }
  auto a = Replica(), b = Replica();
  std::vector<std::future<std::string>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    bll::DeleteProperty* replica = i % 2 == 0 ? a.get() : b.get();
    const std::string name = i % 3 == 0 ? "alias-1" : "real-1";
    jobs.push_back(std::async(std::launch::async, [replica, name, i] {
      auto done = replica->handler("p1", Tuples(name, {"k" + std::to_string(i)}));
      return done ? std::string() : done.error().message();
    }));
  }
  for (auto& j : jobs) EXPECT_EQ(j.get(), "");
  EXPECT_EQ((*platform_.Node("real-1"))["custom"], Value::parse(R"({"keep":true})"));
}

}  // namespace

namespace {

// A job whose deadline is nearer than what its next asset can take moves
// the deadline out before the asset's fetch, once; a gateway without the
// command leaves the job to run as before.
TEST_F(LeaseTest, AJobNearItsDeadlineMovesItOutBeforeAnAsset) {
  ostrel::testing::FakeGateway gateway;
  ASSERT_TRUE(gateway.Start());
  auto zb = service::zeebe::NewZeebe({gateway.addr(), true});
  ASSERT_TRUE(zb) << zb.error().message();
  for (const std::string id : {"t1", "t2"}) {
    platform_.PutNode(id, Value{{"id", id}, {"custom", {{"k", 1}}}});
  }
  const Value both = Value::array({Value{{"id", "t1"}, {"keys", {"k"}}}, Value{{"id", "t2"}, {"keys", {"k"}}}});
  auto job = Replica();  // an asset can take 2 x 10 s + 1 s
  auto near = ostrel::testing::FakeGateway::Job(501, "t");
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  near.set_deadline((nowMs + 5s).count());
  bll::JobClock clock(*zb->client, near, 300s);
  ASSERT_TRUE(job->handler("p1", both, &clock));
  auto updates = gateway.TimeoutUpdates();
  ASSERT_EQ(updates.size(), 1u) << "moved once, before the first asset";
  EXPECT_EQ(updates[0].jobkey(), 501);
  EXPECT_EQ(updates[0].timeout(), 300000);

  // Far from its deadline: nothing is sent.
  auto far = ostrel::testing::FakeGateway::Job(502, "t");
  far.set_deadline((nowMs + 200s).count());
  bll::JobClock farClock(*zb->client, far, 300s);
  ASSERT_TRUE(job->handler("p1", Tuples("t1", {"k"}), &farClock));
  EXPECT_EQ(gateway.TimeoutUpdates().size(), 1u);

  // A gateway without the command: the job goes on.
  gateway.FailUpdateJobTimeouts(grpc::StatusCode::UNIMPLEMENTED, "unknown method");
  bll::JobClock oldGateway(*zb->client, near, 300s);
  EXPECT_TRUE(job->handler("p1", both, &oldGateway));
  zb->cleanup();
}

}  // namespace
