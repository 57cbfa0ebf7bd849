// Script evaluations in helper processes.
//
// The engine decides by itself where an allocation failure is fatal (inside
// its regular expression compiler, its date formatting and elsewhere): a
// script that runs memory to its bound there aborts the whole process. So
// the service evaluates in helper processes that can die alone: the
// service's own executable started in an internal mode (engine/helper_main.h);
// the two talk over a socketpair with small framed messages
// (engine/helper_frame.h). A helper runs one evaluation at a time with the
// usual engine set-up (precompiled libraries, a fresh global per evaluation,
// the memory account and the time limit).
//
// Helpers come with scripts: none runs until the first evaluation. Then they
// are kept warm for the threads that evaluate (at most the figure given to
// StartScriptHelpers); one idle longer than the idle bound ends, but one is
// always kept once evaluations have come. An evaluation that finds no helper
// ready waits for one within its own time limit.
//
// The parent gives each evaluation the time limit plus one second; past it
// the helper stopped answering and is killed. A helper that dies, or is
// killed, while it runs an evaluation fails only that evaluation; a fresh
// helper takes its place at once. Helpers that die without a script (while
// idle, at their start) make restarts back off; an evaluation that finds no
// helper within its time limit then fails as the engine's trouble
// (errors::Kind::kInfrastructure), not the job's. A helper whose evaluation
// reached the memory bound, or grew its memory by more than 64 MB, is
// replaced so that the memory goes back to the system. Helpers are in a
// process group of their own, start with only the environment the engine
// reads, end with the service (parent-death signal, end of the socket) and
// are always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/engine/script_engine.h"
#include "service/flow/script.h"
#include "service/util/json/json.h"

namespace service::flow {

// From now on DoScript evaluates in helpers started from `executable` (the
// service passes "/proc/self/exe"). Call once, before the first evaluation.
void UseScriptHelpers(std::string executable);
bool ScriptHelpersInUse();

// At most `count` helpers at once (the service: one per handler thread). It
// starts none: helpers come with the first evaluation. Until it is called,
// at most 16.
errors::Status StartScriptHelpers(int count);
// Kills and reaps the idle helpers and ends the thread that keeps them. Call
// it when no evaluation runs (the service: after its handler threads
// ended); a later evaluation starts helpers again.
void StopScriptHelpers();

// How long a helper may stay idle before it is ended (one is always kept).
inline constexpr std::chrono::milliseconds kHelperIdleLimit = std::chrono::minutes(5);
// For tests: another idle bound.
void SetHelperIdleLimit(std::chrono::milliseconds limit);

// How restarts back off after deaths in a row of helpers that ran no script
// (or could not start): the first restart is immediate, the next waits
// `first`, each one after twice as long, at most `most`. An evaluation that
// gets an answer ends the run of deaths.
struct HelperBackoff {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds most{5000};
};
void SetHelperBackoff(const HelperBackoff& backoff);

// Asks for the service's free memory to go back to the system soon: 1 s
// and 5 s from now (the C library keeps the pages of freed small blocks).
// Called after a job that decoded more than kLargeJobBytes (its variables
// and script results). Cheap: the trims run on the helpers' keeper thread.
void ReturnFreeMemorySoon();
inline constexpr uint64_t kLargeJobBytes = uint64_t{1} << 20;

// The process ids of the helpers alive now.
std::vector<pid_t> ScriptHelperPids();

// One evaluation (EvaluateHere's work and error texts) in the calling
// thread's helper, under the limits in force (GetScriptLimits).
errors::Result<ScriptValue> EvaluateInHelper(std::string_view script, const std::vector<json::Value>& args);

// Several evaluations in order, each as EvaluateInHelper would run it, sent
// to one helper in one request (up to helper_frame::kMaxBatch a request,
// and split further when a request would pass the frame bound). Returns the
// results of those that ran, in order: it stops after the first that
// failed, and starts none after `budget_end` (then fewer results come
// back, the last one a success). `before_answer(i)` is called before the
// i-th result is taken in (and its console output written).
std::vector<errors::Result<ScriptValue>> EvaluateBatchInHelper(std::span<const ScriptCall> calls,
                                                               std::chrono::steady_clock::time_point budget_end,
                                                               const std::function<void(size_t)>& before_answer);

}  // namespace service::flow
