#include "service/metrics/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace service::metrics {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

std::atomic<bool> g_enabled{false};

// Upper bounds of the duration buckets, in seconds: from half a millisecond
// (a REST request on a near platform) to a minute (a job at its limits).
constexpr std::array<double, 16> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,   0.5,   1,      2.5,   5,     10,    30,    60};

constexpr std::array<int64_t, kBounds.size()> NanoBounds() {
  std::array<int64_t, kBounds.size()> out{};
  for (size_t i = 0; i < kBounds.size(); ++i) out[i] = static_cast<int64_t>(kBounds[i] * 1e9 + 0.5);
  return out;
}
constexpr auto kNanoBounds = NanoBounds();

class Histogram {
 public:
  void Observe(Clock::duration d) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    size_t i = 0;
    while (i < kNanoBounds.size() && ns > kNanoBounds[i]) ++i;
    buckets_[i].fetch_add(1, kRelaxed);
    sumNanos_.fetch_add(static_cast<uint64_t>(ns < 0 ? 0 : ns), kRelaxed);
  }

  // The _bucket, _sum and _count lines. The count is the sum of the buckets
  // read, so the +Inf bucket and the count always agree.
  void Render(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string sep = labels.empty() ? "" : ",";
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= kBounds.size(); ++i) {
      cumulative += buckets_[i].load(kRelaxed);
      const std::string le = i < kBounds.size() ? fmt::format("{}", kBounds[i]) : "+Inf";
      fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep, le, cumulative);
    }
    const std::string braces = labels.empty() ? "" : fmt::format("{{{}}}", labels);
    fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n", name, braces,
                   static_cast<double>(sumNanos_.load(kRelaxed)) / 1e9);
    fmt::format_to(std::back_inserter(out), "{}_count{} {}\n", name, braces, cumulative);
  }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sumNanos_{0};
};

// ---- REST operations: a fixed open-addressed table -------------------------
//
// Routes are the path patterns of the client's operations, a few dozen at
// most. An entry is written once, under insertMutex, and published by its
// state; lookups read published entries without a lock. Past the table's
// size, requests count under one overflow entry.

constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "error"};
constexpr size_t kClassCount = std::size(kClasses);

size_t ClassOf(int status) {
  if (status >= 100 && status <= 599) return static_cast<size_t>(status / 100 - 1);
  return kClassCount - 1;  // no answer, or none a client could read
}

struct Operation {
  std::atomic<bool> published{false};
  uint64_t hash = 0;
  std::string method, route;
  std::array<std::atomic<uint64_t>, kClassCount> requests{};
  Histogram duration;
};

constexpr size_t kOperations = 64;

uint64_t Hash(std::string_view method, std::string_view route) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  mix(method);
  mix(std::string_view("\0", 1));
  mix(route);
  return h;
}

struct Registry {
  std::atomic<uint64_t> jobsActivated{0};
  std::atomic<uint64_t> jobsCompleted{0};
  std::array<std::atomic<uint64_t>, 4> jobsFailed{};  // by Stage
  Histogram jobDuration;
  std::atomic<uint64_t> activationFailures{0};
  std::atomic<uint64_t> activationBackPressure{0};
  std::atomic<uint64_t> jobsHandedBack{0};
  std::array<std::atomic<uint64_t>, 2> jobsNotFound{};  // by JobCommand

  Histogram leaseWait;
  std::array<std::atomic<uint64_t>, 3> leasesNotObtained{};  // by LeaseMiss

  std::array<Operation, kOperations> operations;
  Operation overflow;
  std::mutex insertMutex;  // guards writing a new entry of `operations`

  std::atomic<uint64_t> scriptEvaluations{0};
  Histogram scriptDuration;
  std::atomic<uint64_t> scriptsStoppedTime{0};
  std::atomic<uint64_t> scriptsStoppedMemory{0};
  std::atomic<uint64_t> scriptHelpersStarted{0};
  std::array<std::atomic<uint64_t>, 3> scriptHelpersEnded{};  // by HelperEnd
  std::atomic<uint64_t> scriptHelperRefusals{0};

  std::array<std::atomic<uint64_t>, 3> tokenFetches{};  // by TokenFetch

  // Health: 0 no activation yet, 1 the last succeeded, 2 the last failed.
  std::atomic<int> lastActivation{0};
  std::atomic<int64_t> lastSuccessNanos{0};  // steady clock
  std::atomic<bool> workerRunning{false};

  std::mutex inHandMutex;  // guards inHand
  std::function<int64_t()> inHand;

  Operation& Find(std::string_view method, std::string_view route) {
    const uint64_t h = Hash(method, route);
    for (size_t probe = 0; probe < kOperations; ++probe) {
      Operation& op = operations[(h + probe) % kOperations];
      if (!op.published.load(std::memory_order_acquire)) return Insert(h, method, route);
      if (op.hash == h && op.method == method && op.route == route) return op;
    }
    return overflow;
  }

  Operation& Insert(uint64_t h, std::string_view method, std::string_view route) {
    std::lock_guard lock(insertMutex);
    for (size_t probe = 0; probe < kOperations; ++probe) {
      Operation& op = operations[(h + probe) % kOperations];
      if (!op.published.load(std::memory_order_acquire)) {
        op.hash = h;
        op.method = method;
        op.route = route;
        op.published.store(true, std::memory_order_release);
        return op;
      }
      if (op.hash == h && op.method == method && op.route == route) return op;
    }
    return overflow;
  }
};

Registry& R() {
  static Registry* registry = new Registry();  // never destroyed: hooks may run at exit
  return *registry;
}

thread_local Stage t_stage = Stage::kConfiguration;

constexpr const char* kStageNames[] = {"configuration", "template", "handler", "report"};

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <class T>
void Sample(std::string& out, std::string_view name, std::string_view labels, T value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  }
}

// Resident memory from /proc/self/statm (its second field, in pages).
int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

double CpuSeconds() {
  rusage use{};
  if (::getrusage(RUSAGE_SELF, &use) != 0) return 0;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Enable() { g_enabled.store(true, kRelaxed); }
bool Enabled() { return g_enabled.load(kRelaxed); }

Clock::time_point Start() { return Enabled() ? Clock::now() : Clock::time_point(); }

void JobActivated() {
  if (Enabled()) R().jobsActivated.fetch_add(1, kRelaxed);
}

void Activation(bool succeeded) {
  if (!Enabled()) return;
  Registry& r = R();
  if (succeeded) {
    r.lastSuccessNanos.store(Nanos(Clock::now()), kRelaxed);
  } else {
    r.activationFailures.fetch_add(1, kRelaxed);
  }
  r.lastActivation.store(succeeded ? 1 : 2, kRelaxed);
}

void ActivationBackPressure() {
  if (Enabled()) R().activationBackPressure.fetch_add(1, kRelaxed);
}

void JobHandedBack() {
  if (Enabled()) R().jobsHandedBack.fetch_add(1, kRelaxed);
}

void JobNotFound(JobCommand command) {
  if (Enabled()) R().jobsNotFound[static_cast<size_t>(command)].fetch_add(1, kRelaxed);
}

void AssetLeaseWaited(Clock::duration waited) {
  if (Enabled()) R().leaseWait.Observe(waited);
}

void AssetLeaseNotObtained(LeaseMiss why) {
  if (Enabled()) R().leasesNotObtained[static_cast<size_t>(why)].fetch_add(1, kRelaxed);
}

Clock::time_point JobStarted() {
  t_stage = Stage::kConfiguration;
  return Start();
}

void JobStage(Stage stage) { t_stage = stage; }

void JobFinished(Clock::time_point started, bool completed) {
  if (!Enabled()) return;
  Registry& r = R();
  if (completed) {
    r.jobsCompleted.fetch_add(1, kRelaxed);
  } else {
    r.jobsFailed[static_cast<size_t>(t_stage)].fetch_add(1, kRelaxed);
  }
  if (started != Clock::time_point()) r.jobDuration.Observe(Clock::now() - started);
}

void WatchJobsInHand(std::function<int64_t()> inHand) {
  Registry& r = R();
  std::lock_guard lock(r.inHandMutex);
  r.inHand = std::move(inHand);
}

void RestRequest(std::string_view method, std::string_view route, int status, Clock::time_point started) {
  if (!Enabled()) return;
  Operation& op = R().Find(method, route);
  op.requests[ClassOf(status)].fetch_add(1, kRelaxed);
  if (started != Clock::time_point()) op.duration.Observe(Clock::now() - started);
}

void ScriptEvaluated(Clock::time_point started, ScriptStop stop) {
  if (!Enabled()) return;
  Registry& r = R();
  r.scriptEvaluations.fetch_add(1, kRelaxed);
  if (stop == ScriptStop::kTime) r.scriptsStoppedTime.fetch_add(1, kRelaxed);
  if (stop == ScriptStop::kMemory) r.scriptsStoppedMemory.fetch_add(1, kRelaxed);
  if (started != Clock::time_point()) r.scriptDuration.Observe(Clock::now() - started);
}

void ScriptHelperStarted() {
  if (Enabled()) R().scriptHelpersStarted.fetch_add(1, kRelaxed);
}

void ScriptHelperEnded(HelperEnd why) {
  if (Enabled()) R().scriptHelpersEnded[static_cast<size_t>(why)].fetch_add(1, kRelaxed);
}

void ScriptHelperRefused() {
  if (Enabled()) R().scriptHelperRefusals.fetch_add(1, kRelaxed);
}

void TokenFetched(TokenFetch result) {
  if (Enabled()) R().tokenFetches[static_cast<size_t>(result)].fetch_add(1, kRelaxed);
}

void SetWorkerRunning(bool running) { R().workerRunning.store(running, kRelaxed); }
bool WorkerRunning() { return R().workerRunning.load(kRelaxed); }

namespace {
int64_t JobsInHand() {
  Registry& r = R();
  std::lock_guard lock(r.inHandMutex);
  return r.inHand ? r.inHand() : 0;
}
}  // namespace

Readiness WorkerReadiness(Clock::time_point now) {
  Registry& r = R();
  if (!WorkerRunning()) return {false, "the job worker is not running"};
  switch (r.lastActivation.load(kRelaxed)) {
    case 0: return {false, "no job activation has succeeded yet"};
    case 2: return {false, "the last job activation failed"};
    default: break;
  }
  const auto since = now - Clock::time_point(std::chrono::nanoseconds(r.lastSuccessNanos.load(kRelaxed)));
  if (since > kActivationWindow && JobsInHand() == 0) {
    return {false, fmt::format("no job activation has succeeded for {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(since).count())};
  }
  return {true, ""};
}

std::string Render() {
  Registry& r = R();
  std::string out;
  out.reserve(8192);

  Header(out, "ostrel_jobs_activated_total", "counter", "Jobs received from the gateway.");
  Sample(out, "ostrel_jobs_activated_total", "", r.jobsActivated.load(kRelaxed));
  Header(out, "ostrel_jobs_completed_total", "counter", "Jobs completed.");
  Sample(out, "ostrel_jobs_completed_total", "", r.jobsCompleted.load(kRelaxed));
  Header(out, "ostrel_jobs_failed_total", "counter", "Jobs failed, by the step that failed.");
  for (size_t i = 0; i < r.jobsFailed.size(); ++i) {
    Sample(out, "ostrel_jobs_failed_total", fmt::format("kind=\"{}\"", kStageNames[i]), r.jobsFailed[i].load(kRelaxed));
  }
  Header(out, "ostrel_jobs_in_hand", "gauge", "Jobs activated and not yet finished.");
  Sample(out, "ostrel_jobs_in_hand", "", JobsInHand());
  Header(out, "ostrel_job_duration_seconds", "histogram", "Time from a job's start to its report.");
  r.jobDuration.Render(out, "ostrel_job_duration_seconds", "");
  Header(out, "ostrel_activation_failures_total", "counter", "Job activation calls that failed.");
  Sample(out, "ostrel_activation_failures_total", "", r.activationFailures.load(kRelaxed));
  Header(out, "ostrel_activation_backpressure_total", "counter",
         "Job activation calls the gateway refused for back-pressure (RESOURCE_EXHAUSTED).");
  Sample(out, "ostrel_activation_backpressure_total", "", r.activationBackPressure.load(kRelaxed));
  Header(out, "ostrel_jobs_handed_back_total", "counter",
         "Jobs held but not started at a stop, handed back to the gateway with their retries.");
  Sample(out, "ostrel_jobs_handed_back_total", "", r.jobsHandedBack.load(kRelaxed));
  Header(out, "ostrel_job_commands_not_found_total", "counter",
         "Job completions and failures the gateway answered NOT_FOUND (job taken over or cancelled).");
  Sample(out, "ostrel_job_commands_not_found_total", "command=\"complete\"", r.jobsNotFound[0].load(kRelaxed));
  Sample(out, "ostrel_job_commands_not_found_total", "command=\"fail\"", r.jobsNotFound[1].load(kRelaxed));

  Header(out, "ostrel_asset_lease_wait_seconds", "histogram",
         "Time a job waited for an asset's lease in Redis, obtained or not.");
  r.leaseWait.Render(out, "ostrel_asset_lease_wait_seconds", "");
  Header(out, "ostrel_asset_leases_not_obtained_total", "counter",
         "Asset leases not had, by reason (busy: held by another past the wait bound; redis: Redis failed; "
         "expired: lost before the write-back).");
  constexpr const char* kMiss[] = {"busy", "redis", "expired"};
  for (size_t i = 0; i < r.leasesNotObtained.size(); ++i) {
    Sample(out, "ostrel_asset_leases_not_obtained_total", fmt::format("reason=\"{}\"", kMiss[i]),
           r.leasesNotObtained[i].load(kRelaxed));
  }

  Header(out, "ostrel_rest_requests_total", "counter",
         "REST requests, by method, route and status class (error: no answer).");
  auto operations = [&](auto&& each) {
    for (const Operation& op : r.operations) {
      if (op.published.load(std::memory_order_acquire)) {
        each(op, fmt::format("method=\"{}\",route=\"{}\"", LabelValue(op.method), LabelValue(op.route)));
      }
    }
    each(r.overflow, std::string("method=\"\",route=\"other\""));
  };
  operations([&](const Operation& op, const std::string& labels) {
    for (size_t c = 0; c < kClassCount; ++c) {
      const uint64_t n = op.requests[c].load(kRelaxed);
      if (n != 0) Sample(out, "ostrel_rest_requests_total", fmt::format("{},class=\"{}\"", labels, kClasses[c]), n);
    }
  });
  Header(out, "ostrel_rest_request_duration_seconds", "histogram", "REST request time, by method and route.");
  operations([&](const Operation& op, const std::string& labels) {
    uint64_t total = 0;
    for (const auto& n : op.requests) total += n.load(kRelaxed);
    if (total != 0) op.duration.Render(out, "ostrel_rest_request_duration_seconds", labels);
  });

  Header(out, "ostrel_script_evaluations_total", "counter", "Script templates evaluated.");
  Sample(out, "ostrel_script_evaluations_total", "", r.scriptEvaluations.load(kRelaxed));
  Header(out, "ostrel_script_duration_seconds", "histogram", "Script evaluation time.");
  r.scriptDuration.Render(out, "ostrel_script_duration_seconds", "");
  Header(out, "ostrel_scripts_stopped_total", "counter", "Scripts stopped at a limit, by limit.");
  Sample(out, "ostrel_scripts_stopped_total", "reason=\"time\"", r.scriptsStoppedTime.load(kRelaxed));
  Sample(out, "ostrel_scripts_stopped_total", "reason=\"memory\"", r.scriptsStoppedMemory.load(kRelaxed));
  Header(out, "ostrel_script_helpers_started_total", "counter", "Script helper processes started.");
  Sample(out, "ostrel_script_helpers_started_total", "", r.scriptHelpersStarted.load(kRelaxed));
  Header(out, "ostrel_script_helpers_ended_total", "counter", "Script helper processes ended, by reason.");
  constexpr const char* kHelperEnd[] = {"died", "deadline", "replaced"};
  for (size_t i = 0; i < r.scriptHelpersEnded.size(); ++i) {
    Sample(out, "ostrel_script_helpers_ended_total", fmt::format("reason=\"{}\"", kHelperEnd[i]),
           r.scriptHelpersEnded[i].load(kRelaxed));
  }
  Header(out, "ostrel_script_helper_refusals_total", "counter",
         "Script evaluations refused while helper restarts back off.");
  Sample(out, "ostrel_script_helper_refusals_total", "", r.scriptHelperRefusals.load(kRelaxed));

  Header(out, "ostrel_token_fetches_total", "counter", "Project token reads from Redis, by result.");
  constexpr const char* kFetch[] = {"found", "missing", "error"};
  for (size_t i = 0; i < r.tokenFetches.size(); ++i) {
    Sample(out, "ostrel_token_fetches_total", fmt::format("result=\"{}\"", kFetch[i]), r.tokenFetches[i].load(kRelaxed));
  }

  Header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  Sample(out, "process_resident_memory_bytes", "", ResidentBytes());
  Header(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  Sample(out, "process_cpu_seconds_total", "", CpuSeconds());
  return out;
}

}  // namespace service::metrics
