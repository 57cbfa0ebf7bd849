// The built service against a real redis-server, the fake platform and the
// fake gateway: jobs go in through the gateway, asset changes and job
// outcomes are read back from the peers.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"
#include "tests/fakes/processes.h"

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

// An asset record behind an HTML media type that a proxy put first.
Reply TwoMediaTypes() {
  Reply r = FakePlatform::Text(200, "text/html", R"({"id":"f10","custom":{"k":1,"j":2}})");
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// A handler that cannot read an asset, or has no id to address, fails the
// job: earlier tuples stay changed, later ones are not touched, and no request
// goes to a collection path.
TEST_F(EndToEnd, UnreadableAssetsAndMissingIdsFailTheJob) {
  struct Row {
    int64_t key;
    std::string project;
    std::string target;                      // the tuple in the middle
    std::optional<Reply> reply;    // its GET answer, when it is asked
    std::string message;
  };
  const Row rows[] = {
      {120, "p1", "f1", FakePlatform::Json(500, R"({"error":"down"})"),
       R"(处理结果错误,根据ID查询资产出错:{"error":"down"})"},
      {121, "p1", "f2", FakePlatform::Text(401, "text/plain", "unauthorized\n"),
       "处理结果错误,根据ID查询资产出错:unauthorized"},
      {122, "p1", "f3", FakePlatform::Json(200, "[1,2]"),
       "处理结果错误,根据ID查询资产出错:the answer is a JSON array, not an object: 200 OK, application/json, 5 bytes"},
      // A proxy's sign-in page, an answer without content and an empty one
      // are no asset records: the job fails instead of passing them over.
      {126, "p1", "f7", FakePlatform::Text(200, "text/html", "<html><form>sign in</form></html>"),
       "处理结果错误,根据ID查询资产出错:the answer is not a JSON object: 200 OK, text/html, 33 bytes"},
      {127, "p1", "f8", FakePlatform::Json(204, ""),
       "处理结果错误,根据ID查询资产出错:the answer is not a JSON object: 204 No Content, application/json, 0 bytes"},
      {128, "p1", "f9", FakePlatform::Text(200, "", ""),
       "处理结果错误,根据ID查询资产出错:the answer is not a JSON object: 200 OK, no media type, 0 bytes"},
      {129, "p1", "f10", TwoMediaTypes(),
       "处理结果错误,根据ID查询资产出错:the answer is not a JSON object: 200 OK, text/html, 35 bytes"},
      // An error answer without a body is named by its status line.
      {119, "p1", "f11", FakePlatform::Text(503, "", ""), "处理结果错误,根据ID查询资产出错:503 Service Unavailable"},
      // A record without an id would be written back to core/node/.
      {123, "p1", "f4", FakePlatform::Json(200, R"({"name":"no id","custom":{"k":1}})"), "处理结果错误,未查询到资产:f4"},
      // An empty id would be read from core/node/_id/.
      {124, "p1", "", std::nullopt, "处理结果错误,未查询到资产:"},
      // The project has no token in Redis.
      {125, "p-none", "f6", std::nullopt, "处理结果错误,根据ID查询资产出错:redis: nil"},
  };
  for (const auto& r : rows) {
    const std::string before = fmt::format("g{}", r.key), after = fmt::format("h{}", r.key);
    peers_->platform.PutNode(before, Value::parse(R"({"id":")" + before + R"(","custom":{"k":1,"j":2}})"));
    peers_->platform.PutNode(after, Value::parse(R"({"id":")" + after + R"(","custom":{"k":1}})"));
    if (r.reply) peers_->platform.On("GET", "/core/node/_id/" + r.target, *r.reply);
    peers_->platform.ClearRequests();
    Value tuples = Value::array();
    for (const auto& id : {before, r.target, after}) tuples.push_back({{"id", id}, {"keys", {"k"}}});
    // The first tuple of the tokenless project cannot be read either.
    if (r.project != "p1") tuples.erase(tuples.begin());
    auto f = Fail(r.key, Headers(tuples.dump()), Vars({{"#project", r.project}}), 3);
    EXPECT_EQ(f.retries(), 2) << r.key;
    EXPECT_EQ(f.errormessage(), r.message) << r.key;
    if (r.target.empty()) {
      // A tuple without an id fails the job before any asset is touched.
      EXPECT_EQ((*peers_->platform.Node(before))["custom"], Value::parse(R"({"k":1,"j":2})")) << r.key;
    } else if (r.project == "p1") {
      EXPECT_EQ((*peers_->platform.Node(before))["custom"], Value::parse(R"({"j":2})")) << r.key;
    }
    EXPECT_EQ((*peers_->platform.Node(after))["custom"], Value::parse(R"({"k":1})")) << r.key;
    for (const auto& req : peers_->platform.Requests()) {
      EXPECT_NE(req.path, "/core/node/_id/") << r.key;
      EXPECT_NE(req.path, "/core/node/") << r.key;
      EXPECT_NE(req.path, "/core/node/_id/" + after) << r.key;
    }
  }
  EXPECT_TRUE(service_->WaitForStderr("根据ID查询资产出错: unauthorized", 5s)) << service_->Stderr();
}

// The platform's token for a project is replaced in Redis before its expiry
// and the old one refused: the job completes with the new one, its refused
// request repeated once.
TEST_F(EndToEnd, ATokenReplacedInRedisIsPickedUpAfterARefusal) {
  ASSERT_TRUE(peers_->SeedToken("p-rotated", "before"));
  peers_->platform.PutNode("r1", Value::parse(R"({"id":"r1","custom":{"k":1,"j":2}})"));
  peers_->platform.PutNode("r2", Value::parse(R"({"id":"r2","custom":{"k":1,"j":2}})"));
  const std::string vars = Vars({{"#project", "p-rotated"}});
  // The service caches "before" with this job.
  Complete(160, Headers(R"([{"id":"r1","keys":["j"]}])"), vars);
  ASSERT_TRUE(peers_->SeedToken("p-rotated", "after"));
  peers_->platform.RefuseAuthorization("Bearer before");
  peers_->platform.ClearRequests();
  Complete(161, Headers(R"([{"id":"r2","keys":["k"]}])"), vars);
  EXPECT_EQ((*peers_->platform.Node("r2"))["custom"], Value::parse(R"({"j":2})"));
  std::vector<std::string> seen;
  for (const auto& r : peers_->platform.Requests()) {
    seen.push_back(r.method + " " + r.path + " " + r.Header("Authorization").value_or(""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /core/node/_id/r2 Bearer before", "GET /core/node/_id/r2 Bearer after",
                                            "PATCH /core/node/r2 Bearer after"}));
}

// A null where the handler expects its list is no list at all.
TEST_F(EndToEnd, NullConfigurationFails) {
  const std::pair<int64_t, std::string> rows[] = {
      {130, Headers("null")},
      {131, Headers(R"("<js>${n} > 0 ? null : 1</js>")")},
  };
  for (const auto& [key, headers] : rows) {
    auto f = Fail(key, headers, Vars({{"#project", "p1"}, {"n", 1}}), 3);
    EXPECT_EQ(f.errormessage(), "处理结果错误,格式转换错误:src cannot be nil") << key;
  }
}

// A failure text far over the gateway's message limit is cut, at a character
// boundary, and the error record quotes the same cut text.
TEST_F(EndToEnd, LongFailureTextsAreCut) {
  std::string body;
  while (body.size() < (1 << 20)) body += "资产x";
  peers_->platform.On("GET", "/core/node/_id/long", FakePlatform::Text(500, "text/plain", body));
  auto f = Fail(140, Headers(R"([{"id":"long","keys":["k"]}])"), Vars({{"#project", "p1"}}), 3);
  const std::string full = "处理结果错误,根据ID查询资产出错:" + body;
  const std::string& got = f.errormessage();
  EXPECT_LE(got.size(), 8192u);
  size_t kept = got.rfind("…[");
  ASSERT_NE(kept, std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.substr(0, kept), full.substr(0, kept));
  EXPECT_EQ(got.substr(kept), "…[" + std::to_string(full.size() - kept) + " bytes cut]");
  EXPECT_TRUE(service_->WaitForStderr("流程 [proc-e2e] " + got, 5s));
}

// Jobs whose variables or headers are not UTF-8 fail one by one; the good
// jobs of the same activation answer complete.
TEST_F(EndToEnd, InvalidTextFailsOnlyItsJob) {
  peers_->platform.PutNode("u1", Value::parse(R"({"id":"u1","custom":{"k":1}})"));
  const std::string good = Headers(R"([{"id":"u1","keys":["k"]}])");
  const std::string vars = Vars({{"#project", "p1"}});
  const std::string badVars = std::string(R"({"#project":"p1","x":")") + "\xff" + R"("})";
  const std::string badHeaders = std::string(R"({"config":"[]","h":")") + "\xc3(" + R"("})";
  size_t completions = peers_->gateway.Completions().size(), failures = peers_->gateway.Failures().size();
  peers_->gateway.AddJobs({FakeGateway::Job(150, kType, good, vars, 3, "proc-e2e", "task-1"),
                           FakeGateway::Job(151, kType, good, badVars, 3, "proc-e2e", "task-1"),
                           FakeGateway::Job(152, kType, badHeaders, vars, 3, "proc-e2e", "task-1"),
                           FakeGateway::Job(153, kType, Headers("[]"), vars, 3, "proc-e2e", "task-1")});
  ASSERT_TRUE(peers_->gateway.WaitForCompletions(completions + 2, 20s)) << service_->Stderr();
  ASSERT_TRUE(peers_->gateway.WaitForFailures(failures + 2, 20s)) << service_->Stderr();
  std::map<int64_t, std::string> failed;
  for (const auto& f : peers_->gateway.Failures()) failed[f.jobkey()] = f.errormessage();
  EXPECT_EQ(failed[151], "获取变量错误,invalid UTF-8 at byte 22 of 25");
  EXPECT_EQ(failed[152], "获取header错误,invalid UTF-8 at byte 20 of 24");
  std::set<int64_t> completed;
  for (const auto& c : peers_->gateway.Completions()) completed.insert(c.jobkey());
  EXPECT_TRUE(completed.contains(150) && completed.contains(153));
  EXPECT_EQ((*peers_->platform.Node("u1"))["custom"], Value::object());
}

// What is written back, and when nothing is.
TEST_F(EndToEnd, WriteBackRules) {
  peers_->platform.PutNode("w1", Value::parse(R"({"id":"w1","custom":{"k":1}})"));   // key absent: written unchanged
  peers_->platform.PutNode("w2", Value::parse(R"({"id":"w2","custom":{"k":1}})"));   // no "keys": written unchanged
  peers_->platform.PutNode("w3", Value::parse(R"({"id":"w3","custom":{}})"));        // empty custom: not written
  peers_->platform.PutNode("w4", Value::parse(R"({"id":"w4"})"));                    // no custom: not written
  // An alias: written to the fetched record's id, after fetching that record
  // again under its own lease (its "z" is not lost to the alias's copy).
  peers_->platform.PutNode("w5", Value::parse(R"({"id":"w5-real","custom":{"k":1}})"));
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
                                               R"(/core/node/w5-real {"custom":{"z":0}})"}));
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

// A script result too large to carry fails its job: it never stands in as
// an empty text, and nothing is asked of the platform.
TEST_F(EndToEnd, AScriptResultTooLargeFailsTheJob) {
  peers_->platform.PutNode("big-1", Value::parse(R"({"id":"big-1","custom":{"a":1,"k":2}})"));
  peers_->platform.ClearRequests();
  const std::string key = "a<js>${n} && 'k'.repeat(268435456)</js>";
  auto f = Fail(320, Headers(R"([{"id":"big-1","keys":[")" + key + R"("]}])"), Vars({{"#project", "p1"}, {"n", 1}}), 3);
  EXPECT_EQ(f.retries(), 2);
  EXPECT_EQ(f.errormessage(),
            "变量替换错误,替换模版[" + key + "]数据错误,脚本函数执行错误,Error: script result too large");
  EXPECT_TRUE(peers_->platform.Requests().empty());
  EXPECT_EQ((*peers_->platform.Node("big-1"))["custom"], Value::parse(R"({"a":1,"k":2})"));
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

// The service's child processes (its script helpers).

// No script helper runs before the first script job. A script helper killed
// in the middle of a job's script fails that job alone, with the
// engine-stopped text and its retries counted down; three ordinary jobs in
// flight beside it complete, the next script job runs in a fresh helper, and
// a stop leaves no helper behind.
TEST(EndToEndAlone, AHelperKilledMidScriptFailsOnlyItsJob) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  for (const char* id : {"o1", "o2", "o3", "n1"}) {
    peers.platform.PutNode(id, Value::parse(std::string(R"({"id":")") + id + R"(","custom":{"k":1,"a":2}})"));
  }
  // The ordinary jobs wait at the platform until the helper was killed.
  std::atomic<bool> killed{false};
  FakePlatform* platform = &peers.platform;
  for (const char* id : {"o1", "o2", "o3"}) {
    std::string path = std::string("/core/node/_id/") + id;
    std::string node = id;
    peers.platform.On("GET", path, [&killed, platform, node](const RecordedRequest&) {
      for (int i = 0; i < 2000 && !killed; ++i) std::this_thread::sleep_for(5ms);
      return FakePlatform::Json(200, platform->Node(node)->dump());
    });
  }
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", peers.Config(kType))});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitForStderr("服务启动", 10s)) << service->Stderr();
  const std::string slow = "<js>${n} && (function () { var t = Date.now(); while (Date.now() - t < 5000) {} return 'k' })()</js>";
  const Value vars = {{"#project", "p1"}, {"n", 1}};
  // No helper before the first script: a worker that runs none pays for
  // none.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ChildrenOf(service->pid()).empty()) << "a script helper runs before any script";
  peers.gateway.AddJobs({FakeGateway::Job(2001, kType, Headers(R"([{"id":"o1","keys":["k"]}])"), Vars(vars)),
                         FakeGateway::Job(2002, kType, Headers(R"([{"id":"o2","keys":["k"]}])"), Vars(vars)),
                         FakeGateway::Job(2003, kType, Headers(R"([{"id":"o3","keys":["k"]}])"), Vars(vars)),
                         FakeGateway::Job(2004, kType, Headers(R"([{"id":"n1","keys":[")" + slow + R"("]}])"),
                                          Vars(vars), 3)});
  // The helper that runs the script is the one that keeps running.
  int helper = -1;
  for (int i = 0; i < 2000 && helper < 0; ++i) {
    for (const auto& p : ChildrenOf(service->pid())) {
      if (p.state == 'R') helper = p.pid;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(helper, 0) << service->Stderr();
  std::this_thread::sleep_for(500ms);  // the script is running by now
  kill(helper, SIGKILL);
  killed = true;
  ASSERT_TRUE(peers.gateway.WaitForFailures(1, 20s)) << service->Stderr();
  ASSERT_TRUE(peers.gateway.WaitForCompletions(3, 20s)) << service->Stderr();
  auto f = peers.gateway.Failures().at(0);
  EXPECT_EQ(f.jobkey(), 2004);
  EXPECT_EQ(f.retries(), 2);
  EXPECT_EQ(f.errormessage(), "变量替换错误,替换模版[" + slow +
                                  "]数据错误,脚本函数执行错误,script engine stopped: killed by signal 9 (Killed)");
  for (const char* id : {"o1", "o2", "o3"}) EXPECT_EQ((*peers.platform.Node(id))["custom"], Value::parse(R"({"a":2})"));
  EXPECT_EQ((*peers.platform.Node("n1"))["custom"], Value::parse(R"({"k":1,"a":2})"));

  // The next script job succeeds.
  peers.gateway.AddJob(FakeGateway::Job(2005, kType, Headers(R"([{"id":"n1","keys":["<js>${n} && 'k'</js>"]}])"),
                                        Vars(vars)));
  ASSERT_TRUE(peers.gateway.WaitForCompletions(4, 20s)) << service->Stderr();
  EXPECT_EQ((*peers.platform.Node("n1"))["custom"], Value::parse(R"({"a":2})"));
  EXPECT_FALSE(ChildrenOf(service->pid()).empty());

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(15s), 0) << service->Stderr();
  // Every helper ended with the service.
  for (int i = 0; i < 200; ++i) {
    bool alive = false;
    for (const auto& p : Processes()) {
      auto args = CommandLine(p.pid);
      if (args.size() == 3 && args[1] == "--internal-script-helper" && args[2] == std::to_string(service->pid())) {
        alive = true;
      }
    }
    if (!alive) break;
    std::this_thread::sleep_for(10ms);
    ASSERT_LT(i, 199) << "a helper outlived the service";
  }
}

// A stop signal to the service's whole process group (Ctrl-C in a terminal,
// a supervisor that signals the group) while a job's script runs: the helper
// is in a group of its own, so the script ends normally, the job completes
// and the service exits 0. The helper's environment holds none of the
// service's secrets.
TEST(EndToEndAlone, AGroupSignalLetsAScriptJobInHandComplete) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  peers.platform.PutNode("g1", Value::parse(R"({"id":"g1","custom":{"k":1,"a":2}})"));
  TempDir dir;
  const std::string secret = "s3cret-of-the-service-77";
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", peers.Config(kType))},
                                        // (ZEEBE_CLIENT_SECRET would turn the gateway's OAuth on.)
                                        {"REDIS_PASSWORD=" + secret, "OSTREL_TEST_PASSWORD=" + secret,
                                         "TZ=Asia/Shanghai"},
                                        /*own_group=*/true);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitForStderr("服务启动", 10s)) << service->Stderr();
  // Runs 1.5 s, then names the key to remove.
  const std::string slow =
      "<js>${n} && (function () { var t = Date.now(); while (Date.now() - t < 1500) {} return 'k' })()</js>";
  peers.gateway.AddJob(FakeGateway::Job(3001, kType, Headers(R"([{"id":"g1","keys":[")" + slow + R"("]}])"),
                                        Vars({{"#project", "p1"}, {"n", 1}})));
  // The running helper, once it is one: a child caught between its spawn and
  // its exec still has the service's group and environment.
  int helper = -1;
  for (int i = 0; i < 2000 && helper < 0; ++i) {
    for (const auto& p : ChildrenOf(service->pid())) {
      const auto args = CommandLine(p.pid);
      if (p.state == 'R' && args.size() > 1 && args[1] == "--internal-script-helper") helper = p.pid;
    }
    if (helper < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(helper, 0) << service->Stderr();
  EXPECT_NE(getpgid(helper), service->pid());
  {
    std::ifstream in("/proc/" + std::to_string(helper) + "/environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(environ.find(secret), std::string::npos) << "a secret reached the helper";
    EXPECT_EQ(environ.find("PASSWORD"), std::string::npos);
    // What the engine needs for local dates stays.
    EXPECT_NE(environ.find("TZ=Asia/Shanghai"), std::string::npos);
  }
  std::this_thread::sleep_for(200ms);  // the script is running by now
  service->SignalGroup(SIGINT);
  EXPECT_EQ(service->Wait(20s), 0) << service->Stderr();
  ASSERT_EQ(peers.gateway.Completions().size(), 1u) << service->Stderr();
  EXPECT_EQ(peers.gateway.Completions()[0].jobkey(), 3001);
  EXPECT_TRUE(peers.gateway.Failures().empty()) << peers.gateway.Failures()[0].errormessage();
  EXPECT_EQ((*peers.platform.Node("g1"))["custom"], Value::parse(R"({"a":2})"));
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

// A password in API.Host never shows: not in the printed configuration, the
// warning record or the failure message that name the URL.
TEST(EndToEndAlone, PasswordInApiHostIsMasked) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  std::string conf = "PrintConfig: true\n" + peers.Config(kType);
  const std::string host = "Host: " + peers.platform.host();
  ASSERT_NE(conf.find(host), std::string::npos);
  // Nothing listens on port 1: every request fails and names its URL.
  conf.replace(conf.find(host), host.size(), "Host: ops:s3cret-pw@127.0.0.1:1");
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", conf)});
  ASSERT_NE(service, nullptr);
  peers.gateway.AddJob(FakeGateway::Job(601, kType, Headers(R"([{"id":"m1","keys":["k"]}])"),
                                        Vars({{"#project", "p1"}})));
  ASSERT_TRUE(peers.gateway.WaitForFailures(1, 20s)) << service->Stderr();
  const std::string message = peers.gateway.Failures()[0].errormessage();
  EXPECT_NE(message.find("ops:******@127.0.0.1:1/core/node/_id/m1"), std::string::npos) << message;
  ASSERT_TRUE(service->WaitForStderr("根据ID查询资产出错: ", 5s));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(15s), 0);
  EXPECT_NE(service->Stdout().find(R"("Host": "ops:******@127.0.0.1:1")"), std::string::npos) << service->Stdout();
  for (const auto& text : {message, service->Stdout(), service->Stderr()}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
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
