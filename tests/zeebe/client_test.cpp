// The gateway client against a real gRPC server on loopback: creation,
// FailJob, the job commands and closing.
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/zeebe/helpers.h"
#include "tests/zeebe/relay.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;
using ostrel::testing::RecordSink;
using service::config::Zeebe;
using service::zeebe::Deadline;
using service::zeebe::Job;
using service::zeebe::NewZeebe;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each call takes its own ten seconds from the moment it is made, so a test with several calls
// does not run them against one shrinking deadline. The steady clock keeps wall-clock changes out
// of it.
Deadline Soon() { return std::chrono::steady_clock::now() + 10s; }

// A loopback port with nothing listening on it.
std::string DeadAddress() {
  // Starting a real server and stopping it yields a port that could be bound on this machine and
  // that nobody answers on once the server is gone. The address is copied out while the server is
  // still up.
  FakeGateway gone;
  EXPECT_TRUE(gone.Start());
  std::string addr = gone.addr();
  gone.Stop();
  return addr;
}

// Creation has to succeed with nobody at the other end, so connecting is left to the calls. The
// test also pins the life cycle: the client starts open, and running the cleanup is what turns
// Closed() to true.
TEST(NewZeebe, CreatesWithoutReachingTheGateway) {
  const std::string dead = DeadAddress();
  struct Case {
    std::string name;
    Zeebe cfg;
  };
  // The second value of Zeebe is the plaintext flag, so false asks for TLS. Neither the TLS
  // handshake nor the lookup of a host name may become a condition for creating the client.
  const std::vector<Case> cases = {
      {"plaintext", Zeebe{dead, true}},
      {"tls", Zeebe{dead, false}},
      {"host name", Zeebe{"localhost:1", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewZeebe(c.cfg);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_NE(made->client, nullptr);
    ASSERT_TRUE(made->cleanup);
    EXPECT_EQ(made->client->Address(), c.cfg.GatewayAddress);
    EXPECT_FALSE(made->client->Closed());
    made->cleanup();
    EXPECT_TRUE(made->client->Closed());
  }
}

// Every address is tried with and without TLS, because an unusable address must be refused when
// the client is created, whatever the transport. Compare the dead but well-formed addresses above,
// which are accepted.
TEST(NewZeebe, RejectsAddressesThatCannotMakeAChannel) {
  for (const std::string address : {"", "dns:///", "127.0.0.1 :26500", "host\n:1"}) {
    SCOPED_TRACE(address);
    for (bool plaintext : {true, false}) {
      auto made = NewZeebe(Zeebe{address, plaintext});
      ASSERT_FALSE(made.has_value());
      EXPECT_THAT(made.error().message(), StartsWith("创建流程引擎客户端错误: "));
      // StartsWith alone would also accept the bare prefix. The greater length shows that a reason
      // follows it.
      EXPECT_GT(made.error().message().size(), std::string("创建流程引擎客户端错误: ").size());
    }
  }
}

TEST(NewZeebe, CleanupLogsAFailedClose) {
  auto made = NewZeebe(Zeebe{"127.0.0.1:1", true});
  ASSERT_TRUE(made.has_value());
  auto sink = std::make_shared<RecordSink>();
  // Only EXPECT checks stand between here and SetOutput(nullptr). They do not leave the function
  // on failure, so the sink cannot stay installed for later tests.
  service::logger::SetOutput(sink);
  made->cleanup();  // the first close goes well and writes nothing
  EXPECT_EQ(sink->Text(), "");
  made->cleanup();  // the second close fails; the cleanup reports it and returns
  service::logger::SetOutput(nullptr);
  EXPECT_THAT(sink->Text(), HasSubstr("zb close error: the client connection is already closed"));
  EXPECT_THAT(sink->Text(), HasSubstr("error"));
}

// GoogleTest builds a new fixture for each test, so every test starts with its own gateway, an
// empty record of calls and a fresh plaintext client. A test that runs the cleanup itself must set
// made_.cleanup to nullptr afterwards, or TearDown closes the client a second time and logs an
// error.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    auto made = NewZeebe(Zeebe{gateway_.addr(), true});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    made_ = std::move(*made);
  }
  void TearDown() override {
    // The check covers two cases: a test that has already closed the client and cleared the
    // cleanup, and a SetUp that stopped at a failed ASSERT before made_ was filled, since TearDown
    // runs then as well.
    if (made_.cleanup) made_.cleanup();
  }
  // Cleanup closes the client but leaves the object in place, so this reference still works after
  // it; the test of the closed client depends on that.
  service::zeebe::ZbClient& client() { return *made_.client; }

  FakeGateway gateway_;
  // Declared after gateway_ and therefore destroyed before it, so the client goes away while the
  // gateway object still exists.
  service::zeebe::NewZeebeResult made_;
};

// The free function FailJob works out the retries from the count in the job it is given, while the
// client's own FailJob sends the number its caller passes.
TEST_F(ClientTest, FailJobSendsRetriesMinusOneIn32Bits) {
  struct Case {
    int32_t delivered;
    int32_t sent;
  };
  // The count is not clamped at zero: a job delivered with 0 goes out with -1. At the lower end
  // the subtraction wraps, so -2147483648 becomes 2147483647.
  const std::vector<Case> cases = {
      {3, 2}, {1, 0}, {0, -1}, {INT32_MAX, INT32_MAX - 1}, {INT32_MIN, INT32_MAX},
  };
  // The key is raised before each use, giving 101 to 105. As every case has its own key, the check
  // on back() proves that the record belongs to this case and not to an earlier one.
  int64_t key = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivered);
    const Job job = FakeGateway::Job(++key, "t", "{}", "{}", c.delivered);
    ASSERT_TRUE(service::zeebe::FailJob(Soon(), client(), &job, "boom").has_value());
    const auto failures = gateway_.Failures();
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back().jobkey(), key);
    EXPECT_EQ(failures.back().retries(), c.sent);
    EXPECT_EQ(failures.back().errormessage(), "boom");
  }
}

// The texts hold printf and brace placeholders, an empty string and a line break. They must travel
// as plain data: if a message were ever used as a format string, "%s" or "{0}" would come out
// changed.
TEST_F(ClientTest, FailJobMessageArrivesUnchanged) {
  const std::vector<std::string> messages = {
      "%s", "100% done %d %% %v", "变量替换错误,script error: {} {0}", "", "line one\nline two",
  };
  const Job job = FakeGateway::Job(7, "t");
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    ASSERT_TRUE(service::zeebe::FailJob(Soon(), client(), &job, message).has_value());
    EXPECT_EQ(gateway_.Failures().back().errormessage(), message);
  }
}

// A null job is accepted and counts as one with key 0 and 0 retries, which is why the retries sent
// are 0 - 1 = -1.
TEST_F(ClientTest, FailJobWithoutAJobUsesKeyZero) {
  ASSERT_TRUE(service::zeebe::FailJob(Soon(), client(), nullptr, "no job").has_value());
  const auto failures = gateway_.Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].jobkey(), 0);
  EXPECT_EQ(failures[0].retries(), -1);
  EXPECT_EQ(failures[0].errormessage(), "no job");
}

// The error gains the prefix "fail job 42: " in front of the gRPC code and text, yet IsJobGone
// still recognises it. The status code must therefore survive the wrapping.
TEST_F(ClientTest, FailJobReportsTheRefusal) {
  gateway_.FailFailures(grpc::StatusCode::NOT_FOUND, "job 42 not found");
  const Job job = FakeGateway::Job(42, "t");
  auto sent = service::zeebe::FailJob(Soon(), client(), &job, "boom");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(),
            "fail job 42: rpc error: code = NotFound desc = job 42 not found");
  // NOT_FOUND means the job is gone (taken over or cancelled); callers tell it apart.
  EXPECT_TRUE(service::zeebe::IsJobGone(sent.error()));
}

// The channel tries a completion again when its connection failed under it,
// never a failure: a FailJob that reached the engine and lost only its answer
// must not fail the job again after another replica has taken it. NOT_FOUND
// (the job is gone) is never tried again, and is told apart from other
// refusals.
TEST_F(ClientTest, OnlyCompletionsAreTriedAgainByTheChannel) {
  struct Case {
    const char* name;
    grpc::StatusCode code;
    bool complete;         // CompleteJob, else FailJob
    size_t attempts;       // calls that reached the gateway
    bool gone;             // IsJobGone on the error
  };
  // Three attempts are the first call plus two more, and only a completion answered with
  // UNAVAILABLE gets them. The internal error shows that a refusal is not taken for a vanished job
  // just because it is final.
  const Case cases[] = {
      {"complete, unavailable", grpc::StatusCode::UNAVAILABLE, true, 3, false},
      {"fail, unavailable", grpc::StatusCode::UNAVAILABLE, false, 1, false},
      {"complete, not found", grpc::StatusCode::NOT_FOUND, true, 1, true},
      {"fail, not found", grpc::StatusCode::NOT_FOUND, false, 1, true},
      {"fail, internal", grpc::StatusCode::INTERNAL, false, 1, false},
  };
  int64_t key = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own gateway and client instead of the fixture's, so the attempts count from
    // zero and no connection state carries over from the row before.
    FakeGateway gateway;
    ASSERT_TRUE(gateway.Start());
    auto made = NewZeebe(Zeebe{gateway.addr(), true});
    ASSERT_TRUE(made.has_value());
    // Both commands get the same refusal, as the row decides below which of the two is sent.
    gateway.FailCompletions(c.code, "refused");
    gateway.FailFailures(c.code, "refused");
    ++key;
    service::errors::Status sent =
        c.complete ? made->client->CompleteJob(key, "{}", Soon())
                   : made->client->FailJob(key, 2, "boom", std::chrono::milliseconds(0), Soon());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(service::zeebe::IsJobGone(sent.error()), c.gone) << sent.error().message();
    // Give a retry that should not happen the time to arrive.
    std::this_thread::sleep_for(300ms);
    // The gateway records refused calls too, so the size of the list is the number of attempts and
    // not of successes.
    EXPECT_EQ(c.complete ? gateway.Completions().size() : gateway.Failures().size(), c.attempts);
    made->cleanup();
  }
}

// The client's own FailJob passes the retries on as given, 3 staying 3, and sends the back-off in
// milliseconds, so 1500ms arrives as 1500.
TEST_F(ClientTest, FailJobCarriesItsRetryBackOff) {
  ASSERT_TRUE(client().FailJob(5, 3, "later", 1500ms, Soon()).has_value());
  ASSERT_TRUE(client().FailJob(6, 3, "now", 0ms, Soon()).has_value());
  const auto failures = gateway_.Failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].retrybackoff(), 1500);
  EXPECT_EQ(failures[0].retries(), 3);
  EXPECT_EQ(failures[1].retrybackoff(), 0);
  // The pipeline's failure sends none.
  const Job job = FakeGateway::Job(8, "t");
  ASSERT_TRUE(service::zeebe::FailJob(Soon(), client(), &job, "boom").has_value());
  EXPECT_EQ(gateway_.Failures().back().retrybackoff(), 0);
}

// The deadline lies one second in the past, so the call ends on the client's side and the gateway
// records nothing. The error still names the job.
TEST_F(ClientTest, FailJobReportsAnExpiredDeadline) {
  const Job job = FakeGateway::Job(43, "t");
  auto sent = service::zeebe::FailJob(std::chrono::steady_clock::now() - 1s, client(), &job, "late");
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().message(), StartsWith("fail job 43: rpc error: code = DeadlineExceeded"));
  EXPECT_TRUE(gateway_.Failures().empty());
}

// A connection that cannot be made must end the call as Unavailable. DeadlineExceeded here would
// mean that the call had waited out its ten seconds for a connection.
TEST(FailJob, ReportsAnUnreachableGateway) {
  for (bool plaintext : {true, false}) {
    SCOPED_TRACE(plaintext);
    FakeGateway gateway;  // speaks plaintext only; a TLS client cannot reach it either
    ASSERT_TRUE(gateway.Start());
    // The plaintext round goes to a port without a listener. The TLS round goes to the running
    // gateway, where the handshake fails because the server speaks plaintext.
    const std::string addr = plaintext ? DeadAddress() : gateway.addr();
    auto made = NewZeebe(Zeebe{addr, plaintext});
    ASSERT_TRUE(made.has_value());
    const Job job = FakeGateway::Job(42, "t");
    auto sent = service::zeebe::FailJob(Soon(), *made->client, &job, "boom");
    ASSERT_FALSE(sent.has_value());
    EXPECT_THAT(sent.error().message(), StartsWith("fail job 42: rpc error: code = Unavailable desc = "));
    EXPECT_TRUE(gateway.Failures().empty());
    made->cleanup();
  }
}

// The variables are handed over as ready JSON text and compared as a string, so key order, the "#"
// in a name and the "%s" in a value must all stay as they are.
TEST_F(ClientTest, CompleteJobSendsKeyAndVariables) {
  const std::string variables = R"({"#project":"p1","n":1,"s":"%s"})";
  ASSERT_TRUE(client().CompleteJob(5, variables, Soon()).has_value());
  const auto completions = gateway_.Completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].jobkey(), 5);
  EXPECT_EQ(completions[0].variables(), variables);

  gateway_.FailCompletions(grpc::StatusCode::FAILED_PRECONDITION, "job was failed");
  auto refused = client().CompleteJob(6, "{}", Soon());
  ASSERT_FALSE(refused.has_value());
  // Unlike the free FailJob, CompleteJob adds no job key to its error; a caller that wants the key
  // in the message has to add it.
  EXPECT_EQ(refused.error().message(),
            "rpc error: code = FailedPrecondition desc = job was failed");
}

TEST_F(ClientTest, TopologyAnswers) {
  auto topology = client().Topology(Soon());
  ASSERT_TRUE(topology.has_value()) << topology.error().message();
  EXPECT_EQ(topology->clustersize(), 1);
  ASSERT_EQ(topology->brokers_size(), 1);
  // The broker's port equals the port this gateway listens on, which ties the answer to this very
  // server.
  EXPECT_EQ(topology->brokers(0).port(), gateway_.port());
}

TEST_F(ClientTest, ClosedClientSendsNothing) {
  made_.cleanup();
  // Cleared so that TearDown does not close the client again.
  made_.cleanup = nullptr;
  auto completed = client().CompleteJob(5, "{}", Soon());
  ASSERT_FALSE(completed.has_value());
  // A call on a closed client fails as an ordinary error of kind kCanceled, and the free FailJob
  // below reports the same code behind its prefix.
  EXPECT_EQ(completed.error().kind(), service::errors::Kind::kCanceled);
  const Job job = FakeGateway::Job(5, "t");
  auto failed = service::zeebe::FailJob(Soon(), client(), &job, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), StartsWith("fail job 5: rpc error: code = Canceled"));
  EXPECT_TRUE(gateway_.Completions().empty());
  EXPECT_TRUE(gateway_.Failures().empty());
}

// What the job commands must survive on the shared channel.

// A completion sent right after the gateway's side closed the connection
// (orderly or by reset, without a word at the gRPC level) still completes
// the job: the shared channel connects again and the call goes out on the
// new connection. Repeated, to catch a close that lands just before the write.
TEST(JobCommands, CompletionOnAConnectionTheGatewayJustClosed) {
  FakeGateway gateway;
  ASSERT_TRUE(gateway.Start());
  // The relay stands between client and gateway, so connections can be cut while the gateway keeps
  // running and keeps its record.
  ostrel::testing::TcpRelay relay(gateway.port());
  ASSERT_TRUE(relay.ok());
  auto made = NewZeebe(Zeebe{relay.addr(), true});
  ASSERT_TRUE(made.has_value());
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    // This completion makes sure a live connection exists for the relay to cut. Round 3, for
    // example, sends key 6 here, cuts by reset because 3 is odd, and then sends key 7.
    ASSERT_TRUE(made->client->CompleteJob(2 * i, "{}", Soon()).has_value());
    relay.CloseAll(/*reset=*/i % 2 == 1);
    auto sent = made->client->CompleteJob(2 * i + 1, "{}", Soon());
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
  }
  // A set, because a completion that is tried again may reach the gateway twice under the same
  // key. What counts is that all 2 * 20 = 40 keys arrived.
  std::set<int64_t> keys;
  for (const auto& c : gateway.Completions()) keys.insert(c.jobkey());
  EXPECT_EQ(keys.size(), size_t{2 * kRounds});
  // The first round opens one connection and each of the 20 cuts forces another, so at least 21
  // are accepted. A smaller number would mean that the cuts did not hit the connection in use.
  EXPECT_GT(relay.accepted(), kRounds);
  made->cleanup();
}

TEST_F(ClientTest, StatusMessageAndLargeVariablesArriveIntact) {
  // 5 << 20 is 5242880 bytes, above gRPC's default limit of 4 MiB for a received message, so the
  // test fails if the larger size is not allowed for.
  const std::string big = "{\"blob\":\"" + std::string(5 << 20, 'x') + "\"}";
  ASSERT_TRUE(client().CompleteJob(9, big, Soon()).has_value());
  ASSERT_EQ(gateway_.Completions().size(), 1u);
  EXPECT_EQ(gateway_.Completions()[0].variables(), big);

  // gRPC carries the status message percent-encoded in a trailer. Non-ASCII text, a literal "%",
  // quotes and a final line break show that it is decoded back to the same bytes.
  gateway_.FailCompletions(grpc::StatusCode::NOT_FOUND, "作业 100% 未找到: \"9\"\n");
  auto refused = client().CompleteJob(9, "{}", Soon());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "rpc error: code = NotFound desc = 作业 100% 未找到: \"9\"\n");
}

// The first call sets up a connection that the stop then breaks. The restart takes the same port,
// as the client knows only that address and has to reconnect to it on its own.
TEST_F(ClientTest, CallsReachARestartedGateway) {
  ASSERT_TRUE(client().CompleteJob(1, "{}", Soon()).has_value());
  const int port = gateway_.port();
  gateway_.Stop();
  ASSERT_TRUE(gateway_.Start(port));
  auto sent = client().CompleteJob(2, "{}", Soon());
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(gateway_.Completions().back().jobkey(), 2);
}

// The gateway answers after 5s, the deadline falls after 300ms and the limit checked is 3s. Ending
// below 3s therefore shows that the deadline stopped the call and not the late answer.
TEST_F(ClientTest, DeadlineEndsASlowCallAndTheClientRecovers) {
  gateway_.DelayCompletions(5s);
  const auto t0 = std::chrono::steady_clock::now();
  auto late = client().CompleteJob(3, "{}", t0 + 300ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_THAT(late.error().message(), StartsWith("rpc error: code = DeadlineExceeded"));
  EXPECT_TRUE(late.error().is(service::errors::Kind::kTimeout));
  // With the delay gone, the same client has to work again: one expired call must not spoil the
  // shared channel.
  gateway_.DelayCompletions(0ms);
  auto sent = client().CompleteJob(4, "{}", Soon());
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
}

// The gateway's delay and the call's deadline are both 10s, while the close comes after about
// 200ms. A return within 5s as kCanceled can only come from the close.
TEST_F(ClientTest, CloseEndsACallInFlight) {
  gateway_.DelayCompletions(10s);
  std::thread closer([this] {
    std::this_thread::sleep_for(200ms);
    made_.cleanup();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = client().CompleteJob(5, "{}", Soon());
  // The other thread reads made_.cleanup, so it must be joined before the member is cleared below.
  closer.join();
  made_.cleanup = nullptr;
  ASSERT_FALSE(sent.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(sent.error().kind(), service::errors::Kind::kCanceled) << sent.error().message();
}

TEST_F(ClientTest, ConcurrentCallsAllArrive) {
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest may be
    // captured by reference, since all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Keys stay distinct because i is below 1000: call 7 of thread 3 uses 3007. Failures are
        // only counted here and checked on the main thread after the joins.
        if (!client().CompleteJob(t * 1000 + i, "{}", Soon())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> keys;
  for (const auto& c : gateway_.Completions()) keys.insert(c.jobkey());
  // 8 * 40 = 320 different keys must have arrived, so a lost call shows even if another one was
  // delivered twice.
  EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kCalls));
}



namespace tenants {

// Sets an environment variable for the scope; unset again after.
class ScopedEnv {
 public:
  // A null value sets nothing. The name is kept as a pointer and not copied, so it must outlive
  // the object, as a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) setenv(name, value, 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(TenantIds, CheckedAtStartUp) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit lies between 31 and 32 characters. "<default>" is accepted only as that exact
  // text; angle brackets are not otherwise allowed, as "<Default>" shows.
  const Case cases[] = {
      {"<default>", true},
      {"t", true},
      {"tenant-1.eu_west", true},
      {std::string(31, 'a'), true},
      {std::string(32, 'a'), false},
      {"", false},
      {"<Default>", false},
      {"two words", false},
      {"a/b", false},
      {"ü", false},
      {"a,b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto checked = service::zeebe::CheckTenantId(c.id);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid) {
      // The refused id appears in quotes, so that an empty one is still visible as "".
      EXPECT_THAT(checked.error().message(), HasSubstr("\"" + c.id + "\""));
    }
  }
}

// The environment variable of the engine's own clients takes the place of
// the setting when set; every id is checked, and a bad one stops the
// client's creation with its name and its source.
TEST(TenantIds, FromTheSettingOrTheEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> setting;
    const char* env;  // null: unset
    std::vector<std::string> want;
    std::string error;  // a text of the error; empty: none
  };
  // The environment value is split at commas and trimmed, so " b , c" gives b and c. A value of
  // blanks counts as unset and falls back to the setting, but an empty item between two commas, as
  // in "a,,b", is an error and is not skipped.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, nullptr, {}, ""},
      {"setting", std::vector<std::string>{"a", "<default>"}, nullptr, {"a", "<default>"}, ""},
      {"environment wins", std::vector<std::string>{"a"}, " b , c", {"b", "c"}, ""},
      {"blank environment", std::vector<std::string>{"a"}, "  ", {"a"}, ""},
      {"duplicates sent once", std::vector<std::string>{"a", "a"}, nullptr, {"a"}, ""},
      {"bad in the setting", std::vector<std::string>{"ok", "bad id"}, nullptr, {},
       "tenant id \"bad id\" is not valid"},
      {"bad in the environment", std::nullopt, "a,,b", {},
       "tenant id \"\" is not valid: <default> or 1 to 31 letters, digits, '_', '.' or '-' "
       "(CAMUNDA_DEFAULT_JOB_WORKER_TENANT_IDS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before both calls below and removed at the end of each round, so no row sees the value
    // of the row before it.
    ScopedEnv env("CAMUNDA_DEFAULT_JOB_WORKER_TENANT_IDS", c.env);
    Zeebe cfg{"127.0.0.1:1", true};
    cfg.TenantIds = c.setting;
    // The ids are worked out once directly and once through the creation of the client, and both
    // ways must agree on the list or on the error.
    auto ids = service::zeebe::WorkerTenantIds(cfg);
    auto made = NewZeebe(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(ids.has_value()) << ids.error().message();
      EXPECT_EQ(*ids, c.want);
      ASSERT_TRUE(made.has_value()) << made.error().message();
      EXPECT_EQ(made->client->GetWorkerSettings().tenantIds, c.want);
      made->cleanup();
    } else {
      ASSERT_FALSE(ids.has_value());
      EXPECT_THAT(ids.error().message(), HasSubstr(c.error));
      ASSERT_FALSE(made.has_value());
      EXPECT_THAT(made.error().message(), StartsWith("创建流程引擎客户端错误: "));
      EXPECT_THAT(made.error().message(), HasSubstr(c.error));
    }
  }
}

}  // namespace tenants

// UpdateJobTimeout sends the key and the new timeout; a refusal is an error
// of its kind; a gateway without the method is one warning, and later calls
// do nothing and say so.
TEST_F(ClientTest, UpdateJobTimeout) {
  // The result has three outcomes: true when the timeout was moved, false when the gateway lacks
  // the method, and an error when it refuses. The timeout goes out in milliseconds, so 90s arrives
  // as 90000.
  auto moved = client().UpdateJobTimeout(42, 90s, Soon());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_TRUE(*moved);
  ASSERT_EQ(gateway_.TimeoutUpdates().size(), 1u);
  EXPECT_EQ(gateway_.TimeoutUpdates()[0].jobkey(), 42);
  EXPECT_EQ(gateway_.TimeoutUpdates()[0].timeout(), 90000);

  gateway_.FailUpdateJobTimeouts(grpc::StatusCode::NOT_FOUND, "job 43 not found");
  auto gone = client().UpdateJobTimeout(43, 90s, Soon());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(service::zeebe::IsJobGone(gone.error()));
  EXPECT_THAT(gone.error().message(), HasSubstr("job 43 not found"));

  auto sink = std::make_shared<RecordSink>();
  service::logger::SetOutput(sink);
  gateway_.FailUpdateJobTimeouts(grpc::StatusCode::UNIMPLEMENTED, "unknown method");
  // Only key 44 reaches the gateway. Together with the earlier calls for 42 and 43 that makes the
  // three recorded updates checked below.
  for (int64_t key : {44, 45, 46}) {
    auto lacking = client().UpdateJobTimeout(key, 90s, Soon());
    ASSERT_TRUE(lacking.has_value()) << lacking.error().message();
    EXPECT_FALSE(*lacking);
  }
  service::logger::SetOutput(nullptr);
  // Asked once; the later calls did not reach the gateway.
  EXPECT_EQ(gateway_.TimeoutUpdates().size(), 3u);
  const std::string text = sink->Text();
  EXPECT_THAT(text, HasSubstr("level=warning"));
  EXPECT_THAT(text, HasSubstr("does not offer UpdateJobTimeout"));
  // The first and the last "level=" are at the same place, so exactly one line was logged. The
  // checks above rule out that both searches found nothing.
  EXPECT_EQ(text.find("level="), text.rfind("level="));
}

}  // namespace
