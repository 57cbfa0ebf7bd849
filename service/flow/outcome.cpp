#include "service/flow/internal/outcome.h"

#include <algorithm>
#include <array>
#include <random>
#include <thread>

namespace service::flow {

namespace {

using errors::Kind;
using std::chrono::milliseconds;

// Input faults fail fast: the engine's retries would only repeat them.
// Infrastructure faults fail with a back-off, so a short outage costs a
// retry, not all of them. A report the gateway pushes back on is sent
// again: a done job is never failed for it.
constexpr std::array kTable{
    OutcomeRow{Step::kDecode, Cause::kInput, Action::kFail},
    OutcomeRow{Step::kDecode, Cause::kInfrastructure, Action::kFailBackOff},
    OutcomeRow{Step::kDecode, Cause::kBackPressure, Action::kFailBackOff},
    OutcomeRow{Step::kDecode, Cause::kGone, Action::kFail},
    OutcomeRow{Step::kTemplates, Cause::kInput, Action::kFail},
    OutcomeRow{Step::kTemplates, Cause::kInfrastructure, Action::kFailBackOff},
    OutcomeRow{Step::kTemplates, Cause::kBackPressure, Action::kFailBackOff},
    OutcomeRow{Step::kTemplates, Cause::kGone, Action::kFail},
    OutcomeRow{Step::kHandler, Cause::kInput, Action::kFail},
    OutcomeRow{Step::kHandler, Cause::kInfrastructure, Action::kFailBackOff},
    OutcomeRow{Step::kHandler, Cause::kBackPressure, Action::kFailBackOff},
    OutcomeRow{Step::kHandler, Cause::kGone, Action::kFail},
    // A completion the gateway refuses for its content: the failure says why.
    OutcomeRow{Step::kComplete, Cause::kInput, Action::kFail},
    OutcomeRow{Step::kComplete, Cause::kInfrastructure, Action::kFailBackOff},
    OutcomeRow{Step::kComplete, Cause::kBackPressure, Action::kRetryReport},
    // Taken over after its timeout (perhaps by another replica) or cancelled:
    // a failure would take a retry from its new holder.
    OutcomeRow{Step::kComplete, Cause::kGone, Action::kDrop},
    OutcomeRow{Step::kFail, Cause::kInput, Action::kLeave},
    OutcomeRow{Step::kFail, Cause::kInfrastructure, Action::kLeave},
    OutcomeRow{Step::kFail, Cause::kBackPressure, Action::kRetryReport},
    OutcomeRow{Step::kFail, Cause::kGone, Action::kDrop},
};

}  // namespace

std::span<const OutcomeRow> OutcomeTable() { return kTable; }

Cause CauseOf(const errors::Error& e) {
  switch (e.kind()) {
    case Kind::kBackPressure:
      return Cause::kBackPressure;
    case Kind::kNotFound:
      return Cause::kGone;
    case Kind::kInfrastructure:
    case Kind::kUnknownOutcome:
    case Kind::kTimeout:
    case Kind::kCanceled:
      return Cause::kInfrastructure;
    default:
      return Cause::kInput;
  }
}

Action Decide(Step step, Cause cause) {
  for (const OutcomeRow& row : kTable) {
    if (row.step == step && row.cause == cause) return row.action;
  }
  return Action::kFail;  // unreachable: the table has every pair (a test checks)
}

std::string_view StepName(Step step) {
  switch (step) {
    case Step::kDecode: return "decode";
    case Step::kTemplates: return "templates";
    case Step::kHandler: return "handler";
    case Step::kComplete: return "complete";
    case Step::kFail: return "fail";
  }
  return "?";
}

std::string_view CauseName(Cause cause) {
  switch (cause) {
    case Cause::kInput: return "input";
    case Cause::kInfrastructure: return "infrastructure";
    case Cause::kBackPressure: return "back-pressure";
    case Cause::kGone: return "gone";
  }
  return "?";
}

std::string_view ActionName(Action action) {
  switch (action) {
    case Action::kFail: return "fail, retries-1, no back-off";
    case Action::kFailBackOff: return "fail, retries-1, retry back-off";
    case Action::kRetryReport: return "send the report again until the report deadline";
    case Action::kDrop: return "drop, one warning";
    case Action::kLeave: return "leave to its timeout, one error record";
  }
  return "?";
}

milliseconds RetryBackOff(Action action, const errors::Error& e, milliseconds setting) {
  if (action != Action::kFailBackOff) return milliseconds(0);
  return std::max({setting, e.retryAfter(), milliseconds(0)});
}

errors::Status SendReport(Step step, zeebe::Deadline deadline, const std::function<errors::Status()>& send) {
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  milliseconds backoff{50};
  while (true) {
    errors::Status sent = send();
    if (sent || Decide(step, CauseOf(sent.error())) != Action::kRetryReport) return sent;
    const auto wait = milliseconds(static_cast<int64_t>(static_cast<double>(backoff.count()) * jitter(random)));
    if (std::chrono::steady_clock::now() + wait >= deadline) return sent;
    std::this_thread::sleep_for(wait);
    backoff = std::min(backoff * 2, milliseconds(1000));
  }
}

}  // namespace service::flow
