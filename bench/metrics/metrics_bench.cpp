// The counting hooks the job path calls, and one scrape. A job calls
// JobStarted/JobFinished once and RestRequest once per request, from several
// handler threads at once; the threaded runs show what concurrent updates of
// the same series cost.
//
//   ./build/bench/metrics/metrics_bench
#include <benchmark/benchmark.h>

#include <string>

#include "service/metrics/metrics.h"

namespace {

namespace m = service::metrics;

void Setup(const benchmark::State&) { m::Enable(); }

void BM_JobFinished(benchmark::State& st) {
  for (auto _ : st) m::JobFinished(m::JobStarted(), true);
}
BENCHMARK(BM_JobFinished)->Setup(Setup)->Threads(1)->Threads(4);

// A REST request of one of a dozen operations, as a job's requests are.
void BM_RestRequest(benchmark::State& st) {
  std::string routes[12];
  for (int i = 0; i < 12; ++i) routes[i] = "bench/route" + std::to_string(i) + "/%s";
  size_t i = static_cast<size_t>(st.thread_index());
  for (auto _ : st) m::RestRequest("GET", routes[i++ % 12], 200, m::Start());
}
BENCHMARK(BM_RestRequest)->Setup(Setup)->Threads(1)->Threads(4);

void BM_Counter(benchmark::State& st) {
  for (auto _ : st) m::TokenFetched(m::TokenFetch::kFound);
}
BENCHMARK(BM_Counter)->Setup(Setup)->Threads(1)->Threads(4);

void BM_Render(benchmark::State& st) {
  m::Enable();
  for (int i = 0; i < 12; ++i) m::RestRequest("GET", "bench/route" + std::to_string(i) + "/%s", 200, m::Start());
  for (auto _ : st) benchmark::DoNotOptimize(m::Render());
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
