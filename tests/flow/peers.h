// The real peers of the flow tests: a redis-server holding the project's
// access token, the fake platform (a real HTTP server on loopback) and the
// real API client pointed at it. Started once per test binary.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/api/client.h"
#include "service/flow/variable.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/redis_server.h"

namespace ostrel::testing {

struct FlowPeers {
  std::unique_ptr<RedisServer> redis;
  FakePlatform platform;
  std::shared_ptr<service::redisdb::Client> redis_client;
  std::function<void()> redis_cleanup;
  std::shared_ptr<service::api::Client> api;

  // Starts everything and stores a token for each project named; fails the
  // calling test when a peer does not come up.
  static FlowPeers& Get() {
    static FlowPeers* peers = [] {
      auto* p = new FlowPeers();
      p->redis = RedisServer::Start();
      if (!p->redis) return p;
      for (const char* project : {"p1", "p 2"}) {
        p->redis->Command({"HSET", "authToken", project,
                           R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})"});
      }
      if (!p->platform.Start()) return p;
      service::redisdb::Options opts;
      opts.addrs = {p->redis->addr()};
      auto made = service::redisdb::NewRedisDB(false, opts);
      p->redis_client = made.client;
      p->redis_cleanup = made.cleanup;
      if (!p->redis_client) return p;
      service::api::Config cfg;
      cfg.Host = p->platform.host();
      cfg.Timeout = 10;
      p->api = service::api::NewClient(p->redis_client, cfg);
      return p;
    }();
    return *peers;
  }

  bool ready() const { return api != nullptr; }
};

// Parses a variables document or fails the test.
inline service::flow::Variables Vars(const std::string& text) {
  auto parsed = service::json::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message());
  if (!parsed) return service::flow::Variables();
  auto v = service::flow::Variables::FromValue(*parsed);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? std::move(*v) : service::flow::Variables();
}

// Base of the tests that need the platform or the client.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = &FlowPeers::Get();
    ASSERT_TRUE(peers_->ready()) << "redis-server, the fake platform or the API client did not start";
    peers_->platform.ClearRequests();
  }
  service::api::Client& api() { return *peers_->api; }
  FakePlatform& platform() { return peers_->platform; }

  FlowPeers* peers_ = nullptr;
};

}  // namespace ostrel::testing
