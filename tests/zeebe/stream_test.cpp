// The job stream beside the long poll, against the fake gateway on loopback:
// what it asks for, one capacity for both ways, how a stream that ends, fails
// or falls silent is opened again, the fallback to polling, tenants, jobs
// that arrive too late, and the stop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
#include "tests/zeebe/worker_helpers.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;
using ostrel::testing::Gate;
using ostrel::testing::Jobs;
using ostrel::testing::kWait;
using ostrel::testing::MetricValue;
using ostrel::testing::RecordSink;
using service::zeebe::Job;
using service::zeebe::JobClient;
using service::zeebe::JobWorker;
using service::zeebe::JobWorkerConfig;
using ::testing::HasSubstr;

constexpr const char* kType = "delete-property";

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Jobs of 2 KiB each: a few fill the worker's 8 KiB stream window.
std::vector<Job> LargeJobs(int n) {
  std::vector<Job> jobs;
  const std::string variables = R"({"#project":"p1","blob":")" + std::string(2048, 'x') + "\"}";
  for (int i = 1; i <= n; ++i) jobs.push_back(FakeGateway::Job(i, kType, "{}", variables));
  return jobs;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::metrics::Enable();
    sink_ = std::make_shared<RecordSink>();
    service::logger::SetOutput(sink_);
    ASSERT_TRUE(gateway_.Start());
    auto made = service::zeebe::NewZeebe(service::config::Zeebe{gateway_.addr(), true});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    made_ = std::move(*made);
  }
  void TearDown() override {
    gate_.Open();
    if (worker_) {
      worker_->Close();
      worker_->AwaitClose();
    }
    worker_.reset();
    if (made_.cleanup) made_.cleanup();
    service::logger::SetOutput(nullptr);
  }

  // The defaults with the stream on; the handler waits at the gate, then
  // completes its job.
  JobWorkerConfig Config() {
    JobWorkerConfig cfg;
    cfg.jobType = kType;
    cfg.stream = true;
    cfg.streamSettle = 100ms;
    cfg.handler = [this](JobClient& client, const Job& job) {
      gate_.Enter(job);
      auto done = client.CompleteJob(job.key(), "{}", std::chrono::steady_clock::now() + 10s);
      EXPECT_TRUE(done.has_value()) << done.error().message();
    };
    cfg.errorLines = [](std::string_view) {};
    return cfg;
  }
  void Open(JobWorkerConfig cfg) { worker_ = service::zeebe::OpenJobWorker(made_.client, std::move(cfg)); }

  std::set<int64_t> CompletedKeys() const {
    std::set<int64_t> keys;
    for (const auto& c : gateway_.Completions()) keys.insert(c.jobkey());
    return keys;
  }

  FakeGateway gateway_;
  service::zeebe::NewZeebeResult made_;
  std::unique_ptr<JobWorker> worker_;
  Gate gate_;
  std::shared_ptr<RecordSink> sink_;
};

TEST_F(StreamTest, StreamAndPollCarryTheWorkerSettingsAndTenants) {
  JobWorkerConfig cfg = Config();
  cfg.tenantIds = std::vector<std::string>{"tenant-a", "<default>"};
  cfg.requestTimeout = std::chrono::milliseconds(-1);  // polls answer at once
  Open(cfg);
  ASSERT_TRUE(gateway_.WaitForStreamRequests(1, kWait));
  ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
  const size_t polls = gateway_.ActivateRequestCount();
  ASSERT_TRUE(gateway_.WaitForActivateRequests(polls + 1, kWait));
  const auto stream = gateway_.StreamRequests()[0];
  EXPECT_EQ(stream.type(), kType);
  EXPECT_EQ(stream.worker(), "default");
  EXPECT_EQ(stream.timeout(), 300000);
  EXPECT_EQ(stream.fetchvariable_size(), 0);
  EXPECT_THAT(stream.tenantids(), ::testing::ElementsAre("tenant-a", "<default>"));
  for (const auto& poll : gateway_.ActivateRequests()) {
    EXPECT_THAT(poll.tenantids(), ::testing::ElementsAre("tenant-a", "<default>"));
  }
  // Once the stream reads, its pending read holds one of the 32 slots.
  EXPECT_EQ(gateway_.ActivateRequests()[polls].maxjobstoactivate(), 31);
}

// The stream and the tenants follow the client's settings (the Zeebe
// section) unless the worker's own say otherwise; no tenants: none sent.
TEST_F(StreamTest, SettingsComeFromTheClient) {
  struct Case {
    bool stream;
    std::vector<std::string> tenants;
  };
  for (const Case& c : {Case{true, {"t1"}}, Case{false, {}}}) {
    SCOPED_TRACE(c.stream);
    FakeGateway gateway;
    ASSERT_TRUE(gateway.Start());
    service::config::Zeebe section{gateway.addr(), true};
    section.Stream = c.stream;
    section.TenantIds = c.tenants;
    auto made = service::zeebe::NewZeebe(section);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    JobWorkerConfig cfg;
    cfg.jobType = kType;
    cfg.handler = [](JobClient&, const Job&) {};
    auto worker = service::zeebe::OpenJobWorker(made->client, cfg);
    ASSERT_TRUE(gateway.WaitForActivateRequests(1, kWait));
    if (c.stream) {
      ASSERT_TRUE(gateway.WaitForStreamRequests(1, kWait));
    }
    worker->Close();
    worker->AwaitClose();
    EXPECT_EQ(gateway.StreamRequestCount(), c.stream ? 1u : 0u);
    const auto poll = gateway.ActivateRequests()[0];
    EXPECT_EQ(std::vector<std::string>(poll.tenantids().begin(), poll.tenantids().end()), c.tenants);
    made->cleanup();
  }
}

// Jobs created while the stream is open are pushed and run while the long
// poll still waits; jobs that waited before are served by the poll.
TEST_F(StreamTest, NewJobsArePushedAndTheBacklogIsPolled) {
  const double byStream = MetricValue("ostrel_jobs_received_total{way=\"stream\"}");
  const double byPoll = MetricValue("ostrel_jobs_received_total{way=\"poll\"}");
  const double engineActivated = MetricValue("camunda_client_worker_job_activated_total{type=\"delete-property\"}");
  const double engineHandled = MetricValue("camunda_client_worker_job_handled_total{type=\"delete-property\"}");
  gateway_.AddJobs(Jobs(3, kType, 100));  // the backlog
  gate_.Open();
  JobWorkerConfig cfg = Config();
  cfg.requestTimeout = 60s;  // a poll that finds nothing waits far longer than this test
  Open(cfg);
  ASSERT_TRUE(gateway_.WaitForCompletions(3, kWait));
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, kWait));
  ASSERT_TRUE(gateway_.WaitForActivePolls(1, kWait));
  ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
  EXPECT_EQ(MetricValue("ostrel_job_stream_open"), 1);

  gateway_.AddJobs(Jobs(5, kType, 1));
  ASSERT_TRUE(gateway_.WaitForCompletions(8, kWait));
  // Pushed, not polled: the long poll is still the second one, waiting.
  EXPECT_EQ(gateway_.ActivePolls(), 1);
  EXPECT_EQ(gateway_.ActivateRequestCount(), 2u);
  EXPECT_THAT(gateway_.PushedKeys(), ::testing::UnorderedElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(CompletedKeys(), (std::set<int64_t>{1, 2, 3, 4, 5, 100, 101, 102}));
  EXPECT_EQ(MetricValue("ostrel_jobs_received_total{way=\"stream\"}"), byStream + 5);
  EXPECT_EQ(MetricValue("ostrel_jobs_received_total{way=\"poll\"}"), byPoll + 3);
  EXPECT_EQ(MetricValue("camunda_client_worker_job_activated_total{type=\"delete-property\"}"), engineActivated + 8);
  ASSERT_TRUE(WaitUntil([&] {
    return MetricValue("camunda_client_worker_job_handled_total{type=\"delete-property\"}") == engineHandled + 8;
  }));
}

// While the stream is open, empty polls come further and further apart
// (x1.6 up to the cap); a poll that finds jobs brings the normal cadence
// back.
TEST_F(StreamTest, EmptyPollsBackOffWhileTheStreamIsOpen) {
  gate_.Open();
  JobWorkerConfig cfg = Config();
  cfg.requestTimeout = std::chrono::milliseconds(-1);  // no long polling: each poll answers at once
  cfg.emptyPollMax = 400ms;
  Open(cfg);
  ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
  const size_t from = gateway_.ActivateRequestCount();
  ASSERT_TRUE(gateway_.WaitForActivateRequests(from + 6, kWait));
  auto times = gateway_.ActivateRequestTimes();
  // 100, 160, 256, 400, 400 ms, each -20% for jitter (a wait may be further
  // along the curve, never before it); polling at the 100 ms interval would
  // fail the later bounds, and none goes past the cap.
  const std::chrono::milliseconds least[] = {80ms, 128ms, 204ms, 320ms, 320ms};
  for (size_t i = 0; i < std::size(least); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(times[from + i + 1] - times[from + i], least[i]);
    EXPECT_LE(times[from + i + 1] - times[from + i], 400ms + 300ms);
  }
  // A backlog (jobs that came while no stream took them) is polled; after
  // that poll found jobs the next comes at the normal cadence.
  gateway_.SilenceStreams(true);
  gateway_.AddJobs(Jobs(2, kType));
  ASSERT_TRUE(gateway_.WaitForCompletions(2, kWait));
  const size_t found = gateway_.ActivateRequestCount();
  ASSERT_TRUE(gateway_.WaitForActivateRequests(found + 1, kWait));
  times = gateway_.ActivateRequestTimes();
  EXPECT_LT(times[found] - times[found - 1], 300ms);
}

// One capacity for both ways: a full worker stops reading the stream, holds
// no more than maxJobsActive, loses no job, and takes the rest once it has
// room.
TEST_F(StreamTest, FullWorkerStopsReadingAndTakesTheRestAfter) {
  constexpr int kMax = 4, kJobs = 40;
  JobWorkerConfig cfg = Config();
  cfg.maxJobsActive = kMax;
  cfg.concurrency = 2;
  cfg.requestTimeout = 60s;
  std::atomic<int> mostHeld{0};
  cfg.handler = [&](JobClient& client, const Job& job) {
    mostHeld = std::max(mostHeld.load(), worker_->Held());
    gate_.Enter(job);
    EXPECT_TRUE(client.CompleteJob(job.key(), "{}", std::chrono::steady_clock::now() + 10s));
  };
  Open(cfg);
  ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
  gateway_.AddJobs(LargeJobs(kJobs));
  ASSERT_TRUE(gate_.WaitInHand(2));
  // Full: the gateway's write blocks, and it gives the rest to others (here:
  // back to its backlog).
  ASSERT_TRUE(WaitUntil([&] { return gateway_.BlockedWrites() == 1; }));
  EXPECT_EQ(worker_->Held(), kMax);
  // Held back by flow control: besides the jobs in hand, only what the 8 KiB
  // window holds (a few jobs of 2 KiB) left the gateway.
  EXPECT_LT(gateway_.PushedJobs(), static_cast<size_t>(kJobs) / 2);

  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(kJobs, kWait));
  EXPECT_LE(mostHeld.load(), kMax);
  const auto handled = gate_.handled();
  ASSERT_EQ(handled.size(), static_cast<size_t>(kJobs));
  for (const auto& [key, times] : handled) EXPECT_EQ(times, 1) << "job " << key;
  EXPECT_EQ(gateway_.QueuedJobs(), 0u);
}

// However the gateway ends the stream, it is opened again, and no job
// created meanwhile or after is lost.
TEST_F(StreamTest, StreamEndedByTheGatewayIsReopened) {
  struct Case {
    std::string name;
    std::function<void(FakeGateway&)> end;
    std::string reason;  // the reopen's label
  };
  const std::vector<Case> cases = {
      {"clean end", [](FakeGateway& g) { g.EndStreams(); }, "end"},
      {"error", [](FakeGateway& g) { g.EndStreams(grpc::StatusCode::UNAVAILABLE, "broker gone"); }, "error"},
      {"gateway restart",
       [](FakeGateway& g) {
         const int port = g.port();
         g.Stop();  // GOAWAY on the connection
         ASSERT_TRUE(g.Start(port));
       },
       "error"},
  };
  gate_.Open();
  JobWorkerConfig cfg = Config();
  cfg.requestTimeout = 60s;
  Open(cfg);
  int64_t key = 1;
  size_t streams = 1, completions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string series = "ostrel_job_stream_reopens_total{reason=\"" + c.reason + "\"}";
    const double before = MetricValue(series);
    ASSERT_TRUE(gateway_.WaitForStreamRequests(streams, kWait));
    ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
    c.end(gateway_);
    // Created while no stream may be open: pushed to the next or polled.
    gateway_.AddJobs(Jobs(3, kType, key));
    key += 3;
    completions += 3;
    ASSERT_TRUE(gateway_.WaitForStreamRequests(++streams, kWait));
    ASSERT_TRUE(gateway_.WaitForOpenStreams(1, kWait));
    gateway_.AddJobs(Jobs(3, kType, key));
    key += 3;
    completions += 3;
    ASSERT_TRUE(gateway_.WaitForCompletions(completions, kWait)) << gateway_.Completions().size();
    EXPECT_GE(MetricValue(series), before + 1);
    streams = gateway_.StreamRequestCount();
  }
  std::set<int64_t> all;
  for (int64_t k = 1; k < key; ++k) all.insert(k);
  EXPECT_EQ(CompletedKeys(), all);
}

// A gateway that keeps refusing the stream: the attempts go on, further
// apart (50 ms x1.6 with jitter), each counted as failed.
TEST_F(StreamTest, FailedReopensAreRetriedWithBackOff) {
  gateway_.FailStreams(grpc::StatusCode::UNAVAILABLE, "no streams now");
  const double failedBefore = MetricValue("ostrel_job_stream_reopen_failures_total");
  Open(Config());
  ASSERT_TRUE(gateway_.WaitForStreamRequests(6, kWait));
  EXPECT_GE(MetricValue("ostrel_job_stream_reopen_failures_total"), failedBefore + 5);
  EXPECT_FALSE(worker_->StreamOpen());
  // Back again: the stream opens and its jobs arrive.
  gateway_.FailStreams(grpc::StatusCode::OK);
  ASSERT_TRUE(gateway_.WaitForOpenStreams(1, kWait));
  ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
  gate_.Open();
  gateway_.AddJobs(Jobs(2, kType));
  ASSERT_TRUE(gateway_.WaitForCompletions(2, kWait));
  EXPECT_EQ(gateway_.PushedJobs(), 2u);
  EXPECT_THAT(sink_->Text(), HasSubstr("job stream open again after"));
}

// A stream that stays open but silent past the inactivity limit, or that
// reaches its lifetime, is opened again.
TEST_F(StreamTest, SilentOrOldStreamsAreRecycled) {
  struct Case {
    std::string reason;
    std::function<void(JobWorkerConfig&)> set;
  };
  const std::vector<Case> cases = {
      {"inactivity", [](JobWorkerConfig& c) { c.streamInactivity = 200ms; }},
      {"lifetime", [](JobWorkerConfig& c) { c.streamLifetime = 300ms; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FakeGateway gateway;
    ASSERT_TRUE(gateway.Start());
    gateway.SilenceStreams(true);
    auto made = service::zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
    ASSERT_TRUE(made.has_value());
    const std::string series = "ostrel_job_stream_reopens_total{reason=\"" + c.reason + "\"}";
    const double before = MetricValue(series);
    JobWorkerConfig cfg = Config();
    c.set(cfg);
    auto worker = service::zeebe::OpenJobWorker(made->client, cfg);
    ASSERT_TRUE(gateway.WaitForStreamRequests(3, kWait));
    EXPECT_GE(MetricValue(series), before + 2);
    // The old streams are gone: never two at once for long.
    EXPECT_TRUE(WaitUntil([&] { return gateway.OpenStreams() <= 1; }));
    worker->Close();
    worker->AwaitClose();
    made->cleanup();
  }
}

// A full worker that reads nothing is not "inactive": its stream stays.
TEST_F(StreamTest, PausedStreamIsNotRecycledForSilence) {
  JobWorkerConfig cfg = Config();
  cfg.maxJobsActive = 2;
  cfg.concurrency = 2;
  cfg.streamInactivity = 400ms;
  cfg.requestTimeout = 60s;
  Open(cfg);
  // Open for 100 ms (streamSettle): the jobs arrive well before the limit.
  ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
  gateway_.AddJobs(Jobs(2, kType));
  ASSERT_TRUE(gate_.WaitInHand(2));
  const size_t streams = gateway_.StreamRequestCount();
  std::this_thread::sleep_for(1000ms);  // two and a half limits with the worker full
  EXPECT_EQ(gateway_.StreamRequestCount(), streams);
  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForCompletions(2, kWait));
}

TEST_F(StreamTest, UnimplementedFallsBackToPollingOnly) {
  gateway_.FailStreams(grpc::StatusCode::UNIMPLEMENTED, "unknown method StreamActivatedJobs");
  gate_.Open();
  JobWorkerConfig cfg = Config();
  cfg.requestTimeout = std::chrono::milliseconds(-1);
  Open(cfg);
  ASSERT_TRUE(gateway_.WaitForStreamRequests(1, kWait));
  gateway_.AddJobs(Jobs(3, kType));
  ASSERT_TRUE(gateway_.WaitForCompletions(3, kWait));
  // Polls at the normal cadence, not backing off; the stream is not asked for
  // again.
  const size_t polls = gateway_.ActivateRequestCount();
  ASSERT_TRUE(gateway_.WaitForActivateRequests(polls + 5, kWait));
  EXPECT_EQ(gateway_.StreamRequestCount(), 1u);
  EXPECT_FALSE(worker_->StreamOpen());
  const std::string text = sink_->Text();
  EXPECT_THAT(text, HasSubstr("does not offer job streaming"));
  EXPECT_EQ(text.find("does not offer job streaming"), text.rfind("does not offer job streaming"));
}

// A refusal of the worker's tenants is a configuration fault: one error
// record, a count, readiness false, polls slowed to the back-off cap; when
// the gateway accepts again, all is back.
TEST_F(StreamTest, RefusedTenantsAreAConfigurationFault) {
  struct Case {
    grpc::StatusCode code;
    std::string label;
    std::string why;
  };
  const Case cases[] = {
      {grpc::StatusCode::PERMISSION_DENIED, "permission_denied", "not authorised for its tenant ids (t9)"},
      {grpc::StatusCode::INVALID_ARGUMENT, "invalid_argument", "rejects the worker's settings (tenant ids: t9"},
  };
  service::metrics::SetWorkerRunning(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto sink = std::make_shared<RecordSink>();
    service::logger::SetOutput(sink);
    FakeGateway gateway;
    ASSERT_TRUE(gateway.Start());
    gateway.FailActivations(c.code, "tenant refused");
    gateway.FailStreams(c.code, "tenant refused");
    auto made = service::zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
    ASSERT_TRUE(made.has_value());
    const std::string series = "ostrel_gateway_configuration_faults_total{code=\"" + c.label + "\"}";
    const double before = MetricValue(series);
    JobWorkerConfig cfg = Config();
    cfg.tenantIds = std::vector<std::string>{"t9"};
    cfg.backoffMax = 300ms;
    cfg.streamBackoffMax = 300ms;
    auto worker = service::zeebe::OpenJobWorker(made->client, cfg);
    ASSERT_TRUE(gateway.WaitForActivateRequests(3, kWait));
    const auto times = gateway.ActivateRequestTimes();
    EXPECT_GE(times[1] - times[0], 300ms);
    EXPECT_GE(times[2] - times[1], 300ms);
    EXPECT_GE(MetricValue(series), before + 2);
    const auto ready = service::metrics::WorkerReadiness(std::chrono::steady_clock::now());
    EXPECT_FALSE(ready.ready);
    EXPECT_THAT(ready.reason, HasSubstr(c.why));
    const std::string text = sink->Text();
    const auto first = text.find("level=error");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(first, text.rfind("level=error")) << text;  // one record for the whole run
    EXPECT_THAT(text, HasSubstr(c.why));

    gateway.FailActivations(grpc::StatusCode::OK);
    gateway.FailStreams(grpc::StatusCode::OK);
    ASSERT_TRUE(WaitUntil([&] {
      return service::metrics::WorkerReadiness(std::chrono::steady_clock::now()).ready;
    }));
    // The record may follow the readiness by a moment.
    EXPECT_TRUE(WaitUntil([&] { return sink->Text().find("accepts the worker's settings again") != std::string::npos; }))
        << sink->Text();
    worker->Close();
    worker->AwaitClose();
    made->cleanup();
    service::logger::SetOutput(sink_);
  }
  service::metrics::SetWorkerRunning(false);
}

// A job whose deadline has passed when it arrives is not started: the engine
// has handed it out again. It is counted and neither completed nor failed.
TEST_F(StreamTest, LateJobsAreNotStarted) {
  const double late = MetricValue("ostrel_jobs_late_total");
  gateway_.PassDeadlines(true);
  gateway_.AddJobs(Jobs(2, kType, 1));  // polled
  JobWorkerConfig cfg = Config();
  cfg.requestTimeout = 60s;
  Open(cfg);
  ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
  gateway_.AddJobs(Jobs(2, kType, 10));  // pushed
  ASSERT_TRUE(WaitUntil([&] { return MetricValue("ostrel_jobs_late_total") == late + 4; }));
  ASSERT_TRUE(WaitUntil([&] { return worker_->Held() == 0; }));
  EXPECT_TRUE(gate_.handled().empty());
  EXPECT_TRUE(gateway_.Completions().empty());
  EXPECT_TRUE(gateway_.Failures().empty());
  EXPECT_THAT(sink_->Text(), HasSubstr("after its deadline; not started"));

  // On time again: handled, and the time from activation to start observed.
  const double observed = MetricValue("ostrel_job_start_delay_seconds_count");
  gateway_.PassDeadlines(false);
  gate_.Open();
  gateway_.AddJobs(Jobs(1, kType, 20));
  ASSERT_TRUE(gateway_.WaitForCompletions(1, kWait));
  EXPECT_EQ(MetricValue("ostrel_job_start_delay_seconds_count"), observed + 1);
}

// At a stop the jobs pushed after it began, and the ones queued, go back to
// the gateway at once with their retries; the ones in hand finish; no job
// is left to its timeout.
TEST_F(StreamTest, StopHandsBackPushedJobs) {
  constexpr int kJobs = 30;
  JobWorkerConfig cfg = Config();
  cfg.maxJobsActive = 6;
  cfg.concurrency = 2;
  cfg.requestTimeout = 60s;
  Open(cfg);
  ASSERT_TRUE(WaitUntil([&] { return worker_->StreamOpen(); }));
  gateway_.AddJobs(LargeJobs(kJobs));
  ASSERT_TRUE(gate_.WaitInHand(2));
  ASSERT_TRUE(WaitUntil([&] { return gateway_.BlockedWrites() == 1; }));

  // The gateway pushes nothing new from now on, so what it did push can be
  // accounted for: read dry and handed back.
  gateway_.SilenceStreams(true);
  worker_->Close();
  // Four queued, and what was in the window and the blocked write: handed
  // back while the two handlers are still parked.
  ASSERT_TRUE(gateway_.WaitForFailures(4, kWait));
  ASSERT_TRUE(WaitUntil([&] { return gateway_.OpenStreams() == 0; }));
  gate_.Open();
  worker_->AwaitClose();
  EXPECT_EQ(worker_->Held(), 0);

  std::set<int64_t> seen;
  for (const auto& c : gateway_.Completions()) EXPECT_TRUE(seen.insert(c.jobkey()).second);
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& f : gateway_.Failures()) {
    EXPECT_TRUE(seen.insert(f.jobkey()).second) << "job " << f.jobkey() << " reported twice";
    EXPECT_EQ(f.retries(), 3);
    EXPECT_EQ(f.retrybackoff(), 0);
  }
  // Every pushed job was finished or handed back.
  for (int64_t key : gateway_.PushedKeys()) EXPECT_EQ(seen.count(key), 1u) << "job " << key;
  // The rest never left the gateway.
  EXPECT_EQ(seen.size() + gateway_.QueuedJobs(), static_cast<size_t>(kJobs));
}

}  // namespace
