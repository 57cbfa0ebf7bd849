// The flow job pipeline: everything about a workflow-engine job that is the
// same for every task type. Read the task's configuration and the flow's
// variables, find the project, resolve the templates, call the task's
// handler, then complete the job (with the handler's result stored under the
// element id) or fail it with a message that tells what went wrong.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/flow/template.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/json/budget.h"
#include "service/util/json/json.h"

namespace service::flow {

// The task-specific step: (project id, converted configuration) -> result map
// (an object, or none) or an error. A present, non-empty result is stored in
// the variables under the job's element id.
using Handler = std::function<errors::Result<std::optional<json::Value>>(std::string_view projectID,
                                                                         const json::Value& data)>;

// A job's own steps, everything but its report: decode the custom headers
// and the variables, find the project, resolve the configuration's
// templates, run the handler and store its result in the variables. The
// pipeline runs them for every job, and `ostrel try` runs them (with a
// handler that writes nothing) to show what a job would do.
struct Steps {
  // The step that ran last, the failing one after an error: "headers",
  // "variables", "project", "configuration", "templates" or "handler".
  std::string step;
  std::string projectID;
  // The configuration after its templates; set once they are resolved.
  std::optional<json::Value> data;
  // The variables the completion carries, with the handler's result.
  json::Value variables;
  // The handler ran (its error, if any, is the steps' error).
  bool handled = false;
  // What the job's decoded values took (the budget's estimate).
  uint64_t decodedBytes = 0;
  // For a failing template: its string and where it sits in the
  // configuration.
  TemplateFailure failedTemplate;
};
// What one job may bring into the service: its variables and its scripts'
// results are counted against one budget while they are decoded
// (json::Budget; Job.BudgetValues and Job.BudgetBytes).
struct DecodeBudget {
  uint64_t values = json::Budget::kDefaultValues;
  uint64_t bytes = json::Budget::kDefaultBytes;
};
errors::Status RunSteps(api::Client& apiClient, const zeebe::Job& job, const Handler& handler, Steps& out,
                        const DecodeBudget& budget = {});

// How long the final report (completion, and a failure report after a failed
// completion) may take in all. The limit starts when the handler has
// returned, so slow REST calls inside the handler cannot use up the time the
// report needs. Failure messages are cut to errors::kMaxQuoted bytes.
inline constexpr std::chrono::seconds kReportTimeout{10};

// How long the engine waits before it hands out again a job failed by the
// service's trouble (Redis, the platform, the gateway), by default: a short
// outage costs the job one retry, not all of them. Job.RetryBackOff.
inline constexpr std::chrono::seconds kRetryBackOff{10};

// Runs the pipeline for one job and reports the outcome itself: completes the
// job, or fails it through FailJob with the error text, logging both. What
// is sent for a failure is the job-outcome table's (outcome.h);
// `retryBackOff` is the back-off of a failure the table gives one.
struct FlowSettings {
  std::chrono::milliseconds retryBackOff = kRetryBackOff;
  DecodeBudget budget;
};
void Flow(std::chrono::milliseconds reportTimeout, zeebe::JobClient& client, const zeebe::Job* job,
          api::Client& apiClient, const Handler& handler, const FlowSettings& settings = {});

// The pipeline proper; the first failing step ends it with its message.
// `reportDeadline` is set when the handler returns: the end of the time the
// completion and a failure report after it may take together.
// `completionSent`, when given, tells whether the completion went out (so a
// failure's kind is the gateway's answer to it, not a step's); `step`, when
// given, receives the step that ran last (Steps::step).
errors::Status flowHandler(std::chrono::milliseconds reportTimeout, zeebe::JobClient& client,
                           const zeebe::Job* job, api::Client& apiClient, const Handler& handler,
                           std::optional<zeebe::Deadline>& reportDeadline, bool* completionSent = nullptr,
                           std::string* step = nullptr, const DecodeBudget& budget = {});

// A readable rendering of a value for debug records: maps as
// map[key:value ...] with sorted keys, lists as [a b], texts bare, null as <nil>.
std::string Readable(const json::Value& v);

}  // namespace service::flow
