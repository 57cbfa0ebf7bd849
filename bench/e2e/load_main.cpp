// End-to-end load: the service binary against the fake gateway, the fake
// platform and a real redis-server, all local. Reports jobs per second, the
// service's CPU time per job (its script helper processes' included), the
// Redis commands it sends per asset, the CPU time redis-server spends per job,
// the service's peak resident memory and, per phase, the peak proportional
// set size of its whole tree (the service and its script helpers, sampled
// every 50 ms; shared pages split). A plain phase that comes first shows
// what a worker that runs no script holds.
//
//   ./build/bench/e2e/e2e_load [plain-jobs=2000] [script-jobs=500] [rounds=5] [metrics] [nolease] [nostream]
//
// With "metrics" the service serves its metrics endpoint and it is scraped
// after every round, so the figures show what counting and serving cost.
// With "nolease" the asset lease is turned off (AssetLease.Disabled), so the
// figures show what the lease costs. With "nostream" the job stream is off
// (Zeebe.Stream: false): jobs are polled only.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"
#include "tests/fakes/metric_value.h"
#include "tests/fakes/processes.h"

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;
using ostrel::testing::Peers;
using ostrel::testing::PssKb;
using ostrel::testing::TreePssKb;
using ostrel::testing::ServiceProcess;
using service::json::Value;

namespace {

struct Cpu {
  double user = 0, sys = 0;
};

// utime and stime of a process, in seconds; with `reaped`, those of its
// children that ended and were waited for too (cutime, cstime).
Cpu CpuSeconds(int pid, bool reaped = false) {
  const std::string s = ostrel::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};  // ended meanwhile
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i == 14 || (reaped && i == 16)) utime += std::stoull(field);
    if (i == 15 || (reaped && i == 17)) stime += std::stoull(field);
  }
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// The service's CPU: its own, its script helpers' (running, and ended).
Cpu ServiceCpuSeconds(int pid) {
  Cpu total = CpuSeconds(pid, true);
  for (const auto& child : ostrel::testing::ChildrenOf(pid)) {
    Cpu c = CpuSeconds(child.pid);
    total.user += c.user;
    total.sys += c.sys;
  }
  return total;
}

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One scrape of the metrics endpoint; empty when it does not answer.
std::string Scrape(int port) {
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(curl) != CURLE_OK) body.clear();
  curl_easy_cleanup(curl);
  return body;
}

// The value of one unlabelled series, -1 when absent.
double Series(const std::string& text, const std::string& name) {
  return ostrel::testing::SeriesValue(text, name).value_or(-1);
}

// The commands the service sent to Redis since the last CONFIG RESETSTAT:
// every command the server counted, less this driver's own INFO and CONFIG
// and the calls the lease scripts make inside the server (GET, DEL,
// PEXPIRE), which are no round trips.
int64_t RedisRoundTrips(const ostrel::testing::RedisServer& redis) {
  std::string stats;
  if (!redis.Command({"INFO", "commandstats"}, &stats)) return -1;
  int64_t total = 0;
  std::istringstream lines(stats);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("cmdstat_")) continue;
    const size_t colon = line.find(":calls=");
    if (colon == std::string::npos) continue;
    std::string command = line.substr(8, colon - 8);
    command = command.substr(0, command.find('|'));
    if (command == "info" || command == "config" || command == "get" || command == "del" || command == "pexpire") continue;
    total += std::stoll(line.substr(colon + 7));
  }
  return total;
}

long PeakRssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int plain = argc > 1 ? std::atoi(argv[1]) : 2000;
  int scripted = argc > 2 ? std::atoi(argv[2]) : 500;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  bool metrics = false, lease = true, stream = true;
  for (int i = 4; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "metrics") {
      metrics = true;
    } else if (flag == "nolease") {
      lease = false;
    } else if (flag == "nostream") {
      stream = false;
    } else {
      std::cerr << "load: unknown flag " << flag << " (metrics, nolease, nostream)\n";
      return 2;
    }
  }
  Peers peers;
  if (!peers.Start() || !peers.SeedToken("p1")) {
    std::cerr << "load: peers did not start\n";
    return 1;
  }
  for (int i = 0; i < 100; ++i) {
    peers.platform.PutNode("a" + std::to_string(i),
                           Value{{"id", "a" + std::to_string(i)}, {"custom", {{"k1", 1}, {"k2", "x"}, {"keep", true}}}});
  }
  ostrel::testing::TempDir dir;
  // Warnings and above only: the load measures the job path, not the log.
  const int metricsPort = metrics ? ostrel::testing::FreePort() : 0;
  const std::string metricsAddress = metrics ? "127.0.0.1:" + std::to_string(metricsPort) : "";
  std::string conf = peers.Config("load", 3, metricsAddress);
  if (!lease) conf += "AssetLease:\n  Disabled: true\n";
  if (!stream) {
    const std::string zeebe = "  UsePlaintextConnection: true\n";
    const size_t at = conf.find(zeebe);
    if (at == std::string::npos) {
      std::cerr << "load: no Zeebe section to turn the stream off in\n";
      return 1;
    }
    conf.insert(at + zeebe.size(), "  Stream: false\n");
  }
  std::printf("asset lease %s, job stream %s\n", lease ? "on" : "off", stream ? "on" : "off");
  auto service = ServiceProcess::Launch(ostrel::testing::ServiceBinary(), {"-c", dir.Write("load.yaml", conf)});
  if (!service || !service->WaitForStderr("服务启动", 10s)) {
    std::cerr << "load: service did not start\n";
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  // Each phase runs `rounds` times; the machine's other load only ever adds
  // CPU time, so the median and the best round are both reported.
  auto plainJobs = [&](int round) {
    std::vector<gateway_protocol::ActivatedJob> jobs;
    for (int i = 0; i < plain; ++i) {
      std::string a = "a" + std::to_string(i % 100), b = "a" + std::to_string((i + 50) % 100);
      std::string conf = R"([{"id":")" + a + R"(","keys":["k1"]},{"id":")" + b + R"(","keys":["k2"]}])";
      jobs.push_back(FakeGateway::Job(1'000'000LL * round + 10000 + i, "load", Value{{"config", conf}}.dump(),
                                      R"({"#project":"p1","n":1})"));
    }
    return jobs;
  };
  auto scriptedJobs = [&](int round) {
    std::vector<gateway_protocol::ActivatedJob> jobs;
    for (int i = 0; i < scripted; ++i) {
      std::string conf = R"([{"id":"a<js>${n} % 100</js>","keys":["<js>'k' + (${n} % 2 + 1)</js>"]}])";
      jobs.push_back(FakeGateway::Job(1'000'000LL * round + 500000 + i, "load", Value{{"config", conf}}.dump(),
                                      R"({"#project":"p1","n":)" + std::to_string(i) + "}"));
    }
    return jobs;
  };
  struct PhaseSpec {
    std::string name;
    std::function<std::vector<gateway_protocol::ActivatedJob>(int)> jobs;
    int assetsPerJob;
  };
  const PhaseSpec phases[] = {{"plain (2 tuples, no templates)", plainJobs, 2},
                              {"two script templates", scriptedJobs, 1}};

  size_t finished = 0;
  for (const auto& phase : phases) {
    std::vector<double> cpuPerJob, rates;
    std::atomic<long> peakPss{TreePssKb(service->pid())};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peakPss = std::max(peakPss.load(), TreePssKb(service->pid()));
        std::this_thread::sleep_for(50ms);
      }
    });
    for (int round = 1; round <= rounds; ++round) {
      auto jobs = phase.jobs(round);
      size_t n = jobs.size();
      if (n == 0) break;
      peers.redis->Command({"CONFIG", "RESETSTAT"});
      Cpu cpu0 = ServiceCpuSeconds(service->pid());
      Cpu redis0 = ServiceCpuSeconds(peers.redis->pid());
      size_t polls0 = peers.gateway.ActivateRequestCount();
      auto t0 = std::chrono::steady_clock::now();
      peers.gateway.AddJobs(std::move(jobs));
      finished += n;
      auto done = [&] { return peers.gateway.Completions().size() + peers.gateway.Failures().size(); };
      while (done() < finished) {
        if (std::chrono::steady_clock::now() - t0 > 600s) {
          std::cerr << "load: timed out\n";
          sampling = false;
          sampler.join();
          return 1;
        }
        std::this_thread::sleep_for(5ms);
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (metrics && Scrape(metricsPort).empty()) {
        std::cerr << "load: the metrics endpoint did not answer\n";
        sampling = false;
        sampler.join();
        return 1;
      }
      Cpu cpu1 = ServiceCpuSeconds(service->pid());
      Cpu redis1 = ServiceCpuSeconds(peers.redis->pid());
      double user = cpu1.user - cpu0.user, sys = cpu1.sys - cpu0.sys;
      cpuPerJob.push_back((user + sys) / n * 1e6);
      rates.push_back(n / secs);
      const double perAsset = static_cast<double>(RedisRoundTrips(*peers.redis)) / static_cast<double>(n * phase.assetsPerJob);
      std::printf("%-32s round %d  jobs %6zu  %8.1f jobs/s  service CPU %7.1f us/job (user %.1f, system %.1f)  "
                  "%zu activations  %.2f Redis commands/asset  Redis CPU %.1f us/job\n",
                  phase.name.c_str(), round, n, n / secs, (user + sys) / n * 1e6, user / n * 1e6, sys / n * 1e6,
                  peers.gateway.ActivateRequestCount() - polls0, perAsset,
                  (redis1.user + redis1.sys - redis0.user - redis0.sys) / n * 1e6);
    }
    sampling = false;
    sampler.join();
    if (cpuPerJob.empty()) continue;
    std::printf("%-32s tree peak PSS %.1f MB (service and %zu script helpers now)\n", phase.name.c_str(),
                peakPss.load() / 1024.0, ostrel::testing::ChildrenOf(service->pid()).size());
    std::sort(cpuPerJob.begin(), cpuPerJob.end());
    std::sort(rates.begin(), rates.end());
    std::printf("%-32s median %.1f jobs/s, service CPU median %.1f us/job, best %.1f us/job\n", phase.name.c_str(),
                rates[rates.size() / 2], cpuPerJob[cpuPerJob.size() / 2], cpuPerJob.front());
  }
  std::printf("failed jobs: %zu\n", peers.gateway.Failures().size());
  if (metrics) {
    const std::string text = Scrape(metricsPort);
    std::printf("metrics: %.0f jobs activated, %.0f completed, %.0f script evaluations\n",
                Series(text, "ostrel_jobs_activated_total"), Series(text, "ostrel_jobs_completed_total"),
                Series(text, "ostrel_script_evaluations_total"));
  }
  std::printf("service peak RSS: %.1f MB\n", PeakRssKb(service->pid()) / 1024.0);
  service->Signal(SIGINT);
  service->Wait(20s);
  return peers.gateway.Failures().empty() ? 0 : 1;
}
