// Memory accounting for the script engine: every allocation the engine
// library makes (malloc family and anonymous mappings) is counted against the
// account of the thread that makes it, and refused before it is taken when
// the thread's running evaluation would pass its bound.
//
// Used by script_engine.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/errors/errors.h"

namespace service::flow::script_memory {

// Routes the engine library's allocation calls through the accounting. Once
// per process, before the engine starts; later calls return the first
// result.
errors::Status InstallAllocatorSeam();

// Gives the engine a helper pool that runs none of its tasks itself, so that
// a runtime's helper work (freeing garbage among it) runs on the runtime's
// own thread when the engine joins it. After JS_Init, before the first
// context.
void InstallHelperPool();

// The engine memory of one thread. Bound to its thread for its whole life;
// only that thread touches it.
class Account {
 public:
  // Called (on the account's thread, possibly inside an allocation) the first
  // time the running evaluation goes past its bound.
  using OverCallback = void (*)(void* data);

  Account(OverCallback on_over, void* data) : on_over_(on_over), data_(data) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Makes this the calling thread's account / no account.
  void Bind();
  static void Unbind();

  // Bounds what the thread's engine may take from now on: its memory may grow
  // by at most `bytes` over what it holds now. Disarm lifts the bound.
  void Arm(std::size_t bytes);
  void Disarm() { armed_ = false; }

  // A collection runs: its allocations are never refused (the engine treats
  // a failed allocation in the middle of a collection as fatal).
  void EnterCollection() { ++collecting_; }
  void LeaveCollection() { --collecting_; }

  // Whether the running evaluation went past its bound; Recheck clears the
  // mark when memory freed since (by a collection) brought it back under.
  bool over() const { return over_; }
  bool Recheck();

  // Bytes the thread's engine holds (allocated minus freed on this thread).
  int64_t used() const { return used_; }

  // For the allocation hooks.
  bool Admit(std::size_t bytes);
  void Add(int64_t bytes) { used_ += bytes; }

 private:
  void MarkOver();

  OverCallback on_over_;
  void* data_;
  int64_t used_ = 0;
  int64_t base_ = 0;
  int64_t limit_ = 0;
  bool armed_ = false;
  bool over_ = false;
  int collecting_ = 0;
};

// Runs the engine's helper tasks that are still waiting. Call it before the
// engine shuts down, when no other thread runs scripts.
void RunWaitingHelperTasks();

}  // namespace service::flow::script_memory
