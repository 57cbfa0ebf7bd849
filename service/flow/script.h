// Script templates: running a short ECMAScript handler with moment.js and
// Lodash loaded, and the two projections of its result.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/engine/script_engine.h"
#include "service/util/json/json.h"
#include "service/util/json/budget.h"

namespace service::flow {

// Writes the two standard-output lines of an evaluation ("脚本处理的值 ...",
// "脚本 ...") and evaluates `script` with `args`: EvaluateHere's work and
// error texts (engine/evaluate.h).
//
// Once UseScriptHelpers was called (the service does at start-up), the
// evaluation runs in a helper process (script_helper.h); otherwise on the
// calling thread.
errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args);

// One evaluation of DoScript's: the wrapper text and the handler's
// arguments.
struct ScriptCall {
  std::string script;
  std::vector<json::Value> args;
};

// DoScript for each call, in order, stopping after the first that fails;
// none starts after `budget_end` (fewer results then come back, the last
// one a success). Each evaluation writes its two lines and counts in the
// metrics as DoScript's does. With helpers, the calls travel to one helper
// together: one round trip for all instead of one each.
std::vector<errors::Result<ScriptValue>> DoScripts(std::span<const ScriptCall> calls,
                                                   std::chrono::steady_clock::time_point budget_end);

// The budget of the job the calling thread works on (json::Budget): while a
// scope is open, the results of its scripts are counted against it as they
// are decoded, and one past it fails with "脚本函数执行错误,script result
// too large: over the job's budget of …" (kind kJobLimit). Without a scope,
// each evaluation has a budget of its own with the defaults.
class JobBudgetScope {
 public:
  explicit JobBudgetScope(json::Budget& budget);
  ~JobBudgetScope();
  JobBudgetScope(const JobBudgetScope&) = delete;
  JobBudgetScope& operator=(const JobBudgetScope&) = delete;

 private:
  json::Budget* saved_;
};
// The open scope's budget on the calling thread, or null.
json::Budget* JobBudget();

}  // namespace service::flow
