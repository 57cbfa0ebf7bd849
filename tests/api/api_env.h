// Shared set-up of the API client tests: a real redis-server holding the
// tokens, a fake platform (real HTTP server) and a client pointed at it, with
// a clock the test moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/api/client.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/json/json.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/redis_server.h"

namespace ostrel::api_test {

namespace api = service::api;
namespace json = service::json;
using ostrel::testing::FakePlatform;
using ostrel::testing::RecordedRequest;
using ostrel::testing::Reply;

inline constexpr int64_t kNow = 1'700'000'000;

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = ostrel::testing::RedisServer::Start().release(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(redis_, nullptr) << "redis-server did not start";
    if (!redis_->running()) {
      ASSERT_TRUE(redis_->Restart());
    }
    ASSERT_TRUE(redis_->Command({"DEL", "authToken"}));
    ASSERT_TRUE(platform_.Start());
    service::redisdb::Options opts;
    opts.addrs = {redis_->addr()};
    opts.dial_timeout = std::chrono::seconds(2);
    auto made = service::redisdb::NewRedisDB(false, opts);
    ASSERT_TRUE(made.client != nullptr) << (made.status ? "" : made.status.error().message());
    redis_client_ = made.client;
    redis_cleanup_ = made.cleanup;
    client_ = MakeClient(api::Config{"", platform_.host(), 5});
  }

  void TearDown() override {
    platform_.Stop();
    client_.reset();
    if (redis_cleanup_) redis_cleanup_();
  }

  std::shared_ptr<api::Client> MakeClient(api::Config cfg) {
    return api::NewClient(redis_client_, std::move(cfg), [now = now_] { return now->load(); });
  }

  // Writes one project's token into the hash "authToken".
  void StoreToken(const std::string& project, const std::string& type, int64_t expires_at,
                  const std::string& access) {
    auto text = json::Marshal(json::Value{{"tokenType", type}, {"expiresAt", expires_at}, {"accessToken", access}});
    ASSERT_TRUE(text.has_value());
    StoreRaw(project, *text);
  }
  void StoreRaw(const std::string& project, const std::string& value) {
    ASSERT_TRUE(redis_->Command({"HSET", "authToken", project, value}));
  }
  // The usual token of project "p1" and of "default", valid for an hour.
  void StoreDefaultTokens() {
    StoreToken("p1", "Bearer", kNow + 3600, "tok-p1");
    StoreToken("default", "Bearer", kNow + 3600, "tok-default");
  }

  static api::Headers ProjectHeaders(const std::string& project = "p1") {
    return api::Headers{{"x-request-project", project}};
  }

  // The only request received; fails the test when there is not exactly one.
  RecordedRequest OnlyRequest() const {
    auto reqs = platform_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.back();
  }

  static inline ostrel::testing::RedisServer* redis_ = nullptr;
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(kNow);
  FakePlatform platform_;
  std::shared_ptr<service::redisdb::Client> redis_client_;
  std::function<void()> redis_cleanup_;
  std::shared_ptr<api::Client> client_;
};

}  // namespace ostrel::api_test
