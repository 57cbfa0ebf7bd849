// The API client's request path against a local HTTP server, beside a plain
// libcurl keep-alive loop sending the same requests (the floor).
//
// Each iteration is one asset read (FindNodeById) and one write-back
// (UpdateNodeById): two requests. items_per_second is requests per second;
// the CPU column is the benchmark threads' own CPU time per iteration (the
// server runs on other threads of the process and is not counted), so the
// client's CPU time per request is half of it.
#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "service/api/client.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/redis_server.h"

namespace {

namespace api = service::api;
namespace json = service::json;

// Members are destroyed in reverse order, so both clients go away before the platform and the
// Redis server they talk to. Keep the servers declared first.
struct Env {
  std::unique_ptr<ostrel::testing::RedisServer> redis;
  ostrel::testing::FakePlatform platform;
  std::shared_ptr<service::redisdb::Client> redis_client;
  std::shared_ptr<api::Client> client;
};

// Points at main's local Env, set before the benchmarks run. The benchmark threads read it without
// a lock, so it must not be reassigned while they run.
Env* env = nullptr;

// Gives each thread a node of its own: thread 2 works on "bench-2". main stores the nodes under
// the same names.
std::string NodeId(int thread) { return "bench-" + std::to_string(thread); }

void BM_Client(benchmark::State& state) {
  const std::string id = NodeId(state.thread_index());
  const json::Value update = {{"custom", {{"k1", "v1"}, {"k2", 2}}}};
  for (auto _ : state) {
    // Both header maps are built inside the timed loop, so their cost counts towards the client's
    // time. The curl loop builds its list once, outside the loop.
    api::Headers h{{"x-request-project", "p1"}};
    json::Value node;
    if (!env->client->FindNodeById(h, id, &node)) state.SkipWithError("FindNodeById failed");
    api::Headers h2{{"x-request-project", "p1"}};
    json::Value out;
    if (!env->client->UpdateNodeById(h2, id, update, &out)) state.SkipWithError("UpdateNodeById failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// Returns the full size because libcurl takes any other count as a write error and fails the
// transfer.
size_t Discard(char*, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->clear();
  return size * n;
}

void BM_CurlFloor(benchmark::State& state) {
  const std::string base = "http://" + env->platform.host();
  const std::string get_url = base + "/core/node/_id/" + NodeId(state.thread_index());
  const std::string patch_url = base + "/core/node/" + NodeId(state.thread_index());
  const std::string body = R"({"custom":{"k1":"v1","k2":2}})";
  // One handle per thread serves every iteration, which lets libcurl keep the connection open
  // between requests.
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  // The bare "Expect:" stops libcurl from sending that header itself.
  for (const char* line : {"x-request-project: p1", "Content-Type: application/json", "Request-Type: service",
                           "Authorization: Bearer bench-token", "Expect:"}) {
    headers = curl_slist_append(headers, line);
  }
  std::string sink;
  // Keeps libcurl from using signals for timeouts, which is needed with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
  for (auto _ : state) {
    curl_easy_setopt(easy, CURLOPT_URL, get_url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // The handle keeps its options, so without this reset the second iteration's GET would go out
    // as PATCH.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("GET failed");
    curl_easy_setopt(easy, CURLOPT_URL, patch_url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // Switches the handle to sending a body; the custom request above changes only the verb.
    // libcurl doesn't copy the data, so body must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("PATCH failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * 2);
}

// Rates are based on wall time, since a thread spends part of each request waiting for the server.
BENCHMARK(BM_Client)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CurlFloor)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Done before any benchmark thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Env e;
  env = &e;
  e.redis = ostrel::testing::RedisServer::Start();
  if (!e.redis || !e.platform.Start()) {
    std::fprintf(stderr, "cannot start redis-server or the HTTP server\n");
    return 1;
  }
  // The field "p1" matches the project header of the requests, and the token matches the curl
  // loop's Authorization line.
  e.redis->Command({"HSET", "authToken", "p1",
                    R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"bench-token"})"});
  e.platform.SetRecording(false);
  // Eight nodes cover thread indexes 0 to 7; a run with more threads needs more nodes here.
  for (int t = 0; t < 8; ++t) {
    e.platform.PutNode(NodeId(t), json::Value{{"id", NodeId(t)}, {"name", "pump"}, {"custom", {{"k0", 0}}}});
  }
  service::redisdb::Options opts;
  opts.addrs = {e.redis->addr()};
  auto made = service::redisdb::NewRedisDB(false, opts);
  if (!made.client) {
    std::fprintf(stderr, "cannot reach redis-server\n");
    return 1;
  }
  e.redis_client = made.client;
  e.client = api::NewClient(made.client, api::Config{"http", e.platform.host(), 60});

  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The threads have finished by now, so no request is cut off.
  e.platform.Stop();
  if (made.cleanup) made.cleanup();
  return 0;
}
