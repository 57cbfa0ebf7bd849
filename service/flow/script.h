// Script templates: running a short ECMAScript handler with moment.js and
// Lodash loaded, and the two projections of its result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::flow {

// The value a script handler returned, in the two forms the template
// conversion uses.
struct ScriptValue {
  // Native form: undefined and null give null; a boolean a boolean; a number a
  // number (integral values as integers, others as doubles); a string its
  // text; an array a list and a plain object a map, members converted the same
  // way; a Date its point in time as an RFC 3339 text with the local offset
  // (fractional seconds to the millisecond, trailing zeros dropped); an object
  // made from a native map or list (c itself, or c["obj"]) that the script left
  // unchanged gives that map or list back.
  json::Value exported;
  // Text form: the ECMAScript ToString of the value.
  std::string text;
};

// Runs moment.js, Lodash and `script` (the wrapper text
// "function handler(c) { return ... }") in a fresh script state and calls
// handler(args...). Errors:
//   "脚本执行错误,<engine error>"      the program does not load
//   "脚本函数获取错误"                  handler is not a function
//   "脚本函数执行错误,<engine error>"  the call throws, runs too long or runs
//                                     out of memory
errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<json::Value>& args);

}  // namespace service::flow
