// What becomes of a job: one table from the step that ended it and the kind
// of its cause to what is sent to the gateway. The pipeline reads it for
// every job; the operator's reference ("Job outcomes" in
// docs/configuration.md) is checked against it by a test.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "service/errors/errors.h"
#include "service/init/zeebe/zeebe.h"

namespace service::flow {

// Where a job's handling ended.
enum class Step {
  kDecode,     // headers, variables, project, configuration
  kTemplates,  // template resolution (lookups, scripts)
  kHandler,    // the task's own step (leases, fetches, write-backs)
  kComplete,   // the completion sent to the gateway
  kFail,       // the failure sent to the gateway
};

// What a failure says about its cause.
enum class Cause {
  kInput,           // the job's own input: configuration, templates, a missing asset, a refused write
  kInfrastructure,  // a peer's trouble: Redis, the lease, time limits, transport, 5xx, unknown outcomes
  kBackPressure,    // the gateway asks to slow down (RESOURCE_EXHAUSTED, UNAVAILABLE)
  kGone,            // the gateway no longer knows the job (NOT_FOUND)
};

enum class Action {
  kFail,          // FailJob with retries−1 and no retry back-off
  kFailBackOff,   // FailJob with retries−1 and a retry back-off (see RetryBackOff)
  kRetryReport,   // the same report again, with back-off and jitter, until the report deadline
  kDrop,          // nothing more is sent; one warning
  kLeave,         // nothing more can be sent; one error record; the job returns after its timeout
};

struct OutcomeRow {
  Step step;
  Cause cause;
  Action action;
};

// Every (step, cause) pair, once.
std::span<const OutcomeRow> OutcomeTable();

// The cause a failure's kind names.
Cause CauseOf(const errors::Error& e);

// The row for the pair.
Action Decide(Step step, Cause cause);

// Names as the operator's reference writes them.
std::string_view StepName(Step step);
std::string_view CauseName(Cause cause);
std::string_view ActionName(Action action);

// The back-off a job failed by `e` gets with `action`: none for kFail; for
// kFailBackOff the setting (Job.RetryBackOff), raised to what the failure
// itself asks for (a kept lease's remaining time).
std::chrono::milliseconds RetryBackOff(Action action, const errors::Error& e, std::chrono::milliseconds setting);

// Sends a report (`send`) for `step`, again after the gateway's
// back-pressure, with back-off (50 ms doubling to 1 s, with jitter) while
// the next try can start before `deadline`. Returns the last try's status.
errors::Status SendReport(Step step, zeebe::Deadline deadline, const std::function<errors::Status()>& send);

}  // namespace service::flow
