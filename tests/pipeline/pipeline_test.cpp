#include "service/flow/flow.h"

#include <gtest/gtest.h>

#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/redis_server.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;
using service::json::Value;
namespace flow = service::flow;
namespace zeebe = service::zeebe;
namespace logger = service::logger;

// Captures the records the pipeline writes.
class Capture : public logger::Sink {
 public:
  service::errors::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    auto zb = zeebe::NewZeebe({gateway_.addr(), true});
    ASSERT_TRUE(zb) << zb.error().message();
    zb_ = *zb;
    redis_ = ostrel::testing::RedisServer::Start();
    ASSERT_TRUE(redis_);
    service::config::Redis rc;
    rc.Addrs = std::vector<std::string>{redis_->addr()};
    auto r = service::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r.status) << r.status.error().message();
    redisCleanup_ = r.cleanup;
    api_ = service::api::NewClient(r.client, {});
    capture_ = std::make_shared<Capture>();
    logger::SetOutput(capture_);
    logger::SetLevel(logger::kDebug);
  }
  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::SetLevel(logger::kInfo);
    zb_.cleanup();
    if (redisCleanup_) redisCleanup_();
  }

  void Run(const zeebe::Job& job, const flow::Handler& handler) {
    flow::Flow(5s, *zb_.client, &job, *api_, handler);
  }

  FakeGateway gateway_;
  zeebe::NewZeebeResult zb_;
  std::unique_ptr<ostrel::testing::RedisServer> redis_;
  std::function<void()> redisCleanup_;
  std::shared_ptr<service::api::Client> api_;
  std::shared_ptr<Capture> capture_;
};

flow::Handler Returning(std::optional<Value> result, std::string* project = nullptr, Value* data = nullptr) {
  return [=](std::string_view projectID, const Value& d) -> service::errors::Result<std::optional<Value>> {
    if (project) *project = projectID;
    if (data) *data = d;
    return result;
  };
}

TEST_F(PipelineTest, ResultIsStoredUnderTheElementIdAndAllVariablesComplete) {
  struct Row {
    std::optional<Value> result;
    Value expected;
  };
  const Value vars = {{"#project", "p1"}, {"task-7", "old"}, {"x", 1.5}};
  const Row rows[] = {
      {Value{{"deleted", 2}}, {{"#project", "p1"}, {"task-7", {{"deleted", 2}}}, {"x", 1.5}}},
      {Value::object(), vars},
      {std::nullopt, vars},
  };
  int64_t key = 1;
  for (const auto& r : rows) {
    auto job = FakeGateway::Job(key, "t", R"({"config":"{\"a\":\"${x}\"}"})", vars.dump(), 3, "proc", "task-7");
    Value data;
    Run(job, Returning(r.result, nullptr, &data));
    ASSERT_EQ(gateway_.Completions().size(), static_cast<size_t>(key));
    EXPECT_EQ(Value::parse(gateway_.Completions().back().variables()), r.expected);
    EXPECT_EQ(data, Value::parse(R"({"a":1.5})"));  // the handler saw the converted configuration
    ++key;
  }
  EXPECT_NE(capture_->Text().find("执行任务 [proc] 成功"), std::string::npos);
  EXPECT_NE(capture_->Text().find("处理后的数据: map[a:1.5]"), std::string::npos) << capture_->Text();
}

TEST_F(PipelineTest, NullProjectGivesAnEmptyProjectId) {
  std::string project = "unset";
  Run(FakeGateway::Job(9, "t", R"({"config":"[]"})", R"({"#project":null})"), Returning(std::nullopt, &project));
  EXPECT_EQ(project, "");
  EXPECT_EQ(gateway_.Completions().size(), 1u);
}

TEST_F(PipelineTest, FailuresBecomeJobFailuresWithRetriesMinusOne) {
  struct Row {
    std::string headers, vars, message;
    flow::Handler handler;
  };
  auto failing = [](std::string_view, const Value&) -> service::errors::Result<std::optional<Value>> {
    return std::unexpected(service::errors::Error("boom 100%"));
  };
  // A step's failure keeps its cause's kind; even the kind the gateway's
  // NOT_FOUND has is the handler's own failure here, and is reported.
  auto notFound = [](std::string_view, const Value&) -> service::errors::Result<std::optional<Value>> {
    return std::unexpected(service::errors::Error("record gone", service::errors::Kind::kNotFound));
  };
  const Row rows[] = {
      {R"({"config":"[]","n":5})", R"({"#project":"p"})",
       "获取header错误,json: cannot unmarshal number into field n of type string", Returning(std::nullopt)},
      {R"({"config":"[]"})", "[1]",
       "获取变量错误,json: cannot unmarshal array into value of type map[string]interface {}", Returning(std::nullopt)},
      {R"({"config":"[]"})", R"({"#project":"p"})", "处理结果错误,boom 100%", failing},
      {R"({"config":"[]"})", R"({"#project":"p"})", "处理结果错误,record gone", notFound},
  };
  int64_t key = 20;
  for (const auto& r : rows) {
    Run(FakeGateway::Job(key, "t", r.headers, r.vars, 3, "proc"), r.handler);
    ASSERT_EQ(gateway_.Failures().size(), static_cast<size_t>(key - 19));
    const auto f = gateway_.Failures().back();
    EXPECT_EQ(f.jobkey(), key);
    EXPECT_EQ(f.retries(), 2);
    EXPECT_EQ(f.errormessage(), r.message);
    EXPECT_NE(capture_->Text().find("流程 [proc] " + r.message), std::string::npos);
    ++key;
  }
}

TEST_F(PipelineTest, CompletionRefusedThenFailureRefused) {
  gateway_.FailCompletions(grpc::StatusCode::FAILED_PRECONDITION, "job not activatable");
  gateway_.FailFailures(grpc::StatusCode::FAILED_PRECONDITION, "job not failable");
  Run(FakeGateway::Job(40, "t", R"({"config":"[]"})", R"({"#project":"p"})", 3, "proc"), Returning(std::nullopt));
  std::string logged = capture_->Text();
  EXPECT_NE(logged.find("流程 [proc] 发请求错误,rpc error: code = FailedPrecondition desc = job not activatable"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("流程 [proc] 失败请求错误,fail job 40: rpc error: code = FailedPrecondition desc = job not failable"),
            std::string::npos)
      << logged;
}

// NOT_FOUND on a job command: the job was taken over (timed out and activated
// again, perhaps by another replica) or cancelled. One warning naming the job
// key, nothing sent after it, no error record.
TEST_F(PipelineTest, JobGoneAtTheGatewayIsOneWarning) {
  auto failing = [](std::string_view, const Value&) -> service::errors::Result<std::optional<Value>> {
    return std::unexpected(service::errors::Error("boom"));
  };
  struct Row {
    const char* name;
    int64_t key;
    flow::Handler handler;
    size_t failuresSent;  // FailJob calls that reached the gateway
    const char* dropped;  // what the warning says was dropped
  };
  const Row rows[] = {
      {"completion answered NOT_FOUND", 41, Returning(std::nullopt), 0, "its completion is dropped"},
      {"failure answered NOT_FOUND", 42, failing, 1, "its failure is dropped"},
  };
  gateway_.FailCompletions(grpc::StatusCode::NOT_FOUND, "job not found");
  gateway_.FailFailures(grpc::StatusCode::NOT_FOUND, "job gone");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    logger::SetOutput(capture_ = std::make_shared<Capture>());
    const size_t failuresBefore = gateway_.Failures().size();
    Run(FakeGateway::Job(r.key, "t", R"({"config":"[]"})", R"({"#project":"p"})", 3, "proc"), r.handler);
    EXPECT_EQ(gateway_.Failures().size() - failuresBefore, r.failuresSent);
    const std::string logged = capture_->Text();
    const std::string warning = "流程 [proc] job " + std::to_string(r.key) + " was not found at the gateway";
    const size_t at = logged.find(warning);
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, at + 1), std::string::npos) << "more than one warning\n" << logged;
    EXPECT_NE(logged.find(r.dropped), std::string::npos) << logged;
    EXPECT_EQ(logged.find("失败请求错误"), std::string::npos) << logged;
    // The warning is a warning-level record.
    const size_t lineStart = logged.rfind('\n', at);
    const std::string line = logged.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                           logged.find('\n', at) - (lineStart == std::string::npos ? 0 : lineStart + 1));
    EXPECT_NE(line.find("warning"), std::string::npos) << line;
  }
}

}  // namespace

namespace {

// The report's time limit starts when the handler returns: a handler slower
// than the limit still gets its job completed.
TEST_F(PipelineTest, SlowHandlerStillReportsItsCompletion) {
  auto slow = [](std::string_view, const Value&) -> service::errors::Result<std::optional<Value>> {
    std::this_thread::sleep_for(400ms);
    return std::optional<Value>();
  };
  auto job = FakeGateway::Job(50, "t", R"({"config":"[]"})", R"({"#project":"p"})");
  flow::Flow(200ms, *zb_.client, &job, *api_, slow);
  ASSERT_EQ(gateway_.Completions().size(), 1u) << capture_->Text();
  EXPECT_EQ(gateway_.Completions()[0].jobkey(), 50);
}

}  // namespace

namespace {

// The report limit bounds the completion and the failure report together:
// after a completion that ran out of time (the gateway may still apply it) no
// failure report goes out to take a retry from the finished job.
TEST_F(PipelineTest, ExpiredReportLimitStopsTheFailureReport) {
  gateway_.DelayCompletions(3s);
  auto job = FakeGateway::Job(60, "t", R"({"config":"[]"})", R"({"#project":"p"})", 1, "proc");
  flow::Flow(300ms, *zb_.client, &job, *api_, Returning(std::nullopt));
  std::string logged = capture_->Text();
  size_t complete = logged.find("流程 [proc] 发请求错误,rpc error: code = DeadlineExceeded");
  size_t fail = logged.find(
      "流程 [proc] 失败请求错误,fail job 60: rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  ASSERT_NE(complete, std::string::npos) << logged;
  ASSERT_NE(fail, std::string::npos) << logged;
  EXPECT_LT(complete, fail);
  EXPECT_TRUE(gateway_.Failures().empty());
}

}  // namespace

namespace {

// What a failure sends is the job-outcome table's: the job's own input fails
// at once, the service's trouble with a retry back-off (the setting, or what
// a kept lease asks for), and a handler that throws is the service's trouble.
TEST_F(PipelineTest, FailuresCarryTheRetryBackOffOfTheirCause) {
  using service::errors::Error;
  using service::errors::Kind;
  struct Row {
    const char* name;
    std::function<Error()> error;  // null: the handler throws
    std::string message;
    int64_t backOffMs;
  };
  const Row rows[] = {
      {"input", [] { return Error("bad tuple"); }, "处理结果错误,bad tuple", 0},
      {"redis down", [] { return Error("资产租约错误:down", Kind::kInfrastructure); }, "处理结果错误,资产租约错误:down",
       7000},
      {"time limit", [] { return Error("i/o timeout", Kind::kTimeout); }, "处理结果错误,i/o timeout", 7000},
      {"kept lease",
       [] { return service::errors::RetryAfter(Error("unknown", Kind::kUnknownOutcome), std::chrono::seconds(65)); },
       "处理结果错误,unknown", 65000},
      {"throws", nullptr, "处理结果错误,handler failed: exploded", 7000},
  };
  int64_t key = 70;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto handler = [&r](std::string_view, const Value&) -> service::errors::Result<std::optional<Value>> {
      if (!r.error) throw std::runtime_error("exploded");
      return std::unexpected(r.error());
    };
    auto job = FakeGateway::Job(key, "t", R"({"config":"[]"})", R"({"#project":"p"})", 3, "proc");
    flow::Flow(5s, *zb_.client, &job, *api_, handler, {.retryBackOff = 7s});
    ASSERT_FALSE(gateway_.Failures().empty());
    const auto f = gateway_.Failures().back();
    EXPECT_EQ(f.jobkey(), key);
    EXPECT_EQ(f.retries(), 2);
    EXPECT_EQ(f.errormessage(), r.message);
    EXPECT_EQ(f.retrybackoff(), r.backOffMs);
    ++key;
  }
}

// Back-pressure on the completion of a done job: sent again until it goes
// through, never turned into a failure.
TEST_F(PipelineTest, PushedBackCompletionIsSentAgain) {
  for (auto code : {grpc::StatusCode::RESOURCE_EXHAUSTED, grpc::StatusCode::UNAVAILABLE}) {
    SCOPED_TRACE(static_cast<int>(code));
    const size_t before = gateway_.Completions().size();
    gateway_.FailNextCompletions(2, code);
    auto job = FakeGateway::Job(80 + static_cast<int>(code), "t", R"({"config":"[]"})", R"({"#project":"p"})");
    Run(job, Returning(std::nullopt));
    // The library itself tries an UNAVAILABLE completion again; at least the
    // two refusals and the accepted one arrived.
    EXPECT_GE(gateway_.Completions().size() - before, 3u);
    EXPECT_TRUE(gateway_.Failures().empty());
    EXPECT_EQ(capture_->Text().find("发请求错误"), std::string::npos) << capture_->Text();
  }
}

}  // namespace

namespace {

// Variables past the job's budget fail that job while they are decoded; a
// budget they fit in lets it complete.
TEST_F(PipelineTest, VariablesOverTheJobsBudgetFailTheJob) {
  std::string vars = R"({"#project":"p","n":[)";
  for (int i = 0; i < 1000; ++i) vars += (i ? ",1" : "1");
  vars += "]}";
  auto job = FakeGateway::Job(90, "t", R"({"config":"[]"})", vars, 3, "proc");
  flow::Flow(5s, *zb_.client, &job, *api_, Returning(std::nullopt), {.budget = {.values = 500}});
  ASSERT_EQ(gateway_.Failures().size(), 1u);
  const auto f = gateway_.Failures()[0];
  EXPECT_TRUE(f.errormessage().starts_with("获取变量错误,")) << f.errormessage();
  EXPECT_NE(f.errormessage().find("budget"), std::string::npos) << f.errormessage();
  EXPECT_EQ(f.retrybackoff(), 0) << "the job's own input";
  auto fits = FakeGateway::Job(91, "t", R"({"config":"[]"})", vars, 3, "proc");
  flow::Flow(5s, *zb_.client, &fits, *api_, Returning(std::nullopt), {.budget = {.values = 5000}});
  ASSERT_EQ(gateway_.Completions().size(), 1u);
}

}  // namespace
