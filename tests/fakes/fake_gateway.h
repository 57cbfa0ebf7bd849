// A workflow-engine gateway for tests: a real gRPC server on a free loopback
// port speaking proto/gateway.proto. It hands out the jobs queued with AddJob
// (long polling like the engine's gateway), pushes jobs added while a job
// stream of their type is open to that stream (as the engine does: a job is
// pushed only if a stream exists when it becomes activatable), records every
// request, and can be switched to answer with an error status.
//
// A stream writes one job at a time; while a write stays blocked by HTTP/2
// flow control (the worker stopped reading) for longer than kStall, new jobs
// are not given to that stream, and the ones it had not written yet go back
// to the backlog: the engine's "yield" to another worker or to polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/gateway.grpc.pb.h"
#include "proto/gateway.pb.h"

namespace ostrel::testing {

class FakeGateway {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStall{50};

  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Listens on 127.0.0.1 at a free port (or the given one, to come back
  // after Stop). False when the server cannot start.
  bool Start(int port = 0);
  // The same over TLS with this certificate chain and key (PEM).
  bool StartTls(std::string certPem, std::string keyPem, int port = 0);
  // Ends the long polls in progress and stops the server. Idempotent.
  void Stop();

  int port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:<port>"

  // A job with the fields a flow job uses; the rest stays empty.
  static gateway_protocol::ActivatedJob Job(int64_t key, std::string type,
                                            std::string customHeaders = "{}",
                                            std::string variables = "{}", int32_t retries = 3,
                                            std::string bpmnProcessId = "process",
                                            std::string elementId = "task");
  // Queues jobs to hand out; all of them become visible to pollers at once.
  void AddJob(gateway_protocol::ActivatedJob job);
  void AddJobs(std::vector<gateway_protocol::ActivatedJob> jobs);
  size_t QueuedJobs() const;

  // Failure modes. OK (the default) switches a mode off.
  // ActivateJobs answers with this status before sending anything.
  void FailActivations(grpc::StatusCode code, std::string message = "activation refused");
  // ActivateJobs sends one answer with the jobs it found, then fails.
  void FailActivationsAfterFirstAnswer(grpc::StatusCode code,
                                       std::string message = "stream broken");
  void FailCompletions(grpc::StatusCode code, std::string message = "job not found");
  // Only the next `times` completions fail so (recorded all the same); then
  // they are answered OK again.
  void FailNextCompletions(int times, grpc::StatusCode code, std::string message = "busy");
  // CompleteJob answers only after this long (recording the request then).
  void DelayCompletions(std::chrono::milliseconds delay);
  void FailFailures(grpc::StatusCode code, std::string message = "job not found");
  // Every call must carry "authorization: Bearer <token>"; others are
  // answered UNAUTHENTICATED before the call is looked at. Empty: no check.
  void RequireBearer(std::string token);
  // The authorization metadata of every call, in order ("" when absent).
  std::vector<std::string> Authorizations() const;
  size_t UnauthenticatedCount() const;
  // Jobs per ActivateJobs answer (0, the default: all in one answer).
  void SetJobsPerAnswer(int n);

  // Jobs handed out (polled or pushed) carry a deadline that has already
  // passed, as when a job was delayed past its timeout on the way.
  void PassDeadlines(bool passed);

  // Job streams. StreamActivatedJobs answers with this status at once
  // (UNIMPLEMENTED: an engine older than streams); OK switches it off.
  void FailStreams(grpc::StatusCode code, std::string message = "stream refused");
  // Ends the streams open now with this status (OK: a clean end); their jobs
  // not yet written go back to the backlog.
  void EndStreams(grpc::StatusCode code = grpc::StatusCode::OK, std::string message = "");
  // Streams stay open but get no jobs: new jobs wait in the backlog.
  void SilenceStreams(bool silent);
  std::vector<gateway_protocol::StreamActivatedJobsRequest> StreamRequests() const;
  size_t StreamRequestCount() const;
  int OpenStreams() const;
  // Jobs written to streams (the write returned), in order.
  std::vector<int64_t> PushedKeys() const;
  size_t PushedJobs() const;
  bool WaitForStreamRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForOpenStreams(int n, std::chrono::milliseconds timeout) const;
  bool WaitForPushedJobs(size_t n, std::chrono::milliseconds timeout) const;
  // The streams' writes blocked now by flow control.
  int BlockedWrites() const;

  // UpdateJobTimeout: recorded; answered with this status (UNIMPLEMENTED: an
  // older engine).
  void FailUpdateJobTimeouts(grpc::StatusCode code, std::string message = "update refused");
  std::vector<gateway_protocol::UpdateJobTimeoutRequest> TimeoutUpdates() const;

  // What arrived, in order.
  std::vector<gateway_protocol::ActivateJobsRequest> ActivateRequests() const;
  std::vector<gateway_protocol::CompleteJobRequest> Completions() const;
  std::vector<gateway_protocol::FailJobRequest> Failures() const;
  size_t ActivateRequestCount() const;
  // When each ActivateJobs call arrived, in the order of ActivateRequests().
  std::vector<Clock::time_point> ActivateRequestTimes() const;
  // ActivateJobs calls in progress right now (long polls waiting for jobs).
  int ActivePolls() const;

  // Wait until the count reaches n; false when the timeout passes first.
  bool WaitForActivateRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForCompletions(size_t n, std::chrono::milliseconds timeout) const;
  // CompleteJob calls that arrived, answered or still held back by DelayCompletions.
  bool WaitForCompletionCalls(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForFailures(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForActivePolls(int n, std::chrono::milliseconds timeout) const;

 private:
  class Service;
  friend class Service;

  grpc::Status Activate(grpc::ServerContext* context,
                        const gateway_protocol::ActivateJobsRequest* request,
                        grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer);
  grpc::Status StreamJobs(grpc::ServerContext* context, const gateway_protocol::StreamActivatedJobsRequest* request,
                          grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer);
  grpc::Status UpdateTimeout(const gateway_protocol::UpdateJobTimeoutRequest* request);
  grpc::Status Complete(const gateway_protocol::CompleteJobRequest* request);
  grpc::Status Fail(const gateway_protocol::FailJobRequest* request);
  // OK when the call's credentials pass the RequireBearer check.
  grpc::Status Authorize(const grpc::ServerContext* context);
  bool Listen(std::shared_ptr<grpc::ServerCredentials> credentials, int port);

  struct OpenStream {
    std::string type;
    std::deque<gateway_protocol::ActivatedJob> pending;  // given to it, not yet written
    bool writing = false;
    Clock::time_point writeStart;
    std::optional<grpc::Status> end;  // set by EndStreams
  };
  // A stream to push a new job of `type` to, round robin; null when none is
  // open, silenced, or every one is stalled.
  OpenStream* PushTarget(const std::string& type);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<gateway_protocol::ActivatedJob> jobs_;
  grpc::Status activateFailure_;
  grpc::Status activateFailureAfterFirst_;
  grpc::Status completeFailure_;
  int completeFailuresLeft_ = -1;  // -1: completeFailure_ answers every completion
  std::chrono::milliseconds completeDelay_{0};
  grpc::Status failFailure_;
  int jobsPerAnswer_ = 0;
  std::string bearer_;
  std::vector<std::string> authorizations_;
  size_t unauthenticated_ = 0;
  int activePolls_ = 0;
  size_t completionCalls_ = 0;
  std::vector<gateway_protocol::ActivateJobsRequest> activateRequests_;
  std::vector<Clock::time_point> activateTimes_;
  std::vector<gateway_protocol::CompleteJobRequest> completions_;
  std::vector<gateway_protocol::FailJobRequest> failures_;
  std::vector<std::shared_ptr<OpenStream>> streams_;
  std::set<int64_t> yielded_;  // backlog jobs a stream gave back: pushed again
  size_t nextStream_ = 0;
  bool silent_ = false;
  bool deadlinesPassed_ = false;
  // The deadline of a job handed out now with this timeout.
  int64_t DeadlineFor(int64_t timeoutMs) const;
  grpc::Status streamFailure_;
  std::vector<gateway_protocol::StreamActivatedJobsRequest> streamRequests_;
  std::vector<int64_t> pushed_;
  grpc::Status updateFailure_;
  std::vector<gateway_protocol::UpdateJobTimeoutRequest> updates_;
};

}  // namespace ostrel::testing
