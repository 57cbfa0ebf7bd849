// Round trips of the job commands and job throughput of the worker, both
// against the fake gateway on loopback.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/init/zeebe/zeebe.h"
#include "tests/fakes/fake_gateway.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;

// A deadline is a point in time, not a duration, so each call asks for a new one; one taken before
// a loop would lapse ten seconds into it.
service::zeebe::Deadline Soon() { return std::chrono::steady_clock::now() + 10s; }

void BM_CompleteJob(benchmark::State& state) {
  FakeGateway gateway;
  if (!gateway.Start()) return state.SkipWithError("gateway did not start");
  auto made = service::zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
  if (!made) return state.SkipWithError(made.error().message().c_str());
  const std::string variables = R"({"#project":"p1","n":1})";
  int64_t key = 0;
  for (auto _ : state) {
    auto done = made->client->CompleteJob(++key, variables, Soon());
    if (!done) return state.SkipWithError(done.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  made->cleanup();
}
BENCHMARK(BM_CompleteJob)->UseRealTime();

// Jobs per second from activation to completion, with a handler that only
// completes its job; the argument is the size of the job's variables.
void BM_WorkerThroughput(benchmark::State& state) {
  constexpr int kJobsPerRound = 256;
  FakeGateway gateway;
  if (!gateway.Start()) return state.SkipWithError("gateway did not start");
  auto made = service::zeebe::NewZeebe(service::config::Zeebe{gateway.addr(), true});
  if (!made) return state.SkipWithError(made.error().message().c_str());
  service::zeebe::JobWorkerConfig cfg;
  cfg.jobType = "bench";
  // The completion's result is dropped here; a round that falls short of its total fails at the
  // wait below, which skips the benchmark with an error.
  cfg.handler = [](service::zeebe::JobClient& client, const service::zeebe::Job& job) {
    (void)client.CompleteJob(job.key(), "{}", Soon());
  };
  auto worker = service::zeebe::OpenJobWorker(made->client, cfg);
  // The argument counts only the x's, 64 or 65536 of them; the JSON around them comes on top.
  const std::string variables =
      R"({"#project":"p1","blob":")" + std::string(static_cast<size_t>(state.range(0)), 'x') + "\"}";
  // Both counters run on across rounds: keys never repeat, and the wait is given a running total,
  // 256 after the first round and 512 after the second.
  int64_t key = 0;
  size_t expected = 0;
  for (auto _ : state) {
    std::vector<service::zeebe::Job> jobs;
    for (int i = 0; i < kJobsPerRound; ++i) {
      jobs.push_back(FakeGateway::Job(++key, "bench", "{}", variables));
    }
    gateway.AddJobs(std::move(jobs));
    expected += kJobsPerRound;
    if (!gateway.WaitForCompletions(expected, 60s)) return state.SkipWithError("jobs not completed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(expected));
  // The worker was opened on the client that made owns, so it is closed and waited for before
  // cleanup.
  worker->Close();
  worker->AwaitClose();
  made->cleanup();
}
// Real time is measured because this thread mostly waits while the jobs are handled elsewhere.
BENCHMARK(BM_WorkerThroughput)->Arg(64)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
