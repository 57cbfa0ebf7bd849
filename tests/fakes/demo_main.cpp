// The demo behind scripts/demo.sh: starts a real redis-server, the fake
// gateway and the fake platform as stand-ins for the real peers, runs the
// service with config/example.yaml (its peer addresses overridden from the
// environment), feeds it a handful of sample jobs and prints what happened.
// Before the jobs, `ostrel try --live` tries config/examples/task.json with
// config/examples/variables.json against the same peers.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;
using ostrel::testing::FakePlatform;
using ostrel::testing::Peers;
using ostrel::testing::ServiceProcess;
using service::json::Value;

namespace {

struct SampleJob {
  int64_t key;
  std::string title;
  std::string config;
  Value variables;
};

std::string Custom(const FakePlatform& p, const std::string& id) {
  auto n = p.Node(id);
  return n ? (*n)["custom"].dump() : std::string("(none)");
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = argc > 1 ? argv[1] : "config/example.yaml";
  Peers peers;
  if (!peers.Start()) {
    std::cerr << "demo: could not start the local peers\n";
    return 1;
  }
  peers.SeedToken("demo-project");
  peers.platform.PutNode("pump-1", Value::parse(R"({"id":"pump-1","name":"Pump 1","custom":{"firmware":"1.2","calibratedAt":"2024-01-05","location":"hall A"}})"));
  peers.platform.PutNode("pump-2", Value::parse(R"({"id":"pump-2","name":"Pump 2","custom":{"firmware":"1.3","tmp":true}})"));
  peers.platform.PutNode("valve-9", Value::parse(R"({"id":"valve-9","name":"Valve 9","custom":{"alarm-2024-03":"open","alarm-2024-04":"closed","serial":"V9"}})"));
  peers.platform.On("GET", "/core/node/_id/ghost-1", FakePlatform::Json(200, "null"));

  std::cout << "== assets before\n";
  for (const char* id : {"pump-1", "pump-2", "valve-9"}) std::cout << "  " << id << " custom " << Custom(peers.platform, id) << "\n";

  const std::string type = "delete-property";
  std::vector<SampleJob> jobs = {
      {1, "plain: two assets, listed keys",
       R"([{"id":"pump-1","keys":["firmware","calibratedAt"]},{"id":"pump-2","keys":["tmp"]}])",
       {{"#project", "demo-project"}}},
      {2, "templated: asset and key from flow variables",
       R"([{"id":"${asset}","keys":["{{key}}"]}])",
       {{"#project", "demo-project"}, {"asset", "pump-1"}, {"key", "location"}}},
      {3, "scripted: key computed with moment.js",
       R"([{"id":"valve-9","keys":["alarm-<js>moment(${month}).format('YYYY-MM')</js>"]}])",
       {{"#project", "demo-project"}, {"month", "2024-03-15"}}},
      {4, "failing: an asset that does not exist",
       R"([{"id":"ghost-1","keys":["x"]}])",
       {{"#project", "demo-project"}}},
  };

  // A flow author tries a task configuration before deploying it: the
  // example files, read against these peers, with nothing written.
  const std::vector<std::string> peerEnv = {"REDIS.ADDRS=" + peers.redis->addr(), "API.HOST=" + peers.platform.host()};
  {
    const std::string dir = configPath.substr(0, configPath.find_last_of('/') + 1) + "examples/";
    std::vector<std::string> args = {"try", "-c", configPath, "--task", dir + "task.json",
                                     "--variables", dir + "variables.json", "--live"};
    std::cout << "\n== ostrel";
    for (const auto& a : args) std::cout << " " << a;
    std::cout << "\n";
    auto tried = ServiceProcess::Launch(ostrel::testing::ServiceBinary(), args, peerEnv);
    int status = tried ? tried->Wait(30s) : -3;
    std::cout << (tried ? tried->Stdout() + tried->Stderr() : std::string()) << "(exit status " << status << ")\n";
    std::cout << "  REST calls of the try:";
    for (const auto& r : peers.platform.Requests()) std::cout << "  " << r.method << " " << r.path;
    std::cout << "\n";
    if (status != 0) return 1;
    peers.platform.ClearRequests();
  }

  auto service = ServiceProcess::Launch(
      ostrel::testing::ServiceBinary(), {"-c", configPath},
      {"ZEEBE.GATEWAYADDRESS=" + peers.gateway.addr(), "REDIS.ADDRS=" + peers.redis->addr(),
       "API.HOST=" + peers.platform.host(), "FLOWTYPENAME=" + type});
  if (!service || !service->WaitForStderr("服务启动", 10s)) {
    std::cerr << "demo: the service did not start\n" << (service ? service->Stderr() : "") << "\n";
    return 1;
  }
  for (const auto& j : jobs) {
    peers.gateway.AddJob(FakeGateway::Job(j.key, type, Value{{"config", j.config}}.dump(), j.variables.dump(), 3,
                                          "demo-flow", "delete-props"));
  }
  auto done = [&] { return peers.gateway.Completions().size() + peers.gateway.Failures().size(); };
  for (int i = 0; i < 300 && done() < jobs.size(); ++i) std::this_thread::sleep_for(100ms);

  std::cout << "\n== jobs\n";
  for (const auto& j : jobs) {
    std::cout << "  job " << j.key << " (" << j.title << ")\n    config " << j.config << "\n";
    bool reported = false;
    for (const auto& c : peers.gateway.Completions()) {
      if (c.jobkey() == j.key) {
        std::cout << "    -> completed\n";
        reported = true;
      }
    }
    for (const auto& f : peers.gateway.Failures()) {
      if (f.jobkey() == j.key) {
        std::cout << "    -> failed (retries left " << f.retries() << "): " << f.errormessage() << "\n";
        reported = true;
      }
    }
    if (!reported) std::cout << "    -> no outcome reported\n";
  }

  std::cout << "\n== REST calls made\n";
  for (const auto& r : peers.platform.Requests()) {
    std::cout << "  " << r.method << " " << r.path << (r.query.empty() ? "" : "?" + r.query)
              << "  project=" << r.Header("x-request-project").value_or("") << (r.body.empty() ? "" : "  body " + r.body)
              << "\n";
  }
  std::cout << "\n== assets after\n";
  for (const char* id : {"pump-1", "pump-2", "valve-9"}) std::cout << "  " << id << " custom " << Custom(peers.platform, id) << "\n";

  service->Signal(SIGINT);
  int status = service->Wait(15s);
  std::cout << "\n== service log (standard error)\n" << service->Stderr();
  std::cout << "\n== service stopped with exit status " << status << "\n";
  return done() == jobs.size() && status == 0 ? 0 : 1;
}
