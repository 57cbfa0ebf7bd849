// The ECMAScript engine behind DoScript, reduced to the few operations the
// script templates need: make a fresh state with `require`, `console` and the
// two libraries, run a program in it, ask whether a global is a function, call
// it and convert the result into its two projections.
//
// Threads: every thread that evaluates scripts gets its own engine context,
// made on first use and destroyed when the thread ends (or by
// ShutdownScriptEngine on the calling thread). A context never moves between
// threads, and a ScriptState belongs to the thread that made it. One state at
// a time per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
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

struct ScriptLimits {
  // Longest a state may run, from its creation to its destruction: library
  // start-up, program, call and the conversion of the result.
  std::chrono::milliseconds time{10000};
  // Most memory one evaluation may take: everything the engine allocates for
  // it (GC cells, string and array buffers, array buffer contents), counted
  // on its own thread and refused before it is taken. Garbage counts until
  // it is collected. The evaluation fails with "script ran out of memory".
  std::size_t heap_bytes = std::size_t{256} << 20;
};

// The limits every evaluation runs under. Safe to call from any thread.
void SetScriptLimits(const ScriptLimits& limits);
ScriptLimits GetScriptLimits();

// How the two libraries enter a fresh state.
enum class LibraryLoading {
  // Both run while the state is made, moment.js first.
  kEager,
  // Each runs the first time its global (`moment`, `_`) is looked up or the
  // global object's properties are listed.
  kOnFirstUse,
};

class ScriptState {
 public:
  // A fresh global on the calling thread, with `require`, `console` and the
  // libraries. The error text is the engine's (a library that throws, the
  // time limit, running out of memory, the engine being shut down).
  static errors::Result<std::unique_ptr<ScriptState>> New(LibraryLoading loading);
  // The same with a choice per library. Libraries loaded up front run in
  // their usual order, moment.js first.
  static errors::Result<std::unique_ptr<ScriptState>> New(LibraryLoading moment, LibraryLoading lodash);
  ~ScriptState();
  ScriptState(const ScriptState&) = delete;
  ScriptState& operator=(const ScriptState&) = delete;

  // Runs a program text (no file name). The error text is the engine's.
  errors::Status Run(std::string_view program);
  // Whether the global `name` holds a callable value.
  bool IsFunction(std::string_view name);
  // Calls the global function `name` with `this` undefined and the arguments
  // converted to script values, and returns both projections of the result.
  errors::Result<ScriptValue> Call(std::string_view name, const std::vector<json::Value>& args);

  struct Impl;

 private:
  explicit ScriptState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the console output of evaluations on the calling thread goes: to
// `sink` (called with whole lines), or with no sink to the process's
// standard error.
using ConsoleSink = void (*)(std::string_view text, void* data);
void SetConsoleSink(ConsoleSink sink, void* data);

// Makes the calling thread's engine context now (the engine's start and the
// compilation of the two libraries) instead of on its first evaluation. The
// error text is the engine's.
errors::Status PrepareScriptEngine();

// The engine's heap in use on the calling thread, in bytes (0 before its
// first evaluation).
std::size_t ScriptHeapBytes();

// Gives the memory the calling thread's engine holds free back to the system:
// a shrinking collection (empty chunks released), then the C library's free
// pages. A few milliseconds; the helper calls it after answering an
// evaluation that grew it by much.
void ShrinkScriptMemory();

// Ends the engine for the process: destroys the calling thread's context and
// shuts the engine down. Call it at stop, after every other thread that ran
// scripts has ended; it fails, and shuts nothing down, while another thread
// still holds a context. Evaluations after it fail.
errors::Status ShutdownScriptEngine();

}  // namespace service::flow
