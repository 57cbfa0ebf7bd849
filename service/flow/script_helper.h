// Script evaluations in helper processes.
//
// The engine decides by itself where an allocation failure is fatal (inside
// its regular expression compiler, its date formatting and elsewhere): a
// script that runs memory to its bound there aborts the whole process. So
// the service evaluates in helper processes that can die alone. Each handler
// thread has one helper, the service's own executable started in an internal
// mode (engine/helper_main.h); the two talk over a socketpair with small
// framed messages (engine/helper_frame.h). A helper runs one evaluation at a
// time with the usual engine set-up (precompiled libraries, a fresh global
// per evaluation, the memory account and the time limit). The service starts
// its helpers with its job worker, and a thread's next helper as soon as the
// last one ended; each readies its engine before its first request.
//
// The parent gives each evaluation the time limit plus one second; past it
// the helper is killed. A helper that dies, or is killed, fails only the
// evaluation it ran, and the next one gets a fresh helper. Deaths in a row
// make restarts back off; while no helper can be had, evaluations fail at
// once with a text that says so. A helper whose evaluation reached the memory
// bound is replaced, so that the memory goes back to the system. Helpers
// end with their thread, with the service (parent-death signal, end of the
// socket) and are always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/engine/script_engine.h"
#include "service/util/json/json.h"

namespace service::flow {

// From now on DoScript evaluates in helpers started from `executable` (the
// service passes "/proc/self/exe"). Call once, before the first evaluation.
void UseScriptHelpers(std::string executable);
bool ScriptHelpersInUse();

// Starts `count` helpers now (the service: one per handler thread, when its
// job worker starts), so that the first evaluations find a helper with its
// engine ready. A thread takes one of them on its first evaluation, or
// starts its own when none is left. Returns at once: the helpers ready their
// engines by themselves. Does nothing before UseScriptHelpers. The kernel
// ends a helper when the thread that started it ends, so call it from a
// thread that lives as long as the helpers are wanted (the main thread).
errors::Status StartScriptHelpers(int count);
// Kills and reaps the helpers started ahead that no thread took.
void StopScriptHelpers();

// How restarts back off after deaths in a row: the first restart is
// immediate, the next waits `first`, each one after twice as long, at most
// `most`. An evaluation that gets an answer ends the run of deaths.
struct HelperBackoff {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds most{5000};
};
void SetHelperBackoff(const HelperBackoff& backoff);

// The process ids of the helpers alive now.
std::vector<pid_t> ScriptHelperPids();

// One evaluation (EvaluateHere's work and error texts) in the calling
// thread's helper, under the limits in force (GetScriptLimits).
errors::Result<ScriptValue> EvaluateInHelper(std::string_view script, const std::vector<json::Value>& args);

}  // namespace service::flow
