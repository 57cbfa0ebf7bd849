// The job worker: one poller thread activates jobs and queues them, a fixed
// set of handler threads takes them off the queue, one job per thread from
// start to end. The queue never holds more than the jobs the worker may hold.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "service/init/zeebe/internal.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace service::zeebe {

std::string FormatErrorLine(std::string_view message, std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  const size_t n = std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(date, n);
  line.append(message);
  line.push_back('\n');
  return line;
}

namespace {

// How the library's text for an answer over the receive limit begins.
constexpr std::string_view kTooLarge = "Received message larger than max";

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class Worker final : public JobWorker {
 public:
  Worker(std::shared_ptr<ZbClient> client, JobWorkerConfig cfg)
      : client_(std::move(client)), cfg_(std::move(cfg)) {
    cfg_.maxJobsActive = std::max<int32_t>(cfg_.maxJobsActive, 1);
    cfg_.concurrency = std::max(cfg_.concurrency, 1);
    cfg_.backoffInitial = std::max(cfg_.backoffInitial, milliseconds(1));
    cfg_.backoffMax = std::max(cfg_.backoffMax, cfg_.backoffInitial);
    threshold_ = static_cast<int32_t>(std::lround(cfg_.maxJobsActive * cfg_.pollThreshold));
  }

  ~Worker() override {
    Close();
    AwaitClose();
  }

  void Start() {
    std::lock_guard join(joinMutex_);
    for (int i = 0; i < cfg_.concurrency; ++i) handlers_.emplace_back([this] { HandleLoop(); });
    poller_ = std::thread([this] {
      PollLoop();
      HandBack();
    });
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
    // The queued jobs stay held until the poller has handed them back.
    for (Job& job : queue_) handBack_.push_back(std::move(job));
    queue_.clear();
    if (inFlight_ != nullptr) inFlight_->TryCancel();
    jobReady_.notify_all();
    pollWake_.notify_all();
  }

  void AwaitClose() override {
    std::lock_guard join(joinMutex_);
    if (poller_.joinable()) poller_.join();
    // A poller that ended early (the client was closed first) left the
    // jobs queued since then: hand them back here, before the wait for the
    // jobs in hand.
    HandBack();
    for (std::thread& t : handlers_) {
      if (t.joinable()) t.join();
    }
  }

  int32_t Held() const override {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  enum class Outcome { kActivated, kFailed, kBackPressure, kClosed };

  void PollLoop() {
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    milliseconds backoff{0};   // zero: the last activation went well
    milliseconds pressure{0};  // the back-pressure wait; zero: none since the last success
    steady_clock::time_point nextPoll = steady_clock::now();

    std::unique_lock lock(mutex_);
    while (true) {
      // A finished job brings the next poll forward, unless we are backing off.
      pollWake_.wait_until(lock, nextPoll, [&] {
        return closing_ || (backoff.count() == 0 && jobFinished_);
      });
      if (closing_) return;
      jobFinished_ = false;
      const steady_clock::time_point started = steady_clock::now();
      if (held_ > threshold_) {
        nextPoll = started + cfg_.pollInterval;
        continue;
      }
      const int32_t wanted = cfg_.maxJobsActive - held_;
      lock.unlock();
      const Outcome outcome = Activate(wanted);
      if (outcome == Outcome::kActivated || outcome == Outcome::kFailed) {
        metrics::Activation(outcome == Outcome::kActivated);
      }
      lock.lock();
      switch (outcome) {
        case Outcome::kClosed:
          // Closed from outside (worker or client): nothing more to ask.
          if (closing_ || client_->Closed()) return;
          break;
        case Outcome::kActivated:
          backoff = milliseconds(0);
          pressure = milliseconds(0);
          nextPoll = started + cfg_.pollInterval;
          break;
        case Outcome::kBackPressure: {
          // The gateway asks us to slow down: a gentler, separate curve than
          // for failures, and nothing that marks the worker unhealthy.
          metrics::ActivationBackPressure();
          pressure = pressure.count() == 0
                         ? cfg_.backPressureInitial
                         : std::min(milliseconds(static_cast<int64_t>(pressure.count() * cfg_.backPressureFactor)),
                                    cfg_.backPressureMax);
          auto wait = milliseconds(static_cast<int64_t>(pressure.count() * jitter(random)));
          wait = std::clamp(wait, milliseconds(1), cfg_.backPressureMax);
          // Back-pressure replaces a failure's back-off; a finished job does
          // not bring the next poll forward meanwhile.
          backoff = wait;
          nextPoll = steady_clock::now() + wait;
          break;
        }
        case Outcome::kFailed: {
          // A failure after back-pressure starts its own curve afresh.
          if (pressure.count() != 0) backoff = milliseconds(0);
          pressure = milliseconds(0);
          backoff = backoff.count() == 0 ? cfg_.backoffInitial
                                         : std::min(backoff * 2, cfg_.backoffMax);
          auto wait = milliseconds(static_cast<int64_t>(backoff.count() * jitter(random)));
          wait = std::clamp(wait, cfg_.backoffInitial, cfg_.backoffMax);
          nextPoll = steady_clock::now() + wait;
          break;
        }
      }
    }
  }

  Outcome Activate(int32_t wanted) {
    gateway_protocol::ActivateJobsRequest request;
    request.set_type(cfg_.jobType);
    request.set_worker(cfg_.workerName);
    request.set_timeout(cfg_.jobTimeout.count());
    request.set_maxjobstoactivate(wanted);
    request.set_requesttimeout(cfg_.requestTimeout.count());

    const std::optional<StreamEnd> end = Stream(request);
    if (!end) return Outcome::kClosed;
    const grpc::Status& status = end->status;
    {
      std::lock_guard lock(mutex_);
      if (closing_) return Outcome::kClosed;
    }
    if (client_->Closed()) return Outcome::kClosed;
    if (status.ok()) return Outcome::kActivated;
    if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      // The gateway's back-pressure: ask again later, quietly. The same code
      // comes from the library for an answer over the receive limit; its jobs
      // are activated and only come back after their timeout, so say so.
      if (!status.error_message().starts_with(kTooLarge)) return Outcome::kBackPressure;
      service::logger::Errorf(
          "worker '{}': an activation answer exceeds the {} bytes the client takes ({}); its jobs return to "
          "the gateway when their timeout of {} ms passes",
          cfg_.workerName, kMaxActivationAnswerBytes, status.error_message(), cfg_.jobTimeout.count());
    }
    if (end->received) {
      WriteLine(fmt::format("Failed to activate jobs for worker '{}': {}", cfg_.workerName,
                            StatusText(status)));
    } else {
      WriteLine(fmt::format("worker '{}' failed to open job stream: {}", cfg_.workerName,
                            StatusText(status)));
    }
    return Outcome::kFailed;
  }

  // How an activation call ended: its status, and whether any answer came
  // before that.
  struct StreamEnd {
    grpc::Status status;
    bool received = false;
  };

  // The activation call, a server stream whose answers are queued as they
  // come. Empty when the worker or the client closed before the call could
  // start.
  std::optional<StreamEnd> Stream(const gateway_protocol::ActivateJobsRequest& request) {
    bool started = false;
    StreamEnd end;
    end.status = client_->Invoke(steady_clock::now() + cfg_.activationDeadline, [&](grpc::ClientContext& context) {
      {
        std::lock_guard lock(mutex_);
        if (closing_) return grpc::Status(grpc::StatusCode::CANCELLED, "the worker is closing");
        inFlight_ = &context;
      }
      started = true;
      std::unique_ptr<grpc::ClientReader<gateway_protocol::ActivateJobsResponse>> reader =
          client_->Stub().ActivateJobs(&context, request);
      gateway_protocol::ActivateJobsResponse response;
      bool stopped = false;
      while (!stopped && reader->Read(&response)) {
        end.received = true;
        // The call is cancelled when the worker closes; the rest is dropped.
        stopped = !Enqueue(response);
      }
      grpc::Status finished = reader->Finish();
      std::lock_guard lock(mutex_);
      inFlight_ = nullptr;
      return finished;
    });
    // Not started: closed, or no token could be had (a failed activation).
    if (!started && client_->Closed()) return std::nullopt;
    return end;
  }

  // Queues the jobs of one answer for the handlers. False when the worker
  // closed meanwhile: the answer's jobs are activated for us all the same,
  // so the rest of them go to the hand-back.
  bool Enqueue(gateway_protocol::ActivateJobsResponse& response) {
    std::unique_lock lock(mutex_);
    for (Job& job : *response.mutable_jobs()) {
      // A gateway that sends more than asked for waits for room.
      ++roomWaiters_;
      pollWake_.wait(lock, [&] { return closing_ || held_ < cfg_.maxJobsActive; });
      --roomWaiters_;
      ++held_;
      metrics::JobActivated();
      if (closing_) {
        handBack_.push_back(std::move(job));
        continue;
      }
      queue_.push_back(std::move(job));
      jobReady_.notify_one();
    }
    return !closing_;
  }

  // Sends the jobs held but not started back to the gateway: FailJob with
  // their retries unchanged (they did not fail) and no retry back-off, so the
  // next activation, by any worker, gets them at once instead of after their
  // timeout. All of them together within handBackTimeout; a job the gateway
  // no longer knows (taken over, cancelled) is noted and passed over.
  void HandBack() {
    std::vector<Job> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(handBack_);
    }
    if (jobs.empty()) return;
    const steady_clock::time_point deadline = steady_clock::now() + cfg_.handBackTimeout;
    const std::string message =
        fmt::format("worker '{}' stopped before starting the job; handed back with its retries", cfg_.workerName);
    int failed = 0;
    std::string firstError;
    for (const Job& job : jobs) {
      auto sent = client_->FailJob(job.key(), job.retries(), message, milliseconds(0), deadline);
      if (sent) {
        metrics::JobHandedBack();
      } else if (IsJobGone(sent.error())) {
        metrics::JobNotFound(metrics::JobCommand::kFail);
        service::logger::Warnf("worker '{}': job {} was not found at the gateway when handed back "
                               "(taken over after its timeout, or cancelled)",
                               cfg_.workerName, job.key());
      } else {
        if (failed++ == 0) firstError = sent.error().message();
      }
      std::lock_guard lock(mutex_);
      --held_;
    }
    if (failed > 0) {
      // Those return to the gateway when their timeout passes.
      service::logger::Errorf("worker '{}': {} of {} jobs not started could not be handed back: {}",
                              cfg_.workerName, failed, jobs.size(), firstError);
    }
  }

  void HandleLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
      jobReady_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunHandler(job);
      lock.lock();
      --held_;
      jobFinished_ = true;
      // Only a poller that would act on it is woken: one due to poll now that
      // few jobs are held, or one waiting for room for more jobs.
      if (held_ <= threshold_ || roomWaiters_ > 0) pollWake_.notify_all();
    }
  }

  void RunHandler(const Job& job) {
    try {
      cfg_.handler(*client_, job);
    } catch (const std::exception& e) {
      WriteLine(fmt::format("handler of worker '{}' failed on job {}: {}", cfg_.workerName,
                            job.key(), e.what()));
    } catch (...) {
      WriteLine(fmt::format("handler of worker '{}' failed on job {}", cfg_.workerName, job.key()));
    }
  }

  void WriteLine(const std::string& message) {
    const std::string line = FormatErrorLine(message, std::chrono::system_clock::now());
    if (cfg_.errorLines) {
      cfg_.errorLines(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  const std::shared_ptr<ZbClient> client_;
  JobWorkerConfig cfg_;
  int32_t threshold_ = 0;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable jobReady_;  // handlers: a job is queued, or closing
  std::condition_variable pollWake_;  // poller: a job finished, or closing
  bool closing_ = false;
  std::deque<Job> queue_;             // activated, not yet taken by a handler
  std::vector<Job> handBack_;         // not started, to go back to the gateway at a stop
  int32_t held_ = 0;                  // activated and not yet finished or handed back
  bool jobFinished_ = false;
  int roomWaiters_ = 0;               // activations waiting for room to queue a job
  grpc::ClientContext* inFlight_ = nullptr;  // the activation call in flight

  std::mutex joinMutex_;  // guards the thread objects
  std::thread poller_;
  std::vector<std::thread> handlers_;
};

}  // namespace

std::unique_ptr<JobWorker> OpenJobWorker(std::shared_ptr<ZbClient> client, JobWorkerConfig cfg) {
  auto worker = std::make_unique<Worker>(std::move(client), std::move(cfg));
  worker->Start();
  return worker;
}

}  // namespace service::zeebe
