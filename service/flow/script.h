// Script templates: running a short ECMAScript handler with moment.js and
// Lodash loaded, and the two projections of its result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/engine/script_engine.h"
#include "service/util/json/json.h"

namespace service::flow {

// Writes the two standard-output lines of an evaluation ("脚本处理的值 ...",
// "脚本 ...") and evaluates `script` with `args`: EvaluateHere's work and
// error texts (engine/evaluate.h).
//
// Once UseScriptHelpers was called (the service does at start-up), the
// evaluation runs in a helper process (script_helper.h); otherwise on the
// calling thread.
errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args);

}  // namespace service::flow
