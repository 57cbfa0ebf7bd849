// The job worker: one poller thread activates jobs (the long poll) and queues
// them, one stream thread keeps a StreamActivatedJobs stream open whose pushed
// jobs, read by a reader thread of that stream, join the same queue, and a
// fixed set of handler threads takes them off the queue, one job per thread
// from start to end. Both ways share one capacity: the queue never holds more
// than the jobs the worker may hold, and a full worker stops reading the
// stream, so that HTTP/2 flow control holds back the gateway instead of a
// buffer here.
//
// The stream is read with the library's blocking reader on a thread of ours,
// not with its callback reactor: the reactor's completions run on the
// library's own callback threads, which also take over the polling of the
// channel from the threads waiting in blocking calls, and that cost a thread
// hand-off per pushed job and per completion answer.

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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "service/init/zeebe/internal/calls.h"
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

// The state of the stream open now, shared by its reader thread and the
// stream thread that watches it; guarded by the worker's mutex.
struct StreamCall {
  // kPending: a read is waiting for the next job; kPaused: the reader waits
  // for room; kEnded: the stream ended, its status follows with done.
  enum class Read { kPending, kPaused, kEnded };
  Read read = Read::kPaused;
  bool stop = false;  // the call is being cancelled: read no more
  bool done = false;  // the reader finished the call; status is its end
  grpc::Status status;
};

bool IsConfigurationFault(grpc::StatusCode code) {
  return code == grpc::StatusCode::PERMISSION_DENIED || code == grpc::StatusCode::INVALID_ARGUMENT;
}

int64_t EpochMillis() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Joined(const std::vector<std::string>& ids) {
  if (ids.empty()) return "none";
  std::string out;
  for (const std::string& id : ids) out += out.empty() ? id : ", " + id;
  return out;
}

class Worker final : public JobWorker {
 public:
  Worker(std::shared_ptr<ZbClient> client, JobWorkerConfig cfg)
      : client_(std::move(client)), cfg_(std::move(cfg)) {
    cfg_.maxJobsActive = std::max<int32_t>(cfg_.maxJobsActive, 1);
    cfg_.concurrency = std::max(cfg_.concurrency, 1);
    cfg_.backoffInitial = std::max(cfg_.backoffInitial, milliseconds(1));
    cfg_.backoffMax = std::max(cfg_.backoffMax, cfg_.backoffInitial);
    streaming_ = cfg_.stream.value_or(client_->GetWorkerSettings().stream);
    tenantIds_ = cfg_.tenantIds.value_or(client_->GetWorkerSettings().tenantIds);
    // The stream's pending read takes a slot; the poll needs one beside it.
    if (streaming_) cfg_.maxJobsActive = std::max<int32_t>(cfg_.maxJobsActive, 2);
    cfg_.streamBackoffInitial = std::max(cfg_.streamBackoffInitial, milliseconds(1));
    cfg_.streamBackoffMax = std::max(cfg_.streamBackoffMax, cfg_.streamBackoffInitial);
    cfg_.streamLifetime = std::max(cfg_.streamLifetime, milliseconds(1));
    cfg_.streamInactivity = std::max(cfg_.streamInactivity, milliseconds(1));
    threshold_ = static_cast<int32_t>(std::lround(cfg_.maxJobsActive * cfg_.pollThreshold));
    streamResume_ = std::clamp(threshold_, 0, cfg_.maxJobsActive - 1);
  }

  ~Worker() override {
    Close();
    AwaitClose();
  }

  void Start() {
    metrics::WorkerJobType(cfg_.jobType);
    std::lock_guard join(joinMutex_);
    for (int i = 0; i < cfg_.concurrency; ++i) handlers_.emplace_back([this] { HandleLoop(); });
    poller_ = std::thread([this] {
      PollLoop();
      HandBack();
    });
    if (streaming_) {
      streamer_ = std::thread([this] {
        StreamLoop();
        HandBack();
      });
    }
  }

  void Close() override {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
      // The queued jobs stay held until the poller has handed them back.
      for (Job& job : queue_) handBack_.push_back(std::move(job));
      queue_.clear();
      jobReady_.notify_all();
      pollWake_.notify_all();
      // The stream thread reads the stream dry, handing back what comes,
      // then cancels it.
      streamWake_.notify_all();
      streamRoom_.notify_all();
    }
    // Not under mutex_: the library's locks are never taken under it.
    std::lock_guard cancel(cancelMutex_);
    pollCancelled_ = true;
    if (inFlight_ != nullptr) inFlight_->TryCancel();
  }

  void AwaitClose() override {
    std::lock_guard join(joinMutex_);
    if (poller_.joinable()) poller_.join();
    if (streamer_.joinable()) streamer_.join();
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

  bool StreamOpen() const override {
    std::lock_guard lock(mutex_);
    return streamReached_;
  }

 private:
  enum class Outcome { kActivated, kFailed, kBackPressure, kConfigurationFault, kClosed };

  void PollLoop() {
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    milliseconds backoff{0};   // zero: the last activation went well
    milliseconds pressure{0};  // the back-pressure wait; zero: none since the last success
    milliseconds empty{0};     // the wait after empty polls beside an open stream; zero: none
    steady_clock::time_point nextPoll = steady_clock::now();

    std::unique_lock lock(mutex_);
    while (true) {
      // A finished job brings the next poll forward, unless we are backing
      // off; a stream that went away brings it forward always.
      pollWake_.wait_until(lock, nextPoll, [&] {
        return closing_ || (backoff.count() == 0 && jobFinished_) || streamLost_;
      });
      if (closing_) return;
      jobFinished_ = false;
      if (std::exchange(streamLost_, false) && empty.count() != 0) {
        // Without the stream, polls are the only way in again.
        empty = milliseconds(0);
        backoff = milliseconds(0);
      }
      const steady_clock::time_point started = steady_clock::now();
      // The stream's pending read counts as held: its job may come any time.
      const int32_t wanted = cfg_.maxJobsActive - held_ - reserved_;
      if (held_ + reserved_ > threshold_ || wanted <= 0) {
        nextPoll = started + cfg_.pollInterval;
        continue;
      }
      lock.unlock();
      int32_t received = 0;
      const Outcome outcome = Activate(wanted, received);
      if (outcome == Outcome::kActivated || outcome == Outcome::kFailed) {
        metrics::Activation(outcome == Outcome::kActivated);
      }
      // Asked before taking the lock: the client's lock is never taken
      // under mutex_.
      const bool clientClosed = client_->Closed();
      lock.lock();
      switch (outcome) {
        case Outcome::kClosed:
          // Closed from outside (worker or client): nothing more to ask.
          if (closing_ || clientClosed) return;
          break;
        case Outcome::kActivated:
          ClearConfigurationFaultLocked();
          backoff = milliseconds(0);
          pressure = milliseconds(0);
          if (received == 0 && streamReached_) {
            // The stream brings new jobs; polls are for the backlog, and an
            // empty one says there is none now.
            empty = empty.count() == 0 ? std::max(cfg_.pollInterval, milliseconds(100))
                                       : std::min(milliseconds(static_cast<int64_t>(empty.count() * cfg_.emptyPollFactor)),
                                                  cfg_.emptyPollMax);
            auto wait = milliseconds(static_cast<int64_t>(empty.count() * jitter(random)));
            wait = std::clamp(wait, milliseconds(1), cfg_.emptyPollMax);
            // Finished jobs do not bring the next poll forward meanwhile.
            backoff = wait;
            nextPoll = steady_clock::now() + wait;
          } else {
            empty = milliseconds(0);
            nextPoll = started + cfg_.pollInterval;
          }
          break;
        case Outcome::kConfigurationFault:
          // Not transient: asking again soon would only be refused again.
          backoff = cfg_.backoffMax;
          pressure = milliseconds(0);
          nextPoll = steady_clock::now() + cfg_.backoffMax;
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

  Outcome Activate(int32_t wanted, int32_t& received) {
    gateway_protocol::ActivateJobsRequest request;
    request.set_type(cfg_.jobType);
    request.set_worker(cfg_.workerName);
    request.set_timeout(cfg_.jobTimeout.count());
    request.set_maxjobstoactivate(wanted);
    request.set_requesttimeout(cfg_.requestTimeout.count());
    for (const std::string& id : tenantIds_) request.add_tenantids(id);

    const std::optional<StreamEnd> end = Stream(request);
    if (!end) return Outcome::kClosed;
    received = end->jobs;
    const grpc::Status& status = end->status;
    {
      std::lock_guard lock(mutex_);
      if (closing_) return Outcome::kClosed;
    }
    if (client_->Closed()) return Outcome::kClosed;
    if (status.ok()) return Outcome::kActivated;
    if (IsConfigurationFault(status.error_code())) {
      ConfigurationFault("activation", status);
      return Outcome::kConfigurationFault;
    }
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
    int32_t jobs = 0;
  };

  // The activation call, a server stream whose answers are queued as they
  // come. Empty when the worker or the client closed before the call could
  // start.
  std::optional<StreamEnd> Stream(const gateway_protocol::ActivateJobsRequest& request) {
    bool started = false;
    StreamEnd end;
    end.status = client_->Invoke(steady_clock::now() + cfg_.activationDeadline, [&](grpc::ClientContext& context) {
      {
        std::lock_guard lock(cancelMutex_);
        if (pollCancelled_) return grpc::Status(grpc::StatusCode::CANCELLED, "the worker is closing");
        inFlight_ = &context;
      }
      started = true;
      std::unique_ptr<grpc::ClientReader<gateway_protocol::ActivateJobsResponse>> reader =
          client_->Stub().ActivateJobs(&context, request);
      gateway_protocol::ActivateJobsResponse response;
      bool stopped = false;
      while (!stopped && reader->Read(&response)) {
        end.received = true;
        end.jobs += response.jobs_size();
        // The call is cancelled when the worker closes; the rest is dropped.
        stopped = !Enqueue(response);
      }
      grpc::Status finished = reader->Finish();
      std::lock_guard lock(cancelMutex_);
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
      pollWake_.wait(lock, [&] { return closing_ || held_ + reserved_ < cfg_.maxJobsActive; });
      --roomWaiters_;
      ++held_;
      metrics::JobReceived(metrics::JobWay::kPoll);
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
      Run(job);
      lock.lock();
      --held_;
      jobFinished_ = true;
      // Only a poller that would act on it is woken: one due to poll now that
      // few jobs are held, or one waiting for room for more jobs.
      if (held_ <= threshold_ || roomWaiters_ > 0) pollWake_.notify_all();
      // A stream paused for want of room reads on.
      if (stream_ != nullptr && stream_->read == StreamCall::Read::kPaused && held_ + reserved_ <= streamResume_) {
        streamRoom_.notify_one();
      }
    }
  }

  // Starts the job's handler, unless its deadline has passed: the engine has
  // then handed it out again, and its work would race the next worker's.
  void Run(const Job& job) {
    const int64_t now = EpochMillis();
    if (job.deadline() > 0 && job.deadline() <= now) {
      metrics::JobTooLate();
      service::logger::Warnf("worker '{}': job {} received {} ms after its deadline; not started (the engine hands "
                             "it out again)",
                             cfg_.workerName, job.key(), now - job.deadline());
      return;
    }
    if (job.deadline() > 0) metrics::JobStartDelay(milliseconds(now - (job.deadline() - cfg_.jobTimeout.count())));
    RunHandler(job);
    metrics::JobHandled();
  }

  // ---- the stream ----

  enum class Recycle { kNone, kLifetime, kInactivity, kStop };

  struct StreamRun {
    grpc::Status status;
    Recycle recycle = Recycle::kNone;
    bool reached = false;
    bool closed = false;  // the worker or the client closed: no reopening
  };

  // Keeps one stream open until the worker closes: reopened at once after a
  // clean end or a recycle, after back-off after an error. Nothing here ends
  // it but a stop, a closed client, or a gateway without streams.
  void StreamLoop() {
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    milliseconds backoff{0};
    while (true) {
      StreamRun run = RunStream(random);
      if (run.closed) return;
      const grpc::StatusCode code = run.status.error_code();
      if (code == grpc::StatusCode::UNIMPLEMENTED) {
        service::logger::Infof("worker '{}': the gateway at {} does not offer job streaming ({}); jobs are polled only",
                               cfg_.workerName, client_->Address(), StatusText(run.status));
        return;
      }
      if (run.reached) backoff = milliseconds(0);
      int failedInRow = 0;
      if (!run.reached && run.recycle == Recycle::kNone) {
        std::lock_guard lock(mutex_);
        failedInRow = ++failedStreams_;
      }
      milliseconds wait{0};
      if (run.recycle == Recycle::kLifetime) {
        metrics::StreamReopened(metrics::StreamReopen::kLifetime);
      } else if (run.recycle == Recycle::kInactivity) {
        metrics::StreamReopened(metrics::StreamReopen::kInactivity);
        service::logger::Warnf("worker '{}': nothing came on the job stream for {} ms; opening it again",
                               cfg_.workerName, cfg_.streamInactivity.count());
      } else if (run.status.ok() && run.reached) {
        metrics::StreamReopened(metrics::StreamReopen::kEnd);
      } else {
        // An error, or a clean end before the stream settled: after back-off.
        metrics::StreamReopened(run.status.ok() ? metrics::StreamReopen::kEnd : metrics::StreamReopen::kError);
        if (!run.reached) metrics::StreamReopenFailed();
        if (IsConfigurationFault(code)) {
          ConfigurationFault("job stream", run.status);
          wait = cfg_.streamBackoffMax;
        } else {
          if (run.reached || failedInRow == 1) {
            service::logger::Warnf("worker '{}': job stream ended: {}; opening it again", cfg_.workerName,
                                   StatusText(run.status));
          }
          backoff = backoff.count() == 0
                        ? cfg_.streamBackoffInitial
                        : std::min(milliseconds(static_cast<int64_t>(backoff.count() * cfg_.streamBackoffFactor)),
                                   cfg_.streamBackoffMax);
          wait = std::clamp(milliseconds(static_cast<int64_t>(backoff.count() * jitter(random))), milliseconds(1),
                            cfg_.streamBackoffMax);
        }
      }
      std::unique_lock lock(mutex_);
      if (wait.count() > 0) streamWake_.wait_for(lock, wait, [&] { return closing_; });
      if (closing_) return;
    }
  }

  // One stream, from its opening to its end.
  StreamRun RunStream(std::mt19937_64& random) {
    gateway_protocol::StreamActivatedJobsRequest request;
    request.set_type(cfg_.jobType);
    request.set_worker(cfg_.workerName);
    request.set_timeout(cfg_.jobTimeout.count());
    for (const std::string& id : tenantIds_) request.add_tenantids(id);
    // Shortened by up to a tenth at random.
    std::uniform_real_distribution<double> shorten(0.9, 1.0);
    const steady_clock::time_point opened = steady_clock::now();
    const steady_clock::time_point lifetimeEnd =
        opened + milliseconds(std::max<int64_t>(1, static_cast<int64_t>(cfg_.streamLifetime.count() * shorten(random))));

    StreamRun run;
    // The call's own deadline lies past the lifetime, which ends it first.
    run.status = client_->Invoke(lifetimeEnd + std::chrono::minutes(1), [&](grpc::ClientContext& context) {
      StreamCall call;
      {
        std::lock_guard lock(mutex_);
        if (closing_) return grpc::Status(grpc::StatusCode::CANCELLED, "the worker is closing");
        stream_ = &call;
        lastActivity_ = steady_clock::now();
      }
      // The call starts on the reader thread too: starting it may wait for
      // the connection, and a stop must be able to cancel it meanwhile.
      std::thread reader;
      try {
        reader = std::thread([&] { ReadStream(context, request, call); });
      } catch (const std::system_error& e) {
        // No thread to be had: an error like any other, tried again after
        // back-off.
        std::lock_guard lock(mutex_);
        stream_ = nullptr;
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            fmt::format("no thread for the stream's reader: {}", e.what()));
      }
      run.recycle = Watch(context, call, lifetimeEnd);
      reader.join();
      std::lock_guard lock(mutex_);
      stream_ = nullptr;
      run.reached = std::exchange(streamReached_, false);
      if (run.reached) {
        metrics::StreamOpen(false);
        // Polls are the only way in until the stream is back.
        streamLost_ = true;
        pollWake_.notify_all();
      }
      return call.status;
    });
    const bool clientClosed = client_->Closed();
    std::lock_guard lock(mutex_);
    run.closed = closing_ || run.recycle == Recycle::kStop || clientClosed;
    return run;
  }

  // The reader thread of one stream: reads a job whenever the worker has room
  // for it (at a stop, whatever the room: what comes is handed back), queues
  // it, and finishes the call once it ended or was cancelled.
  void ReadStream(grpc::ClientContext& context, const gateway_protocol::StreamActivatedJobsRequest& request,
                  StreamCall& call) {
    std::unique_ptr<grpc::ClientReader<Job>> reader = client_->Stub().StreamActivatedJobs(&context, request);
    Job job;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        if (!call.stop && !closing_ && held_ + reserved_ >= cfg_.maxJobsActive) {
          // Full: read on once the worker is down to the threshold the poll
          // uses, so that what waits in the transport is read in a run, not
          // with a wake-up for each job that ends.
          streamRoom_.wait(lock, [&] { return call.stop || closing_ || held_ + reserved_ <= streamResume_; });
          // The time without reading does not count as the stream's silence.
          lastActivity_ = steady_clock::now();
        }
        if (call.stop) break;
        call.read = StreamCall::Read::kPending;
        ++reserved_;
      }
      const bool ok = reader->Read(&job);
      std::lock_guard lock(mutex_);
      --reserved_;
      if (!ok) {
        // The stream ended; its status comes with Finish.
        call.read = StreamCall::Read::kEnded;
        pollWake_.notify_all();
        streamWake_.notify_all();
        break;
      }
      MarkReached();
      lastActivity_ = steady_clock::now();
      ++held_;
      metrics::JobReceived(metrics::JobWay::kStream);
      if (closing_) {
        // Pushed after the stop began: handed back by the stream thread,
        // which has the stream read until it is dry.
        handBack_.push_back(std::move(job));
        streamWake_.notify_all();
      } else {
        queue_.push_back(std::move(job));
        jobReady_.notify_one();
      }
      call.read = StreamCall::Read::kPaused;
    }
    grpc::Status status = reader->Finish();
    std::lock_guard lock(mutex_);
    call.read = StreamCall::Read::kEnded;
    call.status = std::move(status);
    call.done = true;
    streamWake_.notify_all();
  }

  // Waits for the stream's end; cancels it at its lifetime, after silence,
  // or at a stop once it has been read dry. Says which of these ended it.
  // A stream counts as open (reached the gateway) at its first job or once
  // it has lasted streamSettle: refusals and unreachable gateways end a call
  // at once, and the library shows no difference between a gateway's
  // headers and a refusal's until the call ends.
  Recycle Watch(grpc::ClientContext& context, StreamCall& call, steady_clock::time_point lifetimeEnd) {
    Recycle recycle = Recycle::kNone;
    bool draining = false;
    steady_clock::time_point drainEnd, lastDrained;
    const steady_clock::time_point settled = steady_clock::now() + cfg_.streamSettle;
    std::unique_lock lock(mutex_);
    while (!call.done) {
      const steady_clock::time_point now = steady_clock::now();
      steady_clock::time_point wake = now + std::chrono::seconds(1);
      if (!streamReached_) {
        if (now >= settled) {
          MarkReached();
        } else {
          wake = std::min(wake, settled);
        }
      }
      if (recycle == Recycle::kNone) {
        if (closing_) {
          if (!draining) {
            draining = true;
            drainEnd = now + cfg_.drainMax;
            lastDrained = now;
            // A reader paused for room reads on (what the window holds is
            // read whatever the room); Close woke it.
          }
          if (!handBack_.empty()) {
            lastDrained = now;
            lock.unlock();
            HandBack();
            lock.lock();
            continue;
          }
          if (now >= drainEnd || now - lastDrained >= cfg_.drainQuiet) {
            recycle = Recycle::kStop;
          } else {
            wake = std::min(drainEnd, lastDrained + cfg_.drainQuiet);
          }
        } else if (now >= lifetimeEnd) {
          recycle = Recycle::kLifetime;
        } else if (call.read == StreamCall::Read::kPending && now - lastActivity_ >= cfg_.streamInactivity) {
          recycle = Recycle::kInactivity;
        } else {
          wake = std::min(wake, lifetimeEnd);
          if (call.read == StreamCall::Read::kPending) wake = std::min(wake, lastActivity_ + cfg_.streamInactivity);
        }
        if (recycle != Recycle::kNone) {
          // A paused reader stops waiting for room; a pending read ends.
          call.stop = true;
          streamRoom_.notify_all();
          lock.unlock();
          context.TryCancel();
          lock.lock();
          continue;
        }
      }
      streamWake_.wait_until(lock, wake);
    }
    return recycle;
  }

  // The stream reached the gateway: a job came, or it lasted streamSettle.
  void MarkReached() {
    if (streamReached_) return;
    streamReached_ = true;
    metrics::StreamOpen(true);
    ClearConfigurationFaultLocked();
    if (failedStreams_ > 0) {
      service::logger::Infof("worker '{}': job stream open again after {} failed attempts", cfg_.workerName,
                             std::exchange(failedStreams_, 0));
    }
  }

  // The gateway refused the worker's settings: one error record for each run
  // of refusals, a count for each, readiness false until one succeeds.
  void ConfigurationFault(std::string_view call, const grpc::Status& status) {
    const bool denied = status.error_code() == grpc::StatusCode::PERMISSION_DENIED;
    const std::string why =
        denied ? fmt::format("the worker is not authorised for its tenant ids ({})", Joined(tenantIds_))
               : fmt::format("the gateway rejects the worker's settings (tenant ids: {}; with multi-tenancy on the "
                             "worker must name its tenants, with it off only <default> or none)",
                             Joined(tenantIds_));
    const std::string reason = fmt::format("worker '{}': the gateway refused the {}: {}: {}", cfg_.workerName, call,
                                           why, StatusText(status));
    metrics::GatewayConfigurationFault(denied ? metrics::ConfigurationFault::kPermissionDenied
                                              : metrics::ConfigurationFault::kInvalidArgument,
                                       reason);
    std::lock_guard lock(mutex_);
    if (std::exchange(configurationFault_, true)) return;
    service::logger::Errorf("{}; fix Zeebe.TenantIds (or CAMUNDA_DEFAULT_JOB_WORKER_TENANT_IDS) or the "
                            "gateway's authorisations; asking again every {} ms",
                            reason, cfg_.backoffMax.count());
  }

  void ClearConfigurationFaultLocked() {
    if (!std::exchange(configurationFault_, false)) return;
    // The record first: whoever sees the worker ready again finds it.
    service::logger::Infof("worker '{}': the gateway accepts the worker's settings again", cfg_.workerName);
    metrics::ClearConfigurationFault();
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
  bool streaming_ = false;
  std::vector<std::string> tenantIds_;
  int32_t threshold_ = 0;
  int32_t streamResume_ = 0;  // a full worker reads the stream again at this many jobs held

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable jobReady_;  // handlers: a job is queued, or closing
  std::condition_variable pollWake_;  // poller: a job finished, or closing
  bool closing_ = false;
  std::deque<Job> queue_;             // activated, not yet taken by a handler
  std::vector<Job> handBack_;         // not started, to go back to the gateway at a stop
  int32_t held_ = 0;                  // activated and not yet finished or handed back
  bool jobFinished_ = false;
  int roomWaiters_ = 0;               // activations waiting for room to queue a job

  std::condition_variable streamWake_;  // stream thread: the stream read, ended, or closing
  std::condition_variable streamRoom_;  // stream reader: room for a job, a stop, or closing
  StreamCall* stream_ = nullptr;        // the stream call open now
  int32_t reserved_ = 0;                // slots of pending stream reads (0 or 1)
  bool streamReached_ = false;          // the stream open now has reached the gateway
  bool streamLost_ = false;             // a stream that had reached the gateway ended
  steady_clock::time_point lastActivity_;  // the open stream's last message, or its (re)start of reading
  bool configurationFault_ = false;     // the gateway refuses the worker's settings
  int failedStreams_ = 0;               // attempts in a row that ended before the stream was open

  // Taken without mutex_ held.
  std::mutex cancelMutex_;                   // guards the two fields below
  grpc::ClientContext* inFlight_ = nullptr;  // the activation call in flight
  bool pollCancelled_ = false;               // closing: no activation call starts

  std::mutex joinMutex_;  // guards the thread objects
  std::thread poller_;
  std::thread streamer_;
  std::vector<std::thread> handlers_;
};

}  // namespace

std::unique_ptr<JobWorker> OpenJobWorker(std::shared_ptr<ZbClient> client, JobWorkerConfig cfg) {
  auto worker = std::make_unique<Worker>(std::move(client), std::move(cfg));
  worker->Start();
  return worker;
}

}  // namespace service::zeebe
