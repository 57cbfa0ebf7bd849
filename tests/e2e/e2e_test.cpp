// The built service against a real redis-server, the fake platform and the
// fake gateway: jobs go in through the gateway, asset changes and job
// outcomes are read back from the peers.
#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using service::json::Value;

constexpr char kType[] = "delete-property";

std::string Headers(const std::string& config) {
  Value h = {{"config", config}};
  return h.dump();
}

std::string Vars(const Value& v) { return v.dump(); }

// One service process shared by the tests of this suite.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();
    ASSERT_TRUE(peers_->Start());
    ASSERT_TRUE(peers_->SeedToken("p1"));
    dir_ = new TempDir();
    std::string conf = dir_->Write("app.yaml", peers_->Config(kType));
    service_ = ServiceProcess::Launch(ServiceBinary(), {"-c", conf}).release();
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->WaitForStderr("服务启动", 10s)) << service_->Stderr();
  }
  static void TearDownTestSuite() {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(15s), 0) << service_->Stderr();
    }
    delete service_;
    delete dir_;
    delete peers_;
  }

  // Queues one job and waits for its outcome.
  static gateway_protocol::CompleteJobRequest Complete(int64_t key, const std::string& headers,
                                                        const std::string& vars) {
    size_t before = peers_->gateway.Completions().size();
    peers_->gateway.AddJob(FakeGateway::Job(key, kType, headers, vars, 3, "proc-e2e", "task-1"));
    EXPECT_TRUE(peers_->gateway.WaitForCompletions(before + 1, 20s)) << service_->Stderr();
    for (const auto& c : peers_->gateway.Completions()) {
      if (c.jobkey() == key) return c;
    }
    ADD_FAILURE() << "job " << key << " not completed; failures: " << peers_->gateway.Failures().size()
                  << "\n" << service_->Stderr();
    return {};
  }
  static gateway_protocol::FailJobRequest Fail(int64_t key, const std::string& headers,
                                               const std::string& vars, int32_t retries = 3) {
    size_t before = peers_->gateway.Failures().size();
    peers_->gateway.AddJob(FakeGateway::Job(key, kType, headers, vars, retries, "proc-e2e", "task-1"));
    EXPECT_TRUE(peers_->gateway.WaitForFailures(before + 1, 20s)) << service_->Stderr();
    for (const auto& f : peers_->gateway.Failures()) {
      if (f.jobkey() == key) return f;
    }
    ADD_FAILURE() << "job " << key << " not failed\n" << service_->Stderr();
    return {};
  }

  static Peers* peers_;
  static TempDir* dir_;
  static ServiceProcess* service_;
};

Peers* EndToEnd::peers_ = nullptr;
TempDir* EndToEnd::dir_ = nullptr;
ServiceProcess* EndToEnd::service_ = nullptr;

TEST_F(EndToEnd, RemovesKeysFromTwoAssetsAndCompletesWithAllVariables) {
  peers_->platform.PutNode("a1", Value::parse(R"({"id":"a1","name":"pump","custom":{"k1":1,"k2":"x","keep":true}})"));
  peers_->platform.PutNode("a2", Value::parse(R"({"id":"a2","custom":{"k1":2,"big":12345678901234567890}})"));
  Value vars = {{"#project", "p1"}, {"order", {{"n", 7}}}, {"id", 9007199254740993LL}};
  auto c = Complete(101, Headers(R"([{"id":"a1","keys":["k1","k2"]},{"id":"a2","keys":["k1","absent"]}])"),
                    Vars(vars));
  EXPECT_EQ(*peers_->platform.Node("a1"), Value::parse(R"({"id":"a1","name":"pump","custom":{"keep":true}})"));
  // Untouched members and big integers survive the round trip exactly.
  EXPECT_EQ(peers_->platform.Node("a2")->dump(), R"({"custom":{"big":12345678901234567890},"id":"a2"})");
  EXPECT_EQ(Value::parse(c.variables()), vars);

  // The requests carried the project and its token.
  bool sawPatch = false;
  for (const auto& r : peers_->platform.Requests()) {
    if (r.method == "PATCH" && r.path == "/core/node/a1") {
      sawPatch = true;
      EXPECT_EQ(r.Header("x-request-project").value_or(""), "p1");
      EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer token-1");
      EXPECT_EQ(Value::parse(r.body), Value::parse(R"({"custom":{"keep":true}})"));
    }
  }
  EXPECT_TRUE(sawPatch);
}

TEST_F(EndToEnd, NullAssetFailsTheJobAndLeavesLaterTuplesAlone) {
  peers_->platform.PutNode("b1", Value::parse(R"({"id":"b1","custom":{"k":1}})"));
  peers_->platform.On("GET", "/core/node/_id/b2", FakePlatform::Json(200, "null"));
  peers_->platform.PutNode("b3", Value::parse(R"({"id":"b3","custom":{"k":1}})"));
  auto f = Fail(102, Headers(R"([{"id":"b1","keys":["k"]},{"id":"b2","keys":["k"]},{"id":"b3","keys":["k"]}])"),
                Vars({{"#project", "p1"}}), 3);
  EXPECT_EQ(f.retries(), 2);
  EXPECT_EQ(f.errormessage(), "处理结果错误,未查询到资产:b2");
  EXPECT_EQ((*peers_->platform.Node("b1"))["custom"], Value::object());
  EXPECT_EQ((*peers_->platform.Node("b3"))["custom"], Value::parse(R"({"k":1})"));
}

TEST_F(EndToEnd, FailedFetchIsAWarningAndTheJobCompletes) {
  peers_->platform.On("GET", "/core/node/_id/c1", FakePlatform::Json(500, R"({"error":"down"})"));
  peers_->platform.PutNode("c2", Value::parse(R"({"id":"c2","custom":{"k":1,"j":2}})"));
  Complete(103, Headers(R"([{"id":"c1","keys":["k"]},{"id":"c2","keys":["k"]}])"), Vars({{"#project", "p1"}}));
  EXPECT_EQ((*peers_->platform.Node("c2"))["custom"], Value::parse(R"({"j":2})"));
  EXPECT_TRUE(service_->WaitForStderr("根据ID查询资产出错:", 5s));
}

// What is written back, and when nothing is.
TEST_F(EndToEnd, WriteBackRules) {
  peers_->platform.PutNode("w1", Value::parse(R"({"id":"w1","custom":{"k":1}})"));   // key absent: written unchanged
  peers_->platform.PutNode("w2", Value::parse(R"({"id":"w2","custom":{"k":1}})"));   // no "keys": written unchanged
  peers_->platform.PutNode("w3", Value::parse(R"({"id":"w3","custom":{}})"));        // empty custom: not written
  peers_->platform.PutNode("w4", Value::parse(R"({"id":"w4"})"));                    // no custom: not written
  peers_->platform.PutNode("w5", Value::parse(R"({"id":"w5-real","custom":{"k":1}})"));  // written to the fetched id
  peers_->platform.PutNode("w5-real", Value::parse(R"({"id":"w5-real","custom":{"k":1,"z":0}})"));
  peers_->platform.ClearRequests();
  Complete(110,
           Headers(R"([{"id":"w1","keys":["nope"]},{"id":"w2"},{"id":"w3","keys":["k"]},{"id":"w4","keys":["k"]},)"
                   R"({"id":"w5","keys":["k"]}])"),
           Vars({{"#project", "p1"}}));
  std::vector<std::string> patched;
  for (const auto& r : peers_->platform.Requests()) {
    if (r.method == "PATCH") patched.push_back(r.path + " " + r.body);
  }
  EXPECT_EQ(patched, (std::vector<std::string>{R"(/core/node/w1 {"custom":{"k":1}})", R"(/core/node/w2 {"custom":{"k":1}})",
                                               R"(/core/node/w5-real {"custom":{}})"}));
}

TEST_F(EndToEnd, PipelineFailuresReachTheEngine) {
  struct Row {
    int64_t key;
    std::string headers, vars, message;
  };
  const Row rows[] = {
      {201, Headers(R"({"id":"x"})"), Vars({{"#project", "p1"}}),
       "处理结果错误,格式转换错误:unable to unmarshal into dst: json: cannot unmarshal object into value of type array"},
      {202, R"({"other":"x"})", Vars({{"#project", "p1"}}), "未找到配置字段"},
      {203, Headers("[]"), Vars({{"a", 1}}), "未找到项目ID"},
      {204, Headers("[{"), Vars({{"#project", "p1"}}), ""},
      {205, Headers(R"([{"id":"${missing}"}])"), Vars({{"#project", "p1"}}),
       "变量替换错误,替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确"},
      // A percent sign in the failure text arrives unchanged.
      {206, Headers(R"([{"id":"${100%s}"}])"), Vars({{"#project", "p1"}}),
       "变量替换错误,替换模版[${100%s}]数据错误,变量值[100%s]不存在或格式不正确"},
  };
  for (const auto& r : rows) {
    auto f = Fail(r.key, r.headers, r.vars, 1);
    EXPECT_EQ(f.retries(), 0) << r.key;
    if (r.message.empty()) {
      EXPECT_TRUE(f.errormessage().starts_with("转换配置信息错误,")) << f.errormessage();
    } else {
      EXPECT_EQ(f.errormessage(), r.message) << r.key;
    }
  }
}

TEST_F(EndToEnd, TemplatesAndScriptsInTheConfiguration) {
  peers_->platform.PutNode("dev-7", Value::parse(R"({"id":"dev-7","custom":{"t1":1,"t2":2,"t3":3,"k-9":4}})"));
  Value vars = {{"#project", "p1"}, {"dev", "dev-7"}, {"key", "t1"}, {"n", 9}};
  Complete(301,
           Headers(R"([{"id":"${dev}","keys":["{{key}}","<js>'t' + (${n} - 7)</js>","k-<js>${n}</js>"]}])"),
           Vars(vars));
  EXPECT_EQ((*peers_->platform.Node("dev-7"))["custom"], Value::parse(R"({"t3":3})"));
}

// A service of its own: jobs that take a while, to count those in hand.
TEST(EndToEndAlone, AtMostFourJobsInHand) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  std::atomic<int> inFlight{0}, most{0};
  auto slow = [&](const RecordedRequest&) {
    int now = ++inFlight;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(300ms);
    --inFlight;
    return FakePlatform::Json(200, R"({"id":"slow","custom":{}})");
  };
  // One asset per job: jobs on the same asset would wait for each other.
  for (int i = 0; i < 12; ++i) peers.platform.On("GET", "/core/node/_id/slow" + std::to_string(i), slow);
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", peers.Config(kType))});
  ASSERT_NE(service, nullptr);
  std::vector<gateway_protocol::ActivatedJob> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(FakeGateway::Job(1000 + i, kType,
                                    Headers(R"([{"id":"slow)" + std::to_string(i) + R"(","keys":["k"]}])"),
                                    Vars({{"#project", "p1"}})));
  }
  peers.gateway.AddJobs(jobs);
  ASSERT_TRUE(peers.gateway.WaitForCompletions(12, 30s)) << service->Stderr();
  EXPECT_EQ(most.load(), 4);
  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(15s), 0);
}

// Two jobs that change the same asset at the same time: the fetch and the
// write-back of one asset are serialised, so neither erases the other's
// deletion.
TEST(EndToEndAlone, ConcurrentJobsOnOneAssetKeepBothDeletions) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  peers.platform.PutNode("shared", Value::parse(R"({"id":"shared","custom":{"k1":1,"k2":2,"k3":3}})"));
  FakePlatform* platform = &peers.platform;
  peers.platform.On("GET", "/core/node/_id/shared", [platform](const RecordedRequest&) {
    auto current = platform->Node("shared")->dump();
    std::this_thread::sleep_for(300ms);  // a slow read widens the window
    return FakePlatform::Json(200, current);
  });
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", peers.Config(kType))});
  ASSERT_NE(service, nullptr);
  peers.gateway.AddJobs({FakeGateway::Job(501, kType, Headers(R"([{"id":"shared","keys":["k1"]}])"),
                                          Vars({{"#project", "p1"}})),
                         FakeGateway::Job(502, kType, Headers(R"([{"id":"shared","keys":["k2"]}])"),
                                          Vars({{"#project", "p1"}}))});
  ASSERT_TRUE(peers.gateway.WaitForCompletions(2, 20s)) << service->Stderr();
  EXPECT_EQ((*peers.platform.Node("shared"))["custom"], Value::parse(R"({"k3":3})"));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(15s), 0);
}

TEST(EndToEndAlone, InterruptLetsTheJobInHandFinishAndReport) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  std::atomic<bool> fetched{false};
  peers.platform.PutNode("s1", Value::parse(R"({"id":"s1","custom":{"k":1,"j":2}})"));
  peers.platform.On("GET", "/core/node/_id/s1", [&](const RecordedRequest&) {
    fetched = true;
    std::this_thread::sleep_for(1500ms);
    return FakePlatform::Json(200, R"({"id":"s1","custom":{"k":1,"j":2}})");
  });
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", peers.Config(kType))});
  ASSERT_NE(service, nullptr);
  peers.gateway.AddJob(FakeGateway::Job(77, kType, Headers(R"([{"id":"s1","keys":["k"]}])"),
                                        Vars({{"#project", "p1"}})));
  for (int i = 0; i < 1000 && !fetched; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fetched) << service->Stderr();
  service->Signal(SIGINT);
  EXPECT_EQ(service->Wait(20s), 0) << service->Stderr();
  ASSERT_EQ(peers.gateway.Completions().size(), 1u) << service->Stderr();
  EXPECT_EQ(peers.gateway.Completions()[0].jobkey(), 77);
  EXPECT_EQ((*peers.platform.Node("s1"))["custom"], Value::parse(R"({"j":2})"));
  std::string err = service->Stderr();
  EXPECT_NE(err.find("接收到信号[interrupt]"), std::string::npos);
  EXPECT_NE(err.rfind("服务退出"), std::string::npos);
}

TEST(EndToEndAlone, UnreachableRedisFailsStartUp) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  std::string conf = peers.Config(kType);
  std::string addr = peers.redis->addr();
  peers.redis->Stop();
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", conf)});
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->Wait(30s), 1);
  EXPECT_NE(service->Stderr().find("Redis客户端Ping错误: "), std::string::npos) << service->Stderr();
  EXPECT_EQ(peers.gateway.ActivateRequestCount(), 0u);
}

}  // namespace
}  // namespace ostrel::testing
