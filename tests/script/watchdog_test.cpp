// The evaluation watchdog: a deadline passes once, a disarmed one never, a
// lowered limit holds at once, and back-to-back evaluations under one limit
// do not wake its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/flow/engine/internal/script_watchdog.h"

namespace service::flow {
namespace {

using namespace std::chrono_literals;

struct Expiries {
  std::atomic<int> count{0};
  static void On(void* data) { static_cast<Expiries*>(data)->count.fetch_add(1); }
  // Waits (at most `timeout`) until `n` expiries were seen.
  bool WaitFor(int n, std::chrono::milliseconds timeout = 10s) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (count.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(Watchdog, APassedDeadlineExpiresOnceAndARearmClearsIt) {
  Expiries e;
  Watchdog w(&Expiries::On, &e);
  w.Arm(20ms);
  ASSERT_TRUE(e.WaitFor(1));
  EXPECT_TRUE(w.timed_out());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e.count.load(), 1);  // once per deadline
  w.Disarm();
  EXPECT_TRUE(w.timed_out());  // the evaluation still sees why it stopped
  w.Arm(10s);
  EXPECT_FALSE(w.timed_out());
  w.Disarm();
}

TEST(Watchdog, ADisarmedDeadlineNeverExpires) {
  Expiries e;
  Watchdog w(&Expiries::On, &e);
  for (int i = 0; i < 3; ++i) {
    w.Arm(30ms);
    w.Disarm();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.count.load(), 0);
  EXPECT_FALSE(w.timed_out());
}

// The thread sleeps toward a far deadline; a lower limit armed later still
// holds at once.
TEST(Watchdog, ALoweredLimitHoldsAtOnce) {
  Expiries e;
  Watchdog w(&Expiries::On, &e);
  w.Arm(120s);
  std::this_thread::sleep_for(20ms);  // let the thread settle on it
  w.Disarm();
  w.Arm(30ms);
  ASSERT_TRUE(e.WaitFor(1));
  EXPECT_TRUE(w.timed_out());
}

TEST(Watchdog, BackToBackEvaluationsDoNotWakeTheThread) {
  Expiries e;
  Watchdog w(&Expiries::On, &e);
  // The idle thread is woken (at most) once for the first deadline, and then
  // sleeps toward it.
  w.Arm(10s);
  std::this_thread::sleep_for(20ms);
  w.Disarm();
  const int woken = w.wakeups();
  EXPECT_LE(woken, 1);
  for (int i = 0; i < 1000; ++i) {
    w.Arm(10s);
    w.Disarm();
  }
  EXPECT_EQ(w.wakeups(), woken);
  EXPECT_EQ(e.count.load(), 0);
}

}  // namespace
}  // namespace service::flow
