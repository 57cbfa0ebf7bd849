// Tools shared by the job worker tests: jobs to hand out, a gate that parks
// handlers, and reading one metric series.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/init/zeebe/zeebe.h"
#include "service/metrics/metrics.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/metric_value.h"

namespace ostrel::testing {

using namespace std::chrono_literals;
using service::zeebe::Job;

inline constexpr auto kWait = 15s;  // upper bound for things that normally take milliseconds

using ostrel::testing::MetricValue;

inline std::vector<Job> Jobs(int n, const std::string& type, int64_t firstKey = 1) {
  std::vector<Job> jobs;
  for (int i = 0; i < n; ++i) {
    jobs.push_back(FakeGateway::Job(firstKey + i, type, R"({"config":"[]"})",
                                    R"({"#project":"p1","i":)" + std::to_string(i) + "}"));
  }
  return jobs;
}

// Handlers park here until the test lets them go, one permit per job.
class Gate {
 public:
  // Called by a handler: counts it as in hand, waits for a permit.
  void Enter(const Job& job) {
    std::unique_lock lock(mutex_);
    ++inHand_;
    maxInHand_ = std::max(maxInHand_, inHand_);
    threads_.insert(std::this_thread::get_id());
    ++handled_[job.key()];
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
    --inHand_;
    changed_.notify_all();
  }
  void Release(int n) {
    std::lock_guard lock(mutex_);
    permits_ += n;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitInHand(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return inHand_ == n; });
  }
  int inHand() const {
    std::lock_guard lock(mutex_);
    return inHand_;
  }
  int maxInHand() const {
    std::lock_guard lock(mutex_);
    return maxInHand_;
  }
  size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  std::map<int64_t, int> handled() const {
    std::lock_guard lock(mutex_);
    return handled_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int permits_ = 0;
  int inHand_ = 0;
  int maxInHand_ = 0;
  std::set<std::thread::id> threads_;
  std::map<int64_t, int> handled_;
};

}  // namespace ostrel::testing
