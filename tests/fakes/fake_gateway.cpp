/*
 * Plays a job engine's gateway over gRPC for tests: it hands out queued jobs, takes their outcomes
 * and records what the workers sent. A job enters through AddJobs and goes either straight to an
 * open stream or into the backlog, where long polls find it, and streams too once it has been
 * yielded. Tests set failures, delays and silence beforehand, then watch through snapshots and the
 * WaitFor calls. Handler threads and tests share this state under mutex_ and learn of progress
 * through changed_. Handlers release the lock before they write to a worker, since such a write
 * can block.
 */
#include "tests/fakes/fake_gateway.h"

#include <algorithm>
#include <utility>

namespace ostrel::testing {

using gateway_protocol::ActivatedJob;
using gateway_protocol::ActivateJobsRequest;
using gateway_protocol::ActivateJobsResponse;

// The engine's gateway waits this long when a request asks for its default.
constexpr std::chrono::milliseconds kDefaultLongPoll{10000};
// How often a waiting long poll looks for a cancelled call.
constexpr std::chrono::milliseconds kCancelCheck{20};

// The gRPC face of the fake. Its handlers pass the call through Authorize first, so a refused call
// never reaches the job state or the request records. It keeps no state but the reference to its
// owner, which must outlive it.
class FakeGateway::Service final : public gateway_protocol::Gateway::Service {
 public:
  explicit Service(FakeGateway& owner) : owner_(owner) {}

  grpc::Status ActivateJobs(grpc::ServerContext* context, const ActivateJobsRequest* request,
                            grpc::ServerWriter<ActivateJobsResponse>* writer) override {
    if (grpc::Status refused = owner_.Authorize(context); !refused.ok()) return refused;
    return owner_.Activate(context, request, writer);
  }
  grpc::Status CompleteJob(grpc::ServerContext* context, const gateway_protocol::CompleteJobRequest* request,
                           gateway_protocol::CompleteJobResponse*) override {
    if (grpc::Status refused = owner_.Authorize(context); !refused.ok()) return refused;
    return owner_.Complete(request);
  }
  grpc::Status FailJob(grpc::ServerContext* context, const gateway_protocol::FailJobRequest* request,
                       gateway_protocol::FailJobResponse*) override {
    if (grpc::Status refused = owner_.Authorize(context); !refused.ok()) return refused;
    return owner_.Fail(request);
  }
  grpc::Status StreamActivatedJobs(grpc::ServerContext* context,
                                   const gateway_protocol::StreamActivatedJobsRequest* request,
                                   grpc::ServerWriter<ActivatedJob>* writer) override {
    if (grpc::Status refused = owner_.Authorize(context); !refused.ok()) return refused;
    return owner_.StreamJobs(context, request, writer);
  }
  grpc::Status UpdateJobTimeout(grpc::ServerContext* context, const gateway_protocol::UpdateJobTimeoutRequest* request,
                                gateway_protocol::UpdateJobTimeoutResponse*) override {
    if (grpc::Status refused = owner_.Authorize(context); !refused.ok()) return refused;
    return owner_.UpdateTimeout(request);
  }
  grpc::Status Topology(grpc::ServerContext* context, const gateway_protocol::TopologyRequest*,
                        gateway_protocol::TopologyResponse* response) override {
    if (grpc::Status refused = owner_.Authorize(context); !refused.ok()) return refused;
    response->set_clustersize(1);
    response->set_partitionscount(1);
    response->set_replicationfactor(1);
    response->set_gatewayversion("fake");
    gateway_protocol::BrokerInfo* broker = response->add_brokers();
    broker->set_nodeid(0);
    broker->set_host("127.0.0.1");
    // The bound port, which Listen has filled in by the time a call can be answered; it is a real
    // number even when the caller asked for port 0.
    broker->set_port(owner_.port());
    broker->set_version("fake");
    gateway_protocol::Partition* partition = broker->add_partitions();
    partition->set_partitionid(1);
    partition->set_role(gateway_protocol::Partition::LEADER);
    partition->set_health(gateway_protocol::Partition::HEALTHY);
    return grpc::Status::OK;
  }

 private:
  FakeGateway& owner_;
};

FakeGateway::FakeGateway() : service_(std::make_unique<Service>(*this)) {}

// The server has to be down before the members go, because running handlers use the mutex, the
// queues and service_.
FakeGateway::~FakeGateway() { Stop(); }

bool FakeGateway::Start(int port) { return Listen(grpc::InsecureServerCredentials(), port); }

bool FakeGateway::StartTls(std::string certPem, std::string keyPem, int port) {
  grpc::SslServerCredentialsOptions options;
  // gRPC's pair holds the private key first and the certificate second, the reverse of this
  // method's parameters.
  options.pem_key_cert_pairs.push_back({std::move(keyPem), std::move(certPem)});
  return Listen(grpc::SslServerCredentials(options), port);
}

// Notes the header of every call, accepted or not, and an empty string when there is none, so that
// tests can see what a worker sent. With no token required, whatever came is accepted.
grpc::Status FakeGateway::Authorize(const grpc::ServerContext* context) {
  std::string seen;
  const auto& metadata = context->client_metadata();
  // Metadata keys arrive in lower case. The value is a view without a terminating zero, hence the
  // copy by pointer and length.
  if (auto it = metadata.find("authorization"); it != metadata.end()) seen.assign(it->second.data(), it->second.size());
  std::lock_guard lock(mutex_);
  authorizations_.push_back(seen);
  if (bearer_.empty() || seen == "Bearer " + bearer_) return grpc::Status::OK;
  ++unauthenticated_;
  changed_.notify_all();
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid bearer token");
}

void FakeGateway::RequireBearer(std::string token) {
  std::lock_guard lock(mutex_);
  bearer_ = std::move(token);
}

std::vector<std::string> FakeGateway::Authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

size_t FakeGateway::UnauthenticatedCount() const {
  std::lock_guard lock(mutex_);
  return unauthenticated_;
}

bool FakeGateway::Listen(std::shared_ptr<grpc::ServerCredentials> credentials, int port) {
  {
    std::lock_guard lock(mutex_);
    // Lets the fake be started again after a Stop; with the flag still set, new streams and polls
    // would end at once.
    stopping_ = false;
  }
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. BuildAndStart writes the chosen one to port_, which
  // addr and Topology then report.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &port_);
  builder.RegisterService(service_.get());
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  // Sends whatever it is given: the client's receive limit is what tests see.
  builder.SetMaxSendMessageSize(-1);
  // A stream's write completes only once the worker's HTTP/2 window let it
  // onto the wire, not when it entered the library's send buffer: a write
  // blocks exactly while the worker is not reading.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 0);
  server_ = builder.BuildAndStart();
  return server_ != nullptr && port_ > 0;
}

// Raises the flag and wakes the waiting handlers before shutting the server down, so that polls,
// streams and delayed completions return by themselves. Calls still running after two seconds are
// cancelled. The lock is given up first because those handlers need it to finish. A second call
// finds no server and does nothing more.
void FakeGateway::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
}

std::string FakeGateway::addr() const { return "127.0.0.1:" + std::to_string(port_); }

ActivatedJob FakeGateway::Job(int64_t key, std::string type, std::string customHeaders,
                              std::string variables, int32_t retries, std::string bpmnProcessId,
                              std::string elementId) {
  ActivatedJob job;
  job.set_key(key);
  job.set_type(std::move(type));
  job.set_customheaders(std::move(customHeaders));
  job.set_variables(std::move(variables));
  job.set_retries(retries);
  job.set_bpmnprocessid(std::move(bpmnProcessId));
  job.set_elementid(std::move(elementId));
  // Derived keys keep the instance numbers distinct from the job's own key: job 7 gets 1000007 and
  // 2000007.
  job.set_processinstancekey(key + 1000000);
  job.set_elementinstancekey(key + 2000000);
  return job;
}

void FakeGateway::AddJob(ActivatedJob job) {
  std::vector<ActivatedJob> jobs;
  jobs.push_back(std::move(job));
  AddJobs(std::move(jobs));
}

// Queues the whole batch under one lock, so a poll cannot see half of it. A job goes to a stream
// of its type if one can take it, otherwise to the backlog.
void FakeGateway::AddJobs(std::vector<ActivatedJob> jobs) {
  std::lock_guard lock(mutex_);
  for (ActivatedJob& job : jobs) {
    if (OpenStream* stream = PushTarget(job.type())) {
      stream->pending.push_back(std::move(job));
    } else {
      jobs_.push_back(std::move(job));
    }
  }
  changed_.notify_all();
}

// Picks the next stream in turn that has the type, is not ending and is not stuck in a write. With
// three streams, a start at 0 and the first unsuitable, it returns the second and starts at 2 next
// time. The caller must hold mutex_, and may use the pointer only while it does, since a closing
// stream leaves streams_.
FakeGateway::OpenStream* FakeGateway::PushTarget(const std::string& type) {
  if (silent_ || streams_.empty()) return nullptr;
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < streams_.size(); ++i) {
    OpenStream* stream = streams_[(nextStream_ + i) % streams_.size()].get();
    if (stream->type != type || stream->end) continue;
    if (stream->writing && now - stream->writeStart > kStall) continue;
    nextStream_ = (nextStream_ + i + 1) % streams_.size();
    return stream;
  }
  return nullptr;
}

// Serves one stream until the gateway stops, the call is cancelled, a test ends it or a write
// fails. The request is recorded before the checks, so refused attempts count as well. The lock is
// held except while waiting and writing.
grpc::Status FakeGateway::StreamJobs(grpc::ServerContext* context,
                                     const gateway_protocol::StreamActivatedJobsRequest* request,
                                     grpc::ServerWriter<ActivatedJob>* writer) {
  std::unique_lock lock(mutex_);
  streamRequests_.push_back(*request);
  changed_.notify_all();
  if (!streamFailure_.ok()) return streamFailure_;
  if (request->type().empty() || request->worker().empty() || request->timeout() < 1) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid stream request");
  }
  auto stream = std::make_shared<OpenStream>();
  stream->type = request->type();
  streams_.push_back(stream);
  changed_.notify_all();

  grpc::Status result;
  while (true) {
    if (stopping_) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway is shutting down");
      break;
    }
    if (context->IsCancelled()) {
      result = grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      break;
    }
    if (stream->end) {
      result = *stream->end;
      break;
    }
    // Only jobs marked in yielded_ are taken from the backlog here. One that was queued while no
    // stream could take it has no mark and waits for a long poll.
    if (stream->pending.empty() && !silent_) {
      // Yielded jobs are activatable again, and so pushed again.
      auto again = std::find_if(jobs_.begin(), jobs_.end(), [&](const ActivatedJob& job) {
        return job.type() == stream->type && yielded_.count(job.key()) > 0;
      });
      if (again != jobs_.end()) {
        // The mark goes before the job is moved, while its key can still be read.
        yielded_.erase(again->key());
        stream->pending.push_back(std::move(*again));
        jobs_.erase(again);
      }
    }
    if (stream->pending.empty()) {
      // A cancelled call does not signal changed_, so the wait is cut into short slices and the
      // loop looks for itself.
      changed_.wait_for(lock, kCancelCheck);
      continue;
    }
    ActivatedJob job = std::move(stream->pending.front());
    stream->pending.pop_front();
    job.set_worker(request->worker());
    job.set_deadline(DeadlineFor(request->timeout()));
    // Set under the lock, so that PushTarget and BlockedWrites can tell how long this write has
    // been going on. The job has already left pending, and no other thread can reach it during the
    // unlocked write.
    stream->writing = true;
    stream->writeStart = Clock::now();
    lock.unlock();
    const bool written = writer->Write(job);
    lock.lock();
    stream->writing = false;
    if (!written) {
      // The call is gone; the job was not delivered.
      yielded_.insert(job.key());
      jobs_.push_front(std::move(job));
      result = grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
      break;
    }
    // Counted after the write succeeded, so PushedKeys lists jobs that went out, not those merely
    // assigned to a stream.
    pushed_.push_back(job.key());
    changed_.notify_all();
    // Measures the write that has just returned. The job it carried counts as pushed; those behind
    // it are marked as yielded, so another stream or a poll may have them. This stream stays open
    // and may take them up again.
    if (Clock::now() - stream->writeStart > kStall) {
      // The worker had stopped reading: what it was given but not sent yet
      // goes back to the backlog.
      while (!stream->pending.empty()) {
        yielded_.insert(stream->pending.front().key());
        jobs_.push_back(std::move(stream->pending.front()));
        stream->pending.pop_front();
      }
    }
  }
  // Whatever ended the stream, its unsent jobs return to the backlog. The lock is held from here
  // until the stream is out of streams_, so AddJobs cannot assign a job to it in between and lose
  // it.
  for (ActivatedJob& job : stream->pending) {
    yielded_.insert(job.key());
    jobs_.push_back(std::move(job));
  }
  stream->pending.clear();
  streams_.erase(std::find(streams_.begin(), streams_.end(), stream));
  changed_.notify_all();
  return result;
}

// Records the request and gives the answer set by the test; no job's deadline changes.
grpc::Status FakeGateway::UpdateTimeout(const gateway_protocol::UpdateJobTimeoutRequest* request) {
  std::lock_guard lock(mutex_);
  updates_.push_back(*request);
  changed_.notify_all();
  return updateFailure_;
}

// Gives the deadline in milliseconds since the epoch. A timeout of 5000 yields now plus 5000, or
// now minus 1000 while PassDeadlines is on, so the job is late on arrival. Reads deadlinesPassed_,
// so the caller holds mutex_.
int64_t FakeGateway::DeadlineFor(int64_t timeoutMs) const {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return deadlinesPassed_ ? now - 1000 : now + timeoutMs;
}

void FakeGateway::PassDeadlines(bool passed) {
  std::lock_guard lock(mutex_);
  deadlinesPassed_ = passed;
}

// Applies to streams requested from now on; those already open go on. The code OK lifts the
// failure, here and in the similar setters below.
void FakeGateway::FailStreams(grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  streamFailure_ = grpc::Status(code, code == grpc::StatusCode::OK ? "" : std::move(message));
}

void FakeGateway::EndStreams(grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  // Here OK is an ending too: the stream closes without an error. The message is copied, not
  // moved, because several streams may need it. A stream in the middle of a write notices once
  // that write returns.
  for (auto& stream : streams_) stream->end = grpc::Status(code, code == grpc::StatusCode::OK ? "" : message);
  changed_.notify_all();
}

// Streams stay open but are given no further jobs; what is already pending on them is still sent.
// No wake-up is needed, as idle streams look again within kCancelCheck.
void FakeGateway::SilenceStreams(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

std::vector<gateway_protocol::StreamActivatedJobsRequest> FakeGateway::StreamRequests() const {
  std::lock_guard lock(mutex_);
  return streamRequests_;
}

size_t FakeGateway::StreamRequestCount() const {
  std::lock_guard lock(mutex_);
  return streamRequests_.size();
}

int FakeGateway::OpenStreams() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(streams_.size());
}

std::vector<int64_t> FakeGateway::PushedKeys() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

size_t FakeGateway::PushedJobs() const {
  std::lock_guard lock(mutex_);
  return pushed_.size();
}

int FakeGateway::BlockedWrites() const {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [&](const auto& stream) {
    return stream->writing && now - stream->writeStart > kStall;
  }));
}

// Like the other waits, returns true as soon as the count is reached, also when it was reached
// before the call, and false if the time runs out first.
bool FakeGateway::WaitForStreamRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return streamRequests_.size() >= n; });
}

bool FakeGateway::WaitForOpenStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(streams_.size()) >= n; });
}

bool FakeGateway::WaitForPushedJobs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pushed_.size() >= n; });
}

void FakeGateway::FailUpdateJobTimeouts(grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  updateFailure_ = grpc::Status(code, code == grpc::StatusCode::OK ? "" : std::move(message));
}

std::vector<gateway_protocol::UpdateJobTimeoutRequest> FakeGateway::TimeoutUpdates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

// Counts the backlog alone: jobs pending on a stream or already handed out are not in it.
size_t FakeGateway::QueuedJobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void FakeGateway::FailActivations(grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  activateFailure_ = grpc::Status(code, code == grpc::StatusCode::OK ? "" : std::move(message));
}

void FakeGateway::FailActivationsAfterFirstAnswer(grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  activateFailureAfterFirst_ =
      grpc::Status(code, code == grpc::StatusCode::OK ? "" : std::move(message));
}

void FakeGateway::DelayCompletions(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  completeDelay_ = delay;
}

void FakeGateway::FailCompletions(grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  // A count of -1 is never counted down, so the failure stays until another setter replaces it.
  completeFailuresLeft_ = -1;
  completeFailure_ = grpc::Status(code, code == grpc::StatusCode::OK ? "" : std::move(message));
}

void FakeGateway::FailNextCompletions(int times, grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  completeFailure_ = grpc::Status(code, std::move(message));
  completeFailuresLeft_ = times;
}

void FakeGateway::FailFailures(grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mutex_);
  failFailure_ = grpc::Status(code, code == grpc::StatusCode::OK ? "" : std::move(message));
}

void FakeGateway::SetJobsPerAnswer(int n) {
  std::lock_guard lock(mutex_);
  // Zero, or a negative number turned into zero, means that an answer carries all the jobs taken.
  jobsPerAnswer_ = std::max(n, 0);
}

std::vector<ActivateJobsRequest> FakeGateway::ActivateRequests() const {
  std::lock_guard lock(mutex_);
  return activateRequests_;
}

std::vector<gateway_protocol::CompleteJobRequest> FakeGateway::Completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

std::vector<gateway_protocol::FailJobRequest> FakeGateway::Failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

size_t FakeGateway::ActivateRequestCount() const {
  std::lock_guard lock(mutex_);
  return activateRequests_.size();
}

std::vector<FakeGateway::Clock::time_point> FakeGateway::ActivateRequestTimes() const {
  std::lock_guard lock(mutex_);
  return activateTimes_;
}

int FakeGateway::ActivePolls() const {
  std::lock_guard lock(mutex_);
  return activePolls_;
}

bool FakeGateway::WaitForActivateRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return activateRequests_.size() >= n; });
}

bool FakeGateway::WaitForCompletions(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return completions_.size() >= n; });
}

// Counts calls as they arrive, before the delay set by DelayCompletions, whereas
// WaitForCompletions sees a call after that delay.
bool FakeGateway::WaitForCompletionCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return completionCalls_ >= n; });
}

bool FakeGateway::WaitForFailures(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return failures_.size() >= n; });
}

bool FakeGateway::WaitForActivePolls(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return activePolls_ >= n; });
}

// Answers one long poll in three steps: wait for a matching job, take up to the requested number
// under the lock, then write them without it. The request and its time are recorded first, so
// refused polls show up too.
grpc::Status FakeGateway::Activate(grpc::ServerContext* context, const ActivateJobsRequest* request,
                                   grpc::ServerWriter<ActivateJobsResponse>* writer) {
  std::unique_lock lock(mutex_);
  activateRequests_.push_back(*request);
  activateTimes_.push_back(Clock::now());
  changed_.notify_all();
  if (!activateFailure_.ok()) return activateFailure_;
  if (request->type().empty() || request->worker().empty() || request->timeout() < 1 ||
      request->maxjobstoactivate() < 1) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid activation request");
  }

  auto matching = [&] {
    return std::any_of(jobs_.begin(), jobs_.end(),
                       [&](const ActivatedJob& job) { return job.type() == request->type(); });
  };
  // Long polling: wait for a job of the type, the request's time, a cancelled
  // call or the server's stop, whichever comes first.
  std::chrono::milliseconds poll{request->requesttimeout()};
  if (poll.count() == 0) poll = kDefaultLongPoll;
  // A stream that is about to break sends its first answer at once.
  if (!activateFailureAfterFirst_.ok()) poll = std::chrono::milliseconds(-1);
  // A negative request time becomes zero here, so such a poll looks once and does not wait, while
  // 0 has already become the default.
  const Clock::time_point until = Clock::now() + std::max(poll, std::chrono::milliseconds(0));
  ++activePolls_;
  changed_.notify_all();
  while (!matching() && !stopping_ && !context->IsCancelled() && Clock::now() < until) {
    changed_.wait_until(lock, std::min(until, Clock::now() + kCancelCheck));
  }
  --activePolls_;
  changed_.notify_all();
  // Checked before jobs are taken, so a poll given up while waiting leaves the backlog untouched.
  if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");

  std::vector<ActivatedJob> taken;
  const auto deadline = std::chrono::milliseconds(DeadlineFor(request->timeout()));
  for (auto it = jobs_.begin(); it != jobs_.end() &&
                                static_cast<int32_t>(taken.size()) < request->maxjobstoactivate();) {
    if (it->type() != request->type()) {
      ++it;
      continue;
    }
    ActivatedJob job = std::move(*it);
    it = jobs_.erase(it);
    // The job is activated again, so its mark must go, or a later return to the backlog would not
    // be told apart from this one.
    yielded_.erase(job.key());
    job.set_worker(request->worker());
    job.set_deadline(deadline.count());
    taken.push_back(std::move(job));
  }
  const grpc::Status failAfterFirst = activateFailureAfterFirst_;
  // Five jobs at two per answer go out as 2, 2 and 1. With nothing taken this can be 0, which is
  // harmless because the loop below then has no turn.
  const size_t perAnswer = jobsPerAnswer_ > 0 ? static_cast<size_t>(jobsPerAnswer_) : taken.size();
  lock.unlock();

  for (size_t i = 0; i < taken.size(); i += perAnswer) {
    ActivateJobsResponse response;
    for (size_t j = i; j < std::min(taken.size(), i + perAnswer); ++j) {
      *response.add_jobs() = std::move(taken[j]);
    }
    if (!writer->Write(response)) {
      // The call is gone (the worker cancelled it): what was not delivered
      // is activatable again, as with a stream.
      std::lock_guard relock(mutex_);
      // Runs from the last job back to the first undelivered one, so that putting each at the
      // front restores their order. Jobs of the failed answer were moved into the response and are
      // fetched from there. With five taken in pairs and the second answer failing, job 4 comes
      // from taken, 3 and 2 from the response, and the backlog starts 2, 3, 4.
      for (size_t j = taken.size(); j-- > i;) {
        ActivatedJob& job = j < i + static_cast<size_t>(response.jobs_size()) ? *response.mutable_jobs(static_cast<int>(j - i))
                                                                              : taken[j];
        yielded_.insert(job.key());
        jobs_.push_front(std::move(job));
      }
      changed_.notify_all();
      return grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
    }
    if (!failAfterFirst.ok()) return failAfterFirst;
  }
  if (!failAfterFirst.ok()) {
    // Nothing found: the broken stream still sends an (empty) first answer.
    writer->Write(ActivateJobsResponse());
    return failAfterFirst;
  }
  return grpc::Status::OK;
}

// Counts the call, holds it back if a delay is set, then records it, even when the answer is a
// failure. The wait releases the lock, so other calls go on meanwhile.
grpc::Status FakeGateway::Complete(const gateway_protocol::CompleteJobRequest* request) {
  std::unique_lock lock(mutex_);
  ++completionCalls_;
  changed_.notify_all();
  if (completeDelay_.count() > 0) {
    // Holds the answer back; Stop ends the wait.
    changed_.wait_for(lock, completeDelay_, [&] { return stopping_; });
  }
  completions_.push_back(*request);
  changed_.notify_all();
  // Copied before the countdown, so the last of the counted failures is still answered as one.
  // After FailNextCompletions with 2, two calls fail and the third succeeds.
  grpc::Status answer = completeFailure_;
  if (completeFailuresLeft_ > 0 && --completeFailuresLeft_ == 0) {
    completeFailure_ = grpc::Status::OK;
    completeFailuresLeft_ = -1;
  }
  return answer;
}

// Records the report and answers it; the job is not queued again, whatever retries the request
// leaves.
grpc::Status FakeGateway::Fail(const gateway_protocol::FailJobRequest* request) {
  std::lock_guard lock(mutex_);
  failures_.push_back(*request);
  changed_.notify_all();
  return failFailure_;
}

}  // namespace ostrel::testing
