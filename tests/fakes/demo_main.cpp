// The demo behind scripts/demo.sh: starts a real redis-server, the fake
// gateway and the fake platform as stand-ins for the real peers, runs the
// service with config/example.yaml (its peer addresses overridden from the
// environment), feeds it a handful of sample jobs and prints what happened.
// With --replicas N it runs N processes of the service on the same peers and
// then gives them many jobs on one asset, each removing one key, to show
// that no replica puts back a key another one removed.
// Before the jobs, `ostrel try --live` tries config/examples/task.json with
// config/examples/variables.json against the same peers.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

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

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The log without its debug records (which only count the jobs here).
std::string WithoutDebug(const std::string& log) {
  std::string out, line;
  std::istringstream in(log);
  while (std::getline(in, line)) {
    if (line.find("level=debug") == std::string::npos) out += line + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = "config/example.yaml";
  int replicas = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--replicas" && i + 1 < argc) {
      replicas = std::max(1, std::atoi(argv[++i]));
    } else {
      configPath = arg;
    }
  }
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

  std::vector<std::string> env = {"ZEEBE.GATEWAYADDRESS=" + peers.gateway.addr(), "REDIS.ADDRS=" + peers.redis->addr(),
                                  "API.HOST=" + peers.platform.host(), "FLOWTYPENAME=" + type};
  // Several replicas: each one's debug records name the jobs it did.
  if (replicas > 1) env.push_back("LOG.LEVEL=5");
  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (int r = 0; r < replicas; ++r) {
    auto service = ServiceProcess::Launch(ostrel::testing::ServiceBinary(), {"-c", configPath}, env);
    if (!service || !service->WaitForStderr("服务启动", 10s)) {
      std::cerr << "demo: the service did not start\n" << (service ? service->Stderr() : "") << "\n";
      return 1;
    }
    services.push_back(std::move(service));
  }
  if (replicas > 1 && !peers.gateway.WaitForActivePolls(replicas, 10s)) {
    std::cerr << "demo: not every replica asks for jobs\n";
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

  bool fleetOk = true;
  if (replicas > 1) {
    // Many jobs on one asset, each removing one key; the fetch takes 20 ms,
    // so the replicas' jobs overlap. Each replica's write-back sends the
    // whole map it read: without the lease in Redis a key one replica
    // removed would come back with the other's write-back.
    constexpr int kKeys = 24;
    Value custom = Value::object();
    for (int i = 0; i < kKeys; ++i) custom["reading-" + std::to_string(i)] = i;
    custom["serial"] = "L1";
    peers.platform.PutNode("line-1", Value{{"id", "line-1"}, {"name", "Line 1"}, {"custom", custom}});
    FakePlatform* platform = &peers.platform;
    peers.platform.On("GET", "/core/node/_id/line-1", [platform](const ostrel::testing::RecordedRequest&) {
      const std::string current = platform->Node("line-1")->dump();
      std::this_thread::sleep_for(20ms);
      return FakePlatform::Json(200, current);
    });
    std::cout << "\n== " << replicas << " replicas, " << kKeys << " jobs on one asset (line-1), each removing one key\n";
    std::vector<gateway_protocol::ActivatedJob> fleetJobs;
    for (int i = 0; i < kKeys; ++i) {
      const std::string conf = R"([{"id":"line-1","keys":["reading-)" + std::to_string(i) + R"("]}])";
      fleetJobs.push_back(FakeGateway::Job(100 + i, type, Value{{"config", conf}}.dump(),
                                           Value{{"#project", "demo-project"}}.dump(), 3, "demo-flow", "delete-props"));
    }
    const size_t before = done();
    // In two halves: a replica holding more than ten jobs asks for no more,
    // so the second half goes to another one.
    std::vector<gateway_protocol::ActivatedJob> secondHalf(fleetJobs.begin() + kKeys / 2, fleetJobs.end());
    fleetJobs.resize(kKeys / 2);
    peers.gateway.AddJobs(std::move(fleetJobs));
    for (int i = 0; i < 100 && peers.gateway.QueuedJobs() > 0; ++i) std::this_thread::sleep_for(10ms);
    peers.gateway.AddJobs(std::move(secondHalf));
    for (int i = 0; i < 600 && done() < before + kKeys; ++i) std::this_thread::sleep_for(100ms);
    for (int r = 0; r < replicas; ++r) {
      std::cout << "  replica " << r + 1 << " did " << Count(services[static_cast<size_t>(r)]->Stderr(), "执行任务 [demo-flow] 成功")
                << " jobs\n";
    }
    const Value left = (*peers.platform.Node("line-1"))["custom"];
    std::cout << "  line-1 custom after: " << left.dump() << "\n";
    std::vector<std::string> back;
    for (const auto& [key, value] : left.items()) {
      if (key != "serial") back.push_back(key);
    }
    fleetOk = back.empty() && done() == before + kKeys;
    if (back.empty()) {
      std::cout << "  no removed key came back\n";
    } else {
      std::cout << "  " << back.size() << " removed keys came back\n";
    }
  }

  int status = 0;
  for (size_t r = 0; r < services.size(); ++r) {
    services[r]->Signal(SIGINT);
    const int exited = services[r]->Wait(15s);
    if (exited != 0) status = exited;
    std::cout << "\n== service log" << (replicas > 1 ? " of replica " + std::to_string(r + 1) + " (debug records left out)" : "")
              << " (standard error)\n"
              << (replicas > 1 ? WithoutDebug(services[r]->Stderr()) : services[r]->Stderr());
    std::cout << "\n== service" << (replicas > 1 ? " replica " + std::to_string(r + 1) : "") << " stopped with exit status "
              << exited << "\n";
  }
  const size_t expected = jobs.size() + (replicas > 1 ? 24 : 0);
  return done() == expected && status == 0 && fleetOk ? 0 : 1;
}
