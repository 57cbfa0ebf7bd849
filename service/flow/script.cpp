// DoScript: one script template evaluation in a fresh script state.
#include "service/flow/script.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "service/errors/quote.h"
#include "service/flow/engine/evaluate.h"
#include "service/flow/engine/script_engine.h"
#include "service/flow/script_helper.h"
#include "service/metrics/metrics.h"

namespace service::flow {
namespace {

void WriteLine(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Readable(const std::vector<json::Value>& args) {
  json::Value list = json::Value::array();
  for (const auto& a : args) list.push_back(a);
  if (auto text = json::Marshal(list)) return *text;
  return list.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

errors::Result<ScriptValue> Evaluate(std::string_view script, const std::vector<json::Value>& args);
void WriteLines(std::string_view script, const std::vector<json::Value>& args);

metrics::ScriptStop StopOf(const errors::Result<ScriptValue>& result) {
  if (result) return metrics::ScriptStop::kNone;
  if (result.error().is(errors::Kind::kTimeout)) return metrics::ScriptStop::kTime;
  if (result.error().is(errors::Kind::kOutOfMemory)) return metrics::ScriptStop::kMemory;
  return metrics::ScriptStop::kNone;
}

}  // namespace

namespace {
thread_local json::Budget* t_job_budget = nullptr;
}  // namespace

JobBudgetScope::JobBudgetScope(json::Budget& budget) : saved_(t_job_budget) { t_job_budget = &budget; }
JobBudgetScope::~JobBudgetScope() { t_job_budget = saved_; }
json::Budget* JobBudget() { return t_job_budget; }

errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args) {
  const auto started = metrics::Start();
  auto result = Evaluate(script, args);
  metrics::ScriptEvaluated(started, StopOf(result));
  return result;
}

std::vector<errors::Result<ScriptValue>> DoScripts(std::span<const ScriptCall> calls,
                                                   std::chrono::steady_clock::time_point budget_end) {
  std::vector<errors::Result<ScriptValue>> results;
  if (!ScriptHelpersInUse()) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i > 0 && std::chrono::steady_clock::now() >= budget_end) break;
      results.push_back(DoScript(calls[i].script, calls[i].args));
      if (!results.back()) break;
    }
    return results;
  }
  // The lines of an evaluation are written when its answer comes, before
  // its console output, as DoScript writes them: only evaluations that ran
  // show.
  // An evaluation's duration is the time from the answer before it (or the
  // request) to its own.
  std::vector<std::chrono::steady_clock::duration> durations;
  auto last = std::chrono::steady_clock::now();
  results = EvaluateBatchInHelper(calls, budget_end, [&](size_t i) {
    const auto now = std::chrono::steady_clock::now();
    durations.push_back(now - last);
    last = now;
    WriteLines(calls[i].script, calls[i].args);
  });
  for (size_t i = 0; i < results.size(); ++i) {
    const bool timed = metrics::Start() != metrics::Clock::time_point() && i < durations.size();
    const auto started = timed ? metrics::Clock::now() - durations[i] : metrics::Clock::time_point();
    metrics::ScriptEvaluated(started, StopOf(results[i]));
  }
  return results;
}

namespace {

void WriteLines(std::string_view script, const std::vector<json::Value>& args) {
  // Cut like a value in a log record: a large variable or script must not
  // become a line of many megabytes.
  WriteLine("脚本处理的值 " + errors::Cut(Readable(args)));
  WriteLine("脚本 " + errors::Cut(script));
}

errors::Result<ScriptValue> Evaluate(std::string_view script, const std::vector<json::Value>& args) {
  WriteLines(script, args);
  if (ScriptHelpersInUse()) return EvaluateInHelper(script, args);
  return EvaluateHere(script, args);
}

}  // namespace

}  // namespace service::flow
