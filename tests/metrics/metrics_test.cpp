// The metrics registry (counts, histogram buckets, the operation table,
// readiness) and the endpoint serving it, asked over real HTTP with libcurl.
#include "service/metrics/metrics.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/metrics/server.h"
#include "tests/fakes/metric_value.h"

namespace service::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The value of the sample `series` (name and labels exactly as exposed);
// none when the exposition has no such line.
std::optional<double> Value(const std::string& text, const std::string& series) {
  return ostrel::testing::SeriesValue(text, series);
}

double Now(const std::string& series) { return ostrel::testing::MetricValue(series); }

class MetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Enable(); }
};

TEST_F(MetricsTest, JobOutcomesCountUnderTheStageLastMarked) {
  const double completed = Now("ostrel_jobs_completed_total");
  double failed[4];
  const char* kinds[] = {"configuration", "template", "handler", "report"};
  for (int i = 0; i < 4; ++i) failed[i] = Now(std::string("ostrel_jobs_failed_total{kind=\"") + kinds[i] + "\"}");
  const double jobs = Now("ostrel_job_duration_seconds_count");

  JobFinished(JobStarted(), true);
  JobFinished(JobStarted(), false);  // no stage marked: configuration
  for (Stage s : {Stage::kTemplate, Stage::kHandler, Stage::kReport}) {
    auto started = JobStarted();
    JobStage(Stage::kTemplate);
    JobStage(s);
    JobFinished(started, false);
  }
  // A new job starts again at configuration, whatever the last one reached.
  JobFinished(JobStarted(), false);

  const std::string text = Render();
  EXPECT_EQ(Value(text, "ostrel_jobs_completed_total"), completed + 1);
  EXPECT_EQ(Value(text, "ostrel_jobs_failed_total{kind=\"configuration\"}"), failed[0] + 2);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(Value(text, std::string("ostrel_jobs_failed_total{kind=\"") + kinds[i] + "\"}"), failed[i] + 1) << kinds[i];
  }
  EXPECT_EQ(Value(text, "ostrel_job_duration_seconds_count"), jobs + 6);
}

TEST_F(MetricsTest, HistogramBucketsAreCumulativeAndAgreeWithTheCount) {
  auto bucket = [](const char* le) { return Now(std::string("ostrel_script_duration_seconds_bucket{le=\"") + le + "\"}"); };
  const double le5 = bucket("5"), le10 = bucket("10"), inf = bucket("+Inf");
  const double sum = Now("ostrel_script_duration_seconds_sum");
  // Seven seconds ago: inside the (5, 10] bucket with seconds to spare.
  ScriptEvaluated(Clock::now() - 7s, ScriptStop::kNone);
  EXPECT_EQ(bucket("5"), le5);
  EXPECT_EQ(bucket("10"), le10 + 1);
  EXPECT_EQ(bucket("+Inf"), inf + 1);
  EXPECT_GE(Now("ostrel_script_duration_seconds_sum") - sum, 7.0);

  const std::string text = Render();
  // Every bucket holds at least the one before it, and +Inf is the count.
  std::regex line("ostrel_script_duration_seconds_bucket\\{le=\"[^\"]+\"\\} ([0-9]+)");
  double previous = 0;
  int buckets = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    const double v = std::stod((*it)[1]);
    EXPECT_GE(v, previous);
    previous = v;
    ++buckets;
  }
  EXPECT_EQ(buckets, 17);
  EXPECT_EQ(Value(text, "ostrel_script_duration_seconds_count"), previous);
}

TEST_F(MetricsTest, ScriptStopsAndTokenFetchesByKind) {
  const double evals = Now("ostrel_script_evaluations_total");
  const double time = Now("ostrel_scripts_stopped_total{reason=\"time\"}");
  const double memory = Now("ostrel_scripts_stopped_total{reason=\"memory\"}");
  ScriptEvaluated(Start(), ScriptStop::kTime);
  ScriptEvaluated(Start(), ScriptStop::kMemory);
  ScriptEvaluated(Start(), ScriptStop::kMemory);
  EXPECT_EQ(Now("ostrel_script_evaluations_total"), evals + 3);
  EXPECT_EQ(Now("ostrel_scripts_stopped_total{reason=\"time\"}"), time + 1);
  EXPECT_EQ(Now("ostrel_scripts_stopped_total{reason=\"memory\"}"), memory + 2);

  const double found = Now("ostrel_token_fetches_total{result=\"found\"}");
  const double missing = Now("ostrel_token_fetches_total{result=\"missing\"}");
  const double error = Now("ostrel_token_fetches_total{result=\"error\"}");
  TokenFetched(TokenFetch::kFound);
  TokenFetched(TokenFetch::kMissing);
  TokenFetched(TokenFetch::kFailed);
  TokenFetched(TokenFetch::kFailed);
  EXPECT_EQ(Now("ostrel_token_fetches_total{result=\"found\"}"), found + 1);
  EXPECT_EQ(Now("ostrel_token_fetches_total{result=\"missing\"}"), missing + 1);
  EXPECT_EQ(Now("ostrel_token_fetches_total{result=\"error\"}"), error + 2);
}

// The fleet counters: each hook moves its own series by one and no other.
TEST_F(MetricsTest, FleetCountersMoveOnlyTheirOwnSeries) {
  struct Row {
    const char* name;
    std::function<void()> hook;
    std::string series;
  };
  const std::vector<Row> rows = {
      {"back-pressure", [] { ActivationBackPressure(); }, "ostrel_activation_backpressure_total"},
      {"handed back", [] { JobHandedBack(); }, "ostrel_jobs_handed_back_total"},
      {"complete not found", [] { JobNotFound(JobCommand::kComplete); },
       "ostrel_job_commands_not_found_total{command=\"complete\"}"},
      {"fail not found", [] { JobNotFound(JobCommand::kFail); },
       "ostrel_job_commands_not_found_total{command=\"fail\"}"},
      {"lease busy", [] { AssetLeaseNotObtained(LeaseMiss::kBusy); },
       "ostrel_asset_leases_not_obtained_total{reason=\"busy\"}"},
      {"lease redis", [] { AssetLeaseNotObtained(LeaseMiss::kRedis); },
       "ostrel_asset_leases_not_obtained_total{reason=\"redis\"}"},
      {"lease expired", [] { AssetLeaseNotObtained(LeaseMiss::kExpired); },
       "ostrel_asset_leases_not_obtained_total{reason=\"expired\"}"},
      {"lease wait", [] { AssetLeaseWaited(30ms); }, "ostrel_asset_lease_wait_seconds_bucket{le=\"0.05\"}"},
  };
  // Back-pressure is not a failed activation.
  const double failures = Now("ostrel_activation_failures_total");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, double> before;
    for (const Row& r : rows) before[r.series] = Now(r.series);
    row.hook();
    for (const Row& r : rows) EXPECT_EQ(Now(r.series), before[r.series] + (r.series == row.series ? 1 : 0)) << r.series;
  }
  EXPECT_EQ(Now("ostrel_activation_failures_total"), failures);
  // 30 ms falls in the (25 ms, 50 ms] bucket, not below it.
  EXPECT_GE(Now("ostrel_asset_lease_wait_seconds_sum"), 0.03);
}

// A REST request series; the exposition writes labels in name order.
std::string Requests(const std::string& method, const std::string& route, const std::string& cls) {
  return "ostrel_rest_requests_total{class=\"" + cls + "\",method=\"" + method + "\",route=\"" + route + "\"}";
}

TEST_F(MetricsTest, RestRequestsByOperationAndStatusClass) {
  // The same route from another buffer is the same operation.
  std::string route = "test/a/%s";
  struct Row {
    int status;
    const char* cls;
  } rows[] = {{200, "2xx"}, {204, "2xx"}, {302, "3xx"}, {404, "4xx"}, {503, "5xx"}, {0, "error"}, {999, "error"}};
  for (const auto& r : rows) RestRequest("PATCH", r.status == 200 ? "test/a/%s" : route, r.status, Start());
  const std::string text = Render();
  EXPECT_EQ(Value(text, Requests("PATCH", "test/a/%s", "2xx")), 2);
  for (const char* c : {"3xx", "4xx", "5xx"}) EXPECT_EQ(Value(text, Requests("PATCH", "test/a/%s", c)), 1) << c;
  EXPECT_EQ(Value(text, Requests("PATCH", "test/a/%s", "error")), 2);
  EXPECT_FALSE(Value(text, Requests("PATCH", "test/a/%s", "1xx")).has_value()) << "classes never seen are left out";
  EXPECT_EQ(Value(text, "ostrel_rest_request_duration_seconds_count{method=\"PATCH\",route=\"test/a/%s\"}"), 7);
  // The method is part of the operation.
  RestRequest("GET", "test/a/%s", 200, Start());
  EXPECT_EQ(Now(Requests("GET", "test/a/%s", "2xx")), 1);
  // Quotes and backslashes in a label are escaped.
  RestRequest("GET", "q\"\\", 200, Start());
  EXPECT_EQ(Now(Requests("GET", R"(q\"\\)", "2xx")), 1);
}

TEST_F(MetricsTest, OperationTableIsBoundedAndOverflowsIntoOther) {
  const double other = Now(Requests("", "other", "2xx"));
  for (int i = 0; i < 200; ++i) RestRequest("GET", "many/" + std::to_string(i), 200, Start());
  const std::string text = Render();
  int listed = 0;
  for (int i = 0; i < 200; ++i) {
    if (Value(text, Requests("GET", "many/" + std::to_string(i), "2xx"))) ++listed;
  }
  const double overflow = Value(text, Requests("", "other", "2xx")).value_or(0);
  EXPECT_LE(listed, 64);
  EXPECT_GT(listed, 0);
  EXPECT_EQ(listed + overflow - other, 200);
}

// Threads making the first requests of the same operations at once each
// count under the one series of their operation and class: none is lost to
// a child added twice or to an entry written twice.
TEST_F(MetricsTest, ConcurrentFirstRequestsShareTheirSeries) {
  constexpr int kThreads = 4, kEach = 600, kRoutes = 6;
  auto total = [](const std::string& text, const char* cls) {
    double sum = Value(text, Requests("", "other", cls)).value_or(0);
    for (int r = 0; r < kRoutes; ++r) sum += Value(text, Requests("GET", "race/" + std::to_string(r), cls)).value_or(0);
    return sum;
  };
  auto durations = [](const std::string& text) {
    double sum = Value(text, "ostrel_rest_request_duration_seconds_count{method=\"\",route=\"other\"}").value_or(0);
    for (int r = 0; r < kRoutes; ++r) {
      sum += Value(text, "ostrel_rest_request_duration_seconds_count{method=\"GET\",route=\"race/" + std::to_string(r) +
                             "\"}")
                 .value_or(0);
    }
    return sum;
  };
  const std::string before = Render();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        RestRequest("GET", "race/" + std::to_string((i + t) % kRoutes), i % 3 == 0 ? 503 : 200, Start());
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string after = Render();
  EXPECT_EQ(total(after, "2xx") - total(before, "2xx"), kThreads * kEach * 2 / 3);
  EXPECT_EQ(total(after, "5xx") - total(before, "5xx"), kThreads * kEach / 3);
  EXPECT_EQ(durations(after) - durations(before), kThreads * kEach);
}

TEST_F(MetricsTest, ProcessFigures) {
  const std::string text = Render();
  EXPECT_GT(Value(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(Value(text, "process_cpu_seconds_total").value_or(0), 0);
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE ostrel_job_duration_seconds histogram\n"));
  EXPECT_EQ(text.back(), '\n');
}

// A scrape, read as a scraper reads it: every family is announced by one
// HELP and one TYPE line before its samples, every sample belongs to the
// family announced last and parses, no series appears twice, and each
// histogram series has ascending cumulative buckets ending at le="+Inf",
// a count equal to that bucket, and a sum.
TEST_F(MetricsTest, ScrapeIsValidExpositionForEveryFamily) {
  // Every hook once, so the families whose series appear at first use show.
  JobReceived(JobWay::kPoll);
  JobFinished(JobStarted(), true);
  WorkerJobType("delete-property");
  JobReceived(JobWay::kStream);
  JobHandled();
  JobStartDelay(2ms);
  JobFinished(JobStarted(), false, "tenant-a");
  RestRequest("GET", "valid/%s", 200, Start());
  RestRequest("PATCH", "valid/%s", 0, Start());
  ScriptEvaluated(Start(), ScriptStop::kNone);
  AssetLeaseWaited(3ms);

  const std::map<std::string, std::string> families = {
      {"ostrel_jobs_activated_total", "counter"},
      {"ostrel_jobs_completed_total", "counter"},
      {"ostrel_jobs_failed_total", "counter"},
      {"ostrel_jobs_in_hand", "gauge"},
      {"ostrel_job_duration_seconds", "histogram"},
      {"ostrel_activation_failures_total", "counter"},
      {"ostrel_activation_backpressure_total", "counter"},
      {"ostrel_jobs_handed_back_total", "counter"},
      {"ostrel_job_commands_not_found_total", "counter"},
      {"ostrel_jobs_received_total", "counter"},
      {"camunda_client_worker_job_activated_total", "counter"},
      {"camunda_client_worker_job_handled_total", "counter"},
      {"ostrel_job_start_delay_seconds", "histogram"},
      {"ostrel_jobs_late_total", "counter"},
      {"ostrel_job_stream_open", "gauge"},
      {"ostrel_job_stream_reopens_total", "counter"},
      {"ostrel_job_stream_reopen_failures_total", "counter"},
      {"ostrel_gateway_configuration_faults_total", "counter"},
      {"ostrel_asset_lease_wait_seconds", "histogram"},
      {"ostrel_asset_leases_not_obtained_total", "counter"},
      {"ostrel_rest_requests_total", "counter"},
      {"ostrel_rest_request_duration_seconds", "histogram"},
      {"ostrel_script_evaluations_total", "counter"},
      {"ostrel_script_duration_seconds", "histogram"},
      {"ostrel_scripts_stopped_total", "counter"},
      {"ostrel_script_helpers_started_total", "counter"},
      {"ostrel_script_helpers_ended_total", "counter"},
      {"ostrel_script_helper_refusals_total", "counter"},
      {"ostrel_token_fetches_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_cpu_seconds_total", "counter"},
  };

  const std::string text = Render();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  const std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \\S.*");
  const std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)");
  const std::regex sample("([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{(?:[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*\",?)*\\})? (\\S+)");
  const std::regex le(",?le=\"([^\"]*)\"");

  struct Histogram {
    std::vector<std::pair<double, double>> buckets;  // (le, cumulative count)
    std::optional<double> sum, count;
  };
  std::map<std::string, std::string> seen;  // family -> type
  std::map<std::string, Histogram> histograms;  // by family and labels without le
  std::set<std::string> series;
  std::string family, familyType, helped;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_EQ(seen.count(m[1]), 0u) << "announced twice";
      helped = m[1];
      continue;
    }
    if (std::regex_match(line, m, type)) {
      EXPECT_EQ(helped, m[1]) << "TYPE without its HELP";
      family = m[1];
      familyType = m[2];
      seen[family] = familyType;
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a sample line";
    ASSERT_FALSE(family.empty()) << "sample before any TYPE";
    const std::string name = m[1], labels = m[2], value = m[3];
    EXPECT_TRUE(series.insert(name + labels).second) << "series twice";
    char* end = nullptr;
    const double v = value == "+Inf" ? INFINITY : std::strtod(value.c_str(), &end);
    if (value != "+Inf") {
      EXPECT_EQ(*end, '\0') << "value does not parse";
    }
    if (familyType != "histogram") {
      EXPECT_EQ(name, family);
      if (familyType == "counter") {
        EXPECT_GE(v, 0);
      }
      continue;
    }
    std::smatch bound;
    const std::string bare = std::regex_replace(labels, le, "");
    Histogram& h = histograms[family + (bare == "{}" ? "" : bare)];
    if (name == family + "_bucket") {
      ASSERT_TRUE(std::regex_search(labels, bound, le)) << "bucket without le";
      EXPECT_TRUE(labels.ends_with(bound[0].str() + "}")) << "le is not the last label";
      const std::string b = bound[1];
      h.buckets.emplace_back(b == "+Inf" ? INFINITY : std::stod(b), v);
    } else if (name == family + "_sum") {
      h.sum = v;
    } else if (name == family + "_count") {
      h.count = v;
    } else {
      ADD_FAILURE() << "not a sample of histogram " << family;
    }
  }
  EXPECT_EQ(seen, families);
  // Four plain histograms and at least one REST operation (the table may be
  // full from earlier tests, and then both requests count under "other").
  EXPECT_GE(histograms.size(), 5u);
  for (const auto& [name, h] : histograms) {
    SCOPED_TRACE(name);
    ASSERT_EQ(h.buckets.size(), 17u);
    for (size_t i = 1; i < h.buckets.size(); ++i) {
      EXPECT_LT(h.buckets[i - 1].first, h.buckets[i].first);
      EXPECT_LE(h.buckets[i - 1].second, h.buckets[i].second);
    }
    EXPECT_EQ(h.buckets.front().first, 0.0005);
    EXPECT_EQ(h.buckets[15].first, 60);
    EXPECT_TRUE(std::isinf(h.buckets.back().first));
    EXPECT_EQ(h.count, h.buckets.back().second);
    ASSERT_TRUE(h.sum.has_value());
    EXPECT_GE(*h.sum, 0);
  }
}

TEST_F(MetricsTest, ReadinessFollowsTheWorkerAndItsActivations) {
  const Clock::time_point now = Clock::now();
  int64_t inHand = 0;
  WatchJobsInHand([&] { return inHand; });
  SetWorkerRunning(false);
  EXPECT_EQ(WorkerReadiness(now).reason, "the job worker is not running");
  SetWorkerRunning(true);
  // Whatever earlier tests left, a failure then a success decide.
  Activation(false);
  Readiness r = WorkerReadiness(Clock::now());
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.reason, "the last job activation failed");
  Activation(true);
  r = WorkerReadiness(Clock::now());
  EXPECT_TRUE(r.ready) << r.reason;
  EXPECT_EQ(r.reason, "");
  // Long after the last success an idle worker is not ready, a busy one is.
  const auto later = Clock::now() + kActivationWindow + 5s;
  r = WorkerReadiness(later);
  EXPECT_FALSE(r.ready);
  EXPECT_THAT(r.reason, StartsWith("no job activation has succeeded for 6"));
  inHand = 3;
  EXPECT_TRUE(WorkerReadiness(later).ready);
  EXPECT_EQ(Now("ostrel_jobs_in_hand"), 3);
  WatchJobsInHand(nullptr);
  SetWorkerRunning(false);
}

TEST(MetricsOffTest, HooksCountNothingBeforeEnable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, where counting was never turned on.
  EXPECT_EXIT(
      {
        JobReceived(JobWay::kPoll);
        JobFinished(JobStarted(), true);
        RestRequest("GET", "x", 200, Start());
        TokenFetched(TokenFetch::kFound);
        ScriptEvaluated(Start(), ScriptStop::kTime);
        const std::string text = Render();
        const bool none = Value(text, "ostrel_jobs_activated_total") == 0 &&
                          Value(text, "ostrel_jobs_completed_total") == 0 &&
                          Value(text, "ostrel_token_fetches_total{result=\"found\"}") == 0 &&
                          Value(text, "ostrel_script_evaluations_total") == 0 &&
                          text.find("route=\"x\"") == std::string::npos && Start() == Clock::time_point();
        std::exit(none ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the endpoint ------------------------------------------------------------

struct Reply {
  long status = 0;
  std::string type, body;
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply Ask(int port, const std::string& path, const char* method = "GET") {
  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (std::string_view(method) == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) reply.type = type;
  }
  curl_easy_cleanup(curl);
  return reply;
}

TEST_F(MetricsTest, EndpointServesMetricsAndProbes) {
  bool redisAnswers = true;
  Probes probes;
  probes.redis = [&]() -> errors::Status {
    if (redisAnswers) return {};
    return errors::Failf("dial tcp 127.0.0.1:1: connection refused\nsecond line");
  };
  auto server = Server::Start("127.0.0.1:0", probes);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const int port = (*server)->port();
  ASSERT_GT(port, 0);

  JobReceived(JobWay::kPoll);
  Reply m = Ask(port, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(Value(m.body, "ostrel_jobs_activated_total"), Now("ostrel_jobs_activated_total"));

  SetWorkerRunning(false);
  EXPECT_EQ(Ask(port, "/healthz").status, 503);
  Reply r = Ask(port, "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "the job worker is not running\n");

  SetWorkerRunning(true);
  Activation(true);
  EXPECT_EQ(Ask(port, "/healthz").status, 200);
  r = Ask(port, "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;

  redisAnswers = false;
  r = Ask(port, "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "redis does not answer: dial tcp 127.0.0.1:1: connection refused second line\n");
  EXPECT_EQ(Ask(port, "/healthz").status, 200) << "health does not depend on Redis";

  Activation(false);
  redisAnswers = true;
  r = Ask(port, "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "the last job activation failed\n");
  Activation(true);

  EXPECT_EQ(Ask(port, "/metrics", "POST").status, 405);
  Reply head = Ask(port, "/metrics", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Ask(port, "/").status, 404);
  EXPECT_EQ(Ask(port, "/metrics/x").status, 404);
  SetWorkerRunning(false);
}

// A client socket connected to the endpoint on loopback; -1 on failure.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A request asked with a time limit: status 0 when no answer came in time.
long AskWithin(int port, const std::string& path, long limitMs) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limitMs);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// Clients that send half a request head and then one byte every 2 s, from
// the scraper's own address, neither keep a scrape out nor stay longer than
// the request time limit.
TEST_F(MetricsTest, SlowClientsDoNotKeepTheScraperOut) {
  auto server = Server::Start("127.0.0.1:0", {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const int port = (*server)->port();
  SetWorkerRunning(true);

  constexpr int kSlow = 40;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Let the server take every slow connection in first.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(AskWithin(port, "/metrics", 2000), 200);
  EXPECT_EQ(AskWithin(port, "/healthz", 2000), 200);

  // Each slow client is cut once its request has taken the time limit,
  // although it never stopped sending.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Server::kRequestSeconds + 10);
  int cut = 0;
  for (int fd : slow) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ++cut;
        break;
      }
      // An error answer before the close is fine; the close is what counts.
    }
  }
  EXPECT_EQ(cut, kSlow);
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  SetWorkerRunning(false);
}

// Connections opened and dropped, mid-request or before a byte, leave no
// descriptor behind once the server has seen them go.
TEST_F(MetricsTest, DroppedConnectionsLeaveNoDescriptorBehind) {
  auto server = Server::Start("127.0.0.1:0", {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const int port = (*server)->port();
  // Counted before any client: the listening socket and the server's own.
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 0) (void)::send(fd, "GET /metr", 9, MSG_NOSIGNAL);
    ::close(fd);
  }
  // Closed connections may still wait in the listen queue and be accepted
  // later, so the count must hold at `before`, not just touch it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int steady = 0;
  while (steady < 10 && std::chrono::steady_clock::now() < deadline) {
    steady = OpenDescriptors() == before ? steady + 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // And the server still answers.
  EXPECT_NE(AskWithin(port, "/healthz", 5000), 0);
}

TEST(MetricsServerTest, AddressesThatCannotBeServedFailWithTheirName) {
  // A port in use by another socket.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Row {
    std::string address, why;
  } rows[] = {
      {"127.0.0.1", "the address has no port"},
      {"127.0.0.1:http", "the port is not a number from 0 to 65535"},
      {"127.0.0.1:65536", "the port is not a number from 0 to 65535"},
      {"::1:9600", "an IPv6 address must be written in brackets"},
      {busy, "Failed to bind to port " + std::to_string(ntohs(a.sin_port)) + ": Address already in use"},
      {"no-such-host.invalid:9600", "the host must be an IP address"},
  };
  for (const auto& r : rows) {
    auto s = Server::Start(r.address, {});
    ASSERT_FALSE(s.has_value()) << r.address;
    EXPECT_THAT(s.error().message(), StartsWith("metrics endpoint " + r.address + ": " + r.why));
  }
  ::close(fd);

  // A bracketed IPv6 address where the machine has one.
  if (auto s = Server::Start("[::1]:0", {})) {
    EXPECT_GT((*s)->port(), 0);
  }
}

}  // namespace
// A failure counts under the job's tenant beside its kind; past
// kTenantLabels tenants the rest share "other", so a gateway cannot make
// series without bound.
TEST_F(MetricsTest, FailuresCarryTheTenantWithinABound) {
  const std::string a = "ostrel_jobs_failed_total{kind=\"handler\",tenant=\"tenant-a\"}";
  const double before = Now(a);
  const double plain = Now("ostrel_jobs_failed_total{kind=\"handler\"}");
  auto started = JobStarted();
  JobStage(Stage::kHandler);
  JobFinished(started, false, "tenant-a");
  JobFinished(JobStarted(), true, "tenant-a");  // completions carry no tenant
  EXPECT_EQ(Now(a), before + 1);
  EXPECT_EQ(Now("ostrel_jobs_failed_total{kind=\"handler\"}"), plain + 1);
  for (size_t i = 0; i < 2 * kTenantLabels; ++i) {
    started = JobStarted();
    JobStage(Stage::kHandler);
    JobFinished(started, false, "t" + std::to_string(i));
  }
  const std::string text = Render();
  size_t tenants = 0;
  for (size_t at = 0; (at = text.find("ostrel_jobs_failed_total{kind=\"handler\",tenant=", at)) != std::string::npos; ++at) {
    ++tenants;
  }
  EXPECT_LE(tenants, kTenantLabels);
  EXPECT_GE(Now("ostrel_jobs_failed_total{kind=\"handler\",tenant=\"other\"}"), 1);
}

}  // namespace service::metrics
