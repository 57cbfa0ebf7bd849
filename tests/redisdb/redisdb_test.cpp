// The single-server client against real redis-server processes.
#include "service/init/redisdb/redisdb.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/redisdb/internal/client_over.h"
#include "service/init/redisdb/internal/commands.h"
#include "service/init/redisdb/internal/conn.h"
#include "service/init/redisdb/internal/settings.h"
#include "service/logger/logger.h"
#include "tests/fakes/redis_server.h"
#include "tests/redisdb/tcp_peer.h"

namespace redisdb = service::redisdb;
using namespace std::chrono_literals;
using ostrel::testing::RedisServer;
using ostrel::testing::TcpPeer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Gathers what the logger writes into one string for a test to search. The mutex is needed because
// client threads may log while the test thread reads. Records are appended with nothing put
// between them, so a test that counts newlines counts the ones the records bring along.
class RecordSink : public service::logger::Sink {
 public:
  service::errors::Status Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += record;
    return {};
  }
  // Returns a copy made under the lock, so the caller's string stays as it is when later records
  // arrive.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One server for the tests that do not stop it.
class SingleServerTest : public ::testing::Test {
 protected:
  // The raw static pointer takes over ownership from the smart pointer, and TearDownTestSuite
  // deletes it. A failed ASSERT leaves only this function, which is why SetUp checks the pointer
  // again before each test.
  static void SetUpTestSuite() {
    server_ = RedisServer::Start().release();
    ASSERT_NE(server_, nullptr) << "redis-server did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // FLUSHALL empties the keys, but Redis keeps its cached scripts and command statistics. Tests
  // that depend on those reset them with SCRIPT FLUSH and CONFIG RESETSTAT.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Command({"FLUSHALL"}));
  }

  static redisdb::Options Opts() {
    redisdb::Options o;
    o.addrs = {server_->addr()};
    return o;
  }
  // The cleanup is stored before the client is returned, so TearDown closes the client even when
  // the test stops early at an ASSERT. A failed start is reported here without ending the test, so
  // callers check the pointer first.
  static std::shared_ptr<redisdb::Client> Open(redisdb::Options o = Opts()) {
    auto r = redisdb::NewRedisDB(false, std::move(o));
    EXPECT_TRUE(r.status) << r.status.error().message();
    cleanups_.push_back(r.cleanup);
    return r.client;
  }
  // Goes through the server helper and not the client under test, so a mistake in the client
  // cannot hide itself by reading back its own wrong write.
  static std::string Cmd(std::vector<std::string> argv) {
    std::string out;
    EXPECT_TRUE(server_->Command(std::move(argv), &out)) << out;
    return out;
  }
  // An empty std::function throws when called, hence the check. The list is static and shared by
  // the whole suite, so without the clear the next test would run these cleanups a second time.
  void TearDown() override {
    for (auto& c : cleanups_)
      if (c) c();
    cleanups_.clear();
  }

  static RedisServer* server_;
  static std::vector<std::function<void()>> cleanups_;
};
RedisServer* SingleServerTest::server_ = nullptr;
std::vector<std::function<void()>> SingleServerTest::cleanups_;

TEST_F(SingleServerTest, StringAndKeyOperations) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto set = c->Set("k1", "v1", 0ms);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, "OK");
  EXPECT_EQ(Cmd({"GET", "k1"}), "v1");
  auto get = c->Get("k1");
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, "v1");

  // Binary-safe values.
  std::string bin("a\0b\r\n$3", 7);
  // The explicit length of 7 keeps the NUL byte. The value also holds a CRLF and a "$3", which
  // look like protocol framing, so a reader that searched for line ends instead of counting bytes
  // would cut it short.
  ASSERT_TRUE(c->Set("bin", bin, 0ms));
  EXPECT_EQ(c->Get("bin").value_or(""), bin);

  // A zero expiration goes out as SETNX, while the 30s pair below goes out as SET ... EX 30 NX.
  // The server answers the two forms differently, an integer against OK or null, and both have to
  // come out as a plain bool.
  auto nx1 = c->SetNX("nx", "first", 0ms);
  auto nx2 = c->SetNX("nx", "second", 0ms);
  ASSERT_TRUE(nx1 && nx2);
  EXPECT_TRUE(*nx1);
  EXPECT_FALSE(*nx2);
  EXPECT_EQ(Cmd({"GET", "nx"}), "first");

  auto nxe1 = c->SetNX("nxe", "a", 30s);
  auto nxe2 = c->SetNX("nxe", "b", 30s);
  ASSERT_TRUE(nxe1 && nxe2);
  EXPECT_TRUE(*nxe1);
  EXPECT_FALSE(*nxe2) << "SET ... NX that sets nothing is false, not an error";
  EXPECT_EQ(Cmd({"GET", "nxe"}), "a");
  // TTL answers -1 for a key without an expiration, so a positive number shows that EX survived
  // next to NX.
  EXPECT_GT(std::stoll(Cmd({"TTL", "nxe"})), 0);

  auto ex = c->Exists({"k1", "nx", "missing", "k1"});
  ASSERT_TRUE(ex);
  EXPECT_EQ(*ex, 3);  // a key named twice counts twice
  auto del = c->Del({"k1", "nx", "missing"});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 2);
  EXPECT_EQ(Cmd({"EXISTS", "k1", "nx"}), "0");
}

TEST_F(SingleServerTest, HashOperations) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto added = c->HSet("h", {{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2);
  auto again = c->HSet("h", {{"a", "10"}, {"c", "3"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1);  // only c is new
  EXPECT_EQ(Cmd({"HGET", "h", "a"}), "10");

  auto ms = c->HMSet("h", {{"d", "4"}});
  ASSERT_TRUE(ms);
  EXPECT_TRUE(*ms);
  auto snx1 = c->HSetNX("h", "e", "5");
  auto snx2 = c->HSetNX("h", "e", "6");
  ASSERT_TRUE(snx1 && snx2);
  EXPECT_TRUE(*snx1);
  EXPECT_FALSE(*snx2);

  auto hg = c->HGet("h", "e");
  ASSERT_TRUE(hg);
  EXPECT_EQ(*hg, "5");

  // The values come back in the order of the requested fields. A missing field keeps its place as
  // nullopt, so positions can be matched to names.
  auto mg = c->HMGet("h", {"a", "nope", "d"});
  ASSERT_TRUE(mg);
  ASSERT_EQ(mg->size(), 3u);
  EXPECT_EQ((*mg)[0], std::optional<std::string>("10"));
  EXPECT_EQ((*mg)[1], std::nullopt);
  EXPECT_EQ((*mg)[2], std::optional<std::string>("4"));

  auto all = c->HGetAll("h");
  ASSERT_TRUE(all);
  std::map<std::string, std::string> want{{"a", "10"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
  EXPECT_EQ(*all, want);
  // Redis answers HGETALL on a missing key with an empty collection and not with null, so this is
  // a success with an empty map, unlike HGET on a missing key.
  auto none = c->HGetAll("no-such-hash");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The hash holds a to e at this point. The unknown zz is not counted, so 2 fields go and 5 - 2 =
  // 3 remain.
  auto hd = c->HDel("h", {"a", "b", "zz"});
  ASSERT_TRUE(hd);
  EXPECT_EQ(*hd, 2);
  EXPECT_EQ(Cmd({"HLEN", "h"}), "3");
}

TEST_F(SingleServerTest, NullReplyIsItsOwnKind) {
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(server_->Command({"HSET", "authToken", "proj", "{}"}));
  ASSERT_TRUE(server_->Command({"SET", "str", "x"}));

  // Wrapping each call in a function lets Get and HGet share one set of checks, since both return
  // Result<std::string>.
  struct Case {
    const char* name;
    std::function<redisdb::Result<std::string>()> op;
  };
  const Case nil_cases[] = {
      {"GET of a missing key", [&] { return c->Get("missing"); }},
      {"HGET of a missing field", [&] { return c->HGet("authToken", "other"); }},
      {"HGET of a missing key", [&] { return c->HGet("no-hash", "proj"); }},
  };
  for (const auto& tc : nil_cases) {
    auto r = tc.op();
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(redisdb::IsNil(r.error())) << tc.name;
    EXPECT_EQ(r.error().kind(), service::errors::Kind::kRedisNil) << tc.name;
    EXPECT_EQ(r.error().message(), "redis: nil") << tc.name;
  }

  // An error reply is a failure of another kind.
  auto wrong = c->HGet("str", "f");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(redisdb::IsNil(wrong.error()));
  EXPECT_THAT(wrong.error().message(), StartsWith("WRONGTYPE"));
  auto ok = c->HGet("authToken", "proj");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{}");
}

TEST(RedisCommandWordsTest, ExpirationOptions) {
  using redisdb::detail::Argv;
  struct Case {
    std::chrono::milliseconds exp;
    Argv set;
    Argv setnx;
  };
  // Whole seconds are sent as EX and anything finer as PX: 1500ms becomes PX 1500, since EX 1
  // would lose half a second. The SETNX command is used for exactly zero only. Another negative
  // value such as -5ms adds no expiration, yet the second form still needs NX, or it would
  // overwrite an existing key.
  const Case cases[] = {
      {0ms, {"SET", "k", "v"}, {"SETNX", "k", "v"}},
      {1s, {"SET", "k", "v", "EX", "1"}, {"SET", "k", "v", "EX", "1", "NX"}},
      {90s, {"SET", "k", "v", "EX", "90"}, {"SET", "k", "v", "EX", "90", "NX"}},
      {500ms, {"SET", "k", "v", "PX", "500"}, {"SET", "k", "v", "PX", "500", "NX"}},
      {1500ms, {"SET", "k", "v", "PX", "1500"}, {"SET", "k", "v", "PX", "1500", "NX"}},
      {redisdb::KeepTTL, {"SET", "k", "v", "KEEPTTL"}, {"SET", "k", "v", "KEEPTTL", "NX"}},
      {-5ms, {"SET", "k", "v"}, {"SET", "k", "v", "NX"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(redisdb::detail::SetArgs("k", "v", tc.exp), tc.set) << tc.exp.count();
    EXPECT_EQ(redisdb::detail::SetNXArgs("k", "v", tc.exp), tc.setnx) << tc.exp.count();
  }
}

TEST_F(SingleServerTest, ExpirationsReachTheServer) {
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Set("ex", "v", 100s));
  int64_t ttl = std::stoll(Cmd({"PTTL", "ex"}));
  // The bounds catch mixed-up units. If the 100 of 100s were sent as milliseconds, PTTL could not
  // exceed 100. If 99999ms were sent as seconds, the later check would see far more than 99999.
  // The upper bound includes the full time because the countdown may not have moved yet.
  EXPECT_GT(ttl, 1000);
  EXPECT_LE(ttl, 100000);
  ASSERT_TRUE(c->Set("px", "v", 99999ms));
  ttl = std::stoll(Cmd({"PTTL", "px"}));
  EXPECT_GT(ttl, 1000);
  EXPECT_LE(ttl, 99999);
  // KEEPTTL keeps the time to live, 0 drops it.
  ASSERT_TRUE(c->Set("ex", "w", redisdb::KeepTTL));
  EXPECT_GT(std::stoll(Cmd({"PTTL", "ex"})), 0);
  EXPECT_EQ(Cmd({"GET", "ex"}), "w");
  ASSERT_TRUE(c->Set("ex", "x", 0ms));
  // PTTL answers -1 for a key that exists but has no expiration; a missing key would give -2.
  EXPECT_EQ(Cmd({"PTTL", "ex"}), "-1");
  // 250000ms is exactly 250 seconds, so by the rule for whole seconds this travels as EX 250 NX.
  ASSERT_TRUE(c->SetNX("nxpx", "v", 250000ms));
  EXPECT_GT(std::stoll(Cmd({"PTTL", "nxpx"})), 1000);
}

// The calls of one command since the last CONFIG RESETSTAT (INFO commandstats).
int64_t Calls(const std::string& stats, const std::string& command) {
  // The ":calls=" part keeps a search for "eval" from matching the "evalsha" entry. For
  // "cmdstat_eval:calls=2,usec=90" the parse starts after the equals sign and stops at the comma,
  // giving 2.
  const std::string field = "cmdstat_" + command + ":calls=";
  const size_t at = stats.find(field);
  // The server lists no entry for a command that has not run since the reset, so a missing field
  // means zero calls.
  return at == std::string::npos ? 0 : std::stoll(stats.substr(at + field.size()));
}

// A script goes by its digest; the server that does not hold it (never
// seen, or flushed as after a restart) gets its text once, then the digest
// again.
TEST_F(SingleServerTest, ScriptsGoByDigestAndTheirTextAfterNoScript) {
  auto c = Open();
  ASSERT_TRUE(c);
  const redisdb::Script echo("return {KEYS[1], ARGV[1], ARGV[2]}");
  // SCRIPT LOAD returns the digest but also caches the script. The flush that follows is therefore
  // needed for the first step to meet a server that does not know it.
  EXPECT_EQ(echo.sha1(), Cmd({"SCRIPT", "LOAD", echo.source()}));  // the server's own name for it
  Cmd({"SCRIPT", "FLUSH"});
  Cmd({"CONFIG", "RESETSTAT"});

  struct Step {
    const char* name;
    bool flushBefore;
    int64_t eval, evalsha;  // calls in all after the step
  };
  // The counts add up over the steps, and a digest call that is refused counts too. Step one sends
  // the digest, is refused and sends the text: 1 and 1. Step two needs only the digest: 1 and 2.
  // After the flush both are sent again: 2 and 3.
  const Step steps[] = {
      {"unknown to the server", false, 1, 1},
      {"cached since", false, 1, 2},
      {"flushed", true, 2, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.flushBefore) Cmd({"SCRIPT", "FLUSH"});
    // The space in "b c" shows that an argument reaches the script whole and is not split into
    // words.
    auto r = c->Run(echo, {"k1"}, {"a", "b c"});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->type, redisdb::Reply::Type::kArray);
    ASSERT_EQ(r->elements.size(), 3u);
    EXPECT_EQ(r->elements[0].str, "k1");
    EXPECT_EQ(r->elements[1].str, "a");
    EXPECT_EQ(r->elements[2].str, "b c");
    const std::string stats = Cmd({"INFO", "commandstats"});
    EXPECT_EQ(Calls(stats, "eval"), step.eval) << stats;
    EXPECT_EQ(Calls(stats, "evalsha"), step.evalsha) << stats;
  }
}

TEST_F(SingleServerTest, ScriptRepliesAndErrors) {
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Set("owned", "token-a", 60s));
  // The lease's compare-and-delete: only the holder's token removes the key.
  const redisdb::Script release(
      R"(if redis.call("GET", KEYS[1]) == ARGV[1] then return redis.call("DEL", KEYS[1]) end return 0)");
  // The stored value is token-a, so the comparison fails, the script returns 0 and the key stays.
  // With the right token the DEL runs and its count of 1 is returned.
  auto other = c->Run(release, {"owned"}, {"token-b"});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->integer, 0);
  EXPECT_EQ(Cmd({"GET", "owned"}), "token-a");
  auto mine = c->Run(release, {"owned"}, {"token-a"});
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->integer, 1);
  EXPECT_EQ(Cmd({"EXISTS", "owned"}), "0");

  // A null from a script becomes the same nil error as a GET of a missing key, so callers need
  // only one check for both.
  auto nil = c->Run(redisdb::Script("return nil"), {}, {});
  ASSERT_FALSE(nil);
  EXPECT_TRUE(redisdb::IsNil(nil.error()));
  auto failed = c->Run(redisdb::Script("return redis.error_reply('lease boom')"), {"k"}, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("lease boom"));
  // The server does not hold this script, so the digest is refused first. The message must start
  // with ERR, from the attempt to compile the text, and not with the NOSCRIPT that merely triggers
  // the fallback.
  auto broken = c->Run(redisdb::Script("this is not lua"), {"k"}, {});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("ERR"));
}

// A script run without waiting: the next command on the connection still
// gets its own reply, an error reply of the unwaited one is logged there, and
// a server that lost its scripts runs it all the same.
TEST_F(SingleServerTest, UnwaitedScriptsAreReadByTheNextUse) {
  auto o = Opts();
  o.pool_size = 1;  // every command shares one connection
  auto c = Open(o);
  ASSERT_TRUE(c);
  auto sink = std::make_shared<RecordSink>();
  service::logger::SetOutput(sink);
  Cmd({"SCRIPT", "FLUSH"});
  Cmd({"CONFIG", "RESETSTAT"});
  const redisdb::Script put(R"(return redis.call("SET", KEYS[1], ARGV[1]))");
  const redisdb::Script boom("return redis.error_reply('late boom')");

  // The steps differ in how many replies are still unread when the next waited command comes: one,
  // one that is an error, and 10 * 5 = 50.
  struct Step {
    const char* name;
    int writes;  // unwaited sends before the next waited command
    int calls;   // runs of the script in each
    bool failing;
  };
  const Step steps[] = {
      {"one", 1, 1, false}, {"a failing one", 1, 1, true}, {"many in a row, several at once", 10, 5, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Numbers the runs across all writes of a step, so each run stores a different value. In the
    // last step the values end in 0 to 49, and the final check expects 49, which is n - 1.
    int n = 0;
    for (int w = 0; w < step.writes; ++w) {
      std::vector<redisdb::ScriptCall> calls;
      for (int i = 0; i < step.calls; ++i) calls.push_back({{"k"}, {fmt::format("{}-{}", step.name, n++)}});
      // The send succeeds for the failing script as well, because nobody has read its error reply
      // yet. That reply surfaces only when the connection is used again.
      ASSERT_TRUE(c->RunUnwaited(step.failing ? boom : put, calls));
    }
    // With a single connection, this command has to get past the unread replies first. If one were
    // left over, Set or the Get after it would receive a reply that belongs to a script.
    ASSERT_TRUE(c->Set("mine", step.name, 0s));
    EXPECT_EQ(c->Get("mine").value_or("?"), step.name);
    if (!step.failing) {
      // Run in the order sent.
      EXPECT_EQ(c->Get("k").value_or("?"), fmt::format("{}-{}", step.name, n - 1));
    }
  }
  service::logger::SetOutput(nullptr);
  const std::string logged = sink->text();
  EXPECT_THAT(logged, HasSubstr("late boom"));
  // One newline means one record: the error of the failing script is logged once, and the
  // successful replies are dropped silently.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  // Sent as text, not by digest: nothing to fall back from.
  const std::string stats = Cmd({"INFO", "commandstats"});
  EXPECT_EQ(Calls(stats, "evalsha"), 0) << stats;
}

TEST_F(SingleServerTest, PipelinesSendQueuedCommands) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto p = c->Pipeline();
  // Each queueing call returns the index of its result in the vector that Exec gives back, so the
  // checks below need no hand-counted positions.
  size_t set = p->Set("p1", "v", 0ms);
  size_t get = p->Get("p1");
  size_t miss = p->Get("p-missing");
  size_t hset = p->HSet("ph", {{"f", "1"}});
  size_t all = p->HGetAll("ph");
  size_t bad = p->Do({"HGET", "p1", "f"});  // wrong type
  EXPECT_EQ(p->Len(), 6u);
  auto r = p->Exec();
  // Success here means the exchange as a whole worked. The nil and the WRONGTYPE answers are kept
  // in their own slots and do not disturb the commands around them.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(p->Len(), 0u);
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[set]->str, "OK");
  EXPECT_EQ((*r)[get]->str, "v");
  ASSERT_FALSE((*r)[miss]);
  EXPECT_TRUE(redisdb::IsNil((*r)[miss].error()));
  EXPECT_EQ((*r)[hset]->integer, 1);
  ASSERT_TRUE((*r)[all]);
  // This is the raw reply, in which names and values alternate, so a hash with one field has two
  // elements.
  EXPECT_EQ((*r)[all]->elements.size(), 2u);
  ASSERT_FALSE((*r)[bad]);
  EXPECT_THAT((*r)[bad].error().message(), StartsWith("WRONGTYPE"));

  auto empty = c->Pipeline()->Exec();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SingleServerTest, TxPipelineIsOneTransaction) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto tx = c->TxPipeline();
  tx->Set("t1", "a", 0ms);
  tx->Do({"INCR", "counter"});
  tx->Do({"INCR", "counter"});
  tx->HMSet("th", {{"x", "1"}});
  auto r = tx->Exec();
  ASSERT_TRUE(r) << r.error().message();
  // Only the queued commands have results, so the surrounding MULTI and EXEC do not shift the
  // indexes. Slot 2 is the second INCR, which therefore holds 2.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[2]->integer, 2);
  EXPECT_EQ(Cmd({"GET", "counter"}), "2");
  EXPECT_EQ(Cmd({"HGET", "th", "x"}), "1");

  // A command the server refuses while queueing aborts the whole transaction.
  auto bad = c->TxPipeline();
  bad->Set("t2", "b", 0ms);
  // SET without a value has the wrong number of arguments, which the server notices while
  // queueing. Unlike a runtime error such as WRONGTYPE, this makes EXEC refuse everything, so the
  // error belongs to the whole call and the valid write of t2 does not happen either.
  bad->Do({"SET", "only-a-key"});
  auto br = bad->Exec();
  ASSERT_FALSE(br);
  EXPECT_THAT(br.error().message(), HasSubstr("EXECABORT"));
  EXPECT_EQ(Cmd({"EXISTS", "t2"}), "0");
}

TEST_F(SingleServerTest, ManyThreadsShareABoundedPool) {
  auto o = Opts();
  o.pool_size = 3;
  // The single client is created directly because the test needs its PoolOpen. The RedisClient
  // wraps the same object, so both kinds of call draw on one pool.
  auto single = std::make_shared<redisdb::SingleClient>(o);
  redisdb::RedisClient c(single);
  constexpr int kThreads = 8, kOps = 200;
  std::atomic<int> failures{0};
  std::atomic<size_t> most_open{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The other
    // captures may be references, since every thread is joined before they go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        if (!single->Do({"INCR", "shared"})) ++failures;
        std::string key = fmt::format("k{}", t);
        if (!c.HSet(key, {{std::to_string(i), "x"}})) ++failures;
        size_t open = single->PoolOpen();
        size_t prev = most_open.load();
        // Raises the shared maximum without a lock. When the exchange fails, prev is reloaded with
        // the current maximum, and the loop ends as soon as that is no smaller than this thread's
        // reading.
        while (open > prev && !most_open.compare_exchange_weak(prev, open)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 200 increments each must give 1600; a lost or repeated command would show here.
  // Each thread also fills a hash of its own with 200 distinct fields.
  EXPECT_EQ(Cmd({"GET", "shared"}), std::to_string(kThreads * kOps));
  EXPECT_EQ(Cmd({"HLEN", "k3"}), std::to_string(kOps));
  EXPECT_LE(most_open.load(), 3u);
  EXPECT_GE(single->PoolOpen(), 1u);
  ASSERT_TRUE(single->Close());
}

// Waits (bounded by a count, not a clock) until the server shows a client
// blocked in the given command, and returns its id.
std::string WaitForBlockedClient(RedisServer& s, const std::string& cmd) {
  // 400 tries with 10ms between them allow at least about four seconds before giving up.
  for (int i = 0; i < 400; ++i) {
    std::string list;
    if (s.Command({"CLIENT", "LIST"}, &list)) {
      std::stringstream ss(list);
      std::string line;
      while (std::getline(ss, line)) {
        if (line.find("cmd=" + cmd) != std::string::npos) {
          // A line starts like "id=12 addr=...". The first space is at position 5, so the two
          // characters after "id=" are taken, giving "12".
          auto id = line.substr(3, line.find(' ') - 3);
          return id;
        }
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  // An empty id means that no such client appeared. Callers must check for it before going on.
  return "";
}

TEST_F(SingleServerTest, FullPoolWaitsThenFailsAndRecovers) {
  auto o = Opts();
  o.pool_size = 1;
  o.pool_timeout = 100ms;
  auto single = std::make_shared<redisdb::SingleClient>(o);
  redisdb::RedisClient c(single);

  std::thread holder([&] {
    // A timeout of 0 makes BLPOP block until something is pushed, so the pool's only connection
    // stays taken for as long as the test wants.
    auto r = single->Do({"BLPOP", "queue", "0"});
    EXPECT_TRUE(r) << r.error().message();
  });
  // Without this wait the Get below could take the connection before the holder does and succeed.
  ASSERT_NE(WaitForBlockedClient(*server_, "blpop"), "");

  auto busy = c.Get("anything");
  ASSERT_FALSE(busy);
  EXPECT_FALSE(redisdb::IsNil(busy.error()));
  EXPECT_THAT(busy.error().message(), HasSubstr("pool timeout"));
  // The full pool refused the caller and did not open a connection beyond its limit.
  EXPECT_EQ(single->PoolOpen(), 1u);

  ASSERT_TRUE(server_->Command({"LPUSH", "queue", "item"}));
  holder.join();
  ASSERT_TRUE(c.Set("after", "ok", 0ms));
  EXPECT_EQ(c.Get("after").value_or(""), "ok");
  EXPECT_EQ(single->PoolOpen(), 1u);
}

TEST_F(SingleServerTest, WaiterGetsTheConnectionWhenItComesBack) {
  auto o = Opts();
  o.pool_size = 1;
  o.pool_timeout = 30s;  // long enough that the waiter is served, not timed out
  auto single = std::make_shared<redisdb::SingleClient>(o);
  std::thread holder([&] { EXPECT_TRUE(single->Do({"BLPOP", "queue2", "0"})); });
  ASSERT_NE(WaitForBlockedClient(*server_, "blpop"), "");
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    auto r = single->Do({"SET", "waited", "1"});
    EXPECT_TRUE(r);
    done = true;
  });
  EXPECT_FALSE(done.load());  // cannot run while the only connection is busy
  ASSERT_TRUE(server_->Command({"LPUSH", "queue2", "x"}));
  holder.join();
  waiter.join();
  EXPECT_EQ(Cmd({"GET", "waited"}), "1");
}

TEST_F(SingleServerTest, ConnectionKilledMidCommandIsDropped) {
  auto o = Opts();
  o.pool_size = 2;
  auto single = std::make_shared<redisdb::SingleClient>(o);
  redisdb::RedisClient c(single);
  // Leaves one idle connection behind, which the blocking command then takes. That is why the pool
  // is empty once that connection is killed, although two are allowed.
  ASSERT_TRUE(c.Set("before", "1", 0ms));

  // Written by the thread and read only after join, so it needs no lock.
  redisdb::Result<redisdb::Reply> blocked;
  std::thread t([&] { blocked = single->Do({"BLPOP", "never", "0"}); });
  std::string id = WaitForBlockedClient(*server_, "blpop");
  ASSERT_NE(id, "");
  ASSERT_TRUE(server_->Command({"CLIENT", "KILL", "ID", id}));
  t.join();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("closed the connection"));
  EXPECT_FALSE(redisdb::IsNil(blocked.error()));
  // The broken connection (the only one) left the pool; the next command
  // opens a new one.
  EXPECT_EQ(single->PoolOpen(), 0u);
  EXPECT_EQ(c.Get("before").value_or(""), "1");
  EXPECT_EQ(single->PoolOpen(), 1u);
}

TEST_F(SingleServerTest, ReplyLargerThanTheLimitFails) {
  auto o = Opts();
  o.max_reply_bytes = 1024;
  o.pool_size = 1;
  auto single = std::make_shared<redisdb::SingleClient>(o);
  redisdb::RedisClient c(single);
  ASSERT_TRUE(server_->Command({"SET", "small", std::string(100, 's')}));
  ASSERT_TRUE(server_->Command({"SET", "big", std::string(64 * 1024, 'b')}));
  std::vector<std::string> many = {"HSET", "wide"};
  // The names and values alone come to 890 bytes: 10 * 2 + 90 * 3 + 100 * 4 for the names and 200
  // for the values. That is below 1024, so the reply is refused only if the limit also counts what
  // surrounds the elements.
  for (int i = 0; i < 200; ++i) {
    many.push_back(fmt::format("f{}", i));
    many.push_back("v");
  }
  ASSERT_TRUE(server_->Command(many));

  auto big = c.Get("big");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("larger than 1024 bytes"));
  auto wide = c.HGetAll("wide");  // many small elements
  ASSERT_FALSE(wide);
  EXPECT_THAT(wide.error().message(), HasSubstr("larger than 1024 bytes"));
  // The connection that was cut off in the middle of a reply is not reused.
  auto small = c.Get("small");
  ASSERT_TRUE(small) << small.error().message();
  // 100 bytes fit the limit, so the same settings still serve an ordinary reply after two
  // refusals.
  EXPECT_EQ(small->size(), 100u);
}

TEST_F(SingleServerTest, CleanupClosesAndReportsASecondClose) {
  auto r = redisdb::NewRedisDB(false, Opts());
  ASSERT_TRUE(r.status);
  ASSERT_TRUE(r.client && r.cleanup);
  ASSERT_TRUE(r.client->Set("c", "1", 0ms));
  r.cleanup();
  // The client object outlives its cleanup. Calls on it must return an error and must not open a
  // new connection.
  auto after = r.client->Get("c");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "redis: client is closed");
  auto sink = std::make_shared<RecordSink>();
  service::logger::SetOutput(sink);
  // The cleanup returns nothing, so the failure of a second close can be seen only in the log. The
  // sink is installed just before it for that reason.
  r.cleanup();
  service::logger::SetOutput(nullptr);
  EXPECT_THAT(sink->text(), HasSubstr("redis close error: redis: client is closed"));
}

TEST(RedisConnTest, PeerGoneWhileWritingIsAnErrorNotASignal) {
  TcpPeer peer([](int) {});  // accepts and closes at once
  redisdb::Options o;
  auto conn = redisdb::detail::Conn::Dial(*redisdb::detail::ParseAddr(peer.addr()), o);
  ASSERT_TRUE(conn) << conn.error().message();
  bool closed = false;
  // Waits up to about five seconds for the peer's close to arrive. Writing earlier could still
  // find the connection open and test something else.
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = !(*conn)->Usable();
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(closed) << "the peer's close was not seen";
  // A write to a closed peer fails with EPIPE or a reset; without care it
  // would raise SIGPIPE and end the process.
  redisdb::detail::Argv big{"SET", "k", std::string(4 << 20, 'x')};
  // The second round uses a connection already marked broken, which must give an error again. The
  // 4 MiB value is meant to be too large to vanish into a socket buffer before the failure is
  // noticed.
  for (int i = 0; i < 2; ++i) {
    auto r = (*conn)->RoundTrip(big);
    ASSERT_FALSE(r);
    EXPECT_TRUE((*conn)->broken());
  }
}

TEST(RedisSelectionTest, TypeSelectsTheMode) {
  struct Case {
    const char* type;
    bool cluster;
  };
  // The whole word has to match, in any letter case. "clusters" and " cluster" show that neither a
  // prefix nor a trimmed value is accepted, and every other type, even "sentinel", means a single
  // server.
  const Case cases[] = {{"cluster", true}, {"Cluster", true}, {"CLUSTER", true},
                        {"single", false}, {"sentinel", false}, {"", false},
                        {"clusters", false}, {" cluster", false}};
  for (const auto& tc : cases) EXPECT_EQ(redisdb::IsClusterType(tc.type), tc.cluster) << tc.type;

  service::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{"redis-a:7000"};
  cfg.Password = "pw";
  cfg.PoolSize = 7;
  auto o = redisdb::OptionsFromConfig(cfg);
  EXPECT_EQ(o.addrs, *cfg.Addrs);
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.pool_size, 7);
  // The test sets no timeouts in the config, so the 10 seconds must be there without it.
  EXPECT_EQ(o.dial_timeout, 10s);
  EXPECT_EQ(o.read_timeout, 10s);
  EXPECT_EQ(o.write_timeout, 10s);
}

TEST(RedisAddressTest, Parsing) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  };
  // An empty address gives both defaults, and ":6390" gives the default host, but a host without a
  // port is refused. Ports must be whole numbers from 1 to 65535, so 0, 70000 and "12ab" fail. An
  // IPv6 address needs brackets, because in "::1:6379" the port cannot be told from the address.
  const Case cases[] = {
      {"", true, "localhost", 6379},         {"127.0.0.1:7000", true, "127.0.0.1", 7000},
      {"redis.local:6380", true, "redis.local", 6380}, {"[::1]:6379", true, "::1", 6379},
      {":6390", true, "localhost", 6390},     {"host", false, "", 0},
      {"host:", false, "", 0},                {"host:0", false, "", 0},
      {"host:70000", false, "", 0},           {"host:12ab", false, "", 0},
      {"::1:6379", false, "", 0},
  };
  for (const auto& tc : cases) {
    auto a = redisdb::detail::ParseAddr(tc.in);
    // Has to be an ASSERT: the lines below dereference the result, which is allowed only when it
    // holds a value.
    ASSERT_EQ(a.has_value(), tc.ok) << tc.in;
    if (!tc.ok) continue;
    EXPECT_EQ(a->host, tc.host) << tc.in;
    EXPECT_EQ(a->port, tc.port) << tc.in;
  }
}

TEST(RedisStartTest, FirstAddressOnlyAndEmptyList) {
  auto s = RedisServer::Start();
  ASSERT_TRUE(s);
  service::config::Redis cfg;
  cfg.Type = "single";
  // The unusable second address does no harm here. With the order reversed below the start fails,
  // which shows that the client does not move on to the next address.
  cfg.Addrs = std::vector<std::string>{s->addr(), "127.0.0.1:1"};
  auto ok = redisdb::NewRedisDB(cfg);
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  ASSERT_TRUE(ok.client);
  EXPECT_TRUE(ok.client->Set("x", "1", 0ms));
  ok.cleanup();

  cfg.Addrs = std::vector<std::string>{"127.0.0.1:1", s->addr()};
  auto bad = redisdb::NewRedisDB(cfg);
  ASSERT_FALSE(bad.status);
  EXPECT_FALSE(bad.client);
  EXPECT_TRUE(bad.cleanup) << "the cleanup exists also when the PING fails";
  EXPECT_THAT(bad.status.error().message(), StartsWith("Redis客户端Ping错误: "));
  bad.cleanup();

  // Both modes must refuse a config without addresses, and the single mode must not fall back to
  // the localhost default that an empty address string has.
  for (const char* type : {"", "cluster"}) {
    service::config::Redis empty;
    empty.Type = type;
    auto r = redisdb::NewRedisDB(empty);
    ASSERT_FALSE(r.status) << type;
    EXPECT_FALSE(r.client);
    EXPECT_THAT(r.status.error().message(), HasSubstr("address")) << type;
  }
}

TEST(RedisStartTest, UnreachableServer) {
  auto s = RedisServer::Start();
  ASSERT_TRUE(s);
  // The address of a server that really ran is used, so the failure comes from the closed port and
  // not from a malformed address.
  std::string addr = s->addr();
  s->Stop();  // the port is now closed
  service::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{addr};
  auto r = redisdb::NewRedisDB(cfg);
  ASSERT_FALSE(r.status);
  EXPECT_FALSE(r.client);
  EXPECT_THAT(r.status.error().message(), StartsWith("Redis客户端Ping错误: "));
  EXPECT_THAT(r.status.error().message(), HasSubstr(addr));
  ASSERT_TRUE(r.cleanup);
  r.cleanup();
}

TEST(RedisPasswordTest, RightWrongAndMissingPassword) {
  const std::string secret = "s3cret-Pa55";
  auto s = RedisServer::Start(secret);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Command({"HSET", "authToken", "proj", "tok"}));

  service::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{s->addr()};
  cfg.Password = secret;
  cfg.PoolSize = 2;
  auto good = redisdb::NewRedisDB(cfg);
  ASSERT_TRUE(good.status) << good.status.error().message();
  // Several connections, each authenticated on its own.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Four threads share at most two connections, so connections are reused between threads. 4 * 50
  // reads must all find the token, which gives 200.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        if (good.client->HGet("authToken", "proj").value_or("") == "tok") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 200);
  good.cleanup();

  struct Case {
    std::string password;
    const char* server_word;
  };
  // The wrong password contains the right one, so the search for the secret in messages and logs
  // also catches a leak of the password that was sent. With an empty password the server answers
  // NOAUTH to the first command.
  const Case cases[] = {{"wrong-" + secret, "WRONGPASS"}, {"", "NOAUTH"}};
  for (const auto& tc : cases) {
    cfg.Password = tc.password;
    auto r = redisdb::NewRedisDB(cfg);
    ASSERT_FALSE(r.status) << tc.server_word;
    EXPECT_FALSE(r.client);
    EXPECT_THAT(r.status.error().message(), StartsWith("Redis客户端Ping错误: "));
    EXPECT_THAT(r.status.error().message(), HasSubstr(tc.server_word));
    EXPECT_THAT(r.status.error().message(), Not(HasSubstr(secret)));
    auto sink = std::make_shared<RecordSink>();
    service::logger::SetOutput(sink);
    // The client pointer is empty after the failed start, yet the cleanup still closes what was
    // created underneath.
    r.cleanup();
    r.cleanup();  // the second close is logged
    service::logger::SetOutput(nullptr);
    EXPECT_THAT(sink->text(), HasSubstr("redis close error"));
    EXPECT_THAT(sink->text(), Not(HasSubstr(secret)));
  }
}

TEST(RedisRestartTest, ServerKilledAndRestartedHeals) {
  auto s = RedisServer::Start();
  ASSERT_TRUE(s);
  redisdb::Options o;
  o.addrs = {s->addr()};
  o.pool_size = 4;
  auto single = std::make_shared<redisdb::SingleClient>(o);
  redisdb::RedisClient c(single);
  // Fill the pool with idle connections.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 20; ++j) EXPECT_TRUE(c.Set("k", "v", 0ms));
    });
  for (auto& t : ts) t.join();
  // The threads may take turns on one connection, so the pool holds anywhere from one to four here
  // and only the minimum can be checked.
  ASSERT_GE(single->PoolOpen(), 1u);

  s->Kill();
  auto down = c.Get("k");
  ASSERT_FALSE(down);
  EXPECT_FALSE(redisdb::IsNil(down.error()));
  // The message names the server, so a log line tells which address was down.
  EXPECT_THAT(down.error().message(), HasSubstr(s->addr()));

  // The client keeps the address it was created with, so it can recover only if the server comes
  // back on the same one.
  ASSERT_TRUE(s->Restart());
  // Every idle connection of the old server is gone; no command fails.
  for (int i = 0; i < 10; ++i) {
    auto r = c.Set("k2", std::to_string(i), 0ms);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
  }
  std::string v;
  ASSERT_TRUE(s->Command({"GET", "k2"}, &v));
  // The ten writes went out in order, so the last value is 9. Ten is more than the four
  // connections the pool can hold, so no stale one escapes the loop.
  EXPECT_EQ(v, "9");
  auto gone = c.Get("k");  // no persistence: the old data is gone
  ASSERT_FALSE(gone);
  EXPECT_TRUE(redisdb::IsNil(gone.error()));
}

// Peers that break the protocol on purpose.
TEST(RedisFaultyPeerTest, BadPeersGiveErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the first command; then the peer closes
    bool hang;           // keep the connection open instead
    const char* want;
  };
  // The huge array sends only its header and then stays silent, so it must be refused on the
  // declared count alone; waiting for elements would end in a timeout instead. The last case sends
  // nothing and stays open, which is what separates a timeout from a closed connection.
  const Case cases[] = {
      {"closes inside a bulk string", "$10\r\nabc", false, "closed the connection"},
      {"closes before answering", "", false, "closed the connection"},
      {"declares a huge bulk string", "$100000000\r\n" + std::string(70000, 'x'), true,
       "larger than 65536 bytes"},
      {"declares a huge array", "*100000000\r\n", true, "larger than 65536 bytes"},
      {"speaks another protocol", "HTTP/1.1 400 Bad Request\r\n\r\n", false, "protocol error"},
      {"never answers", "", true, "i/o timeout"},
  };
  for (const auto& tc : cases) {
    TcpPeer peer([&](int fd) {
      if (!TcpPeer::ReadSome(fd)) return;
      TcpPeer::WriteAll(fd, tc.answer);
      // Keeps the peer's end open while the client decides. If the handler returned at once, the
      // close could be reported in place of the expected timeout.
      if (tc.hang) TcpPeer::ReadSome(fd);  // until the client gives up
    });
    redisdb::Options o;
    o.addrs = {peer.addr()};
    // Short, because the silent peer makes the test wait for this timeout in full.
    o.read_timeout = 300ms;
    o.max_reply_bytes = 65536;
    redisdb::SingleClient c(o);
    auto r = c.Do({"GET", "k"});
    ASSERT_FALSE(r) << tc.name;
    EXPECT_THAT(r.error().message(), HasSubstr(tc.want)) << tc.name;
    EXPECT_EQ(c.PoolOpen(), 0u) << tc.name << ": a broken connection must not stay pooled";
    // The conversion makes this compare the text; two const char pointers would be compared by
    // address.
    if (std::string(tc.want) == "i/o timeout") {
      EXPECT_EQ(r.error().kind(), service::errors::Kind::kTimeout);
    }
    // Closing must still succeed after the connection has failed, since the broken one has already
    // left the pool.
    EXPECT_TRUE(c.Close()) << tc.name;
  }
}

}  // namespace
