// The service's counters, gauges and histograms (kept by the Prometheus client
// library), and the state the health probes read. A hook updates a child it
// holds, never looking one up by its labels after the first use: a counter is
// one atomic update, a histogram a short lock of its own. Counting is off until
// Enable is called at start-up; until then a hook returns after one load.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace service::metrics {

using Clock = std::chrono::steady_clock;

// Turns counting on for the rest of the process (start-up, when the metrics
// endpoint is configured).
void Enable();
bool Enabled();

// The start of something a hook will time; the zero time point while
// counting is off.
Clock::time_point Start();

// ---- jobs ------------------------------------------------------------------

// The job type the worker takes: the `type` label of the engine's own
// worker counters (camunda_client_worker_job_*_total), which its dashboards
// query. Set once, when the worker opens; until then those count nothing.
void WorkerJobType(std::string_view type);
// One job received, and how: pushed on the stream or polled. Counts it as
// activated too (ostrel_jobs_activated_total and the engine's activated counter).
enum class JobWay { kStream, kPoll };
void JobReceived(JobWay way);
// A job whose handler returned (the engine's handled counter).
void JobHandled();
// The time from a job's activation at the engine to its handler's start.
void JobStartDelay(Clock::duration delay);
// A job received after its deadline had passed: not started, left to the
// engine, which has already handed it out again.
void JobTooLate();

// The job stream: whether it is open (reached the gateway), and why one was
// opened again.
void StreamOpen(bool open);
enum class StreamReopen { kError, kEnd, kLifetime, kInactivity };
void StreamReopened(StreamReopen why);
// An attempt to open the stream that ended before reaching the gateway.
void StreamReopenFailed();
// The gateway refused activation for the worker's settings
// (PERMISSION_DENIED: a tenant the worker may not use; INVALID_ARGUMENT: no
// or unknown tenants, a blank type): counted by code, and readiness is false
// with `reason` until ClearConfigurationFault.
enum class ConfigurationFault { kPermissionDenied, kInvalidArgument };
void GatewayConfigurationFault(ConfigurationFault code, std::string reason);
void ClearConfigurationFault();
// The end of one activation call (not counted when the worker closed it).
void Activation(bool succeeded);
// An activation call the gateway refused for back-pressure
// (RESOURCE_EXHAUSTED): neither a success nor a failure, readiness unchanged.
void ActivationBackPressure();
// One job held but not started, handed back to the gateway at a stop.
void JobHandedBack();

// A job command the gateway answered NOT_FOUND: the job was taken over after
// its timeout or cancelled.
enum class JobCommand { kComplete, kFail };
void JobNotFound(JobCommand command);

// The steps of a job a failure is counted under.
enum class Stage { kConfiguration, kTemplate, kHandler, kReport };
// Starts counting a job on the calling thread: its stage is configuration
// until JobStage moves it on. Returns its start time. A job stays on one
// handler thread from start to end, so the stage lives with the thread.
Clock::time_point JobStarted();
void JobStage(Stage stage);
// The job's outcome: completed, or failed at the stage last marked.
void JobFinished(Clock::time_point started, bool completed);
// The same; a failure is also counted under the job's tenant (the
// `tenant` label of ostrel_jobs_failed_total; an empty id adds none). At
// most kTenantLabels tenants get a label of their own, the rest count as
// "other".
void JobFinished(Clock::time_point started, bool completed, std::string_view tenantId);
inline constexpr size_t kTenantLabels = 32;

// The jobs activated and not yet finished, asked for at every scrape.
void WatchJobsInHand(std::function<int64_t()> inHand);

// ---- REST requests ---------------------------------------------------------

// One REST request: its method, its route (the path pattern of the
// operation, "%s" where an argument goes), the answer's status (0 when no
// answer came) and its start.
void RestRequest(std::string_view method, std::string_view route, int status, Clock::time_point started);

// ---- scripts and tokens ----------------------------------------------------

enum class ScriptStop { kNone, kTime, kMemory };
void ScriptEvaluated(Clock::time_point started, ScriptStop stop);

// The script helper processes: one started; one ended, and why (it died
// or was killed on its own, the service killed it past its deadline, or it
// was replaced after its evaluation reached the memory bound); an
// evaluation refused because restarts back off after repeated deaths.
enum class HelperEnd { kDied, kDeadline, kReplaced, kIdle };
void ScriptHelperStarted();
void ScriptHelperEnded(HelperEnd why);
void ScriptHelperRefused();
enum class TokenFetch { kFound, kMissing, kFailed };
// One read of a project's token from Redis (not the cached ones).
void TokenFetched(TokenFetch result);

// ---- asset leases ------------------------------------------------------------

// The time a job waited for its assets' leases in Redis (obtained or not).
void AssetLeaseWaited(Clock::duration waited);
// Why a lease was not had: another holder kept it past the wait bound, Redis
// failed, or the lease ran out before the fetch or the write-back.
enum class LeaseMiss { kBusy, kRedis, kExpired };
void AssetLeaseNotObtained(LeaseMiss why);

// ---- health ------------------------------------------------------------------

// Whether the job worker runs (between its start and its close).
void SetWorkerRunning(bool running);
bool WorkerRunning();

struct Readiness {
  bool ready = false;
  std::string reason;  // one line; empty when ready
};
// Longest time without a successful activation while no job is in hand.
// A long poll returns within the gateway's request time-out (10 s) and the
// worker's own limit (20 s), so a healthy idle worker renews it well within.
inline constexpr std::chrono::seconds kActivationWindow{60};
// The worker's part of readiness: it runs, the gateway has not refused its
// settings, and it reaches the gateway: its job stream is open, or its last
// activation call succeeded, within kActivationWindow (or it is busy with
// jobs and therefore not asking for more).
Readiness WorkerReadiness(Clock::time_point now);

// ---- exposition --------------------------------------------------------------

// Everything above, and the process's resident memory and CPU time, in the
// Prometheus text format (version 0.0.4).
std::string Render();

}  // namespace service::metrics
