// The built service and the gateway's job stream: pushed jobs run, tenants
// reach both the stream and the poll, the setting turns the stream off, and
// a bad tenant id stops the start.
#include <signal.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using service::json::Value;

constexpr char kType[] = "delete-property";

// The peers' configuration with these lines added to the Zeebe section.
std::string ConfigWith(const Peers& peers, const std::string& zeebeLines) {
  std::string conf = peers.Config(kType);
  const std::string anchor = "UsePlaintextConnection: true\n";
  conf.insert(conf.find(anchor) + anchor.size(), zeebeLines);
  return conf;
}

gateway_protocol::ActivatedJob AJob(int64_t key) {
  // An empty list of assets: the job completes without a platform request.
  return FakeGateway::Job(key, kType, Value({{"config", "[]"}}).dump(), Value({{"#project", "p1"}}).dump());
}

TEST(StreamEndToEnd, PushedJobsRunAndTenantsReachBothCalls) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  peers.gateway.AddJob(AJob(1));  // waiting before the start: polled
  TempDir dir;
  auto service = ServiceProcess::Launch(
      ServiceBinary(), {"-c", dir.Write("c.yaml", ConfigWith(peers, "  TenantIds: [tenant-a, <default>]\n"))});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(peers.gateway.WaitForCompletions(1, 20s)) << service->Stderr();
  ASSERT_TRUE(peers.gateway.WaitForOpenStreams(1, 20s)) << service->Stderr();
  peers.gateway.AddJob(AJob(2));  // created while the stream is open: pushed
  ASSERT_TRUE(peers.gateway.WaitForCompletions(2, 20s)) << service->Stderr();
  EXPECT_EQ(peers.gateway.PushedKeys(), std::vector<int64_t>{2});

  const auto stream = peers.gateway.StreamRequests().at(0);
  EXPECT_EQ(stream.type(), kType);
  EXPECT_EQ(stream.worker(), "default");
  EXPECT_EQ(std::vector<std::string>(stream.tenantids().begin(), stream.tenantids().end()),
            (std::vector<std::string>{"tenant-a", "<default>"}));
  for (const auto& poll : peers.gateway.ActivateRequests()) {
    EXPECT_EQ(std::vector<std::string>(poll.tenantids().begin(), poll.tenantids().end()),
              (std::vector<std::string>{"tenant-a", "<default>"}));
  }
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(15s), 0) << service->Stderr();
  EXPECT_EQ(peers.gateway.OpenStreams(), 0);
}

TEST(StreamEndToEnd, StreamFalsePollsOnly) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  TempDir dir;
  auto service =
      ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", ConfigWith(peers, "  Stream: false\n"))});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(peers.gateway.WaitForActivateRequests(1, 20s)) << service->Stderr();
  peers.gateway.AddJob(AJob(5));
  ASSERT_TRUE(peers.gateway.WaitForCompletions(1, 20s)) << service->Stderr();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(15s), 0) << service->Stderr();
  EXPECT_EQ(peers.gateway.StreamRequestCount(), 0u);
  EXPECT_EQ(peers.gateway.PushedJobs(), 0u);
}

// A bad tenant id, from the file or from the engine clients' environment
// variable, stops the start with a text that names it; the gateway is never
// asked for jobs.
TEST(StreamEndToEnd, BadTenantIdStopsStartUp) {
  struct Case {
    std::string name;
    std::string lines;
    const char* env;
    std::string named;
  };
  const Case cases[] = {
      {"setting", "  TenantIds: [good, \"has space\"]\n", nullptr, R"(tenant id \"has space\" is not valid)"},
      {"environment", "", "good,this-tenant-id-is-far-too-long-for-the-engine",
       R"(tenant id \"this-tenant-id-is-far-too-long-for-the-engine\" is not valid)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    ASSERT_TRUE(peers.Start());
    if (c.env != nullptr) setenv("CAMUNDA_DEFAULT_JOB_WORKER_TENANT_IDS", c.env, 1);
    TempDir dir;
    auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", ConfigWith(peers, c.lines))});
    unsetenv("CAMUNDA_DEFAULT_JOB_WORKER_TENANT_IDS");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->Wait(30s), 1) << service->Stderr();
    EXPECT_NE(service->Stderr().find(c.named), std::string::npos) << service->Stderr();
    EXPECT_EQ(peers.gateway.ActivateRequestCount(), 0u);
    EXPECT_EQ(peers.gateway.StreamRequestCount(), 0u);
  }
}

}  // namespace
}  // namespace ostrel::testing
