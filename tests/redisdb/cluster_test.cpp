// The cluster client against a real three-master Redis Cluster, started once
// for the whole binary.
#include "service/init/redisdb/redisdb.h"

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/redisdb/internal/client_over.h"
#include "tests/fakes/redis_server.h"
#include "tests/redisdb/tcp_peer.h"

namespace redisdb = service::redisdb;
using namespace std::chrono_literals;
using ostrel::testing::RedisCluster;
using ostrel::testing::RedisServer;
using ostrel::testing::TcpPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Shares one cluster between tests and lets them look from three sides: the client's answers, the
// client's slot map through Raw, and the owning node itself through StoredValue. A slot moved by
// one test stays moved for the next, so tests ask for the current owner and do not assume a
// layout.
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands ownership to the static pointer, and TearDownTestSuite deletes it.
    cluster_ = RedisCluster::Start(3).release();
    ASSERT_NE(cluster_, nullptr) << "the local cluster did not start";
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    // Repeated for each test, because a failed ASSERT in SetUpTestSuite only returns from that
    // function and the loop below would dereference null.
    ASSERT_NE(cluster_, nullptr);
    // FLUSHALL empties only the node that receives it, so each one gets its own. Slot ownership,
    // script caches and command counters are not reset by it.
    for (size_t i = 0; i < cluster_->size(); ++i) ASSERT_TRUE(cluster_->node(i).Command({"FLUSHALL"}));
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
    cleanups_.clear();
  }

  // A client that knows only the given seeds (all nodes by default).
  std::shared_ptr<redisdb::Client> Open(std::vector<std::string> seeds = {}) {
    service::config::Redis cfg;
    cfg.Type = "Cluster";
    cfg.Addrs = seeds.empty() ? cluster_->addrs() : seeds;
    auto r = redisdb::NewRedisDB(cfg);
    EXPECT_TRUE(r.status) << r.status.error().message();
    // Kept even when opening failed, since a failed start also returns a cleanup. Running it in
    // TearDown leaves the client usable for the whole test body.
    if (r.cleanup) cleanups_.push_back(r.cleanup);
    return r.client;
  }
  static std::shared_ptr<redisdb::ClusterClient> Raw(const std::shared_ptr<redisdb::Client>& c) {
    // Gives null when the client is not a cluster client; callers dereference the result without a
    // check.
    auto* cc = dynamic_cast<redisdb::RedisClusterClient*>(c.get());
    return cc ? cc->conn : nullptr;
  }
  static int SlotOf(const std::string& key) {
    std::string out;
    // The server computes the slot, not redisdb::KeySlot, so the client's own hashing is not used
    // to check itself. Node 0 will do for any key, as the slot depends on the key alone.
    EXPECT_TRUE(cluster_->node(0).Command({"CLUSTER", "KEYSLOT", key}, &out)) << out;
    return std::atoi(out.c_str());
  }
  // The value stored for key on the node that owns its slot, asked directly.
  static std::string StoredValue(const std::string& key) {
    int owner = cluster_->OwnerOfSlot(SlotOf(key));
    if (owner < 0) return "(no owner)";
    std::string out;
    // The result of the command is ignored, so the text alone tells the outcome: a missing key
    // reads "(nil)" and a refusal leaves its error text, which then fails the caller's comparison.
    cluster_->node(static_cast<size_t>(owner)).Command({"GET", key}, &out);
    return out;
  }

  static RedisCluster* cluster_;
  std::vector<std::function<void()>> cleanups_;
};
RedisCluster* ClusterTest::cluster_ = nullptr;

TEST_F(ClusterTest, KeySlotAgreesWithTheServer) {
  // Covers the hash tag rule: only the text between the first { and the next } is hashed, unless
  // it is empty. "foo{bar}{zap}" hashes "bar", "foo{{bar}}zap" hashes "{bar", and "foo{}{bar}"
  // hashes whole. The explicit length 7 keeps the bytes after the embedded NUL.
  const std::string keys[] = {"",          "a",          "foo",          "123456789",
                              "{user1000}.following", "{user1000}.followers", "foo{}{bar}",
                              "foo{{bar}}zap", "foo{bar}{zap}", "{}", "{", "}{x}",
                              "authToken", std::string("bin\0ary", 7), "中文键"};
  for (const auto& k : keys) EXPECT_EQ(redisdb::KeySlot(k), SlotOf(k)) << k;
  EXPECT_EQ(redisdb::KeySlot("{user1000}.following"), redisdb::KeySlot("{user1000}.followers"));
}

TEST_F(ClusterTest, OneSeedFindsAllMastersAndKeysSpread) {
  // Only the second node is given, so the other two masters can be known only from the slot map it
  // returns.
  auto c = Open({cluster_->addrs()[1]});
  ASSERT_TRUE(c);
  std::vector<int> per_node(cluster_->size(), 0);
  for (int i = 0; i < 60; ++i) {
    std::string k = "spread:" + std::to_string(i);
    const std::string v = fmt::format("v{}", i);
    auto r = c->Set(k, v, 0ms);
    ASSERT_TRUE(r) << k << ": " << r.error().message();
    EXPECT_EQ(StoredValue(k), v) << k;
    EXPECT_EQ(c->Get(k).value_or(""), v);
    int owner = cluster_->OwnerOfSlot(SlotOf(k));
    ASSERT_GE(owner, 0);
    ++per_node[static_cast<size_t>(owner)];
    // Compares the client's map with the cluster's, because a value in the right place could also
    // have got there through a redirect.
    EXPECT_EQ(Raw(c)->NodeOf(k), cluster_->node(static_cast<size_t>(owner)).addr());
  }
  for (size_t n = 0; n < per_node.size(); ++n) EXPECT_GT(per_node[n], 0) << "node " << n;
}

TEST_F(ClusterTest, EveryOperation) {
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->HSet("authToken", {{"proj", "{\"accessToken\":\"t\"}"}, {"p2", "x"}}));
  EXPECT_EQ(c->HGet("authToken", "proj").value_or(""), "{\"accessToken\":\"t\"}");
  // An absent field or key comes back as an error that IsNil recognises, which keeps it apart from
  // a stored empty string.
  auto nil = c->HGet("authToken", "nobody");
  ASSERT_FALSE(nil);
  EXPECT_TRUE(redisdb::IsNil(nil.error()));
  auto nil2 = c->Get("no-such-key");
  ASSERT_FALSE(nil2);
  EXPECT_TRUE(redisdb::IsNil(nil2.error()));

  // Here and below, the value_or fallback differs from the expected answer, so an error fails the
  // check as well.
  EXPECT_EQ(c->HMSet("h", {{"a", "1"}, {"b", "2"}}).value_or(false), true);
  EXPECT_EQ(c->HSetNX("h", "a", "9").value_or(true), false);
  EXPECT_EQ(c->HSetNX("h", "c", "3").value_or(false), true);
  // Replies keep the order of the fields asked for, with nullopt in the place of the missing "x".
  auto mg = c->HMGet("h", {"a", "x", "c"});
  ASSERT_TRUE(mg);
  EXPECT_EQ(*mg, (std::vector<std::optional<std::string>>{"1", std::nullopt, "3"}));
  auto all = c->HGetAll("h");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(c->HDel("h", {"a", "x"}).value_or(-1), 1);
  EXPECT_EQ(c->SetNX("once", "1", 0ms).value_or(false), true);
  EXPECT_EQ(c->SetNX("once", "2", 20s).value_or(true), false);
  EXPECT_EQ(StoredValue("once"), "1");

  // Keys of several slots (on several nodes): one command per slot, counts added.
  std::vector<std::string> keys;
  std::set<int> nodes;
  for (int i = 0; i < 12; ++i) {
    keys.push_back("multi:" + std::to_string(i));
    ASSERT_TRUE(c->Set(keys.back(), "x", 0ms));
    nodes.insert(cluster_->OwnerOfSlot(SlotOf(keys.back())));
  }
  // With all keys on one node, the counts below would not show that results from several nodes are
  // added.
  ASSERT_GT(nodes.size(), 1u);
  std::vector<std::string> probe = keys;
  probe.push_back("multi:missing");
  EXPECT_EQ(c->Exists(probe).value_or(-1), 12);
  // Three of the four keys exist, so the count is 3, and the next Exists finds 12 - 3 = 9.
  EXPECT_EQ(c->Del({keys[0], keys[5], keys[11], "multi:missing"}).value_or(-1), 3);
  EXPECT_EQ(c->Exists(probe).value_or(-1), 9);
  EXPECT_EQ(StoredValue(keys[5]), "(nil)");
  EXPECT_EQ(StoredValue(keys[6]), "x");
}

// Scripts run on the node that owns their key: keys on every master, each
// script cached per node (NOSCRIPT once per node, then the digest).
TEST_F(ClusterTest, ScriptsRunOnTheNodeOfTheirKey) {
  auto c = Open();
  ASSERT_TRUE(c);
  const redisdb::Script setIfAbsent(
      R"(if redis.call("SET", KEYS[1], ARGV[1], "NX", "PX", ARGV[2]) then return 1 end return 0)");
  // Each node is cleared so that the EVAL count below starts from zero with no script cached.
  // Without this, earlier use of the same nodes could change the count.
  for (size_t n = 0; n < cluster_->size(); ++n) {
    cluster_->node(n).Command({"SCRIPT", "FLUSH"});
    cluster_->node(n).Command({"CONFIG", "RESETSTAT"});
  }
  std::set<int> owners;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "ostrel:lease:p1:asset-" + std::to_string(i);
    // The 60000 ms expiry far outlasts the loop, so the second run still finds the key and returns
    // 0.
    auto first = c->Run(setIfAbsent, {key}, {"t" + std::to_string(i), "60000"});
    ASSERT_TRUE(first) << key << ": " << first.error().message();
    EXPECT_EQ(first->integer, 1);
    auto second = c->Run(setIfAbsent, {key}, {"other", "60000"});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->integer, 0);
    EXPECT_EQ(StoredValue(key), "t" + std::to_string(i));
    owners.insert(cluster_->OwnerOfSlot(SlotOf(key)));
  }
  // A master that owned none of the keys would never receive the script, and its EVAL count below
  // would fail for that reason.
  EXPECT_EQ(owners.size(), cluster_->size());
  for (size_t n = 0; n < cluster_->size(); ++n) {
    std::string stats;
    ASSERT_TRUE(cluster_->node(n).Command({"INFO", "commandstats"}, &stats));
    // The 60 runs cause one EVAL per node; runs by digest are counted under evalsha. The trailing
    // comma stops calls=1 from also matching calls=10.
    EXPECT_THAT(stats, HasSubstr("cmdstat_eval:calls=1,")) << "node " << n;
  }
}

TEST_F(ClusterTest, PipelinesAcrossNodes) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto p = c->Pipeline();
  std::vector<size_t> gets;
  for (int i = 0; i < 20; ++i) p->Set("pl:" + std::to_string(i), std::to_string(i), 0ms);
  // Each queued call returns the index of its reply. The sets take 0 to 19, the gets 20 to 39 and
  // the miss 40, hence 41 replies.
  for (int i = 0; i < 20; ++i) gets.push_back(p->Get("pl:" + std::to_string(i)));
  size_t miss = p->Get("pl:missing");
  auto r = p->Exec();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 41u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*r)[gets[static_cast<size_t>(i)]]);
    EXPECT_EQ((*r)[gets[static_cast<size_t>(i)]]->str, std::to_string(i));
    EXPECT_EQ(StoredValue("pl:" + std::to_string(i)), std::to_string(i));
  }
  // A nil reply is an error of that one command; Exec as a whole still succeeds.
  ASSERT_FALSE((*r)[miss]);
  EXPECT_TRUE(redisdb::IsNil((*r)[miss].error()));

  // A transaction per slot: {a} and {b} keys land on their own nodes.
  auto tx = c->TxPipeline();
  // The two slots are interleaved on purpose. Replies must return in queue order, not grouped by
  // slot, so index 3 is the second INCR and holds 2.
  tx->Set("{a}1", "x", 0ms);
  tx->Do({"INCR", "{b}n"});
  tx->Set("{a}2", "y", 0ms);
  tx->Do({"INCR", "{b}n"});
  auto tr = tx->Exec();
  ASSERT_TRUE(tr) << tr.error().message();
  ASSERT_EQ(tr->size(), 4u);
  EXPECT_EQ((*tr)[0]->str, "OK");
  EXPECT_EQ((*tr)[3]->integer, 2);
  EXPECT_EQ(StoredValue("{a}2"), "y");
  EXPECT_EQ(StoredValue("{b}n"), "2");
}

TEST_F(ClusterTest, MovedAfterASlotMigration) {
  auto c = Open();
  ASSERT_TRUE(c);
  const std::string key = "moving:key";
  ASSERT_TRUE(c->Set(key, "before", 0ms));
  int slot = SlotOf(key);
  int from = cluster_->OwnerOfSlot(slot);
  ASSERT_GE(from, 0);
  // Picks the next master and wraps round: with three nodes, owner 2 gives target 0.
  size_t to = (static_cast<size_t>(from) + 1) % cluster_->size();
  // The client must still point at the old owner before the move, or the read below would meet no
  // MOVED.
  ASSERT_EQ(Raw(c)->NodeOf(key), cluster_->node(static_cast<size_t>(from)).addr());

  ASSERT_TRUE(cluster_->MoveSlot(slot, static_cast<size_t>(from), to));
  // The client still sends to the old owner, is told MOVED, and follows.
  auto got = c->Get(key);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "before");
  // The redirect itself has already corrected the map, before any explicit reload.
  EXPECT_EQ(Raw(c)->NodeOf(key), cluster_->node(to).addr());
  ASSERT_TRUE(c->Set(key, "after", 0ms));
  EXPECT_EQ(StoredValue(key), "after");
  // A new map read agrees.
  ASSERT_TRUE(Raw(c)->ReloadSlots());
  EXPECT_EQ(Raw(c)->NodeOf(key), cluster_->node(to).addr());
}

TEST_F(ClusterTest, AskDuringAMigration) {
  auto c = Open();
  ASSERT_TRUE(c);
  // The shared {ask} tag puts all three keys in one slot, so a single migration affects them all.
  const std::string moved = "{ask}moved", stays = "{ask}stays", fresh = "{ask}fresh";
  ASSERT_TRUE(c->Set(moved, "M", 0ms));
  ASSERT_TRUE(c->Set(stays, "S", 0ms));
  int slot = SlotOf(moved);
  int from_i = cluster_->OwnerOfSlot(slot);
  ASSERT_GE(from_i, 0);
  size_t from = static_cast<size_t>(from_i), to = (from + 1) % cluster_->size();

  // The ASKING counts below are absolute, so the target's counters must start at zero.
  ASSERT_TRUE(cluster_->node(to).Command({"CONFIG", "RESETSTAT"}));
  ASSERT_TRUE(cluster_->BeginMove(slot, from, to));
  // Only this key is moved. `stays` remains on the source, which leaves the slot split between
  // both nodes.
  ASSERT_TRUE(cluster_->MigrateKey(moved, from, to));
  // The source no longer holds `moved`: it answers ASK, and the client asks
  // the target after ASKING.
  auto m = c->Get(moved);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "M");
  std::string stats;
  ASSERT_TRUE(cluster_->node(to).Command({"INFO", "commandstats"}, &stats));
  EXPECT_THAT(stats, HasSubstr("cmdstat_asking:calls=1,"));
  EXPECT_EQ(c->Get(stays).value_or(""), "S");  // still served by the source
  // The source does not hold this key either, so it answers ASK again, which makes the second
  // ASKING.
  ASSERT_TRUE(c->Set(fresh, "F", 0ms));          // a new key goes to the target
  // A transaction on a migrated key follows ASK as a whole.
  auto tx = c->TxPipeline();
  tx->Set(moved, "M2", 0ms);
  size_t tx_get = tx->Get(moved);
  auto tr = tx->Exec();
  ASSERT_TRUE(tr) << tr.error().message();
  // The transaction holds two commands but adds a single ASKING, taking the count from 2 to 3.
  ASSERT_TRUE(cluster_->node(to).Command({"INFO", "commandstats"}, &stats));
  EXPECT_THAT(stats, HasSubstr("cmdstat_asking:calls=3,"));  // Get, Set, then the transaction
  ASSERT_TRUE((*tr)[tx_get]);
  EXPECT_EQ((*tr)[tx_get]->str, "M2");
  // ASK does not change the map.
  EXPECT_EQ(Raw(c)->NodeOf(moved), cluster_->node(from).addr());
  std::string on_target;
  // Plain GET on the target is refused before the move ends (MOVED back).
  EXPECT_FALSE(cluster_->node(to).Command({"GET", fresh}, &on_target));
  EXPECT_THAT(on_target, StartsWith("MOVED"));

  // The last key has to leave the source before the slot changes owner, because afterwards the
  // source no longer serves it.
  ASSERT_TRUE(cluster_->MigrateKey(stays, from, to));
  ASSERT_TRUE(cluster_->FinishMove(slot, to));
  EXPECT_EQ(StoredValue(fresh), "F");
  EXPECT_EQ(StoredValue(moved), "M2");
  // This read must come before the map check below: the client still has the old owner, and the
  // MOVED answer is what updates its entry.
  EXPECT_EQ(c->Get(stays).value_or(""), "S");
  EXPECT_EQ(Raw(c)->NodeOf(stays), cluster_->node(to).addr());
}

TEST_F(ClusterTest, ConcurrentUseDuringAMove) {
  auto c = Open();
  ASSERT_TRUE(c);
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) {
    keys.push_back("{conc}" + std::to_string(i));
    ASSERT_TRUE(c->Set(keys.back(), std::to_string(i), 0ms));
  }
  int slot = SlotOf(keys[0]);
  size_t from = static_cast<size_t>(cluster_->OwnerOfSlot(slot));
  // Differs from `from` with three masters; with two, the sum would wrap back to the same node.
  size_t to = (from + 2) % cluster_->size();
  std::atomic<bool> stop{false};
  // `wrong` counts errors as well as bad values, so a redirect that leaks out to a caller fails
  // the test too.
  std::atomic<int> wrong{0}, ok{0};
  std::vector<std::thread> readers;
  // The readers share one client with no lock of their own, so lookups and map updates must be
  // thread-safe inside it.
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      // Bounded by count; stops early once the move is over.
      for (int round = 0; round < 2000 && !stop; ++round) {
        size_t i = static_cast<size_t>(round) % keys.size();
        auto r = c->Get(keys[i]);
        if (r && *r == std::to_string(i)) {
          ++ok;
        } else {
          ++wrong;
        }
      }
    });
  ASSERT_TRUE(cluster_->MoveSlot(slot, from, to));
  stop = true;
  // Joined before the counters are read, and before the locals that the threads hold by reference
  // go away.
  for (auto& t : readers) t.join();
  // Guards against an empty pass, where zero wrong answers would only mean that no read took
  // place.
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(c->Get(keys[i]).value_or(""), std::to_string(i));
}

TEST(ClusterStartTest, NoSeedAnswers) {
  // Starting and then stopping two servers yields addresses where nothing should be listening any
  // more.
  auto a = RedisServer::Start();
  auto b = RedisServer::Start();
  ASSERT_TRUE(a && b);
  std::vector<std::string> dead = {a->addr(), b->addr()};
  a->Stop();
  b->Stop();
  service::config::Redis cfg;
  // Lower case here and "Cluster" in Open: both spellings select the cluster client.
  cfg.Type = "cluster";
  cfg.Addrs = dead;
  auto r = redisdb::NewRedisDB(cfg);
  ASSERT_FALSE(r.status);
  EXPECT_FALSE(r.client);
  // A failed start gives no client but still a callable cleanup, so callers can run it without
  // checking the status first.
  ASSERT_TRUE(r.cleanup);
  EXPECT_THAT(r.status.error().message(), StartsWith("Redis客户端Ping错误: "));
  EXPECT_THAT(r.status.error().message(), HasSubstr("cannot read the cluster slot map"));
  r.cleanup();

  // A server without cluster support is no seed either.
  auto plain = RedisServer::Start();
  ASSERT_TRUE(plain);
  cfg.Addrs = std::vector<std::string>{plain->addr()};
  auto r2 = redisdb::NewRedisDB(cfg);
  ASSERT_FALSE(r2.status);
  EXPECT_THAT(r2.status.error().message(), HasSubstr("cluster support disabled"));
  r2.cleanup();
}

TEST(ClusterStartTest, EndlessRedirectsStop) {
  // A peer that claims every slot and then always answers MOVED to itself.
  std::atomic<int> port{0};
  TcpPeer peer([&](int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the client closed the connection and a negative value means an error; either
      // one ends the handler.
      if (n <= 0) return;
      std::string in(buf, static_cast<size_t>(n));
      std::string p = std::to_string(port.load());
      if (in.find("SLOTS") != std::string::npos) {
        // A slot map with one range, 0 to 16383, owned by this peer, so any key is sent here.
        TcpPeer::WriteAll(fd, "*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + p + "\r\n");
      } else {
        TcpPeer::WriteAll(fd, "-MOVED 5 127.0.0.1:" + p + "\r\n");
      }
    }
  });
  // The handler needs the port, which is known only once the peer exists. It is stored before the
  // client is created, and is atomic because the handler reads it while serving connections.
  port = peer.port();
  redisdb::Options o;
  o.addrs = {peer.addr()};
  // A small limit ends the loop after a few round trips, since the peer itself never stops
  // redirecting.
  o.max_redirects = 3;
  redisdb::ClusterClient c(o);
  auto r = c.Do({"GET", "k"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("too many cluster redirects"));
  // Only the first Close succeeds; a repeated one reports failure.
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.Close());
}

}  // namespace
