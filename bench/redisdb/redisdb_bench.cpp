// HGET and GET through the pooled client with 1 and 4 threads against a local
// redis-server (Google Benchmark), then our client and redis-benchmark (GET and
// HSET, -P 1, -c 1 and -c 4) in turns against the same server, side by side.
//
//   ./build/bench/redisdb/redisdb_bench [--requests=N] [--rounds=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "service/init/redisdb/redisdb.h"
#include "tests/fakes/redis_server.h"

namespace redisdb = service::redisdb;
using namespace std::chrono_literals;

namespace {

ostrel::testing::RedisServer* g_server = nullptr;
// Set in main before any benchmark runs, and shared by all client threads. The benchmarks and
// MeasureOurs dereference it unchecked.
std::shared_ptr<redisdb::Client> g_client;

void BM_HGet(benchmark::State& state) {
  for (auto _ : state) {
    auto r = g_client->HGet("authToken", "proj");
    if (!r) {
      // SkipWithError only marks the run as failed and does not leave the loop, so the break has
      // to follow.
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// A client thread spends much of its time waiting for the reply. Wall time counts that wait; CPU
// time would leave it out and make the rate look too high.
BENCHMARK(BM_HGet)->Threads(1)->Threads(4)->UseRealTime();

// The same loop as BM_HGet on a plain string key, so the two differ only in the command and the
// size of the value.
void BM_Get(benchmark::State& state) {
  for (auto _ : state) {
    auto r = g_client->Get("key");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Threads(1)->Threads(4)->UseRealTime();

// "GET: 81234.56 requests per second" lines of redis-benchmark -q.
std::map<std::string, double> RunRedisBenchmark(int port, int clients, int requests) {
  std::string cmd = fmt::format(
      "redis-benchmark -h 127.0.0.1 -p {} -t hset,get -P 1 -c {} -n {} -q 2>&1", port, clients,
      requests);
  std::printf("$ %s\n", cmd.c_str());
  std::fflush(stdout);
  std::map<std::string, double> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  // With an empty map the caller's m["GET"] reads as 0, which std::max never prefers to a figure
  // from another round.
  if (f == nullptr) return out;
  std::string all;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) all += buf;
  ::pclose(f);
  // For "GET: 81234.56 requests per second" group 1 is GET and group 2 is 81234.56. Other output,
  // error text included, does not match and is passed over.
  std::regex line(R"(([A-Z]+): ([0-9.]+) requests per second)");
  for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) {
    out[(*it)[1]] = std::stod((*it)[2]);
    std::printf("  %s: %s requests per second\n", (*it)[1].str().c_str(), (*it)[2].str().c_str());
  }
  return out;
}

// Requests per second of `requests` HGET (or GET) calls spread over
// `threads` threads sharing the one client, by the wall clock.
double MeasureOurs(bool hash, int threads, int requests) {
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before this function returns.
    ts.emplace_back([&, t] {
      // The first requests % threads threads take one call more, so the shares add up exactly: 10
      // requests on 4 threads give 3, 3, 2 and 2.
      int n = requests / threads + (t < requests % threads ? 1 : 0);
      for (int i = 0; i < n; ++i) {
        auto r = hash ? g_client->HGet("authToken", "proj") : g_client->Get("key");
        if (!r) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  // Taken after the last join, so the time covers starting the threads and waiting for the slowest
  // one.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) std::fprintf(stderr, "%d requests failed\n", failures.load());
  return secs > 0 ? requests / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 100000;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // rfind with position 0 is a prefix test, and 11 is the length of "--requests=". atoi gives 0
    // for text that is not a number, which max raises to 1.
    if (a.rfind("--requests=", 0) == 0) requests = std::max(1, std::atoi(a.c_str() + 11));
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
  }
  benchmark::Initialize(&argc, argv);
  auto server = ostrel::testing::RedisServer::Start();
  if (!server) {
    std::fprintf(stderr, "redis-server did not start\n");
    return 1;
  }
  g_server = server.get();
  // The hash field and the string key that HGet and Get read have to exist before the first
  // benchmark runs.
  server->Command({"HSET", "authToken", "proj",
                   R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"abcdef0123456789"})"});
  server->Command({"SET", "key", "value"});
  service::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{server->addr()};
  auto made = redisdb::NewRedisDB(cfg);
  if (!made.status) {
    std::fprintf(stderr, "%s\n", made.status.error().message().c_str());
    return 1;
  }
  g_client = made.client;

  benchmark::RunSpecifiedBenchmarks();

  // The side-by-side figures: our client and redis-benchmark take turns, each
  // the same number of requests at the same concurrency, best of `rounds`
  // (the machine may be shared, so single runs are noisy).
  std::printf("\nOur client and redis-benchmark in turns, %d requests per run, best of %d:\n",
              requests, rounds);
  // clients is the thread count for our side and the -c value for redis-benchmark. ours keeps the
  // best figure over the rounds, while theirs is filled in just before printing.
  struct Row {
    const char* label;
    bool hash;
    int clients;
    const char* their_test;
    double ours = 0, theirs = 0;
  };
  Row rows[] = {
      {"HGET vs GET", true, 1, "GET"},
      {"HGET vs GET", true, 4, "GET"},
      {"GET vs GET", false, 1, "GET"},
      {"GET vs GET", false, 4, "GET"},
  };
  // Keyed by client count. operator[] creates a missing entry as 0, so the first round needs no
  // special case.
  std::map<int, double> their_get, their_hset;
  for (int round = 0; round < rounds; ++round) {
    for (auto& r : rows) r.ours = std::max(r.ours, MeasureOurs(r.hash, r.clients, requests));
    for (int clients : {1, 4}) {
      auto m = RunRedisBenchmark(server->port(), clients, requests);
      their_get[clients] = std::max(their_get[clients], m["GET"]);
      their_hset[clients] = std::max(their_hset[clients], m["HSET"]);
    }
  }
  std::printf("\n%-16s %8s %14s %18s %8s\n", "operation", "clients", "ours req/s",
              "redis-bm GET req/s", "ratio");
  for (auto& r : rows) {
    // The HGET and GET rows with the same client count share one redis-benchmark GET figure, as
    // its HSET is a write and is printed separately.
    r.theirs = their_get[r.clients];
    // Above 1 means redis-benchmark was faster: 130000 against our 100000 prints 1.30. The ratio
    // prints as 0.00 if we have no figure, instead of dividing by zero.
    std::printf("%-16s %8d %14.0f %18.0f %8.2f\n", r.label, r.clients, r.ours, r.theirs,
                r.ours > 0 ? r.theirs / r.ours : 0.0);
  }
  for (int clients : {1, 4})
    std::printf("redis-benchmark HSET, -c %d: %.0f req/s\n", clients, their_hset[clients]);
  std::printf("(ratio = redis-benchmark / ours; the target is at most 1.3)\n");
  // Runs while the server is still up, since server is destroyed only when main returns.
  made.cleanup();
  benchmark::Shutdown();
  return 0;
}
