// The built service with its metrics endpoint, against a real redis-server,
// the fake platform and the fake gateway: the counts scraped while it runs
// jobs, the probes as the peers fail, and its messages to a service manager.
#include <curl/curl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using service::json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kType[] = "delete-property";

struct Reply {
  long status = 0;  // 0: no answer
  std::string body;
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply Get(int port, const std::string& path) {
  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

std::optional<double> Sample(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::strtod(text.c_str() + at + series.size() + 1, nullptr);
    at += series.size();
  }
  return std::nullopt;
}

// Asks again until `done` holds for the answer; the last answer either way.
Reply WaitFor(int port, const std::string& path, const std::function<bool(const Reply&)>& done,
              std::chrono::seconds patience = 60s) {
  const auto until = std::chrono::steady_clock::now() + patience;
  Reply r = Get(port, path);
  while (!done(r) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    r = Get(port, path);
  }
  return r;
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval t{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next message; empty after the patience ran out.
  std::string Next() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

std::string Headers(const std::string& config) { return Value{{"config", config}}.dump(); }
const std::string kVars = R"({"#project":"p1"})";

TEST(MetricsEndToEnd, CountsProbesAndServiceManagerMessages) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  ASSERT_TRUE(peers.SeedToken("p1"));
  for (const char* id : {"m1", "m2", "m3", "m4", "h1"}) {
    peers.platform.PutNode(id, Value{{"id", id}, {"custom", {{"k", 1}, {"j", 2}}}});
  }
  peers.platform.On("PATCH", "/core/node/h1", FakePlatform::Json(500, R"({"error":"down"})"));

  TempDir dir;
  NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.bound());
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", peers.Config(kType, 4, address))},
                                        {"NOTIFY_SOCKET=" + dir.path() + "/notify"});
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(notify.Next(), "READY=1") << service->Stderr();
  // Ready is sent after start-up, so the endpoint and the worker are up.
  EXPECT_EQ(Get(port, "/healthz").status, 200) << service->Stderr();

  // One job per outcome; the report failure needs the gateway to refuse
  // completions, so it runs alone.
  peers.gateway.AddJobs({
      FakeGateway::Job(1, kType, Headers(R"([{"id":"m1","keys":["k"]}])"), kVars),
      FakeGateway::Job(2, kType, Headers(R"([{"id":"m2","keys":["k"]}])"), kVars),
      FakeGateway::Job(3, kType, Headers(R"([{"id":"<js>'m' + (${n} + 2)</js>","keys":["k"]}])"),
                       R"({"#project":"p1","n":1})"),
      FakeGateway::Job(4, kType, R"({"other":"x"})", kVars),
      FakeGateway::Job(5, kType, Headers(R"([{"id":"${missing}"}])"), kVars),
      FakeGateway::Job(6, kType, Headers(R"([{"id":"h1","keys":["k"]}])"), kVars),
  });
  ASSERT_TRUE(peers.gateway.WaitForCompletions(3, 30s)) << service->Stderr();
  ASSERT_TRUE(peers.gateway.WaitForFailures(3, 30s)) << service->Stderr();
  peers.gateway.FailCompletions(grpc::StatusCode::FAILED_PRECONDITION);
  peers.gateway.AddJob(FakeGateway::Job(7, kType, Headers(R"([{"id":"m4","keys":["k"]}])"), kVars));
  ASSERT_TRUE(peers.gateway.WaitForFailures(4, 30s)) << service->Stderr();
  peers.gateway.FailCompletions(grpc::StatusCode::OK);

  // The counts are updated after the gateway has the report: wait until
  // every job is counted and none is in hand.
  Reply m = WaitFor(port, "/metrics", [](const Reply& r) {
    return Sample(r.body, "ostrel_job_duration_seconds_count") == 7 && Sample(r.body, "ostrel_jobs_in_hand") == 0;
  });
  ASSERT_EQ(m.status, 200);
  const std::string& t = m.body;
  EXPECT_EQ(Sample(t, "ostrel_jobs_activated_total"), 7) << t;
  EXPECT_EQ(Sample(t, "ostrel_jobs_completed_total"), 3);
  EXPECT_EQ(Sample(t, "ostrel_jobs_failed_total{kind=\"configuration\"}"), 1);
  EXPECT_EQ(Sample(t, "ostrel_jobs_failed_total{kind=\"template\"}"), 1);
  EXPECT_EQ(Sample(t, "ostrel_jobs_failed_total{kind=\"handler\"}"), 1);
  EXPECT_EQ(Sample(t, "ostrel_jobs_failed_total{kind=\"report\"}"), 1);
  EXPECT_EQ(Sample(t, "ostrel_jobs_in_hand"), 0);
  // Labels come in name order, so the class leads.
  const std::string get = "method=\"GET\",route=\"core/node/_id/%s\"";
  const std::string patch = "method=\"PATCH\",route=\"core/node/%s\"";
  EXPECT_EQ(Sample(t, "ostrel_rest_requests_total{class=\"2xx\"," + get + "}"), 5);
  EXPECT_EQ(Sample(t, "ostrel_rest_requests_total{class=\"2xx\"," + patch + "}"), 4);
  EXPECT_EQ(Sample(t, "ostrel_rest_requests_total{class=\"5xx\"," + patch + "}"), 1);
  EXPECT_EQ(Sample(t, "ostrel_rest_request_duration_seconds_count{" + patch + "}"), 5);
  EXPECT_EQ(Sample(t, "ostrel_script_evaluations_total"), 1);
  EXPECT_EQ(Sample(t, "ostrel_script_duration_seconds_count"), 1);
  EXPECT_EQ(Sample(t, "ostrel_scripts_stopped_total{reason=\"time\"}"), 0);
  // One read from Redis; the other jobs found the token in memory.
  EXPECT_EQ(Sample(t, "ostrel_token_fetches_total{result=\"found\"}"), 1);
  EXPECT_EQ(Sample(t, "ostrel_activation_failures_total"), 0);
  // One lease per asset fetched, each obtained at once.
  EXPECT_EQ(Sample(t, "ostrel_asset_lease_wait_seconds_count"), 5);
  EXPECT_EQ(Sample(t, "ostrel_asset_leases_not_obtained_total{reason=\"busy\"}"), 0);
  EXPECT_EQ(Sample(t, "ostrel_job_commands_not_found_total{command=\"complete\"}"), 0);
  EXPECT_GT(Sample(t, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(Sample(t, "process_cpu_seconds_total").value_or(0), 0);

  // Ready after successful activations while Redis answers ...
  Reply ready = WaitFor(port, "/readyz", [](const Reply& r) { return r.status == 200; });
  EXPECT_EQ(ready.status, 200) << ready.body;
  // A completion answered NOT_FOUND (the job went to another worker) is
  // counted, and no failure report follows it.
  peers.gateway.FailCompletions(grpc::StatusCode::NOT_FOUND);
  peers.gateway.AddJob(FakeGateway::Job(8, kType, Headers("[]"), kVars));
  const Reply gone = WaitFor(port, "/metrics", [](const Reply& r) {
    return Sample(r.body, "ostrel_job_commands_not_found_total{command=\"complete\"}") == 1;
  });
  EXPECT_EQ(Sample(gone.body, "ostrel_job_commands_not_found_total{command=\"complete\"}"), 1);
  EXPECT_EQ(peers.gateway.Failures().size(), 4u);
  peers.gateway.FailCompletions(grpc::StatusCode::OK);

  // ... also under the gateway's back-pressure, which is no failure ...
  peers.gateway.FailActivations(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
  for (int i = 0; i < 200 && Sample(Get(port, "/metrics").body, "ostrel_activation_backpressure_total").value_or(0) < 3;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string pressed = Get(port, "/metrics").body;
  EXPECT_GE(Sample(pressed, "ostrel_activation_backpressure_total").value_or(0), 3);
  EXPECT_EQ(Sample(pressed, "ostrel_activation_failures_total"), 0);
  EXPECT_EQ(Get(port, "/readyz").status, 200);
  // ... not while the gateway refuses activations (and its job stream) ...
  peers.gateway.FailActivations(grpc::StatusCode::UNAVAILABLE, "gateway down");
  peers.gateway.FailStreams(grpc::StatusCode::UNAVAILABLE, "gateway down");
  peers.gateway.EndStreams(grpc::StatusCode::UNAVAILABLE, "gateway down");
  ready = WaitFor(port, "/readyz", [](const Reply& r) { return r.status == 503; });
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "the last job activation failed\n");
  EXPECT_GE(Sample(Get(port, "/metrics").body, "ostrel_activation_failures_total").value_or(0), 1);
  EXPECT_EQ(Get(port, "/healthz").status, 200) << "the worker still runs";
  peers.gateway.FailActivations(grpc::StatusCode::OK);
  peers.gateway.FailStreams(grpc::StatusCode::OK);
  ready = WaitFor(port, "/readyz", [](const Reply& r) { return r.status == 200; });
  EXPECT_EQ(ready.status, 200) << ready.body;
  // ... nor while Redis does not answer.
  peers.redis->Stop();
  ready = WaitFor(port, "/readyz", [](const Reply& r) { return r.status == 503; });
  EXPECT_EQ(ready.status, 503);
  EXPECT_THAT(ready.body, StartsWith("redis does not answer: "));
  EXPECT_EQ(ready.body.find('\n'), ready.body.size() - 1) << "one line";

  service->Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(service->Wait(30s), 0) << service->Stderr();
}

TEST(MetricsEndToEnd, AnAddressThatCannotBeServedFailsStartUp) {
  Peers peers;
  ASSERT_TRUE(peers.Start());
  TempDir dir;
  auto service = ServiceProcess::Launch(ServiceBinary(), {"-c", dir.Write("c.yaml", peers.Config(kType, 4, "127.0.0.1"))});
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->Wait(30s), 1);
  EXPECT_THAT(service->Stderr(), HasSubstr("metrics endpoint 127.0.0.1: the address has no port"));
  EXPECT_EQ(peers.gateway.ActivateRequestCount(), 0u) << "no job is taken";
}

}  // namespace
}  // namespace ostrel::testing
