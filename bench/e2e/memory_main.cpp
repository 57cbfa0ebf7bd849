// What large jobs leave behind: the service binary against the fake gateway,
// the fake platform and a real redis-server, all local. For each case it
// hands the jobs over at once and reports the proportional set size of the
// service's whole tree (the service and its script helpers; shared pages
// split) before, at its peak (sampled every 20 ms), and 1 s and 5 s after the
// last job was reported.
//
//   ./build/bench/e2e/e2e_memory
//
// The cases: four jobs whose script returns 4M empty strings (over a job's
// budget: refused while decoded), four whose script returns 600,000 strings
// of 20 characters (under it: they complete), and sixteen plain jobs whose
// variables are 3.9 MB of small numbers. The service binary can be replaced
// by a wrapper (OSTREL_SERVICE_BINARY), e.g. one that sets the allocator's
// environment, to compare allocators.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"
#include "tests/fakes/processes.h"

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;
using ostrel::testing::Peers;
using ostrel::testing::PssKb;
using ostrel::testing::TreePssKb;
using ostrel::testing::ServiceProcess;
using service::json::Value;

namespace {

struct Case {
  const char* name;
  int jobs;
  std::string config;     // the job's `config` header
  std::string variables;  // the job's variables
};

std::string NumberList(size_t bytes) {
  std::string s = R"({"#project":"p1","n":[)";
  s.reserve(bytes + 64);
  while (s.size() < bytes) s += "7,";
  s.back() = ']';
  s += '}';
  return s;
}

}  // namespace

int main() {
  Peers peers;
  if (!peers.Start() || !peers.SeedToken("p1")) {
    std::cerr << "memory: peers did not start\n";
    return 1;
  }
  peers.platform.PutNode("br", Value{{"id", "br"}, {"custom", {{"k1", 1}, {"keep", true}}}});
  ostrel::testing::TempDir dir;
  auto service = ServiceProcess::Launch(ostrel::testing::ServiceBinary(),
                                        {"-c", dir.Write("memory.yaml", peers.Config("memory", 3))});
  if (!service || !service->WaitForStderr("服务启动", 10s)) {
    std::cerr << "memory: service did not start\n";
    return 1;
  }
  const int pid = service->pid();

  // A script is run only when it reads a variable.
  const std::string kScriptVariables = R"({"#project":"p1","n":1})";
  const Case cases[] = {
      {"warm-up: 4 small script jobs", 4, R"([{"id":"br","keys":["<js>'k' + ${n}</js>"]}])", kScriptVariables},
      {"4 script results of 4M empty strings (over the budget)", 4,
       R"([{"id":"br","keys":"<js>${n} && new Array(4e6).fill('')</js>"}])", kScriptVariables},
      {"4 script results of 600,000 strings of 20 characters", 4,
       R"([{"id":"br","keys":"<js>${n} && _.times(600000, i => 'abcdefghijklmnop' + (1000 + i % 1000))</js>"}])",
       kScriptVariables},
      {"16 plain jobs with 3.9 MB of variables", 16, R"([{"id":"br","keys":["k9"]}])", NumberList(3'900'000)},
  };

  int64_t key = 1;
  size_t reported = 0;
  for (const Case& c : cases) {
    std::this_thread::sleep_for(1s);
    const long idle = TreePssKb(pid);
    std::atomic<long> peak{idle};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), TreePssKb(pid));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::vector<gateway_protocol::ActivatedJob> jobs;
    for (int i = 0; i < c.jobs; ++i) {
      jobs.push_back(FakeGateway::Job(key++, "memory", Value{{"config", c.config}}.dump(), c.variables));
    }
    const size_t failed0 = peers.gateway.Failures().size();
    peers.gateway.AddJobs(std::move(jobs));
    reported += static_cast<size_t>(c.jobs);
    const auto t0 = std::chrono::steady_clock::now();
    while (peers.gateway.Completions().size() + peers.gateway.Failures().size() < reported) {
      if (std::chrono::steady_clock::now() - t0 > 120s) {
        std::cerr << "memory: jobs not reported within 120 s\n";
        sampling = false;
        sampler.join();
        return 1;
      }
      std::this_thread::sleep_for(5ms);
    }
    const auto done = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(done + 1s);
    const long after1 = TreePssKb(pid);
    std::this_thread::sleep_until(done + 5s);
    const long after5 = TreePssKb(pid);
    sampling = false;
    sampler.join();
    const size_t failed = peers.gateway.Failures().size() - failed0;
    std::printf("%-56s %2zu/%-2d failed  tree PSS MB: before %6.1f  peak %7.1f  after 1 s %6.1f  after 5 s %6.1f  "
                "(the service %.1f, %zu helpers)\n",
                c.name, failed, c.jobs, idle / 1024.0, peak.load() / 1024.0, after1 / 1024.0, after5 / 1024.0,
                PssKb(pid) / 1024.0, ostrel::testing::ChildrenOf(pid).size());
    if (failed > 0) {
      std::printf("  first failure: %.160s\n", peers.gateway.Failures()[failed0].errormessage().c_str());
    }
  }
  service->Signal(SIGINT);
  service->Wait(20s);
  return 0;
}
