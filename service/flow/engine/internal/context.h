// The engine's per-thread context, shared by the engine's own files: the
// promise job queue, the thread's JSContext with its watchdog and memory
// account, and the reserved slots of an evaluation's global.
//
// Used inside service/flow/engine only.
#pragma once

#include <jsapi.h>
#include <js/GCAPI.h>
#include <js/Promise.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "service/errors/errors.h"
#include "service/flow/engine/internal/script_memory.h"
#include "service/flow/engine/internal/script_watchdog.h"

namespace service::flow::engine {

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
  static errors::Result<ThreadContext*> ForThisThread();
  static void DestroyForThisThread();

  ~ThreadContext();

  JSContext* cx() const { return cx_; }
  JSObject* anchor() const { return anchor_->get(); }
  JS::Stencil* moment() const { return moment_.get(); }
  JS::Stencil* lodash() const { return lodash_.get(); }

  // The frozen library realm (library.h) and its Lodash, built between
  // evaluations; null while there is none, and for good once building it
  // failed (each evaluation then runs Lodash's stencil itself).
  JSObject* library() const { return library_ ? library_->get() : nullptr; }
  JSObject* library_lodash() const { return library_lodash_ ? library_lodash_->get() : nullptr; }
  // Builds the library realm if there is none; call outside an evaluation, so
  // its memory is the thread's, not the evaluation's.
  void EnsureLibrary();
  // Drops the library realm (rebuilt before the next evaluation): after an
  // evaluation that was stopped inside it, or that left it holding much.
  void DropLibrary();
  // What the thread held after the library realm was last built.
  int64_t library_base_bytes() const { return library_base_; }
  int64_t memory_used() const { return account_.used(); }

  // The running evaluation's global and `_`, for the library realm's
  // natives; empty between evaluations.
  std::optional<JS::PersistentRootedObject> eval_global;
  std::optional<JS::PersistentRootedObject> eval_lodash;
  // _.uniqueId's counter, from 0 in each evaluation.
  double unique_ids = 0;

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
  errors::Status Init();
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
  std::optional<JS::PersistentRootedObject> library_;
  std::optional<JS::PersistentRootedObject> library_lodash_;
  bool library_failed_ = false;
  int64_t library_base_ = 0;
  std::optional<PromiseJobs> jobs_;
  std::optional<Watchdog> watchdog_;

  bool oom_ = false;  // set on this thread only
  script_memory::Account account_{&ThreadContext::OnMemoryOver, this};
  int64_t limit_ms_ = 0;
};


// The reserved slots of an evaluation's global.
enum GlobalSlot : uint32_t {
  kSlotConsole = 0,
  kSlotUtil = 1,
  kSlotPending = 2,  // libraries not yet loaded (kOnFirstUse), as bits
};
constexpr int32_t kPendingMoment = 1;
constexpr int32_t kPendingLodash = 2;

// The engine's error for a failed call on `cx`: the text of the pending
// exception or of the reason the script was stopped, with its kind (time,
// memory or plain). Clears the pending exception.
errors::Error EngineError(JSContext* cx);

}  // namespace service::flow::engine
