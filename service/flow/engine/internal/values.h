// Native values into script values and back.
//
// Used inside service/flow/engine only.
#pragma once

#include <jsapi.h>

#include <vector>

#include "service/flow/engine/script_engine.h"
#include "service/util/json/json.h"

namespace service::flow::engine {

struct Registry {
  explicit Registry(JSContext* cx) : map(cx) {}
  // Objects made from native maps and lists -> their index in `natives`.
  JS::RootedObject map;
  std::vector<const json::Value*> natives;
};

// `v` as a script value: maps and lists become fresh objects and arrays,
// remembered in `reg` so that one the script leaves unchanged converts back
// to the very same native value. False with the engine's error pending.
bool ToScript(JSContext* cx, const json::Value& v, JS::MutableHandleValue out, Registry& reg, int depth = 0);

// Both projections of a script's result (ScriptValue). False with the
// engine's error pending, for instance when the result is too large.
bool FromScript(JSContext* cx, Registry& reg, JS::HandleValue v, ScriptValue& out);

}  // namespace service::flow::engine
