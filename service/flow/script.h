// Script templates: running a short ECMAScript handler with moment.js and
// Lodash loaded, and the two projections of its result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/script_engine.h"
#include "service/util/json/json.h"

namespace service::flow {

// Runs moment.js, Lodash and `script` (the wrapper text
// "function handler(c) { return ... }") in a fresh script state and calls
// handler(args...). Errors:
//   "脚本执行错误,<engine error>"      the program does not load
//   "脚本函数获取错误"                  handler is not a function
//   "脚本函数执行错误,<engine error>"  the call throws, runs too long or runs
//                                     out of memory
//
// Once UseScriptHelpers was called (the service does at start-up), the
// evaluation runs in a helper process (script_helper.h); otherwise on the
// calling thread.
errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args);

// What DoScript does after writing its two standard-output lines, on the
// calling thread: the evaluation and its error texts. A helper process runs
// this.
errors::Result<ScriptValue> EvaluateHere(std::string_view script, const std::vector<json::Value>& args);

}  // namespace service::flow
