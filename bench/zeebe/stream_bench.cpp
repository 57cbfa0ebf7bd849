// The job stream against the fake gateway on loopback, two figures:
//
// 1. latency: the time from a job's creation on the gateway to its handler's
//    start, p50 and p99, with the stream and with the long poll only. Jobs
//    are created one at a time at random gaps (0 to 20 ms after the previous
//    one started), so that they fall into every phase of the poll's cycle.
// 2. reserve: how many jobs a full worker (32 in hand, every handler parked)
//    has had pushed to it beyond those 32 (written by the gateway, waiting
//    in the transport, reserved for it), with the channel's 8 KiB stream
//    window and with the gRPC library's default window (growth probe on), for
//    small and 1 KiB jobs.
//
//   ./build/bench/zeebe/stream_bench [jobs per latency run, default 500]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/init/zeebe/zeebe.h"
#include "service/metrics/metrics.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/metric_value.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostrel::testing::FakeGateway;
namespace zeebe = service::zeebe;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Handler starts by job key.
class Starts {
 public:
  void Started(int64_t key) {
    std::lock_guard lock(mutex_);
    at_[key] = Clock::now();
    changed_.notify_all();
  }
  bool Wait(int64_t key, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return at_.count(key) > 0; });
  }
  Clock::time_point At(int64_t key) {
    std::lock_guard lock(mutex_);
    return at_[key];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int64_t, Clock::time_point> at_;
};

bool Latency(bool stream, int jobs, double& p50, double& p99) {
  FakeGateway gateway;
  if (!gateway.Start()) return false;
  auto made = zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
  if (!made) return false;
  Starts starts;
  zeebe::JobWorkerConfig cfg;
  cfg.jobType = "bench";
  cfg.stream = stream;
  cfg.errorLines = [](std::string_view) {};
  cfg.handler = [&](zeebe::JobClient& client, const zeebe::Job& job) {
    starts.Started(job.key());
    (void)client.CompleteJob(job.key(), "{}", Clock::now() + 10s);
  };
  auto worker = zeebe::OpenJobWorker(made->client, cfg);
  if (stream) {
    const auto until = Clock::now() + 10s;
    while (!worker->StreamOpen() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!worker->StreamOpen()) return false;
  } else {
    if (!gateway.WaitForActivePolls(1, 10s)) return false;
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gapUs(0, 20000);
  std::vector<double> ms;
  for (int i = 1; i <= jobs; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
    const Clock::time_point created = Clock::now();
    gateway.AddJob(FakeGateway::Job(i, "bench"));
    if (!starts.Wait(i, 10s)) return false;
    ms.push_back(std::chrono::duration<double, std::milli>(starts.At(i) - created).count());
  }
  worker->Close();
  worker->AwaitClose();
  made->cleanup();
  p50 = Percentile(ms, 0.50);
  p99 = Percentile(ms, 0.99);
  return true;
}

using ostrel::testing::MetricValue;

// Jobs pushed to a full worker and not read by it (waiting in the
// transport, reserved for it), and whether the gateway's next write blocked.
bool Reserve(bool defaultWindow, size_t variableBytes, long& beyond, int& blocked) {
  constexpr int kMax = 32, kJobs = 3000;
  FakeGateway gateway;
  if (!gateway.Start()) return false;
  std::shared_ptr<zeebe::ZbClient> client;
  std::function<void()> cleanup;
  if (defaultWindow) {
    grpc::ChannelArguments args;  // the library's defaults
    client = std::make_shared<zeebe::ZbClient>(
        grpc::CreateCustomChannel(gateway.addr(), grpc::InsecureChannelCredentials(), args), gateway.addr());
    cleanup = [client] { (void)client->Close(); };
  } else {
    auto made = zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
    if (!made) return false;
    client = made->client;
    cleanup = made->cleanup;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  zeebe::JobWorkerConfig cfg;
  cfg.jobType = "bench";
  cfg.stream = true;
  cfg.maxJobsActive = kMax;
  cfg.concurrency = 4;
  cfg.handler = [&](zeebe::JobClient& c, const zeebe::Job& job) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
    lock.unlock();
    (void)c.CompleteJob(job.key(), "{}", Clock::now() + 10s);
  };
  cfg.errorLines = [](std::string_view) {};
  const double readBefore = MetricValue("ostrel_jobs_received_total{way=\"stream\"}");
  auto worker = zeebe::OpenJobWorker(client, cfg);
  auto until = Clock::now() + 10s;
  while (!worker->StreamOpen() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  const std::string variables = R"({"blob":")" + std::string(variableBytes, 'x') + "\"}";
  std::vector<zeebe::Job> jobs;
  for (int i = 1; i <= kJobs; ++i) jobs.push_back(FakeGateway::Job(i, "bench", "{}", variables));
  gateway.AddJobs(std::move(jobs));
  // Settled: the write blocked and nothing more pushed for half a second.
  size_t last = 0;
  until = Clock::now() + 30s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    const size_t pushed = gateway.PushedJobs();
    if (pushed == last && gateway.BlockedWrites() == 1) break;
    last = pushed;
  }
  const double read = MetricValue("ostrel_jobs_received_total{way=\"stream\"}") - readBefore;
  beyond = static_cast<long>(gateway.PushedJobs()) - static_cast<long>(read);
  blocked = gateway.BlockedWrites();
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  const bool done = gateway.WaitForCompletions(kJobs, 60s);
  worker->Close();
  worker->AwaitClose();
  cleanup();
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  service::metrics::Enable();
  const int jobs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  double sp50 = 0, sp99 = 0, pp50 = 0, pp99 = 0;
  if (!Latency(true, jobs, sp50, sp99) || !Latency(false, jobs, pp50, pp99)) {
    std::fprintf(stderr, "latency run failed\n");
    return 1;
  }
  std::printf("creation to handler start, %d jobs each (ms):\n", jobs);
  std::printf("  stream     p50 %.3f  p99 %.3f\n", sp50, sp99);
  std::printf("  poll only  p50 %.3f  p99 %.3f\n", pp50, pp99);
  std::printf("  poll/stream  p50 x%.1f  p99 x%.1f\n", pp50 / sp50, pp99 / sp99);
  std::printf("jobs pushed to a full worker (32 in hand) and not read, waiting in the transport\n"
              "(+1: the gateway's write blocked by flow control):\n");
  for (size_t bytes : {size_t{16}, size_t{1024}}) {
    for (bool defaultWindow : {false, true}) {
      long beyond = 0;
      int blocked = 0;
      if (!Reserve(defaultWindow, bytes, beyond, blocked)) {
        std::fprintf(stderr, "reserve run failed\n");
        return 1;
      }
      std::printf("  %-28s variables %4zu B: %ld (+%d blocked)\n",
                  defaultWindow ? "library default window" : "8 KiB window, no probe", bytes, beyond, blocked);
    }
  }
  return 0;
}
