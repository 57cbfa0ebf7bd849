// The built service as a fleet member: two processes on one gateway, one
// redis-server and one platform, and a stop with a full hand of jobs.
#include <signal.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using service::json::Value;

constexpr char kType[] = "delete-property";

std::string Headers(const std::string& config) { return Value{{"config", config}}.dump(); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two replicas, 48 jobs each removing one distinct key of one asset whose
// fetch is answered after 20 ms. With the lease turned off, a replica writes
// back the map it read before the other's write-back and removed keys come
// back; with it on (the default), none does, and both replicas took jobs.
TEST(FleetEndToEnd, TwoReplicasNeverUndoEachOthersRemovals) {
  for (bool leased : {false, true}) {
    SCOPED_TRACE(leased ? "lease on" : "lease off");
    Peers peers;
    ASSERT_TRUE(peers.Start());
    ASSERT_TRUE(peers.SeedToken("p1"));
    constexpr int kJobs = 48;
    Value custom = Value::object();
    for (int i = 0; i < kJobs; ++i) custom["k" + std::to_string(i)] = i;
    custom["keep"] = "yes";
    peers.platform.PutNode("shared", Value{{"id", "shared"}, {"custom", custom}});
    FakePlatform* platform = &peers.platform;
    peers.platform.On("GET", "/core/node/_id/shared", [platform](const RecordedRequest&) {
      const std::string current = platform->Node("shared")->dump();
      std::this_thread::sleep_for(20ms);
      return FakePlatform::Json(200, current);
    });
    // Debug records name every job done, so each replica's share shows.
    std::string conf = peers.Config(kType, 5);
    if (!leased) conf += "AssetLease:\n  Disabled: true\n";
    TempDir dir;
    const std::string path = dir.Write("c.yaml", conf);
    auto one = ServiceProcess::Launch(ServiceBinary(), {"-c", path});
    auto two = ServiceProcess::Launch(ServiceBinary(), {"-c", path});
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    // Both poll, and have their job streams open, before any job is there;
    // the gateway pushes new jobs to the streams in turn (and answers polls
    // with a few jobs each), so the jobs spread over the two.
    ASSERT_TRUE(peers.gateway.WaitForActivePolls(2, 20s)) << one->Stderr() << two->Stderr();
    ASSERT_TRUE(peers.gateway.WaitForOpenStreams(2, 20s)) << one->Stderr() << two->Stderr();
    peers.gateway.SetJobsPerAnswer(4);
    std::vector<gateway_protocol::ActivatedJob> jobs;
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back(FakeGateway::Job(3000 + i, kType,
                                      Headers(R"([{"id":"shared","keys":["k)" + std::to_string(i) + R"("]}])"),
                                      Value{{"#project", "p1"}}.dump()));
    }
    peers.gateway.AddJobs(jobs);
    ASSERT_TRUE(peers.gateway.WaitForCompletions(kJobs, 60s)) << one->Stderr() << two->Stderr();
    EXPECT_TRUE(peers.gateway.Failures().empty());
    const Value left = (*peers.platform.Node("shared"))["custom"];
    if (leased) {
      EXPECT_EQ(left, Value::parse(R"({"keep":"yes"})"));
      // Every lease released; the last release may go out a moment after
      // its job, when no command follows it.
      std::string exists;
      for (int i = 0; i < 100 && exists != "0"; ++i) {
        if (i > 0) std::this_thread::sleep_for(20ms);
        peers.redis->Command({"EXISTS", "ostrel:lease:p1:shared"}, &exists);
      }
      EXPECT_EQ(exists, "0");
    } else {
      EXPECT_GT(left.size(), 1u) << "without the lease removals come back; left: " << left.dump();
    }
    one->Signal(SIGTERM);
    two->Signal(SIGTERM);
    EXPECT_EQ(one->Wait(20s), 0);
    EXPECT_EQ(two->Wait(20s), 0);
    const size_t byOne = Count(one->Stderr(), "执行任务 [process] 成功");
    const size_t byTwo = Count(two->Stderr(), "执行任务 [process] 成功");
    EXPECT_GT(byOne, 0u);
    EXPECT_GT(byTwo, 0u);
    EXPECT_EQ(byOne + byTwo, static_cast<size_t>(kJobs));
  }
}

// A stop with 32 jobs in hand, 4 of them running (fetch answered after 2 s):
// the 4 finish and complete, the other 28 are handed back at once with their
// retries, and no job is left activated.
TEST(FleetEndToEnd, StopHandsBackTheJobsNotStarted) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  std::atomic<int> fetches{0};
  for (int i = 0; i < 32; ++i) {
    const std::string id = "slow" + std::to_string(i);
    peers.platform.PutNode(id, Value{{"id", id}, {"custom", {{"k", 1}, {"j", 2}}}});
    FakePlatform* platform = &peers.platform;
    peers.platform.On("GET", "/core/node/_id/" + id, [platform, id, &fetches](const RecordedRequest&) {
      ++fetches;
      std::this_thread::sleep_for(2s);
      return FakePlatform::Json(200, platform->Node(id)->dump());
    });
  }
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", peers.Config(kType))});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(peers.gateway.WaitForActivePolls(1, 20s)) << service->Stderr();
  // The jobs are pushed on the job stream, which fills all 32 places (a poll
  // leaves one to the stream's pending read).
  ASSERT_TRUE(peers.gateway.WaitForOpenStreams(1, 20s)) << service->Stderr();
  std::vector<gateway_protocol::ActivatedJob> jobs;
  for (int i = 0; i < 32; ++i) {
    jobs.push_back(FakeGateway::Job(4000 + i, kType, Headers(R"([{"id":"slow)" + std::to_string(i) + R"(","keys":["k"]}])"),
                                    Value{{"#project", "p1"}}.dump(), 5 - i % 3));
  }
  peers.gateway.AddJobs(jobs);
  for (int i = 0; i < 2000 && fetches.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fetches.load(), 4) << service->Stderr();
  const auto stopped = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  // The 28 go back at once, long before the running jobs end.
  ASSERT_TRUE(peers.gateway.WaitForFailures(28, 1500ms)) << service->Stderr();
  EXPECT_EQ(service->Wait(20s), 0) << service->Stderr();
  // The stop bound: the running jobs' 2 s, the pause of one second at exit, and slack.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);

  std::map<int64_t, std::string> outcome;
  for (const auto& c : peers.gateway.Completions()) {
    EXPECT_TRUE(outcome.emplace(c.jobkey(), "completed").second) << c.jobkey();
  }
  for (const auto& f : peers.gateway.Failures()) {
    EXPECT_TRUE(outcome.emplace(f.jobkey(), "handed back").second) << f.jobkey();
    EXPECT_EQ(f.retries(), 5 - (f.jobkey() - 4000) % 3) << "retries unchanged";
    EXPECT_EQ(f.retrybackoff(), 0);
    EXPECT_EQ(f.errormessage(), "worker 'default' stopped before starting the job; handed back with its retries");
  }
  EXPECT_EQ(outcome.size(), 32u) << "every job completed or handed back";
  EXPECT_EQ(peers.gateway.Completions().size(), 4u);
  EXPECT_EQ(fetches.load(), 4);  // the jobs handed back were never started
  EXPECT_EQ(peers.gateway.QueuedJobs(), 0u);
  EXPECT_EQ(peers.gateway.PushedJobs(), 32u);
}

}  // namespace
}  // namespace ostrel::testing
