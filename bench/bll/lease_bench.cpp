// The CPU a job's asset leases cost this process, against a local
// redis-server: take the leases of two assets and give them up (in one write
// not waited for, as after every job), next to the floor of one
// Redis round trip (a GET) through the same client. Threads work on assets of
// their own, so no lease is ever busy. Process CPU (user and system) per job,
// the median of the rounds; the rows run in turns within each round.
//
//   ./build/bench/bll/lease_bench [jobs per round, default 4000] [rounds, default 5] [threads, default 4]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/bll/lease.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/fakes/redis_server.h"

namespace bll = app::bll;
namespace redisdb = service::redisdb;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `job(thread, i)` `jobs` times over `threads` threads; CPU µs per job.
double Measure(int jobs, int threads, const std::function<bool(int, int)>& job) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const double before = CpuSeconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i; (i = next.fetch_add(1)) < jobs;) {
        if (!job(t, i)) failed = true;
      }
    });
  }
  for (auto& th : pool) th.join();
  if (failed) {
    std::fprintf(stderr, "a job failed\n");
    std::exit(1);
  }
  return (CpuSeconds() - before) * 1e6 / jobs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  auto server = ostrel::testing::RedisServer::Start();
  if (!server) {
    std::fprintf(stderr, "redis-server did not start\n");
    return 1;
  }
  redisdb::Options opts;
  opts.addrs = {server->addr()};
  auto made = redisdb::NewRedisDB(false, opts);
  if (!made.client) {
    std::fprintf(stderr, "%s\n", made.status.error().message().c_str());
    return 1;
  }
  redisdb::Client& redis = *made.client;
  const bll::LeaseSettings settings;

  auto lease = [&](int t, int) {
    std::vector<std::string> ids{"asset-a-" + std::to_string(t), "asset-b-" + std::to_string(t)};
    auto taken = bll::AssetLeases::Acquire(redis, settings, "bench", std::move(ids),
                                           std::chrono::steady_clock::now() + settings.waitLimit);
    if (!taken) return false;
    taken->Release();
    return true;
  };
  auto roundTrip = [&](int, int) {
    auto r = redis.Get("bench:absent");
    return !r && redisdb::IsNil(r.error());
  };

  // Warm the pool and the server.
  Measure(jobs / 10 + 1, threads, lease);
  std::vector<double> leased, trips;
  for (int r = 0; r < rounds; ++r) {
    leased.push_back(Measure(jobs, threads, lease));
    trips.push_back(Measure(jobs, threads, roundTrip));
    std::printf("round %d  leases of 2 assets, taken and released: %6.1f us CPU/job   one GET: %6.1f us\n", r + 1,
                leased.back(), trips.back());
  }
  std::printf("median over %d rounds, %d jobs each, %d threads: leases %.1f us CPU/job, one GET %.1f us\n", rounds,
              jobs, threads, Median(leased), Median(trips));
  made.cleanup();
  return 0;
}
