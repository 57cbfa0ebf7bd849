#include "service/flow/engine/internal/script_watchdog.h"

namespace service::flow {

Watchdog::Watchdog(void (*expired)(void* data), void* data) : expired_(expired), data_(data) {
  thread_ = std::thread([this] { Loop(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// While an evaluation runs, the thread sleeps until its deadline. With one
// time limit, deadlines only move later, so a thread sleeping until an
// earlier one needs no wake-up: it finds the new deadline when it wakes.
// Only one that sleeps without a deadline, or past the new one (the limit
// was lowered), is woken, which keeps back-to-back evaluations free of
// thread switches.
void Watchdog::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!deadline_) {
      idle_ = true;
      waking_at_.reset();
      cv_.wait(lock);
      idle_ = false;
      continue;
    }
    if (Clock::now() >= *deadline_) {
      deadline_.reset();
      timed_out_.store(true);
      expired_(data_);
      continue;
    }
    waking_at_ = deadline_;
    cv_.wait_until(lock, *deadline_);
  }
}

void Watchdog::Arm(std::chrono::milliseconds limit) {
  timed_out_.store(false);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    deadline_ = Clock::now() + limit;
    wake = idle_ || (waking_at_ && *deadline_ < *waking_at_);
  }
  if (wake) {
    wakeups_.fetch_add(1);
    cv_.notify_one();
  }
}

void Watchdog::Disarm() {
  std::lock_guard lock(mu_);
  deadline_.reset();
}

}  // namespace service::flow
