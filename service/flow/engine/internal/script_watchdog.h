// The time limit of script evaluations on one thread: a watchdog thread that
// sleeps until the running evaluation's deadline and then calls `expired`
// (the engine's interrupt request), which has the script's thread stop it.
//
// Used by script_engine.cpp only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace service::flow {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // `expired` is called on the watchdog's thread, once per deadline passed.
  Watchdog(void (*expired)(void* data), void* data);
  ~Watchdog();  // stops and joins the thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A deadline `limit` from now; clears timed_out.
  void Arm(std::chrono::milliseconds limit);
  // No deadline (the evaluation ended).
  void Disarm();
  // Whether the armed deadline passed.
  bool timed_out() const { return timed_out_.load(); }
  // How often the thread was woken by Arm (for its test: back-to-back
  // evaluations should not need it).
  int wakeups() const { return wakeups_.load(); }

 private:
  void Loop();

  void (*expired_)(void* data);
  void* data_;
  std::mutex mu_;  // guards deadline_, waking_at_, stop_ and idle_
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  // When the thread wakes next if nobody wakes it; unset while it waits
  // without a deadline.
  std::optional<Clock::time_point> waking_at_;
  bool stop_ = false;
  bool idle_ = false;  // the thread sleeps without a deadline
  std::atomic<bool> timed_out_{false};
  std::atomic<int> wakeups_{0};
  std::thread thread_;
};

}  // namespace service::flow
