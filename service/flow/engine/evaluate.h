// One script template evaluation on the calling thread: the work a helper
// process does for each request, and what the engine's own tests and
// benchmarks call directly.
#pragma once

#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/engine/script_engine.h"
#include "service/util/json/json.h"

namespace service::flow {

// Runs moment.js, Lodash and `script` (the wrapper text
// "function handler(c) { return ... }") in a fresh script state and calls
// handler(args...). Errors:
//   "脚本执行错误,<engine error>"      the program does not load
//   "脚本函数获取错误"                  handler is not a function
//   "脚本函数执行错误,<engine error>"  the call throws, runs too long or runs
//                                     out of memory
errors::Result<ScriptValue> EvaluateHere(std::string_view script, const std::vector<json::Value>& args);

}  // namespace service::flow
