// SpiderMonkey behind ScriptState.
//
// One JSContext per thread, made on the thread's first evaluation. Each
// context keeps:
//   - an anchor global that never runs code; every evaluation's global is a
//     new compartment in the anchor's zone, so realms do not pile up zones and
//     the heap stays bounded by ordinary GCs;
//   - the two library texts compiled once into stencils, instantiated into
//     every fresh global;
//   - a watchdog thread that requests an interrupt when the running state
//     passes its time limit; the interrupt callback then stops the script;
//   - a memory account (script_memory.h) that counts everything the engine
//     allocates on the thread, GC cells and the buffers they own alike, and
//     refuses an allocation before it is taken once the running evaluation
//     would pass its bound; with the out-of-memory callback, a script that
//     allocates without end fails its own evaluation only. The engine's own
//     heap limit (JSGC_MAX_BYTES) stays set to the same figure as a second
//     line for the GC cells.
#include "service/flow/script_engine.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/CharacterEncoding.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/MemoryCallbacks.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/WeakMap.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "service/flow/js/js.h"
#include "service/flow/script_memory.h"
#include "service/flow/script_watchdog.h"

namespace service::flow {
namespace {

using errors::Error;
using errors::Fail;
using errors::Kind;
using errors::Result;
using errors::Status;

// Native stack the engine may use for script recursion before it reports
// "too much recursion". Threads have at least 8 MB here.
constexpr size_t kStackQuota = 2u << 20;
// Largest result (values in total) a script may hand back.
constexpr size_t kMaxExportedValues = 5'000'000;
// Most bytes of text a result may carry in each of its two forms (the
// strings and member names of the native value; the text form): a value
// meant for a configuration string, far above any real one.
constexpr size_t kMaxResultBytes = size_t{16} << 20;
// Deepest nesting accepted in either direction of the conversion.
constexpr int kMaxDepth = 2000;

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

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

thread_local ConsoleSink t_console_sink = nullptr;
thread_local void* t_console_data = nullptr;

void ConsoleOut(std::string_view text) {
  if (t_console_sink != nullptr) {
    t_console_sink(text, t_console_data);
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

// ---------------------------------------------------------------------------
// Promise jobs

// The reactions of the running evaluation's promises (.then callbacks, the
// resumption of an async function after `await`), in the order they were
// queued. The engine only queues them; they run after the handler returns and
// before its result is read, as Node runs its microtasks, and within the same
// time and memory limits (each job is ordinary script code). Whatever is
// left when an evaluation ends is dropped with it.
class PromiseJobs final : public JS::JobQueue {
 public:
  explicit PromiseJobs(JSContext* cx) : queue_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!queue_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }

  // Only the debugger interface calls this; Drain is the evaluation's way.
  void runJobs(JSContext* cx) override {
    if (!Drain(cx)) JS_ClearPendingException(cx);
  }

  bool empty() const override { return next_ >= queue_.length(); }

  // Runs the queued jobs, and those they queue, until none is left. False
  // when a job fails or the evaluation is stopped (the reason is pending on
  // the context, or the stop flags say it).
  bool Drain(JSContext* cx) {
    if (draining_) return true;
    draining_ = true;
    JS::RootedObject job(cx);
    JS::RootedValue rval(cx);
    bool ok = true;
    while (ok && next_ < queue_.length()) {
      // A script that keeps queueing jobs never returns to an interrupt
      // check of its own between them.
      if (!JS_CheckForInterrupt(cx)) {
        ok = false;
        break;
      }
      job = queue_[next_++];
      Compact();
      JSAutoRealm ar(cx, job);
      ok = JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rval);
    }
    draining_ = false;
    return ok;
  }

  void Clear() {
    queue_.clear();
    next_ = 0;
  }

 private:
  // A job that queues the next one (a loop of awaits) would otherwise grow
  // the queue by one slot per step.
  void Compact() {
    if (next_ == queue_.length()) {
      Clear();
    } else if (next_ >= 1024 && next_ * 2 >= queue_.length()) {
      auto& q = queue_.get();
      q.erase(q.begin(), q.begin() + next_);
      next_ = 0;
    }
  }

  // Saving the queue is for a debugger, which this embedding never creates.
  ::js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    JS_ReportErrorASCII(cx, "promise job queue cannot be saved");
    return nullptr;
  }

  JS::PersistentRootedObjectVector queue_;
  size_t next_ = 0;
  bool draining_ = false;
};

// ---------------------------------------------------------------------------
// Per-thread context

class ThreadContext {
 public:
  static Result<ThreadContext*> ForThisThread();
  static void DestroyForThisThread();

  ~ThreadContext();

  JSContext* cx() const { return cx_; }
  JSObject* anchor() const { return anchor_->get(); }
  JS::Stencil* moment() const { return moment_.get(); }
  JS::Stencil* lodash() const { return lodash_.get(); }

  // The watchdog: Arm when a state is made, Disarm when it is dropped.
  void Arm(std::chrono::milliseconds limit);
  void Disarm();
  bool timed_out() const { return watchdog_ && watchdog_->timed_out(); }
  bool out_of_memory() const { return oom_; }
  // Console output written and dropped by the running state.
  size_t console_written = 0;
  size_t console_dropped = 0;
  int64_t limit_ms() const { return limit_ms_; }
  // Runs the promise jobs the evaluation queued (PromiseJobs::Drain).
  bool RunPromiseJobs() { return jobs_->Drain(cx_); }
  void DropPromiseJobs() { jobs_->Clear(); }
  // After a failed evaluation that ran out of time or memory: collect
  // everything it left so the next evaluation starts from an empty heap.
  void Recover();

  bool busy = false;

 private:
  ThreadContext() = default;
  Status Init();
  static void OnTimeLimit(void* data);
  static bool OnInterrupt(JSContext* cx);
  static void OnOutOfMemory(JSContext* cx, void* data);
  static void OnMemoryOver(void* data);
  static void OnGCSlice(JSContext* cx, JS::GCProgress progress, const JS::GCDescription& desc);
  static void OnNurseryCollection(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason reason);

  JSContext* cx_ = nullptr;
  std::optional<JS::PersistentRootedObject> anchor_;
  RefPtr<JS::Stencil> moment_;
  RefPtr<JS::Stencil> lodash_;
  std::optional<PromiseJobs> jobs_;
  std::optional<Watchdog> watchdog_;

  bool oom_ = false;  // set on this thread only
  script_memory::Account account_{&ThreadContext::OnMemoryOver, this};
  int64_t limit_ms_ = 0;
  size_t heap_limit_ = 0;
};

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

uint32_t GCBytesParameter(size_t bytes) { return static_cast<uint32_t>(std::min<size_t>(bytes, 0xffffffffu)); }

Status ThreadContext::Init() {
  // Everything the thread's engine allocates from here on is counted.
  account_.Bind();
  size_t heap = g_heap_limit.load();
  cx_ = JS_NewContext(GCBytesParameter(heap));
  if (cx_ == nullptr) return Fail(Error("script engine: cannot create a context"));
  JS_SetNativeStackQuota(cx_, kStackQuota);
  JS_SetGCParameter(cx_, JSGC_MAX_BYTES, GCBytesParameter(heap));
  heap_limit_ = heap;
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
  return {};
}

ThreadContext::~ThreadContext() {
  watchdog_.reset();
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
  oom_ = false;
  console_written = 0;
  console_dropped = 0;
  size_t heap = g_heap_limit.load();
  if (heap != heap_limit_) {
    heap_limit_ = heap;
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, GCBytesParameter(heap));
  }
  account_.Arm(heap);
  watchdog_->Arm(limit);
}

void ThreadContext::Disarm() {
  account_.Disarm();
  watchdog_->Disarm();
}

// Collects the thread's garbage and frees it on this thread, so that its
// memory account sees the frees: the second collection runs the freeing that
// the first one queued for the helper pool.
void CollectAll(JSContext* cx) {
  JS_GC(cx);
  JS_GC(cx);
}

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

void ThreadContext::Recover() {
  JS_ClearPendingException(cx_);
  // The next evaluation starts from what the thread held before this one.
  CollectAll(cx_);
}

// ---------------------------------------------------------------------------
// Text helpers

bool ResultTooLarge(JSContext* cx) {
  JS_ReportErrorASCII(cx, "script result too large");
  return false;
}

// The UTF-8 text of a string for a script's result, taken from `budget`
// (bytes the result may still carry). False with the engine's error pending
// when the text does not fit or cannot be made: a result is never given back
// with a text it does not have.
bool ResultText(JSContext* cx, JSString* s, size_t& budget, std::string& out) {
  // Every code unit is at least one byte of UTF-8: a string too long for the
  // budget is refused before it is flattened or copied.
  if (JS_GetStringLength(s) > budget) return ResultTooLarge(cx);
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (linear == nullptr) return false;
  size_t bytes = JS::GetDeflatedUTF8StringLength(linear);
  if (bytes > budget) return ResultTooLarge(cx);
  budget -= bytes;
  out.resize(bytes);
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
  return true;
}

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

Error EngineError(JSContext* cx) {
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  Kind kind = tc->timed_out()                                          ? Kind::kTimeout
              : (tc->out_of_memory() || JS_IsThrowingOutOfMemory(cx)) ? Kind::kOutOfMemory
                                                                      : Kind::kPlain;
  return Error(TakeErrorText(cx), kind);
}

// ---------------------------------------------------------------------------
// console, util and require

enum GlobalSlot : uint32_t {
  kSlotConsole = 0,
  kSlotUtil = 1,
  kSlotPending = 2,  // libraries not yet loaded (kOnFirstUse), as bits
};
constexpr int32_t kPendingMoment = 1;
constexpr int32_t kPendingLodash = 2;

bool IsIdentifierName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(ch) || ch == '_' || ch == '$' || (i > 0 && std::isdigit(ch));
    if (!ok) return false;
  }
  return true;
}

// Formatted text with a ceiling. Once the next piece would pass `limit`, the
// sink is full: nothing more is formatted (a console line that does not fit
// is dropped whole, so a 200 MB string is never converted only to be thrown
// away).
struct TextSink {
  explicit TextSink(size_t limit = std::numeric_limits<size_t>::max()) : limit(limit) {}

  TextSink& operator+=(std::string_view s) {
    if (full) return *this;
    if (s.size() > limit - text.size()) {
      full = true;
      return *this;
    }
    text += s;
    return *this;
  }
  TextSink& operator+=(char ch) { return *this += std::string_view(&ch, 1); }
  size_t room() const { return full ? 0 : limit - text.size(); }

  // Appends a script string; false with the engine's error pending when it
  // cannot be read.
  bool Append(JSContext* cx, JSString* s) {
    if (full || s == nullptr) return true;
    // Every code unit is at least one byte of UTF-8.
    if (JS_GetStringLength(s) > room()) {
      full = true;
      return true;
    }
    JSLinearString* linear = JS_EnsureLinearString(cx, s);
    if (linear == nullptr) return false;
    size_t bytes = JS::GetDeflatedUTF8StringLength(linear);
    if (bytes > room()) {
      full = true;
      return true;
    }
    size_t at = text.size();
    text.resize(at + bytes);
    text.resize(at + JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(text.data() + at, bytes)));
    return true;
  }

  std::string text;
  size_t limit;
  bool full = false;
};

bool AppendNumber(JSContext* cx, double d, TextSink& out) {
  if (d == 0 && std::signbit(d)) {
    out += "-0";
    return true;
  }
  JSString* s = JS::ToString(cx, JS::RootedValue(cx, JS::NumberValue(d)));
  return s != nullptr && out.Append(cx, s);
}

bool AppendSymbol(JSContext* cx, JS::Symbol* sym, TextSink& out) {
  JS::RootedSymbol s(cx, sym);
  out += "Symbol(";
  if (!out.Append(cx, JS::GetSymbolDescription(s))) return false;
  out += ")";
  return true;
}

bool Inspect(JSContext* cx, JS::HandleValue v, int depth, JS::HandleObjectVector seen, TextSink& out);

bool InspectObject(JSContext* cx, JS::HandleObject obj, int depth, JS::HandleObjectVector seen_in, TextSink& out) {
  for (JSObject* o : seen_in) {
    if (o == obj) {
      out += "[Circular]";
      return true;
    }
  }
  if (JS::IsCallable(obj)) {
    JSString* id = JS_ObjectIsFunction(obj) ? JS_GetFunctionDisplayId(JS_GetObjectFunction(obj)) : nullptr;
    if (id == nullptr || JS_GetStringLength(id) == 0) {
      out += "[Function (anonymous)]";
      return true;
    }
    out += "[Function: ";
    if (!out.Append(cx, id)) return false;
    out += "]";
    return true;
  }
  ::js::ESClass cls;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
  if (cls == ::js::ESClass::Date) {
    bool valid = false;
    if (!::js::DateIsValid(cx, obj, &valid)) return false;
    if (!valid) {
      out += "Invalid Date";
      return true;
    }
    JS::RootedValue iso(cx);
    if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &iso)) return false;
    return out.Append(cx, iso.isString() ? iso.toString() : nullptr);
  }
  if (cls == ::js::ESClass::Error || cls == ::js::ESClass::RegExp) {
    JS::RootedValue val(cx, JS::ObjectValue(*obj));
    JSString* s = JS::ToString(cx, val);
    return s != nullptr && out.Append(cx, s);
  }
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  if (depth > 2) {
    out += is_array ? "[Array]" : "[Object]";
    return true;
  }
  JS::RootedObjectVector seen(cx);
  if (!seen.appendAll(seen_in) || !seen.append(obj)) return false;
  JS::RootedValue item(cx);
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) return false;
    if (len == 0) {
      out += "[]";
      return true;
    }
    out += "[ ";
    uint32_t shown = std::min<uint32_t>(len, 100);
    for (uint32_t i = 0; i < shown && !out.full; ++i) {
      if (i > 0) out += ", ";
      if (!JS_GetElement(cx, obj, i, &item)) return false;
      if (!Inspect(cx, item, depth + 1, seen, out)) return false;
    }
    if (len > shown) out += fmt::format(", ... {} more items", len - shown);
    out += " ]";
    return true;
  }
  JS::RootedIdVector ids(cx);
  if (!::js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) return false;
  if (ids.empty()) {
    out += "{}";
    return true;
  }
  out += "{ ";
  JS::RootedValue key(cx);
  for (size_t i = 0; i < ids.length() && !out.full; ++i) {
    if (i > 0) out += ", ";
    if (!JS_IdToValue(cx, ids[i], &key)) return false;
    JSString* ks = JS::ToString(cx, key);
    if (ks == nullptr) return false;
    TextSink k(out.room());
    if (!k.Append(cx, ks)) return false;
    if (k.full) {
      out.full = true;
      break;
    }
    if (IsIdentifierName(k.text) ||
        (!k.text.empty() && k.text.find_first_not_of("0123456789") == std::string::npos)) {
      out += k.text;
    } else {
      out += "'" + k.text + "'";
    }
    out += ": ";
    if (!JS_GetPropertyById(cx, obj, ids[i], &item)) return false;
    if (!Inspect(cx, item, depth + 1, seen, out)) return false;
  }
  out += " }";
  return true;
}

// A readable form of a value, close to the usual util.inspect output.
bool Inspect(JSContext* cx, JS::HandleValue v, int depth, JS::HandleObjectVector seen, TextSink& out) {
  if (out.full) return true;
  if (v.isUndefined()) {
    out += "undefined";
  } else if (v.isNull()) {
    out += "null";
  } else if (v.isBoolean()) {
    out += v.toBoolean() ? "true" : "false";
  } else if (v.isNumber()) {
    return AppendNumber(cx, v.toNumber(), out);
  } else if (v.isString()) {
    TextSink s(out.room());
    if (!s.Append(cx, v.toString())) return false;
    if (s.full) {
      out.full = true;
      return true;
    }
    out += '\'';
    for (char ch : s.text) {
      if (ch == '\'' || ch == '\\') out += '\\';
      if (ch == '\n') {
        out += "\\n";
        continue;
      }
      out += ch;
    }
    out += '\'';
  } else if (v.isSymbol()) {
    return AppendSymbol(cx, v.toSymbol(), out);
  } else if (v.isBigInt()) {
    JSString* s = JS::ToString(cx, v);
    if (s == nullptr || !out.Append(cx, s)) return false;
    out += "n";
  } else if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return InspectObject(cx, obj, depth, seen, out);
  }
  return true;
}

bool InspectTop(JSContext* cx, JS::HandleValue v, TextSink& out) {
  JS::RootedObjectVector seen(cx);
  return Inspect(cx, v, 0, seen, out);
}

// A value as a %s argument or as an extra argument of format: strings as they
// are, other primitives in their text form, objects inspected.
bool PlainText(JSContext* cx, JS::HandleValue v, TextSink& out) {
  if (v.isString()) return out.Append(cx, v.toString());
  if (v.isObject() || v.isSymbol() || v.isBigInt() || (v.isNumber() && v.toNumber() == 0)) {
    return InspectTop(cx, v, out);
  }
  JSString* s = JS::ToString(cx, v);
  return s != nullptr && out.Append(cx, s);
}

bool AppendJsonText(JSContext* cx, JS::HandleValue v, TextSink& out) {
  JS::RootedValue value(cx, v);
  // JSON text in UTF-16, collected only as far as the sink has room (a code
  // unit is at least one byte of UTF-8).
  struct Collected {
    std::u16string text;
    size_t room;
    bool over = false;
  } collected{{}, out.room()};
  auto cb = [](const char16_t* buf, uint32_t len, void* data) -> bool {
    auto* c = static_cast<Collected*>(data);
    if (len > c->room - c->text.size()) {
      c->over = true;
      return false;
    }
    c->text.append(buf, len);
    return true;
  };
  if (!JS_Stringify(cx, &value, nullptr, JS::NullHandleValue, cb, &collected)) {
    if (collected.over) {
      JS_ClearPendingException(cx);
      out.full = true;
      return true;
    }
    // Stopped by a limit: the evaluation ends.
    if (!JS_IsExceptionPending(cx) || JS_IsThrowingOutOfMemory(cx)) return false;
    // A cyclic structure, for instance: print the marker the usual
    // formatter prints rather than failing the caller's log line.
    JS_ClearPendingException(cx);
    out += "[Circular]";
    return true;
  }
  if (collected.over) {
    out.full = true;
    return true;
  }
  if (collected.text.empty()) {
    out += "undefined";
    return true;
  }
  JSString* s = JS_NewUCStringCopyN(cx, collected.text.data(), collected.text.size());
  return s != nullptr && out.Append(cx, s);
}

// util.format: printf-like placeholders (%s %d %i %f %j %o %O %c %%), the
// remaining arguments appended with spaces.
bool FormatArgs(JSContext* cx, const JS::CallArgs& args, TextSink& out) {
  unsigned next = 0;
  if (args.length() > 0 && args[0].isString()) {
    TextSink format(out.room());
    if (!format.Append(cx, args[0].toString())) return false;
    if (format.full) {
      out.full = true;
      return true;
    }
    const std::string& f = format.text;
    next = 1;
    for (size_t i = 0; i < f.size() && !out.full; ++i) {
      if (f[i] != '%' || i + 1 == f.size()) {
        out += f[i];
        continue;
      }
      char spec = f[i + 1];
      if (spec == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (std::strchr("sdifjoOc", spec) == nullptr || next >= args.length()) {
        out += f[i];
        continue;
      }
      ++i;
      JS::HandleValue a = args[next++];
      double d = 0;
      switch (spec) {
        case 's':
          if (!PlainText(cx, a, out)) return false;
          break;
        case 'd':
        case 'i':
        case 'f':
          if (a.isObject() || a.isSymbol()) {
            out += "NaN";
            break;
          }
          if (!JS::ToNumber(cx, a, &d)) return false;
          if (spec == 'i') d = std::trunc(d);
          if (!AppendNumber(cx, d, out)) return false;
          break;
        case 'j':
          if (!AppendJsonText(cx, a, out)) return false;
          break;
        case 'o':
        case 'O':
          if (!InspectTop(cx, a, out)) return false;
          break;
        case 'c':
          break;
      }
    }
  }
  for (; next < args.length() && !out.full; ++next) {
    if (!out.text.empty() || next > 0) out += ' ';
    if (!PlainText(cx, args[next], out)) return false;
  }
  return true;
}

// Most console output one evaluation writes. A line that does not fit in
// what is left is dropped whole, and so is every line after it, unformatted;
// one line at the end of the evaluation says how many were dropped.
constexpr size_t kConsoleCap = size_t{64} << 10;

bool ConsoleWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  if (tc->console_dropped == 0 && tc->console_written < kConsoleCap) {
    // Room for the line without its newline.
    TextSink line(kConsoleCap - tc->console_written - 1);
    if (!FormatArgs(cx, args, line)) return false;
    if (!line.full) {
      line.text += '\n';
      ConsoleOut(line.text);
      tc->console_written += line.text.size();
    } else {
      ++tc->console_dropped;
    }
  } else {
    ++tc->console_dropped;
  }
  args.rval().setUndefined();
  return true;
}

void ReportDroppedConsoleOutput(ThreadContext* tc) {
  if (tc->console_dropped == 0) return;
  ConsoleOut(fmt::format("console output over {} KiB: {} line{} dropped\n", kConsoleCap >> 10,
                                      tc->console_dropped, tc->console_dropped == 1 ? "" : "s"));
  tc->console_dropped = 0;
}

bool ReturnText(JSContext* cx, const JS::CallArgs& args, const std::string& text) {
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (s == nullptr) return false;
  args.rval().setString(s);
  return true;
}

bool UtilFormat(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TextSink text;
  if (!FormatArgs(cx, args, text)) return false;
  return ReturnText(cx, args, text.text);
}

bool UtilInspect(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TextSink text;
  if (!InspectTop(cx, args.get(0), text)) return false;
  return ReturnText(cx, args, text.text);
}

bool Require(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JSString* s = JS::ToString(cx, args.get(0));
  if (s == nullptr) return false;
  // A module name longer than this names no module.
  TextSink name(256);
  if (!name.Append(cx, s)) return false;
  if (name.text == "console" && !name.full) {
    args.rval().set(JS::GetReservedSlot(global, kSlotConsole));
    return true;
  }
  if (name.text == "util" && !name.full) {
    args.rval().set(JS::GetReservedSlot(global, kSlotUtil));
    return true;
  }
  JS_ReportErrorUTF8(cx, "Cannot find module '%s'", (name.full ? name.text + "…" : name.text).c_str());
  return false;
}

const JSFunctionSpec kConsoleFunctions[] = {
    JS_FN("log", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FN("info", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FN("warn", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FN("error", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FN("debug", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FS_END,
};

const JSFunctionSpec kUtilFunctions[] = {
    JS_FN("format", UtilFormat, 0, JSPROP_ENUMERATE),
    JS_FN("inspect", UtilInspect, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---------------------------------------------------------------------------
// The evaluation global and the libraries loaded on first use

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
  if ((bits & kPendingMoment) && !RunStencil(cx, tc->moment())) return false;
  if ((bits & kPendingLodash) && !RunStencil(cx, tc->lodash())) return false;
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

bool InstallModules(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject console(cx, JS_NewPlainObject(cx));
  if (!console || !JS_DefineFunctions(cx, console, kConsoleFunctions)) return false;
  JS::RootedObject util(cx, JS_NewPlainObject(cx));
  if (!util || !JS_DefineFunctions(cx, util, kUtilFunctions)) return false;
  JS::SetReservedSlot(global, kSlotConsole, JS::ObjectValue(*console));
  JS::SetReservedSlot(global, kSlotUtil, JS::ObjectValue(*util));
  if (!JS_DefineProperty(cx, global, "console", console, JSPROP_ENUMERATE)) return false;
  return JS_DefineFunction(cx, global, "require", Require, 1, JSPROP_ENUMERATE) != nullptr;
}

// ---------------------------------------------------------------------------
// Native values into script values and back

struct Registry {
  explicit Registry(JSContext* cx) : map(cx) {}
  // Objects made from native maps and lists -> their index in `natives`.
  JS::RootedObject map;
  std::vector<const json::Value*> natives;
};

JSString* NewString(JSContext* cx, std::string_view s) {
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
  if (str == nullptr && !JS_IsThrowingOutOfMemory(cx)) {
    // Not valid UTF-8: carry the bytes one by one rather than fail.
    JS_ClearPendingException(cx);
    str = JS_NewStringCopyN(cx, s.data(), s.size());
  }
  return str;
}

bool ToScript(JSContext* cx, const json::Value& v, JS::MutableHandleValue out, Registry& reg, int depth) {
  if (depth > kMaxDepth) {
    JS_ReportErrorASCII(cx, "argument nested too deeply");
    return false;
  }
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      out.setNull();
      return true;
    case json::Value::value_t::boolean:
      out.setBoolean(v.get<bool>());
      return true;
    case json::Value::value_t::number_integer:
      out.setNumber(static_cast<double>(v.get<int64_t>()));
      return true;
    case json::Value::value_t::number_unsigned:
      out.setNumber(static_cast<double>(v.get<uint64_t>()));
      return true;
    case json::Value::value_t::number_float:
      out.setNumber(v.get<double>());
      return true;
    case json::Value::value_t::string: {
      JSString* s = NewString(cx, v.get_ref<const std::string&>());
      if (s == nullptr) return false;
      out.setString(s);
      return true;
    }
    case json::Value::value_t::binary:
      out.setNull();
      return true;
    case json::Value::value_t::array: {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, v.size()));
      if (!arr) return false;
      JS::RootedValue item(cx);
      for (size_t i = 0; i < v.size(); ++i) {
        if (!ToScript(cx, v[i], &item, reg, depth + 1)) return false;
        if (!JS_DefineElement(cx, arr, static_cast<uint32_t>(i), item, JSPROP_ENUMERATE)) return false;
      }
      JS::RootedValue index(cx, JS::NumberValue(static_cast<double>(reg.natives.size())));
      if (!JS::SetWeakMapEntry(cx, reg.map, arr, index)) return false;
      reg.natives.push_back(&v);
      out.setObject(*arr);
      return true;
    }
    case json::Value::value_t::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue item(cx);
      JS::RootedString key(cx);
      JS::RootedId id(cx);
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!ToScript(cx, it.value(), &item, reg, depth + 1)) return false;
        key = NewString(cx, it.key());
        if (!key || !JS_StringToId(cx, key, &id)) return false;
        if (!JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE)) return false;
      }
      JS::RootedValue index(cx, JS::NumberValue(static_cast<double>(reg.natives.size())));
      if (!JS::SetWeakMapEntry(cx, reg.map, obj, index)) return false;
      reg.natives.push_back(&v);
      out.setObject(*obj);
      return true;
    }
  }
  out.setNull();
  return true;
}

std::string TimeText(double ms_since_epoch) {
  double secs_d = std::floor(ms_since_epoch / 1000.0);
  auto ms = static_cast<int>(ms_since_epoch - secs_d * 1000.0);
  auto secs = static_cast<time_t>(secs_d);
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) {
    std::string frac = fmt::format("{:03d}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

json::Value NumberToNative(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63 && !(d == 0 && std::signbit(d))) {
    return json::Value(static_cast<int64_t>(d));
  }
  return json::Value(d);
}

struct Exporter {
  Exporter(JSContext* cx, Registry& reg) : cx(cx), reg(reg), path(cx) {}
  JSContext* cx;
  Registry& reg;
  JS::RootedObjectVector path;  // objects being exported, outermost first
  size_t count = 0;
  size_t bytes_left = kMaxResultBytes;

  bool Export(JS::HandleValue v, json::Value& out);
  bool ExportObject(JS::HandleObject obj, json::Value& out);
};

bool Exporter::Export(JS::HandleValue v, json::Value& out) {
  if (++count > kMaxExportedValues) {
    JS_ReportErrorASCII(cx, "script result too large");
    return false;
  }
  if ((count & 1023) == 0 && !JS_CheckForInterrupt(cx)) return false;
  if (v.isUndefined() || v.isNull()) {
    out = nullptr;
  } else if (v.isBoolean()) {
    out = v.toBoolean();
  } else if (v.isInt32()) {
    out = static_cast<int64_t>(v.toInt32());
  } else if (v.isNumber()) {
    out = NumberToNative(v.toNumber());
  } else if (v.isString()) {
    std::string text;
    if (!ResultText(cx, v.toString(), bytes_left, text)) return false;
    out = std::move(text);
  } else if (v.isBigInt()) {
    JSString* s = JS::ToString(cx, v);
    if (s == nullptr) return false;
    std::string text;
    if (!ResultText(cx, s, bytes_left, text)) return false;
    try {
      size_t used = 0;
      long long n = std::stoll(text, &used);
      out = used == text.size() ? json::Value(static_cast<int64_t>(n)) : json::Value(text);
    } catch (...) {
      out = text;
    }
  } else if (v.isSymbol()) {
    out = nullptr;
  } else if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return ExportObject(obj, out);
  } else {
    out = nullptr;
  }
  return true;
}

bool Exporter::ExportObject(JS::HandleObject obj, json::Value& out) {
  for (JSObject* o : path) {
    if (o == obj) {
      JS_ReportErrorASCII(cx, "script result refers to itself");
      return false;
    }
  }
  if (path.length() >= static_cast<size_t>(kMaxDepth)) {
    JS_ReportErrorASCII(cx, "script result nested too deeply");
    return false;
  }
  if (JS::IsCallable(obj)) {
    out = nullptr;
    return true;
  }
  ::js::ESClass cls;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
  if (cls == ::js::ESClass::Date) {
    double ms = 0;
    if (!::js::DateGetMsecSinceEpoch(cx, obj, &ms)) return false;
    out = std::isnan(ms) ? json::Value(nullptr) : json::Value(TimeText(ms));
    return true;
  }
  if (cls == ::js::ESClass::Number || cls == ::js::ESClass::String || cls == ::js::ESClass::Boolean ||
      cls == ::js::ESClass::BigInt) {
    JS::RootedValue prim(cx);
    if (!JS::ToPrimitive(cx, obj, JSTYPE_UNDEFINED, &prim)) return false;
    return Export(prim, out);
  }

  if (!path.append(obj)) return false;
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  JS::RootedValue item(cx);
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) return false;
    if (len > kMaxExportedValues) {
      JS_ReportErrorASCII(cx, "script result too large");
      return false;
    }
    out = json::Value::array();
    for (uint32_t i = 0; i < len; ++i) {
      if (!JS_GetElement(cx, obj, i, &item)) return false;
      json::Value element;
      if (!Export(item, element)) return false;
      out.push_back(std::move(element));
    }
  } else {
    JS::RootedIdVector ids(cx);
    if (!::js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) return false;
    out = json::Value::object();
    JS::RootedValue key(cx);
    for (size_t i = 0; i < ids.length(); ++i) {
      if (!JS_IdToValue(cx, ids[i], &key)) return false;
      JSString* ks = JS::ToString(cx, key);
      if (ks == nullptr) return false;
      std::string name;
      if (!ResultText(cx, ks, bytes_left, name)) return false;
      if (!JS_GetPropertyById(cx, obj, ids[i], &item)) return false;
      json::Value member;
      if (!Export(item, member)) return false;
      out[name] = std::move(member);
    }
  }
  path.popBack();

  // An object made from a native map or list gives that value back, as long
  // as the script left it as it was.
  JS::RootedValue index(cx);
  if (!JS::GetWeakMapEntry(cx, reg.map, obj, &index)) return false;
  if (index.isNumber()) {
    const json::Value* native = reg.natives[static_cast<size_t>(index.toNumber())];
    if (*native == out) out = *native;
  }
  return true;
}

bool TextOf(JSContext* cx, JS::HandleValue v, std::string& out) {
  if (v.isSymbol()) {
    TextSink text(kMaxResultBytes);
    if (!AppendSymbol(cx, v.toSymbol(), text)) return false;
    if (text.full) return ResultTooLarge(cx);
    out = std::move(text.text);
    return true;
  }
  JSString* s = JS::ToString(cx, v);
  if (s == nullptr) return false;
  size_t budget = kMaxResultBytes;
  return ResultText(cx, s, budget, out);
}

}  // namespace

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
      tc->DropPromiseJobs();
      tc->Disarm();
      ReportDroppedConsoleOutput(tc);
      if (failed_hard || tc->timed_out() || tc->out_of_memory()) {
        tc->Recover();
      } else {
        JS_MaybeGC(cx);
      }
      tc->busy = false;
    }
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
  auto impl = std::make_unique<Impl>();
  impl->tc = *tc;
  impl->cx = (*tc)->cx();
  impl->tc->busy = true;
  impl->tc->Arm(std::chrono::milliseconds(g_time_limit_ms.load()));
  JSContext* cx = impl->cx;

  int32_t pending = (moment == LibraryLoading::kOnFirstUse ? kPendingMoment : 0) |
                    (lodash == LibraryLoading::kOnFirstUse ? kPendingLodash : 0);
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(impl->tc->anchor());
  const JSClass* cls = pending == 0 ? &kEagerGlobalClass : &kLazyGlobalClass;
  JSObject* global = JS_NewGlobalObject(cx, cls, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (global == nullptr) {
    impl->NoteFailure();
    return Fail(EngineError(cx));
  }
  impl->global.emplace(cx, global);
  impl->realm.emplace(cx, global);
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
  Exporter exporter(cx, reg);
  if (!exporter.Export(result, value.exported)) return fail();
  if (!TextOf(cx, result, value.text)) return fail();
  if (impl_->tc->timed_out()) return fail();
  return value;
}

// ---------------------------------------------------------------------------

void SetConsoleSink(ConsoleSink sink, void* data) {
  t_console_sink = sink;
  t_console_data = data;
}

void SetScriptLimits(const ScriptLimits& limits) {
  g_time_limit_ms.store(limits.time.count());
  g_heap_limit.store(limits.heap_bytes);
}

ScriptLimits GetScriptLimits() {
  return ScriptLimits{std::chrono::milliseconds(g_time_limit_ms.load()), g_heap_limit.load()};
}

size_t ScriptHeapBytes() {
  if (!t_context) return 0;
  return JS_GetGCParameter(t_context->cx(), JSGC_BYTES);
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
