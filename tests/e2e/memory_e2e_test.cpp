// The built service's memory after large jobs: what a job borrowed is given
// back, so the tree (the service and its script helpers) settles near where
// it was before them.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"
#include "tests/fakes/processes.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using service::json::Value;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr char kType[] = "memory";

std::vector<gateway_protocol::ActivatedJob> Jobs(int64_t firstKey, int n, const std::string& config,
                                                 const std::string& variables) {
  std::vector<gateway_protocol::ActivatedJob> jobs;
  for (int i = 0; i < n; ++i) {
    jobs.push_back(FakeGateway::Job(firstKey + i, kType, Value{{"config", config}}.dump(), variables));
  }
  return jobs;
}

// Four script results of 2.5M numbers (over a job's budget: refused
// while decoded) and sixteen jobs whose variables are 3.9 MB of small
// numbers (inside it: they complete), all at once: afterwards the tree's
// proportional set size comes back within 20% (and 4 MB) of what it was
// with its helpers warm before them. The C library's per-thread heaps kept
// 70-110 MB of such jobs for good.
TEST(MemoryEndToEnd, LargeJobsLeaveTheTreeNearIdle) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own memory is what would be measured";
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  peers.platform.PutNode("m1", Value{{"id", "m1"}, {"custom", {{"k1", 1}, {"keep", true}}}});
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("app.yaml", peers.Config(kType, 3))});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitForStderr("服务启动", 10s)) << service->Stderr();
  const int pid = service->pid();

  // A script runs only when it reads a variable.
  const std::string scriptVars = R"({"#project":"p1","n":1})";
  // Warm: one helper per handler thread, as after any burst of script jobs.
  peers.gateway.AddJobs(Jobs(1, 4, R"([{"id":"m1","keys":["<js>'k' + (${n} + 1)</js>"]}])", scriptVars));
  ASSERT_TRUE(peers.gateway.WaitForCompletions(4, 30s)) << service->Stderr();
  std::this_thread::sleep_for(1s);
  const long idle = TreePssKb(pid);

  peers.gateway.AddJobs(Jobs(100, 4, R"([{"id":"m1","keys":"<js>${n} && new Array(2.5e6).fill(0)</js>"}])", scriptVars));
  ASSERT_TRUE(peers.gateway.WaitForFailures(4, 60s)) << service->Stderr();
  for (const auto& f : peers.gateway.Failures()) {
    EXPECT_NE(f.errormessage().find("脚本函数执行错误,script result too large: over the job's budget"),
              std::string::npos)
        << f.errormessage();
  }
  std::string numbers = R"({"#project":"p1","n":[)";
  while (numbers.size() < 3'900'000) numbers += "7,";
  numbers.back() = ']';
  numbers += '}';
  peers.gateway.AddJobs(Jobs(200, 16, R"([{"id":"m1","keys":["k9"]}])", numbers));
  ASSERT_TRUE(peers.gateway.WaitForCompletions(4 + 16, 60s)) << service->Stderr();
  EXPECT_EQ(peers.gateway.Failures().size(), 4u);

  const long bound = idle + idle / 5 + 4 * 1024;
  long now = TreePssKb(pid);
  for (auto until = std::chrono::steady_clock::now() + 10s; now > bound && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    now = TreePssKb(pid);
  }
  EXPECT_LE(now, bound) << "tree PSS " << now << " kB, " << idle << " kB before the large jobs";
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(15s), 0) << service->Stderr();
}

}  // namespace
}  // namespace ostrel::testing
