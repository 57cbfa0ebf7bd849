// The modules a script finds in its global: `console` (its output capped per
// evaluation), `util` (format, inspect) and `require` for the two of them.
//
// Used inside service/flow/engine only.
#pragma once

#include <jsapi.h>

#include "service/flow/engine/internal/context.h"

namespace service::flow::engine {

// Defines `console` and `require` on a fresh global and keeps both modules
// in its reserved slots.
bool InstallModules(JSContext* cx, JS::HandleObject global);

// Writes the line that says how many console lines the running evaluation
// dropped, if it dropped any.
void ReportDroppedConsoleOutput(ThreadContext* tc);

}  // namespace service::flow::engine
