// The job worker against a real gRPC gateway on loopback: what it asks for,
// how it hands out jobs, what it writes when activation fails, how it backs
// off and how it closes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/zeebe/helpers.h"
#include "tests/zeebe/relay.h"
#include "tests/zeebe/worker_helpers.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;
using ostrel::testing::LineCollector;
using ostrel::testing::RecordSink;
using ostrel::testing::TcpRelay;
using ostrel::testing::StderrCapture;
using service::zeebe::Job;
using service::zeebe::JobClient;
using service::zeebe::JobWorker;
using service::zeebe::JobWorkerConfig;
using ::testing::HasSubstr;

using ostrel::testing::Gate;
using ostrel::testing::Jobs;
using ostrel::testing::kWait;
using ostrel::testing::MetricValue;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    Connect(gateway_.addr());
  }
  void TearDown() override {
    gate_.Open();
    if (worker_) CloseWorker();
    worker_.reset();
    if (made_.cleanup) made_.cleanup();
  }

  void Connect(const std::string& addr) {
    auto made = service::zeebe::NewZeebe(service::config::Zeebe{addr, true});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    made_ = std::move(*made);
  }

  // The default settings with a handler that waits at the gate, then completes
  // the job with its variables.
  JobWorkerConfig Config(const std::string& type = "delete-property") {
    JobWorkerConfig cfg;
    cfg.jobType = type;
    cfg.handler = [this](JobClient& client, const Job& job) {
      gate_.Enter(job);
      auto done = client.CompleteJob(job.key(), job.variables(),
                                     std::chrono::steady_clock::now() + 10s);
      EXPECT_TRUE(done.has_value()) << done.error().message();
    };
    cfg.errorLines = [this](std::string_view line) { lines_.Add(line); };
    // The long poll alone; the stream beside it has tests of its own.
    cfg.stream = false;
    return cfg;
  }

  void Open(JobWorkerConfig cfg) { worker_ = service::zeebe::OpenJobWorker(made_.client, std::move(cfg)); }
  void CloseWorker() {
    worker_->Close();
    worker_->AwaitClose();
  }

  FakeGateway gateway_;
  service::zeebe::NewZeebeResult made_;
  std::unique_ptr<JobWorker> worker_;
  Gate gate_;
  LineCollector lines_;
};

TEST_F(WorkerTest, ActivationRequestsCarryTheWorkerSettings) {
  std::vector<Job> jobs = Jobs(7, "delete-property");
  jobs.push_back(FakeGateway::Job(99, "other-type"));
  gateway_.AddJobs(jobs);
  Open(Config());

  // The seven jobs stay in hand (4 with handlers, 3 queued): every later
  // request asks for 32 minus 7.
  ASSERT_TRUE(gate_.WaitInHand(4));
  ASSERT_TRUE(gateway_.WaitForActivateRequests(2, kWait));
  EXPECT_EQ(worker_->Held(), 7);
  const auto requests = gateway_.ActivateRequests();
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].type(), "delete-property");
    EXPECT_EQ(requests[i].worker(), "default");
    EXPECT_EQ(requests[i].timeout(), 300000);
    EXPECT_EQ(requests[i].requesttimeout(), 10000);
    EXPECT_EQ(requests[i].fetchvariable_size(), 0);
    EXPECT_EQ(requests[i].maxjobstoactivate(), i == 0 ? 32 : 25);
  }

  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(7, kWait));
  const auto completions = gateway_.Completions();
  std::set<int64_t> keys;
  for (const auto& c : completions) {
    keys.insert(c.jobkey());
    EXPECT_EQ(c.variables(), jobs[c.jobkey() - 1].variables());
  }
  EXPECT_EQ(keys, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(gateway_.QueuedJobs(), 1u);  // the other type's job is not taken
  CloseWorker();
  EXPECT_TRUE(lines_.Lines().empty());
}

TEST_F(WorkerTest, HandlersSeeTheJobAsActivated) {
  Job sent = FakeGateway::Job(77, "delete-property", R"({"config":"[{\"id\":\"a\"}]"})",
                              R"({"#project":"p9","x":[1,2]})", 5, "proc-1", "task-7");
  gateway_.AddJob(sent);
  std::mutex mutex;
  std::vector<Job> seen;
  JobWorkerConfig cfg = Config();
  cfg.handler = [&](JobClient& client, const Job& job) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(job);
    }
    EXPECT_TRUE(client.CompleteJob(job.key(), "{}", std::chrono::steady_clock::now() + 10s));
  };
  Open(cfg);
  ASSERT_TRUE(gateway_.WaitForCompletions(1, kWait));
  CloseWorker();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key(), 77);
  EXPECT_EQ(seen[0].type(), "delete-property");
  EXPECT_EQ(seen[0].customheaders(), sent.customheaders());
  EXPECT_EQ(seen[0].variables(), sent.variables());
  EXPECT_EQ(seen[0].retries(), 5);
  EXPECT_EQ(seen[0].bpmnprocessid(), "proc-1");
  EXPECT_EQ(seen[0].elementid(), "task-7");
  EXPECT_EQ(seen[0].worker(), "default");
}

TEST_F(WorkerTest, FourHandlerThreadsOneJobEach) {
  gateway_.AddJobs(Jobs(12, "delete-property"));
  Open(Config());
  ASSERT_TRUE(gate_.WaitInHand(4));
  // With four handlers busy the other eight wait in the queue, and more
  // than ten held means no further activation.
  EXPECT_EQ(worker_->Held(), 12);
  std::this_thread::sleep_for(300ms);  // room for a wrong fifth handler or poll to show
  EXPECT_EQ(gate_.inHand(), 4);
  EXPECT_EQ(gateway_.ActivateRequestCount(), 1u);

  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(12, kWait));
  CloseWorker();
  EXPECT_EQ(gate_.maxInHand(), 4);
  EXPECT_EQ(gate_.threads(), 4u);
  const auto handled = gate_.handled();
  ASSERT_EQ(handled.size(), 12u);
  for (const auto& [key, times] : handled) EXPECT_EQ(times, 1) << "job " << key;
  EXPECT_EQ(gateway_.Completions().size(), 12u);
}

TEST_F(WorkerTest, JobsOfEveryAnswerOfOneCallAreQueued) {
  gateway_.SetJobsPerAnswer(3);  // 11 jobs: answers of 3, 3, 3 and 2 on one call
  gateway_.AddJobs(Jobs(11, "delete-property"));
  Open(Config());
  // The later answers may still be on their way when the first jobs are in hand.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (worker_->Held() < 11 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(worker_->Held(), 11);
  EXPECT_EQ(gateway_.ActivateRequestCount(), 1u);
  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(11, kWait));
  CloseWorker();
  EXPECT_EQ(gate_.handled().size(), 11u);
  EXPECT_TRUE(lines_.Lines().empty());
}

TEST_F(WorkerTest, PollsAgainWhenAFinishedJobLeavesTenHeld) {
  gateway_.AddJobs(Jobs(11, "delete-property"));
  Open(Config());
  ASSERT_TRUE(gate_.WaitInHand(4));
  std::this_thread::sleep_for(300ms);  // three poll intervals with eleven held
  EXPECT_EQ(gateway_.ActivateRequestCount(), 1u);

  gate_.Release(1);  // ten held now
  ASSERT_TRUE(gateway_.WaitForActivateRequests(2, kWait));
  EXPECT_EQ(gateway_.ActivateRequests()[1].maxjobstoactivate(), 22);
}

// A stop hands the queued jobs back at once (their retries unchanged, no
// retry back-off) while the jobs in hand finish and report.
TEST_F(WorkerTest, CloseHandsBackQueuedJobsAndWaitsForJobsInHand) {
  service::metrics::Enable();
  const double handedBefore = MetricValue("ostrel_jobs_handed_back_total");
  gateway_.AddJobs(Jobs(12, "delete-property"));
  Open(Config());
  ASSERT_TRUE(gate_.WaitInHand(4));

  worker_->Close();
  // Handed back by the poller without waiting for the handlers.
  ASSERT_TRUE(gateway_.WaitForFailures(8, kWait));
  for (int i = 0; i < 1000 && worker_->Held() != 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(worker_->Held(), 4);
  std::atomic<bool> awaited{false};
  std::thread waiter([&] {
    worker_->AwaitClose();
    awaited = true;
  });
  // The four handlers are still parked, so the wait cannot have ended.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(awaited.load());
  gate_.Open();
  waiter.join();
  EXPECT_TRUE(awaited.load());

  EXPECT_EQ(gate_.handled().size(), 4u);
  EXPECT_EQ(gateway_.Completions().size(), 4u);  // the jobs in hand were finished
  std::set<int64_t> keys;
  for (const auto& c : gateway_.Completions()) keys.insert(c.jobkey());
  for (const auto& f : gateway_.Failures()) {
    EXPECT_TRUE(keys.insert(f.jobkey()).second) << "job " << f.jobkey() << " reported twice";
    EXPECT_EQ(f.retries(), 3);  // as activated: a hand-back spends no retry
    EXPECT_EQ(f.retrybackoff(), 0);
    EXPECT_EQ(f.errormessage(), "worker 'default' stopped before starting the job; handed back with its retries");
  }
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_EQ(worker_->Held(), 0);
  EXPECT_EQ(gateway_.ActivateRequestCount(), 1u);
  EXPECT_EQ(MetricValue("ostrel_jobs_handed_back_total"), handedBefore + 8);
  EXPECT_TRUE(lines_.Lines().empty());
}

// Hand-backs the gateway cannot take: a job it no longer knows is a warning
// naming it; other refusals are one error record for all; neither stops the
// close.
TEST_F(WorkerTest, HandBackRefusedByTheGateway) {
  struct Case {
    grpc::StatusCode code;
    std::string record;  // a text the log must hold
  };
  const Case cases[] = {
      {grpc::StatusCode::NOT_FOUND, "level=warning msg=\"worker 'default': job 7 was not found at the gateway when handed back"},
      {grpc::StatusCode::INTERNAL, "level=error msg=\"worker 'default': 3 of 3 jobs not started could not be handed back: rpc error: code = Internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    auto sink = std::make_shared<RecordSink>();
    service::logger::SetOutput(sink);
    FakeGateway gateway;
    ASSERT_TRUE(gateway.Start());
    gateway.FailFailures(c.code, "refused");
    auto made = service::zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
    ASSERT_TRUE(made.has_value());
    Gate gate;
    JobWorkerConfig cfg = Config();
    cfg.concurrency = 1;
    cfg.handler = [&](JobClient&, const Job& job) { gate.Enter(job); };
    gateway.AddJobs(Jobs(4, "delete-property", 5));
    auto worker = service::zeebe::OpenJobWorker(made->client, cfg);
    ASSERT_TRUE(gate.WaitInHand(1));
    worker->Close();
    ASSERT_TRUE(gateway.WaitForFailures(3, kWait));
    gate.Open();
    worker->AwaitClose();
    EXPECT_EQ(worker->Held(), 0);
    EXPECT_EQ(gateway.Failures().size(), 3u);  // sent once each, not retried
    EXPECT_THAT(sink->Text(), HasSubstr(c.record));
    service::logger::SetOutput(nullptr);
    made->cleanup();
  }
}

TEST_F(WorkerTest, CloseCancelsALongPollInFlight) {
  Open(Config());  // nothing to hand out: the gateway holds the call for 10 s
  ASSERT_TRUE(gateway_.WaitForActivePolls(1, kWait));
  const auto start = std::chrono::steady_clock::now();
  CloseWorker();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);  // far below the 10 s the long poll would have lasted
  EXPECT_TRUE(lines_.Lines().empty());
  EXPECT_EQ(gateway_.ActivateRequestCount(), 1u);
}

TEST_F(WorkerTest, DeliversAJobWithLargeVariables) {
  const std::string big(6 * 1024 * 1024, 'x');
  const std::string variables = R"({"#project":"p1","blob":")" + big + "\"}";
  gateway_.AddJob(FakeGateway::Job(1, "delete-property", "{}", variables));
  std::atomic<size_t> size{0};
  JobWorkerConfig cfg = Config();
  cfg.handler = [&](JobClient& client, const Job& job) {
    size = job.variables().size();
    EXPECT_TRUE(client.CompleteJob(job.key(), "{}", std::chrono::steady_clock::now() + 10s));
  };
  Open(cfg);
  ASSERT_TRUE(gateway_.WaitForCompletions(1, kWait));
  CloseWorker();
  EXPECT_EQ(size.load(), variables.size());
  EXPECT_TRUE(lines_.Lines().empty());
}

// "YYYY/MM/DD HH:MM:SS " + message + newline.
void ExpectLine(const std::string& line, const std::string& message) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  ASSERT_GE(line.size(), 21u);
  EXPECT_EQ(line.substr(20), message + "\n");
}

TEST_F(WorkerTest, FailedActivationsWriteOneLineEach) {
  struct Case {
    std::string name;
    std::function<void(FakeGateway&)> setup;
    std::string line;  // empty: no line at all
  };
  const std::vector<Case> cases = {
      {"refused before any answer",
       [](FakeGateway& g) { g.FailActivations(grpc::StatusCode::UNAVAILABLE, "gateway down"); },
       "worker 'default' failed to open job stream: rpc error: code = Unavailable desc = gateway down"},
      {"broken while receiving",
       [](FakeGateway& g) {
         g.FailActivationsAfterFirstAnswer(grpc::StatusCode::INTERNAL, "stream broken");
       },
       "Failed to activate jobs for worker 'default': rpc error: code = Internal desc = stream broken"},
      {"back-pressure",
       [](FakeGateway& g) { g.FailActivations(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    ASSERT_TRUE(gateway.Start());
    c.setup(gateway);
    auto made = service::zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
    ASSERT_TRUE(made.has_value());
    LineCollector lines;
    JobWorkerConfig cfg = Config();
    cfg.handler = [](JobClient&, const Job&) {};
    cfg.errorLines = [&](std::string_view line) { lines.Add(line); };
    auto worker = service::zeebe::OpenJobWorker(made->client, cfg);
    ASSERT_TRUE(gateway.WaitForActivateRequests(3, kWait));
    if (!c.line.empty()) {
      ASSERT_TRUE(lines.WaitFor(2, kWait));
    }
    worker->Close();
    worker->AwaitClose();
    const auto written = lines.Lines();
    const size_t requests = gateway.ActivateRequestCount();
    if (c.line.empty()) {
      EXPECT_TRUE(written.empty());
    } else {
      // One line per failed request; the last one may have been cut by the close.
      EXPECT_GE(written.size() + 1, requests);
      EXPECT_LE(written.size(), requests);
      for (const std::string& line : written) ExpectLine(line, c.line);
    }
    made->cleanup();
  }
}

TEST_F(WorkerTest, JobsOfABrokenStreamAreStillHandled) {
  gateway_.FailActivationsAfterFirstAnswer(grpc::StatusCode::UNAVAILABLE, "stream broken");
  gateway_.AddJobs(Jobs(2, "delete-property"));
  gate_.Open();
  Open(Config());
  ASSERT_TRUE(gateway_.WaitForCompletions(2, kWait));
  ASSERT_TRUE(lines_.WaitFor(1, kWait));
  ExpectLine(lines_.Lines()[0],
             "Failed to activate jobs for worker 'default': rpc error: code = Unavailable desc = "
             "stream broken");
}

TEST_F(WorkerTest, UnreachableGatewayWritesTheOpenLine) {
  gateway_.Stop();
  Open(Config());
  ASSERT_TRUE(lines_.WaitFor(1, kWait));
  CloseWorker();
  const std::string line = lines_.Lines()[0];
  EXPECT_THAT(line, HasSubstr("worker 'default' failed to open job stream: rpc error: code = Unavailable desc = "));
}

TEST_F(WorkerTest, FailuresWriteToStandardErrorByDefault) {
  gateway_.FailActivations(grpc::StatusCode::UNAVAILABLE, "gateway down");
  JobWorkerConfig cfg = Config();
  cfg.errorLines = nullptr;
  StderrCapture capture;
  Open(cfg);
  ASSERT_TRUE(gateway_.WaitForActivateRequests(2, kWait));
  CloseWorker();
  capture.Restore();
  EXPECT_THAT(capture.Text(), HasSubstr(" worker 'default' failed to open job stream: rpc error: "
                                        "code = Unavailable desc = gateway down\n"));
}

TEST_F(WorkerTest, BacksOffWhileActivationFailsAndRecovers) {
  // A failure backs off from 100 ms doubling; the gateway's back-pressure
  // from 50 ms growing by 1.6, as the engine's own workers do. Back-pressure
  // writes no line, is no failed activation and leaves readiness alone.
  struct Case {
    grpc::StatusCode code;
    std::vector<std::chrono::milliseconds> least;  // each wait, less a fifth for jitter
    bool counted;                                  // as a failed activation
  };
  const Case cases[] = {
      // The first wait is never below the initial value.
      {grpc::StatusCode::UNAVAILABLE, {100ms, 160ms, 320ms}, true},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, {40ms, 64ms, 102ms, 163ms}, false},
  };
  service::metrics::Enable();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    FakeGateway gateway;
    ASSERT_TRUE(gateway.Start());
    gateway.FailActivations(c.code, "no");
    auto made = service::zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
    ASSERT_TRUE(made.has_value());
    JobWorkerConfig cfg = Config();
    cfg.handler = [](JobClient& client, const Job& job) {
      EXPECT_TRUE(client.CompleteJob(job.key(), "{}", std::chrono::steady_clock::now() + 10s));
    };
    LineCollector lines;
    cfg.errorLines = [&](std::string_view line) { lines.Add(line); };
    service::metrics::SetWorkerRunning(true);
    service::metrics::Activation(true);
    const double failuresBefore = MetricValue("ostrel_activation_failures_total");
    const double pressureBefore = MetricValue("ostrel_activation_backpressure_total");
    auto worker = service::zeebe::OpenJobWorker(made->client, cfg);
    // The gateway notes each request before it answers, so a gap can only be
    // longer than the wait, never shorter: polling at the 100 ms interval
    // would fail the later bounds.
    const size_t n = c.least.size() + 1;
    ASSERT_TRUE(gateway.WaitForActivateRequests(n, kWait));
    const auto times = gateway.ActivateRequestTimes();
    for (size_t i = 0; i < c.least.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(times[i + 1] - times[i], c.least[i]);
    }
    const double failures = MetricValue("ostrel_activation_failures_total") - failuresBefore;
    const double pressure = MetricValue("ostrel_activation_backpressure_total") - pressureBefore;
    if (c.counted) {
      EXPECT_GE(failures, static_cast<double>(n - 1));
      EXPECT_EQ(pressure, 0);
      EXPECT_FALSE(service::metrics::WorkerReadiness(std::chrono::steady_clock::now()).ready);
    } else {
      EXPECT_EQ(failures, 0);
      EXPECT_GE(pressure, static_cast<double>(n - 1));
      EXPECT_TRUE(service::metrics::WorkerReadiness(std::chrono::steady_clock::now()).ready);
      EXPECT_TRUE(lines.Lines().empty());
    }

    gateway.FailActivations(grpc::StatusCode::OK);
    gateway.AddJob(FakeGateway::Job(1, "delete-property"));
    EXPECT_TRUE(gateway.WaitForCompletions(1, kWait));
    worker->Close();
    worker->AwaitClose();
    service::metrics::SetWorkerRunning(false);
    made->cleanup();
  }
}

// Back-pressure that lasts: the wait grows to its 5 s ceiling and no
// further. With the ceiling lowered, the steps are quick to see.
TEST_F(WorkerTest, BackPressureWaitStopsAtItsCeiling) {
  gateway_.FailActivations(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
  JobWorkerConfig cfg = Config();
  cfg.backPressureMax = 200ms;
  Open(cfg);
  // 50, 80, 128, 200, 200, 200 ms (each +-20%).
  ASSERT_TRUE(gateway_.WaitForActivateRequests(8, kWait));
  CloseWorker();
  const auto times = gateway_.ActivateRequestTimes();
  for (size_t i = 5; i + 1 < times.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(times[i + 1] - times[i], 160ms);
  }
  EXPECT_TRUE(lines_.Lines().empty());
}

TEST_F(WorkerTest, ClosingTheClientFirstStopsPollingQuietly) {
  Open(Config());
  ASSERT_TRUE(gateway_.WaitForActivePolls(1, kWait));
  made_.cleanup();  // the wiring closes the client before the worker
  made_.cleanup = nullptr;
  const size_t requests = gateway_.ActivateRequestCount();
  std::this_thread::sleep_for(300ms);
  CloseWorker();
  EXPECT_EQ(gateway_.ActivateRequestCount(), requests);
  EXPECT_TRUE(lines_.Lines().empty());
}

// Connection trouble --------------------------------------------------------
//
// The long poll and the job commands share one channel; when its connection
// goes, the jobs in hand must still be completed over the next one.

// Lines of a worker whose activation broke: only the two standard forms.
void ExpectActivationLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::AnyOf(HasSubstr(" worker 'default' failed to open job stream: rpc error: "),
                                       HasSubstr(" Failed to activate jobs for worker 'default': rpc error: ")));
  }
}

// Each key completed exactly once.
void ExpectCompletedOnce(const FakeGateway& gateway, int n) {
  std::map<int64_t, int> seen;
  for (const auto& c : gateway.Completions()) ++seen[c.jobkey()];
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

TEST_F(WorkerTest, GatewayRestartedDuringALongPoll) {
  Open(Config());
  ASSERT_TRUE(gateway_.WaitForActivePolls(1, kWait));
  const int port = gateway_.port();
  gateway_.Stop();
  ASSERT_TRUE(gateway_.Start(port));
  gateway_.AddJobs(Jobs(3, "delete-property"));
  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(3, kWait));
  CloseWorker();
  ExpectCompletedOnce(gateway_, 3);
  ExpectActivationLines(lines_.Lines());
}

TEST_F(WorkerTest, ConnectionResetWithFourJobsInHand) {
  TcpRelay relay(gateway_.port());
  ASSERT_TRUE(relay.ok());
  made_.cleanup();
  Connect(relay.addr());
  gateway_.AddJobs(Jobs(4, "delete-property"));
  Open(Config());  // the handler checks that its completion went well
  ASSERT_TRUE(gate_.WaitInHand(4));
  relay.CloseAll(/*reset=*/true);
  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(4, kWait));
  CloseWorker();
  ExpectCompletedOnce(gateway_, 4);
  EXPECT_GE(relay.accepted(), 2);
  ExpectActivationLines(lines_.Lines());
}

TEST_F(WorkerTest, GracefulShutdownWithJobsInFlight) {
  gateway_.AddJobs(Jobs(4, "delete-property"));
  gateway_.DelayCompletions(10s);
  Open(Config());
  ASSERT_TRUE(gate_.WaitInHand(4));
  // Two completions reach the gateway and are held there; the server then
  // shuts down gracefully (GOAWAY), answering the calls it has.
  gate_.Release(2);
  ASSERT_TRUE(gateway_.WaitForCompletionCalls(2, kWait));
  const int port = gateway_.port();
  gateway_.Stop();
  EXPECT_EQ(gateway_.Completions().size(), 2u);
  gateway_.DelayCompletions(0ms);
  ASSERT_TRUE(gateway_.Start(port));
  // The other two go to the gateway that came back.
  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(4, kWait));
  CloseWorker();
  ExpectCompletedOnce(gateway_, 4);
  ExpectActivationLines(lines_.Lines());
}

// 32 jobs of 4 MB: in one answer (128 MB) they pass the client's receive
// limit, which must be said with the answer's size; in answers of 8 jobs
// every one is handled.
TEST_F(WorkerTest, AnswerOfThirtyTwoJobsOfFourMegabytes) {
  const std::string blob(4 << 20, 'v');
  auto bigJobs = [&](int64_t firstKey) {
    std::vector<Job> jobs;
    for (int i = 0; i < 32; ++i) {
      jobs.push_back(FakeGateway::Job(firstKey + i, "delete-property", "{}",
                                      R"({"#project":"p1","blob":")" + blob + "\"}"));
    }
    return jobs;
  };
  std::atomic<int> handled{0};
  JobWorkerConfig cfg = Config();
  cfg.handler = [&](JobClient& client, const Job& job) {
    EXPECT_EQ(job.variables().size(), blob.size() + 27);
    ++handled;
    EXPECT_TRUE(client.CompleteJob(job.key(), "{}", std::chrono::steady_clock::now() + 10s));
  };

  auto sink = std::make_shared<RecordSink>();
  service::logger::SetOutput(sink);
  gateway_.AddJobs(bigJobs(1));
  Open(cfg);
  ASSERT_TRUE(lines_.WaitFor(1, kWait));
  CloseWorker();
  worker_.reset();
  service::logger::SetOutput(nullptr);
  EXPECT_EQ(handled.load(), 0);
  const std::string line = lines_.Lines()[0];
  EXPECT_THAT(line, HasSubstr("rpc error: code = ResourceExhausted desc = Received message larger than max ("));
  EXPECT_THAT(line, HasSubstr(" vs. 67108864)"));
  const std::string records = sink->Text();
  EXPECT_THAT(records, HasSubstr("worker 'default': an activation answer exceeds the 67108864 bytes"));
  EXPECT_THAT(records, HasSubstr("Received message larger than max (134"));
  EXPECT_THAT(records, HasSubstr("their timeout of 300000 ms"));

  gateway_.SetJobsPerAnswer(8);
  gateway_.AddJobs(bigJobs(101));
  Open(cfg);
  ASSERT_TRUE(gateway_.WaitForCompletions(32, kWait));
  CloseWorker();
  EXPECT_EQ(handled.load(), 32);
}

TEST(FormatErrorLine, LocalDateTimeThenMessage) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(service::zeebe::FormatErrorLine("worker 'w' failed", when),
            "2024/01/02 03:04:05 worker 'w' failed\n");
}

}  // namespace
