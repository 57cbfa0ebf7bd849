// SpiderMonkey behind ScriptState.
//
// One JSContext per thread, made on the thread's first evaluation. Each
// context keeps:
//   - an anchor global that never runs code; every evaluation's global is a
//     new compartment in the anchor's zone, so realms do not pile up zones and
//     the heap stays bounded by ordinary GCs;
//   - the two library texts compiled once into stencils: moment.js is
//     instantiated into every fresh global; Lodash runs once, in a frozen
//     library realm whose compartment every evaluation global shares
//     (library.h), or, if that realm cannot be built, into every global too;
//   - a watchdog thread that requests an interrupt when the running state
//     passes its time limit; the interrupt callback then stops the script;
//   - a memory account (script_memory.h) that counts everything the engine
//     allocates on the thread, GC cells and the buffers they own alike, and
//     refuses an allocation before it is taken once the running evaluation
//     would pass its bound; with the out-of-memory callback, a script that
//     allocates without end fails its own evaluation only. The engine's own
//     heap limit (JSGC_MAX_BYTES) stays set to the same figure as a second
//     line for the GC cells.
//
// The engine's files: this one holds the context and its lifecycle, the
// evaluation global and ScriptState; console.cpp the console, util and
// require natives; values.cpp the conversion of values in both directions;
// script_memory.cpp the allocator seam; script_watchdog.cpp the time limit.
#include "service/flow/engine/script_engine.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "service/flow/engine/internal/console.h"
#include "service/flow/engine/internal/context.h"
#include "service/flow/engine/internal/library.h"
#include "service/flow/engine/internal/values.h"
#include "service/flow/js/js.h"

namespace service::flow::engine {

using errors::Error;
using errors::Fail;
using errors::Kind;
using errors::Result;
using errors::Status;

namespace {

// Native stack the engine may use for script recursion before it reports
// "too much recursion". Threads have at least 8 MB here.
constexpr size_t kStackQuota = 2u << 20;
// The largest value the engine's heap cap takes.
constexpr uint32_t kNoEngineCap = 0xffffffffu;

// ---------------------------------------------------------------------------
// Process-wide engine state

std::mutex g_engine_mu;  // guards the four below and context creation
bool g_initialized = false;
bool g_shut_down = false;
int g_live_contexts = 0;

std::atomic<int64_t> g_time_limit_ms{10000};
std::atomic<size_t> g_heap_limit{size_t{256} << 20};

std::string LimitText(int64_t ms) {
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

thread_local std::unique_ptr<ThreadContext> t_context;

const JSClass kAnchorClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

RefPtr<JS::Stencil> CompileLibrary(JSContext* cx, std::string_view text, const char* name) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(name, 1).setForceFullParse();
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  return JS::CompileGlobalScriptToStencil(cx, options, source);
}

void ShutDownEngine() {
  // Helper work the engine queued and no runtime joined must be done before
  // the engine's helper state goes away.
  script_memory::RunWaitingHelperTasks();
  JS_ShutDown();
  g_shut_down = true;
}

void ShutDownAtExit() {
  std::lock_guard lock(g_engine_mu);
  if (g_initialized && !g_shut_down && g_live_contexts == 0) ShutDownEngine();
}

}  // namespace

Result<ThreadContext*> ThreadContext::ForThisThread() {
  if (t_context) return t_context.get();
  std::lock_guard lock(g_engine_mu);
  if (g_shut_down) return Fail(Error("script engine is shut down"));
  if (!g_initialized) {
    if (auto s = script_memory::InstallAllocatorSeam(); !s) return Fail(s.error());
    if (!JS_Init()) return Fail(Error("script engine failed to start"));
    script_memory::InstallHelperPool();
    g_initialized = true;
    // The engine's helper threads must be stopped before the process tears
    // down its statics. Contexts of threads that have ended are gone by
    // then, the main thread's included; if another thread still holds one,
    // the engine is left running.
    std::atexit(&ShutDownAtExit);
  }
  std::unique_ptr<ThreadContext> tc(new ThreadContext());
  if (auto s = tc->Init(); !s) return Fail(s.error());
  ++g_live_contexts;
  t_context = std::move(tc);
  return t_context.get();
}

void ThreadContext::DestroyForThisThread() { t_context.reset(); }

Status ThreadContext::Init() {
  // Everything the thread's engine allocates from here on is counted.
  account_.Bind();
  // The account bounds what an evaluation takes, the engine's own heap
  // included. The engine's cap stays at its largest: it would count what the
  // thread keeps between evaluations (the libraries) too, and once the heap
  // passes the trigger the cap sets, every new cell starts a full
  // collection, so a script holding a little under its bound crawled on for
  // a minute or more instead of running out of memory.
  cx_ = JS_NewContext(kNoEngineCap);
  if (cx_ == nullptr) return Fail(Error("script engine: cannot create a context"));
  JS_SetNativeStackQuota(cx_, kStackQuota);
  // Each evaluation leaves a few megabytes of garbage (the libraries'
  // functions and scripts). Collecting after 1 MB of allocation instead of
  // the default 30 keeps four busy threads near 50 MB resident in all, and
  // is faster too, since less memory is touched. The threshold only starts
  // a collection; a script that keeps more alive still gets its heap.
  JS_SetGCParameter(cx_, JSGC_ALLOCATION_THRESHOLD, 1);
  // The scripts are one-line expressions that run once: the interpreter
  // alone is fastest and keeps memory and system time down.
  JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
  JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_ENABLE, 0);
  JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_ION_ENABLE, 0);
  // Regular expressions too run from their bytecode. Otherwise a pattern
  // that runs a few times in an evaluation is compiled to machine code anew
  // in each fresh global (the libraries' start-up does so for a few every
  // time), and each compilation also switches the code pages' protection:
  // that costs more than the faster matching saves.
  JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_NATIVE_REGEXP_ENABLE, 0);
  if (!JS::InitSelfHostedCode(cx_)) return Fail(Error("script engine: cannot start the built-ins"));
  JS_SetContextPrivate(cx_, this);
  JS_AddInterruptCallback(cx_, &ThreadContext::OnInterrupt);
  JS::SetOutOfMemoryCallback(cx_, &ThreadContext::OnOutOfMemory, this);
  JS::SetGCSliceCallback(cx_, &ThreadContext::OnGCSlice);
  JS::SetGCNurseryCollectionCallback(cx_, &ThreadContext::OnNurseryCollection);
  // Without a queue the engine has nowhere to put a promise reaction and
  // crashes on the first one.
  jobs_.emplace(cx_);
  JS::SetJobQueue(cx_, &*jobs_);

  JS::RealmOptions options;
  JSObject* anchor = JS_NewGlobalObject(cx_, &kAnchorClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (anchor == nullptr) return Fail(Error("script engine: cannot create the anchor global"));
  anchor_.emplace(cx_, anchor);
  {
    JSAutoRealm ar(cx_, anchor);
    moment_ = CompileLibrary(cx_, js::Moment, "moment.js");
    lodash_ = CompileLibrary(cx_, js::Lodash, "lodash.min.js");
    if (!moment_ || !lodash_) {
      JS_ClearPendingException(cx_);
      return Fail(Error("script engine: cannot compile the libraries"));
    }
  }
  watchdog_.emplace(&ThreadContext::OnTimeLimit, this);
  eval_global.emplace(cx_);
  eval_lodash.emplace(cx_);
  EnsureLibrary();
  return {};
}

ThreadContext::~ThreadContext() {
  watchdog_.reset();
  eval_global.reset();
  eval_lodash.reset();
  library_lodash_.reset();
  library_.reset();
  moment_ = nullptr;
  lodash_ = nullptr;
  jobs_.reset();
  anchor_.reset();
  if (cx_ != nullptr) {
    JS_DestroyContext(cx_);
    std::lock_guard lock(g_engine_mu);
    --g_live_contexts;
  }
  script_memory::Account::Unbind();
}

// The watchdog's thread: the script's thread stops at its next interrupt
// check.
void ThreadContext::OnTimeLimit(void* data) { JS_RequestInterruptCallback(static_cast<ThreadContext*>(data)->cx_); }

void ThreadContext::Arm(std::chrono::milliseconds limit) {
  limit_ms_ = limit.count();
  unique_ids = 0;
  oom_ = false;
  console_written = 0;
  console_dropped = 0;
  account_.Arm(g_heap_limit.load());
  watchdog_->Arm(limit);
}

void ThreadContext::Disarm() {
  account_.Disarm();
  watchdog_->Disarm();
}

namespace {

// Collects the thread's garbage and frees it on this thread, so that its
// memory account sees the frees: the second collection runs the freeing that
// the first one queued for the helper pool.
void CollectAll(JSContext* cx) {
  JS_GC(cx);
  JS_GC(cx);
}

}  // namespace

bool ThreadContext::OnInterrupt(JSContext* cx) {
  auto* self = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (self == nullptr) return true;
  // Returning false ends the running script without a catchable exception.
  if (self->timed_out()) return false;
  if (self->account_.over()) {
    // Garbage counts until it is collected: collect before giving up.
    CollectAll(cx);
    if (!self->account_.Recheck()) {
      self->oom_ = true;
      return false;
    }
  }
  return true;
}

void ThreadContext::OnOutOfMemory(JSContext*, void* data) {
  static_cast<ThreadContext*>(data)->oom_ = true;
}

// Called inside an allocation: only asks the thread to stop at its next
// interrupt check.
void ThreadContext::OnMemoryOver(void* data) {
  auto* self = static_cast<ThreadContext*>(data);
  if (self->cx_ != nullptr) JS_RequestInterruptCallbackCanWait(self->cx_);
}

void ThreadContext::OnGCSlice(JSContext* cx, JS::GCProgress progress, const JS::GCDescription&) {
  auto* self = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (self == nullptr) return;
  if (progress == JS::GC_SLICE_BEGIN) self->account_.EnterCollection();
  if (progress == JS::GC_SLICE_END) self->account_.LeaveCollection();
}

void ThreadContext::OnNurseryCollection(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
  auto* self = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (self == nullptr) return;
  if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_START) self->account_.EnterCollection();
  if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END) self->account_.LeaveCollection();
}

void ThreadContext::EnsureLibrary() {
  if (library_ || library_failed_) return;
  JS::RootedObject anchor(cx_, anchor_->get());
  JS::RootedObject library(cx_, NewLibraryRealm(cx_, anchor, lodash_.get()));
  JS::RootedObject lodash(cx_, library ? LibraryLodash(cx_, library) : nullptr);
  if (!library || !lodash) {
    // Each evaluation loads Lodash itself, as it would without this realm.
    JS_ClearPendingException(cx_);
    library_failed_ = true;
    CollectAll(cx_);
    return;
  }
  library_.emplace(cx_, library);
  library_lodash_.emplace(cx_, lodash);
  // Building leaves garbage (Lodash's start-up, the freezing walk); what
  // stays is the base the thread keeps.
  CollectAll(cx_);
  library_base_ = account_.used();
}

void ThreadContext::DropLibrary() {
  library_lodash_.reset();
  library_.reset();
}

void ThreadContext::Recover() {
  JS_ClearPendingException(cx_);
  // The evaluation may have been stopped in the middle of Lodash's code,
  // which keeps caches in its closures: the next one gets a new realm.
  DropLibrary();
  // The next evaluation starts from what the thread held before this one.
  CollectAll(cx_);
}

// ---------------------------------------------------------------------------
// Error texts

namespace {

// The engine's text of the pending exception, or of the reason the script
// was stopped. Clears the pending exception.
std::string TakeErrorText(JSContext* cx) {
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (tc->timed_out()) {
    JS_ClearPendingException(cx);
    return fmt::format("script ran longer than {}", LimitText(tc->limit_ms()));
  }
  if (tc->out_of_memory() || JS_IsThrowingOutOfMemory(cx)) {
    JS_ClearPendingException(cx);
    return "script ran out of memory";
  }
  if (!JS_IsExceptionPending(cx)) return "script was terminated";
  JS::ExceptionStack exn(cx);
  if (!JS::StealPendingExceptionStack(cx, &exn)) {
    JS_ClearPendingException(cx);
    return "unknown script error";
  }
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, exn, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    if (tc->timed_out()) return fmt::format("script ran longer than {}", LimitText(tc->limit_ms()));
    return "uncaught exception";
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "uncaught exception";
  if (const JSErrorReport* r = report.report(); r != nullptr && r->lineno > 0) {
    text += fmt::format(" (line {}, column {})", r->lineno, r->column + 1);
  }
  return text;
}

}  // namespace

Error EngineError(JSContext* cx) {
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  Kind kind = tc->timed_out()                                          ? Kind::kTimeout
              : (tc->out_of_memory() || JS_IsThrowingOutOfMemory(cx)) ? Kind::kOutOfMemory
                                                                      : Kind::kPlain;
  return Error(TakeErrorText(cx), kind);
}

// ---------------------------------------------------------------------------
// The evaluation global and the libraries loaded on first use

namespace {

bool RunStencil(JSContext* cx, JS::Stencil* stencil) {
  JS::InstantiateOptions options;
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, options, stencil));
  if (!script) return false;
  JS::RootedValue rval(cx);
  return JS_ExecuteScript(cx, script, &rval);
}

// Runs the pending libraries named by `bits`, moment.js first. Each is marked
// loaded before it runs, so its own lookups of its global do not come back
// here.
bool LoadPending(JSContext* cx, JS::HandleObject global, int32_t bits) {
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  JS::Value slot = JS::GetReservedSlot(global, kSlotPending);
  int32_t pending = slot.isInt32() ? slot.toInt32() : 0;
  bits &= pending;
  if (bits == 0) return true;
  JS::SetReservedSlot(global, kSlotPending, JS::Int32Value(pending & ~bits));
  // A lookup from the library realm's code (noConflict) may get here.
  JSAutoRealm ar(cx, global);
  if ((bits & kPendingMoment) && !RunStencil(cx, tc->moment())) return false;
  if (bits & kPendingLodash) {
    JSObject* library = tc->library();
    if (library == nullptr || JS::GetCompartment(library) != JS::GetCompartment(global)) {
      return RunStencil(cx, tc->lodash());
    }
    // What Lodash's own start-up leaves on a global: `_`, writable,
    // enumerable and configurable.
    JS::RootedObject frozen(cx, tc->library_lodash());
    JS::RootedObject lodash(cx, NewEvaluationLodash(cx, frozen));
    if (!lodash) return false;
    tc->eval_lodash->set(lodash);
    if (!JS_DefineProperty(cx, global, "_", lodash, JSPROP_ENUMERATE)) return false;
  }
  return true;
}

bool ResolveGlobal(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  if (!JS_ResolveStandardClass(cx, obj, id, resolved)) return false;
  if (*resolved || !id.isString()) return true;
  int32_t bits = 0;
  if (JS_LinearStringEqualsLiteral(id.toLinearString(), "moment")) bits = kPendingMoment;
  if (JS_LinearStringEqualsLiteral(id.toLinearString(), "_")) bits = kPendingLodash;
  if (bits == 0) return true;
  if (!LoadPending(cx, obj, bits)) return false;
  bool has = false;
  if (!JS_AlreadyHasOwnPropertyById(cx, obj, id, &has)) return false;
  *resolved = has;
  return true;
}

bool EnumerateGlobal(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector properties,
                     bool enumerable_only) {
  if (!LoadPending(cx, obj, kPendingMoment | kPendingLodash)) return false;
  return JS_NewEnumerateStandardClasses(cx, obj, properties, enumerable_only);
}

const JSClassOps kLazyGlobalOps = {
    nullptr,          // addProperty
    nullptr,          // delProperty
    nullptr,          // enumerate
    EnumerateGlobal,  // newEnumerate
    ResolveGlobal,    // resolve
    nullptr,          // mayResolve: any name may resolve
    nullptr,          // finalize
    nullptr,          // call
    nullptr,          // construct
    JS_GlobalObjectTraceHook,
};

const JSClass kEagerGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
const JSClass kLazyGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kLazyGlobalOps, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace service::flow::engine

namespace service::flow {

using namespace engine;

// ---------------------------------------------------------------------------
// ScriptState

struct ScriptState::Impl {
  ThreadContext* tc = nullptr;
  JSContext* cx = nullptr;
  std::optional<JS::PersistentRootedObject> global;
  std::optional<JSAutoRealm> realm;
  bool failed_hard = false;  // ran out of time or memory

  ~Impl() {
    realm.reset();
    global.reset();
    if (tc != nullptr) {
      tc->eval_global->set(nullptr);
      tc->eval_lodash->set(nullptr);
      tc->DropPromiseJobs();
      tc->Disarm();
      ReportDroppedConsoleOutput(tc);
      if (failed_hard || tc->timed_out() || tc->out_of_memory()) {
        tc->Recover();
      } else {
        JS_MaybeGC(cx);
        DropLibraryIfItHoldsMuch();
      }
      tc->busy = false;
    }
  }

  // Lodash caches what scripts hand it (the paths of _.get and _.set, up to
  // 500 of them, of any length) in its closures, out of the freezing's
  // reach: a library realm that has come to hold more than this beyond what
  // it held when built is dropped, and the next evaluation gets a new one
  // (a few milliseconds).
  static constexpr int64_t kLibraryGrowthBytes = int64_t{32} << 20;
  void DropLibraryIfItHoldsMuch() {
    if (tc->library() == nullptr || tc->memory_used() <= tc->library_base_bytes() + kLibraryGrowthBytes) return;
    CollectAll(cx);
    if (tc->memory_used() <= tc->library_base_bytes() + kLibraryGrowthBytes) return;
    tc->DropLibrary();
    CollectAll(cx);
  }

  void NoteFailure() {
    if (tc->timed_out() || tc->out_of_memory() || JS_IsThrowingOutOfMemory(cx)) failed_hard = true;
  }
};

ScriptState::ScriptState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptState::~ScriptState() = default;

Result<std::unique_ptr<ScriptState>> ScriptState::New(LibraryLoading loading) { return New(loading, loading); }

Result<std::unique_ptr<ScriptState>> ScriptState::New(LibraryLoading moment, LibraryLoading lodash) {
  auto tc = ThreadContext::ForThisThread();
  if (!tc) return Fail(tc.error());
  if ((*tc)->busy) return Fail(Error("script engine: this thread already runs a script"));
  // Outside the evaluation's limits: the library realm is the thread's.
  (*tc)->EnsureLibrary();
  auto impl = std::make_unique<Impl>();
  impl->tc = *tc;
  impl->cx = (*tc)->cx();
  impl->tc->busy = true;
  impl->tc->Arm(std::chrono::milliseconds(g_time_limit_ms.load()));
  JSContext* cx = impl->cx;

  int32_t pending = (moment == LibraryLoading::kOnFirstUse ? kPendingMoment : 0) |
                    (lodash == LibraryLoading::kOnFirstUse ? kPendingLodash : 0);
  JS::RealmOptions options;
  JSObject* library = impl->tc->library();
  if (library != nullptr && lodash == LibraryLoading::kEager) {
    // Lodash's objects are used without wrappers. A script that does not
    // name `_` gets a compartment of its own, as before the library realm:
    // realms added to the library's compartment make the evaluations that
    // use only moment.js slower; should it reach `_` after all, it loads
    // Lodash itself.
    options.creationOptions().setExistingCompartment(library);
    JS::RootedObject lib(cx, library);
    if (!ResetLibraryRealm(cx, lib)) {
      impl->NoteFailure();
      return Fail(EngineError(cx));
    }
  } else {
    options.creationOptions().setNewCompartmentInExistingZone(impl->tc->anchor());
  }
  const JSClass* cls = pending == 0 ? &kEagerGlobalClass : &kLazyGlobalClass;
  JSObject* global = JS_NewGlobalObject(cx, cls, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (global == nullptr) {
    impl->NoteFailure();
    return Fail(EngineError(cx));
  }
  impl->global.emplace(cx, global);
  impl->realm.emplace(cx, global);
  impl->tc->eval_global->set(global);
  JS::RootedObject g(cx, global);
  if (!InstallModules(cx, g)) {
    impl->NoteFailure();
    return Fail(EngineError(cx));
  }
  JS::SetReservedSlot(g, kSlotPending, JS::Int32Value(kPendingMoment | kPendingLodash));
  if (!LoadPending(cx, g, (kPendingMoment | kPendingLodash) & ~pending)) {
    impl->NoteFailure();
    return Fail(EngineError(cx));
  }
  return std::unique_ptr<ScriptState>(new ScriptState(std::move(impl)));
}

Status ScriptState::Run(std::string_view program) {
  JSContext* cx = impl_->cx;
  JS::CompileOptions options(cx);
  options.setFileAndLine("", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, program.data(), program.size(), JS::SourceOwnership::Borrowed)) {
    return Fail(EngineError(cx));
  }
  JS::RootedValue rval(cx);
  if (!JS::Evaluate(cx, options, source, &rval)) {
    impl_->NoteFailure();
    return Fail(EngineError(cx));
  }
  return {};
}

bool ScriptState::IsFunction(std::string_view name) {
  JSContext* cx = impl_->cx;
  JS::RootedObject global(cx, impl_->global->get());
  JS::RootedValue v(cx);
  std::string n(name);
  if (!JS_GetProperty(cx, global, n.c_str(), &v)) {
    impl_->NoteFailure();
    JS_ClearPendingException(cx);
    return false;
  }
  return v.isObject() && JS::IsCallable(&v.toObject());
}

Result<ScriptValue> ScriptState::Call(std::string_view name, const std::vector<json::Value>& args) {
  JSContext* cx = impl_->cx;
  auto fail = [&]() -> Result<ScriptValue> {
    impl_->NoteFailure();
    return Fail(EngineError(cx));
  };
  JS::RootedObject global(cx, impl_->global->get());
  JS::RootedValue fn(cx);
  std::string n(name);
  if (!JS_GetProperty(cx, global, n.c_str(), &fn)) return fail();

  Registry reg(cx);
  reg.map = JS::NewWeakMapObject(cx);
  if (!reg.map) return fail();
  JS::RootedValueVector argv(cx);
  if (!argv.resize(args.size())) return fail();
  for (size_t i = 0; i < args.size(); ++i) {
    if (!ToScript(cx, args[i], argv[i], reg, 0)) return fail();
  }
  JS::RootedValue result(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, argv, &result)) return fail();
  if (!impl_->tc->RunPromiseJobs()) return fail();
  // A promise reaction turns a refused allocation into a rejection, which a
  // script can ignore; the evaluation still ran out of memory.
  if (impl_->tc->out_of_memory()) return fail();

  ScriptValue value;
  if (!FromScript(cx, reg, result, value)) return fail();
  if (impl_->tc->timed_out()) return fail();
  return value;
}

// ---------------------------------------------------------------------------
// Limits and the engine's end

void SetScriptLimits(const ScriptLimits& limits) {
  g_time_limit_ms.store(limits.time.count());
  g_heap_limit.store(limits.heap_bytes);
}

ScriptLimits GetScriptLimits() {
  return ScriptLimits{std::chrono::milliseconds(g_time_limit_ms.load()), g_heap_limit.load()};
}

Status PrepareScriptEngine() {
  if (auto tc = ThreadContext::ForThisThread(); !tc) return Fail(tc.error());
  return {};
}

size_t ScriptHeapBytes() {
  if (!t_context) return 0;
  return JS_GetGCParameter(t_context->cx(), JSGC_BYTES);
}

void ShrinkScriptMemory() {
  if (t_context && !t_context->busy) {
    JS::PrepareForFullGC(t_context->cx());
    JS::NonIncrementalGC(t_context->cx(), JS::GCOptions::Shrink, JS::GCReason::API);
    // The frees the collection queued run on this thread (see CollectAll).
    JS_GC(t_context->cx());
  }
  ::malloc_trim(0);
}

Status ShutdownScriptEngine() {
  if (t_context && t_context->busy) return Fail(Error("script engine: a script is still running"));
  ThreadContext::DestroyForThisThread();
  std::lock_guard lock(g_engine_mu);
  if (g_live_contexts > 0) {
    return Fail(errors::Errorf("script engine: {} thread(s) still hold a context", g_live_contexts));
  }
  if (g_initialized && !g_shut_down) ShutDownEngine();
  g_shut_down = true;
  return {};
}

}  // namespace service::flow
