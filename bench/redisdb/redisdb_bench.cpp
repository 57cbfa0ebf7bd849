// HGET and GET through the pooled client with 1 and 4 threads against a local
// redis-server, then redis-benchmark (GET and HSET, -P 1, -c 1 and -c 4) against
// the same server, and the two side by side.
//
//   ./build/bench/redisdb/redisdb_bench [--requests=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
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
std::shared_ptr<redisdb::Client> g_client;

void BM_HGet(benchmark::State& state) {
  for (auto _ : state) {
    auto r = g_client->HGet("authToken", "proj");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HGet)->Threads(1)->Threads(4)->UseRealTime();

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

// Keeps the requests per second of every run, by name.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rps[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rps;
};

// "GET: 81234.56 requests per second" lines of redis-benchmark -q.
std::map<std::string, double> RunRedisBenchmark(int port, int clients, int requests) {
  std::string cmd = fmt::format(
      "redis-benchmark -h 127.0.0.1 -p {} -t hset,get -P 1 -c {} -n {} -q 2>&1", port, clients,
      requests);
  std::printf("$ %s\n", cmd.c_str());
  std::map<std::string, double> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  std::string all;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) all += buf;
  ::pclose(f);
  std::regex line(R"(([A-Z]+): ([0-9.]+) requests per second)");
  for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) {
    out[(*it)[1]] = std::stod((*it)[2]);
    std::printf("  %s: %s requests per second\n", (*it)[1].str().c_str(), (*it)[2].str().c_str());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 100000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--requests=", 0) == 0) requests = std::atoi(a.c_str() + 11);
  }
  benchmark::Initialize(&argc, argv);
  auto server = ostrel::testing::RedisServer::Start();
  if (!server) {
    std::fprintf(stderr, "redis-server did not start\n");
    return 1;
  }
  g_server = server.get();
  server->Command({"HSET", "authToken", "proj",
                   R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"abcdef0123456789"})"});
  server->Command({"SET", "key", "value"});
  service::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{server->addr()};
  auto made = redisdb::NewRedisDB(cfg);
  if (made.error) {
    std::fprintf(stderr, "%s\n", made.error->message().c_str());
    return 1;
  }
  g_client = made.client;

  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);

  std::printf("\nredis-benchmark against the same server:\n");
  auto c1 = RunRedisBenchmark(server->port(), 1, requests);
  auto c4 = RunRedisBenchmark(server->port(), 4, requests);

  auto ours = [&](const std::string& name) {
    for (const auto& [k, v] : rec.rps)
      if (k.rfind(name, 0) == 0) return v;
    return 0.0;
  };
  std::printf("\n%-24s %14s %14s %8s\n", "", "ours req/s", "redis-bm req/s", "ratio");
  struct Row {
    const char* label;
    std::string ours;
    double theirs;
  };
  const Row rows[] = {
      {"HGET, 1 thread vs GET -c 1", "BM_HGet/real_time/threads:1", c1["GET"]},
      {"HGET, 4 threads vs GET -c 4", "BM_HGet/real_time/threads:4", c4["GET"]},
      {"GET, 1 thread vs GET -c 1", "BM_Get/real_time/threads:1", c1["GET"]},
      {"GET, 4 threads vs GET -c 4", "BM_Get/real_time/threads:4", c4["GET"]},
  };
  for (const auto& r : rows) {
    double o = ours(r.ours);
    std::printf("%-28s %14.0f %14.0f %8.2f\n", r.label, o, r.theirs, o > 0 ? r.theirs / o : 0.0);
  }
  std::printf("(ratio = redis-benchmark / ours; the target is at most 1.3)\n");
  made.cleanup();
  benchmark::Shutdown();
  return 0;
}
