/*
 * Holds the process's metrics and the health state behind readiness in one State object, built at
 * the first call of S(). Event hooks return early while counting is off, and otherwise update
 * children that State already holds or, for REST requests and tenants, adds at first use. Hooks
 * run on many threads at once, so shared data is either atomic or guarded by the mutex declared
 * beside it; the stage of a job lives in a thread-local instead. WorkerReadiness reads the health
 * part, and Render collects the registry, adds the process's own figures and serializes the whole.
 */
#include "service/metrics/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace service::metrics {
namespace {

namespace prom = prometheus;

// Relaxed order suits values read on their own. Pointers and flags that publish other data use
// acquire and release instead.
constexpr auto kRelaxed = std::memory_order_relaxed;

std::atomic<bool> g_enabled{false};

// Upper bounds of the duration buckets, in seconds: from half a millisecond
// (a REST request on a near platform) to a minute (a job at its limits).
const prom::Histogram::BucketBoundaries& Bounds() {
  // Built once, at the first call, and shared by every histogram here. A value lands in the first
  // bucket whose bound is not below it: 3 ms goes to the 0.005 bucket.
  static const prom::Histogram::BucketBoundaries bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,   0.5,   1,      2.5,   5,     10,    30,    60};
  return bounds;
}

// A negative duration is recorded as 0, so -2 ms lands in the 0.0005 bucket and the histogram's
// sum never goes down.
void Observe(prom::Histogram& histogram, Clock::duration d) {
  histogram.Observe(d < Clock::duration::zero() ? 0.0 : std::chrono::duration<double>(d).count());
}

// The child of `family` with the labels `makeLabels` gives, added at its
// first use and cached in `slot`, so only the first use pays for the
// family's lock and label lookup. Threads racing here get the same child:
// Add returns the one already there.
template <class T, class MakeLabels, class... Args>
T& Cached(std::atomic<T*>& slot, prom::Family<T>& family, MakeLabels&& makeLabels, const Args&... args) {
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished child behind it.
  T* child = slot.load(std::memory_order_acquire);
  if (child == nullptr) {
    // The labels are built only on this path, so a cached call makes no strings. The family owns
    // the child and nothing here removes one, which keeps the cached pointer valid.
    child = &family.Add(makeLabels(), args...);
    slot.store(child, std::memory_order_release);
  }
  return *child;
}

// One counter per value of `label`, in the order of its enum.
template <size_t N>
std::array<prom::Counter*, N> ByLabel(prom::Family<prom::Counter>& family, const char* label,
                                      const char* const (&values)[N]) {
  // Callers index the result with the enum value cast to size_t, so the names must stand in the
  // enum's order. N comes from the names array, and a field declared with another size does not
  // compile. A new enumerator needs its name at the same place, or a hook would index past the
  // end.
  std::array<prom::Counter*, N> out{};
  // Adding each child up front makes its series appear with the value 0 before the first event.
  for (size_t i = 0; i < N; ++i) out[i] = &family.Add({{label, values[i]}});
  return out;
}

// ---- REST operations: a fixed open-addressed table -------------------------
//
// Routes are the path patterns of the client's operations, a few dozen at
// most; the table bounds the series a misbehaving caller could create and
// keeps each operation's children at hand. An entry is written once, under
// insertMutex, and published by its state; lookups read published entries
// without a lock. Past the table's size, requests count under one overflow
// entry.

constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "error"};
// Counts "error" too, so there are six classes and the last index, 5, is "error".
constexpr size_t kClassCount = std::size(kClasses);

size_t ClassOf(int status) {
  // 204 / 100 - 1 gives 1, "2xx", and 599 gives 4, "5xx". Status 0, like anything outside 100 to
  // 599, falls through to index 5.
  if (status >= 100 && status <= 599) return static_cast<size_t>(status / 100 - 1);
  return kClassCount - 1;  // no answer, or none a client could read
}

// One slot of the table. The hash, method and route are written before `published` becomes true
// and must not change after it, because readers compare them without a lock. The two kinds of
// child pointer are atomic and may be filled in later.
struct Operation {
  std::atomic<bool> published{false};
  uint64_t hash = 0;
  std::string method, route;
  // Added at their first request, so classes never seen stay out of the
  // exposition.
  std::array<std::atomic<prom::Counter*>, kClassCount> requests{};
  std::atomic<prom::Histogram*> duration{nullptr};
};

constexpr size_t kOperations = 64;

uint64_t Hash(std::string_view method, std::string_view route) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&](std::string_view s) {
    // The unsigned char keeps bytes above 127 from being sign-extended into the upper bits of the
    // hash.
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  mix(method);
  // A zero byte between the parts keeps "GE" + "T/x" apart from "GET" + "/x". The explicit length
  // of 1 is needed, since a view made from "\0" alone would be empty.
  mix(std::string_view("\0", 1));
  mix(route);
  return h;
}

// These arrays are indexed by the enums in metrics.h: Stage::kHandler is 2 and picks "handler".
// Reordering either side alone would count events under the wrong label.
constexpr const char* kStageNames[] = {"configuration", "template", "handler", "report"};
constexpr const char* kCommandNames[] = {"complete", "fail"};
constexpr const char* kLeaseMissNames[] = {"busy", "redis", "expired"};
constexpr const char* kHelperEndNames[] = {"died", "deadline", "replaced", "idle"};
constexpr const char* kFetchNames[] = {"found", "missing", "error"};
constexpr const char* kWayNames[] = {"stream", "poll"};
constexpr const char* kReopenNames[] = {"error", "end", "lifetime", "inactivity"};
constexpr const char* kFaultNames[] = {"permission_denied", "invalid_argument"};

// The families, and the children the hooks update. Every child with fixed
// labels is added here once, so a hook updates a held reference.
struct State {
  // Must stay the first member: the initializers below register their families in it, and members
  // are built in the order they are declared.
  prom::Registry families;

  prom::Family<prom::Counter>& NewCounter(const char* name, const char* help) {
    return prom::BuildCounter().Name(name).Help(help).Register(families);
  }
  prom::Gauge& NewGauge(const char* name, const char* help) {
    return prom::BuildGauge().Name(name).Help(help).Register(families).Add({});
  }
  prom::Family<prom::Histogram>& NewHistograms(const char* name, const char* help) {
    return prom::BuildHistogram().Name(name).Help(help).Register(families);
  }
  prom::Histogram& NewHistogram(const char* name, const char* help) { return NewHistograms(name, help).Add({}, Bounds()); }

  prom::Counter& jobsActivated = NewCounter("ostrel_jobs_activated_total", "Jobs received from the gateway.").Add({});
  prom::Counter& jobsCompleted = NewCounter("ostrel_jobs_completed_total", "Jobs completed.").Add({});
  // The family itself is kept, not just its children, because JobFinished adds children with a
  // tenant label while the process runs.
  prom::Family<prom::Counter>& jobsFailedFamily =
      NewCounter("ostrel_jobs_failed_total", "Jobs failed, by the step that failed (and the job's tenant, when it has one).");
  std::array<prom::Counter*, 4> jobsFailed = ByLabel(jobsFailedFamily, "kind", kStageNames);  // by Stage
  // Per tenant, by Stage; added at a tenant's first failure, at most
  // kTenantLabels of them and "other".
  std::mutex tenantMutex;  // guards tenantFailures
  // Each entry pairs a tenant label with its four counters, indexed by Stage. Entries are never
  // removed, so the position of "other" at the end is final once it is there.
  std::vector<std::pair<std::string, std::array<prom::Counter*, 4>>> tenantFailures;
  prom::Gauge& jobsInHand = NewGauge("ostrel_jobs_in_hand", "Jobs activated and not yet finished.");
  prom::Histogram& jobDuration = NewHistogram("ostrel_job_duration_seconds", "Time from a job's start to its report.");
  prom::Counter& activationFailures =
      NewCounter("ostrel_activation_failures_total", "Job activation calls that failed.").Add({});
  prom::Counter& activationBackPressure =
      NewCounter("ostrel_activation_backpressure_total",
                 "Job activation calls the gateway refused for back-pressure (RESOURCE_EXHAUSTED).")
          .Add({});
  prom::Counter& jobsHandedBack =
      NewCounter("ostrel_jobs_handed_back_total",
                 "Jobs held but not started at a stop, handed back to the gateway with their retries.")
          .Add({});
  std::array<prom::Counter*, 2> jobsNotFound =  // by JobCommand
      ByLabel(NewCounter("ostrel_job_commands_not_found_total",
                         "Job completions and failures the gateway answered NOT_FOUND (job taken over or cancelled)."),
              "command", kCommandNames);

  std::array<prom::Counter*, 2> jobsReceived =  // by JobWay
      ByLabel(NewCounter("ostrel_jobs_received_total", "Jobs received from the gateway, by way (stream, poll)."),
              "way", kWayNames);
  prom::Family<prom::Counter>& engineActivated =
      NewCounter("camunda_client_worker_job_activated_total", "Jobs activated for the worker, by job type.");
  prom::Family<prom::Counter>& engineHandled =
      NewCounter("camunda_client_worker_job_handled_total", "Jobs whose handler ran to its end, by job type.");
  // Null until WorkerJobType sets them, as the job type is not known when State is built; the
  // hooks skip a null child.
  std::atomic<prom::Counter*> engineActivatedChild{nullptr};
  std::atomic<prom::Counter*> engineHandledChild{nullptr};
  prom::Histogram& jobStartDelay =
      NewHistogram("ostrel_job_start_delay_seconds", "Time from a job's activation to its handler's start.");
  prom::Counter& jobsTooLate = NewCounter("ostrel_jobs_late_total",
                                          "Jobs received after their deadline had passed, not started.")
                                   .Add({});
  prom::Gauge& streamOpen = NewGauge("ostrel_job_stream_open", "1 while the job stream is open, else 0.");
  std::array<prom::Counter*, 4> streamReopens =  // by StreamReopen
      ByLabel(NewCounter("ostrel_job_stream_reopens_total",
                         "Job streams opened again, by reason (error, end, lifetime, inactivity)."),
              "reason", kReopenNames);
  prom::Counter& streamReopenFailures =
      NewCounter("ostrel_job_stream_reopen_failures_total", "Attempts to open the job stream that failed.").Add({});
  std::array<prom::Counter*, 2> configurationFaults =  // by ConfigurationFault
      ByLabel(NewCounter("ostrel_gateway_configuration_faults_total",
                         "Activations and streams the gateway refused for the worker's settings, by code."),
              "code", kFaultNames);

  prom::Histogram& leaseWait = NewHistogram("ostrel_asset_lease_wait_seconds",
                                            "Time a job waited for its assets' leases in Redis, obtained or not.");
  std::array<prom::Counter*, 3> leasesNotObtained =  // by LeaseMiss
      ByLabel(NewCounter("ostrel_asset_leases_not_obtained_total",
                         "Asset leases not had, by reason (busy: held by another past the wait bound; redis: Redis "
                         "failed; expired: lost before the fetch or the write-back)."),
              "reason", kLeaseMissNames);

  prom::Family<prom::Counter>& restRequests =
      NewCounter("ostrel_rest_requests_total", "REST requests, by method, route and status class (error: no answer).");
  prom::Family<prom::Histogram>& restDuration =
      NewHistograms("ostrel_rest_request_duration_seconds", "REST request time, by method and route.");
  // A fixed array, so entries never move and the references Find returns stay valid for the life
  // of the process.
  std::array<Operation, kOperations> operations;
  // Never marked published and never searched: Find and Insert return it directly when the table
  // is full.
  Operation overflow;  // its method stays empty
  std::mutex insertMutex;  // guards writing a new entry of `operations`

  prom::Counter& scriptEvaluations = NewCounter("ostrel_script_evaluations_total", "Script templates evaluated.").Add({});
  prom::Histogram& scriptDuration = NewHistogram("ostrel_script_duration_seconds", "Script evaluation time.");
  prom::Family<prom::Counter>& scriptsStopped =
      NewCounter("ostrel_scripts_stopped_total", "Scripts stopped at a limit, by limit.");
  prom::Counter& scriptsStoppedTime = scriptsStopped.Add({{"reason", "time"}});
  prom::Counter& scriptsStoppedMemory = scriptsStopped.Add({{"reason", "memory"}});
  prom::Counter& scriptHelpersStarted =
      NewCounter("ostrel_script_helpers_started_total", "Script helper processes started.").Add({});
  std::array<prom::Counter*, 4> scriptHelpersEnded =  // by HelperEnd
      ByLabel(NewCounter("ostrel_script_helpers_ended_total", "Script helper processes ended, by reason."), "reason",
              kHelperEndNames);
  prom::Counter& scriptHelperRefusals =
      NewCounter("ostrel_script_helper_refusals_total", "Script evaluations refused while helper restarts back off.")
          .Add({});

  std::array<prom::Counter*, 3> tokenFetches =  // by TokenFetch
      ByLabel(NewCounter("ostrel_token_fetches_total", "Project token reads from Redis, by result."), "result",
              kFetchNames);

  // Health: 0 no activation yet, 1 the last succeeded, 2 the last failed.
  std::atomic<int> lastActivation{0};
  std::atomic<int64_t> lastSuccessNanos{0};  // steady clock
  std::atomic<bool> workerRunning{false};
  std::atomic<bool> streamIsOpen{false};
  std::mutex faultMutex;  // guards fault
  std::string fault;      // the gateway's refusal of the worker's settings; empty: none

  std::mutex inHandMutex;  // guards inHand
  std::function<int64_t()> inHand;

  State() { overflow.route = "other"; }

  // Probes linearly from the hash's slot and wraps round: a hash that is 62 modulo 64 tries 62,
  // 63, 0, 1 and so on. Entries are never removed and each new one takes the first free slot on
  // its path, so a free slot proves that the key was not there and ends the search. Removing
  // entries would break this.
  Operation& Find(std::string_view method, std::string_view route) {
    const uint64_t h = Hash(method, route);
    for (size_t probe = 0; probe < kOperations; ++probe) {
      Operation& op = operations[(h + probe) % kOperations];
      if (!op.published.load(std::memory_order_acquire)) return Insert(h, method, route);
      // The hash is compared first as a cheap filter. The strings still decide, so two operations
      // with equal hashes keep separate entries.
      if (op.hash == h && op.method == method && op.route == route) return op;
    }
    return overflow;
  }

  // Probes again from the start under the lock, since another thread may have filled the free slot
  // Find saw, perhaps with this same operation. That is what keeps each operation to one entry.
  Operation& Insert(uint64_t h, std::string_view method, std::string_view route) {
    std::lock_guard lock(insertMutex);
    for (size_t probe = 0; probe < kOperations; ++probe) {
      Operation& op = operations[(h + probe) % kOperations];
      if (!op.published.load(std::memory_order_acquire)) {
        op.hash = h;
        op.method = method;
        op.route = route;
        // Published last, with release order: a reader that sees true also sees the complete hash
        // and strings. Storing it earlier would let Find compare a string still being written.
        op.published.store(true, std::memory_order_release);
        return op;
      }
      // Another thread added the same operation between Find's look and this lock.
      if (op.hash == h && op.method == method && op.route == route) return op;
    }
    // The last free slots were taken while this thread waited for the lock.
    return overflow;
  }
};

// The first call, from whichever thread, registers all the families. That can happen with counting
// off, because the health state lives here too.
State& S() {
  static State* state = new State();  // never destroyed: hooks may run at exit
  return *state;
}

// Read by JobFinished on the same thread. A job finished on another thread would be counted under
// that thread's stage.
thread_local Stage t_stage = Stage::kConfiguration;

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
  // Joins whole seconds and microseconds: 3 s and 250000 us give 3.25.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

// The process's figures, read at the scrape rather than kept: the CPU time
// is a counter the kernel keeps, which no library counter can be set to.
std::vector<prom::MetricFamily> ProcessFamilies() {
  std::vector<prom::MetricFamily> out(2);
  out[0].name = "process_resident_memory_bytes";
  out[0].help = "Resident memory size in bytes.";
  out[0].type = prom::MetricType::Gauge;
  out[0].metric.emplace_back().gauge.value = static_cast<double>(ResidentBytes());
  out[1].name = "process_cpu_seconds_total";
  out[1].help = "User and system CPU time spent in seconds.";
  out[1].type = prom::MetricType::Counter;
  out[1].metric.emplace_back().counter.value = CpuSeconds();
  return out;
}

// Turns a time point into a plain integer that fits an atomic; WorkerReadiness turns it back.
int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Enable() { g_enabled.store(true, kRelaxed); }
bool Enabled() { return g_enabled.load(kRelaxed); }

// The hooks take the zero time point to mean "not timed". Work begun before Enable and ended after
// it is therefore counted, but adds no bogus duration measured from the clock's epoch.
Clock::time_point Start() { return Enabled() ? Clock::now() : Clock::time_point(); }

void Activation(bool succeeded) {
  if (!Enabled()) return;
  State& s = S();
  if (succeeded) {
    s.lastSuccessNanos.store(Nanos(Clock::now()), kRelaxed);
  } else {
    s.activationFailures.Increment();
  }
  // A failure overwrites the state but leaves the time of the last success as it was.
  s.lastActivation.store(succeeded ? 1 : 2, kRelaxed);
}

void ActivationBackPressure() {
  if (Enabled()) S().activationBackPressure.Increment();
}

// Not tied to Enabled, so the children are in place whether counting is turned on before or after
// the worker opens. The release stores pair with the acquire loads in JobReceived and JobHandled.
void WorkerJobType(std::string_view type) {
  State& s = S();
  s.engineActivatedChild.store(&s.engineActivated.Add({{"type", std::string(type)}}), std::memory_order_release);
  s.engineHandledChild.store(&s.engineHandled.Add({{"type", std::string(type)}}), std::memory_order_release);
}

void JobReceived(JobWay way) {
  if (!Enabled()) return;
  State& s = S();
  s.jobsActivated.Increment();
  s.jobsReceived[static_cast<size_t>(way)]->Increment();
  if (prom::Counter* c = s.engineActivatedChild.load(std::memory_order_acquire)) c->Increment();
}

void JobHandled() {
  if (!Enabled()) return;
  if (prom::Counter* c = S().engineHandledChild.load(std::memory_order_acquire)) c->Increment();
}

void JobStartDelay(Clock::duration delay) {
  if (Enabled()) Observe(S().jobStartDelay, delay);
}

void JobTooLate() {
  if (Enabled()) S().jobsTooLate.Increment();
}

void StreamOpen(bool open) {
  State& s = S();
  // Readiness reads it whether or not counting is on.
  s.streamIsOpen.store(open, kRelaxed);
  if (Enabled()) s.streamOpen.Set(open ? 1 : 0);
}

void StreamReopened(StreamReopen why) {
  if (Enabled()) S().streamReopens[static_cast<size_t>(why)]->Increment();
}

void StreamReopenFailed() {
  if (Enabled()) S().streamReopenFailures.Increment();
}

// The reason is kept even with counting off, because readiness depends on it. WorkerReadiness
// takes an empty text to mean no fault, so the reason must not be empty.
void GatewayConfigurationFault(ConfigurationFault code, std::string reason) {
  State& s = S();
  if (Enabled()) s.configurationFaults[static_cast<size_t>(code)]->Increment();
  std::lock_guard lock(s.faultMutex);
  s.fault = std::move(reason);
}

void ClearConfigurationFault() {
  State& s = S();
  std::lock_guard lock(s.faultMutex);
  s.fault.clear();
}

void JobHandedBack() {
  if (Enabled()) S().jobsHandedBack.Increment();
}

void JobNotFound(JobCommand command) {
  if (Enabled()) S().jobsNotFound[static_cast<size_t>(command)]->Increment();
}

void AssetLeaseWaited(Clock::duration waited) {
  if (Enabled()) Observe(S().leaseWait, waited);
}

void AssetLeaseNotObtained(LeaseMiss why) {
  if (Enabled()) S().leasesNotObtained[static_cast<size_t>(why)]->Increment();
}

Clock::time_point JobStarted() {
  // Handler threads may run one job after another. Without this reset, a job failing before its
  // first JobStage would be counted under the stage its predecessor reached.
  t_stage = Stage::kConfiguration;
  return Start();
}

void JobStage(Stage stage) { t_stage = stage; }

void JobFinished(Clock::time_point started, bool completed) {
  if (!Enabled()) return;
  State& s = S();
  if (completed) {
    s.jobsCompleted.Increment();
  } else {
    s.jobsFailed[static_cast<size_t>(t_stage)]->Increment();
  }
  if (started != Clock::time_point()) Observe(s.jobDuration, Clock::now() - started);
}

// A failure with a tenant raises two series of the same family: one with only `kind`, through the
// call below, and one with `kind` and `tenant`. Totals must be taken from the series without a
// tenant, since a sum over the whole family counts such failures twice.
void JobFinished(Clock::time_point started, bool completed, std::string_view tenantId) {
  JobFinished(started, completed);
  if (!Enabled() || completed || tenantId.empty()) return;
  State& s = S();
  const auto stage = static_cast<size_t>(t_stage);
  // Held across both the search and the insertion, so two threads cannot add the same tenant
  // twice.
  std::lock_guard lock(s.tenantMutex);
  for (auto& [tenant, counters] : s.tenantFailures) {
    if (tenant == tenantId) {
      counters[stage]->Increment();
      return;
    }
  }
  // Past the bound every further tenant counts under the last entry, "other".
  if (s.tenantFailures.size() == kTenantLabels) {
    s.tenantFailures.back().second[stage]->Increment();
    return;
  }
  // The last place is reserved for "other". With a bound of 32, the first 31 tenants get their own
  // label; the 32nd finds 31 entries, 31 + 1 == 32, and creates "other". Its next failure matches
  // no name and takes the branch above, like those of later tenants.
  const std::string label = s.tenantFailures.size() + 1 == kTenantLabels ? "other" : std::string(tenantId);
  std::array<prom::Counter*, 4> counters{};
  for (size_t i = 0; i < counters.size(); ++i) {
    // All four kinds are added at once, so the tenant's other stages show 0 from its first failure
    // on.
    counters[i] = &s.jobsFailedFamily.Add({{"kind", kStageNames[i]}, {"tenant", label}});
  }
  counters[stage]->Increment();
  s.tenantFailures.emplace_back(label, counters);
}

// Replaces the earlier function. Because the function is called under the same mutex, this waits
// for a running call to end, and the old one is not called again afterwards. An owner that is
// going away can pass an empty function, which counts as 0 jobs.
void WatchJobsInHand(std::function<int64_t()> inHand) {
  State& s = S();
  std::lock_guard lock(s.inHandMutex);
  s.inHand = std::move(inHand);
}

void RestRequest(std::string_view method, std::string_view route, int status, Clock::time_point started) {
  if (!Enabled()) return;
  State& s = S();
  Operation& op = s.Find(method, route);
  // Labels come from the entry, not the arguments. For the overflow entry that gives an empty
  // method and the route "other", so requests past the table's size share the same series.
  auto labels = [&] { return prom::Labels{{"method", op.method}, {"route", op.route}}; };
  const size_t c = ClassOf(status);
  // One cached counter per status class: a 404 uses slot 3 and gets the class "4xx". The label
  // builder runs only when that slot is still empty.
  Cached(op.requests[c], s.restRequests, [&] {
    prom::Labels withClass = labels();
    withClass.emplace("class", kClasses[c]);
    return withClass;
  }).Increment();
  prom::Histogram& duration = Cached(op.duration, s.restDuration, labels, Bounds());
  if (started != Clock::time_point()) Observe(duration, Clock::now() - started);
}

// A stopped script counts as an evaluation as well as under its limit, so the stops are a part of
// the evaluations, not an addition to them.
void ScriptEvaluated(Clock::time_point started, ScriptStop stop) {
  if (!Enabled()) return;
  State& s = S();
  s.scriptEvaluations.Increment();
  if (stop == ScriptStop::kTime) s.scriptsStoppedTime.Increment();
  if (stop == ScriptStop::kMemory) s.scriptsStoppedMemory.Increment();
  if (started != Clock::time_point()) Observe(s.scriptDuration, Clock::now() - started);
}

void ScriptHelperStarted() {
  if (Enabled()) S().scriptHelpersStarted.Increment();
}

void ScriptHelperEnded(HelperEnd why) {
  if (Enabled()) S().scriptHelpersEnded[static_cast<size_t>(why)]->Increment();
}

void ScriptHelperRefused() {
  if (Enabled()) S().scriptHelperRefusals.Increment();
}

void TokenFetched(TokenFetch result) {
  if (Enabled()) S().tokenFetches[static_cast<size_t>(result)]->Increment();
}

void SetWorkerRunning(bool running) { S().workerRunning.store(running, kRelaxed); }
bool WorkerRunning() { return S().workerRunning.load(kRelaxed); }

namespace {
// Calls the function with inHandMutex held, so it must not itself call WatchJobsInHand,
// WorkerReadiness or Render: they may take the same mutex, which is not recursive.
int64_t JobsInHand() {
  State& s = S();
  std::lock_guard lock(s.inHandMutex);
  return s.inHand ? s.inHand() : 0;
}
}  // namespace

// The checks run in order and the first that applies decides: worker stopped, settings refused,
// stream open, then the last activation and its age. A refusal therefore outranks an open stream.
// `now` must come from the same steady clock as the stored success time.
Readiness WorkerReadiness(Clock::time_point now) {
  State& s = S();
  if (!WorkerRunning()) return {false, "the job worker is not running"};
  {
    std::lock_guard lock(s.faultMutex);
    // The text is copied into the result while the lock is held, since another thread may replace
    // or clear it right after.
    if (!s.fault.empty()) return {false, s.fault};
  }
  // An open stream has reached the gateway; polls beside it may be far
  // apart. Once it ends the poller asks at once, so its state is fresh.
  if (s.streamIsOpen.load(kRelaxed)) return {true, ""};
  switch (s.lastActivation.load(kRelaxed)) {
    case 0: return {false, "no job activation has succeeded yet"};
    case 2: return {false, "the last job activation failed"};
    default: break;
  }
  const auto since = now - Clock::time_point(std::chrono::nanoseconds(s.lastSuccessNanos.load(kRelaxed)));
  // The bound is exclusive: exactly 60 s is still ready, while 61 s is not unless jobs are in
  // hand. The count is asked for only once the window has passed, so the usual check does not call
  // the watched function.
  if (since > kActivationWindow && JobsInHand() == 0) {
    return {false, fmt::format("no job activation has succeeded for {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(since).count())};
  }
  return {true, ""};
}

std::string Render() {
  State& s = S();
  // Set just before Collect, which copies the gauge's current value into the snapshot; set
  // afterwards, the number would show only at the next scrape.
  s.jobsInHand.Set(static_cast<double>(JobsInHand()));
  std::vector<prom::MetricFamily> families = s.families.Collect();
  for (prom::MetricFamily& f : ProcessFamilies()) families.push_back(std::move(f));
  return prom::TextSerializer().Serialize(families);
}

}  // namespace service::metrics
