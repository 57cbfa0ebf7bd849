// The workflow engine's gateway client: the one gRPC channel of the process,
// the job commands (complete, fail), FailJob for the flow pipeline, and the
// job worker that activates jobs of one type and hands them to handler threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proto/gateway.grpc.pb.h"
#include "proto/gateway.pb.h"
#include "service/config/config.h"
#include "service/errors/errors.h"

namespace service::zeebe {

using Job = gateway_protocol::ActivatedJob;
using Deadline = std::chrono::steady_clock::time_point;

// The commands a job handler sends about its job. Implementations are
// thread-safe: all handler threads share one.
class JobClient {
 public:
  virtual ~JobClient() = default;
  virtual errors::Status CompleteJob(int64_t jobKey, const std::string& variablesJson,
                                     Deadline deadline) = 0;
  // `retryBackOff`: how long the engine waits before the job can be
  // activated again (0: at once).
  virtual errors::Status FailJob(int64_t jobKey, int32_t retries, const std::string& errorMessage,
                                 std::chrono::milliseconds retryBackOff, Deadline deadline) = 0;
  // Moves the job's deadline to now + `timeout`, so that the engine does not
  // hand it to another worker while this one still works on it. True: moved;
  // false: the gateway does not offer the command (older engines), nothing
  // was done and the job keeps its deadline; an error: the call failed.
  virtual errors::Result<bool> UpdateJobTimeout(int64_t jobKey, std::chrono::milliseconds timeout,
                                                Deadline deadline) = 0;
};

// A job command answered NOT_FOUND fails with this kind: the job timed out
// and was activated again (perhaps on another replica), or was cancelled.
inline bool IsJobGone(const errors::Error& e) { return e.is(errors::Kind::kNotFound); }

// The largest gateway message the client takes: an activation answer above
// it fails the activation with RESOURCE_EXHAUSTED naming the answer's size.
inline constexpr int kMaxActivationAnswerBytes = 64 * 1024 * 1024;

// The per-stream HTTP/2 window of the gateway channel (the library's
// lookahead, with its window growth probe off). Every job the gateway has
// pushed into the window is reserved for this worker whether or not it has
// room for it, so the window is kept to a few small jobs; a larger message
// still arrives whole, in several steps.
inline constexpr int kStreamWindowBytes = 8 * 1024;

// A worker's tenant ids: `<default>` or 1 to 31 letters, digits, '_', '.'
// or '-'. The error names the id.
errors::Status CheckTenantId(std::string_view id);
// The tenant ids the worker sends: CAMUNDA_DEFAULT_JOB_WORKER_TENANT_IDS
// (comma-separated, blanks around each id ignored) when set and not blank,
// else Zeebe.TenantIds. Each is checked; a bad one fails with its name and
// where it came from.
errors::Result<std::vector<std::string>> WorkerTenantIds(const service::config::Zeebe& cfg);

// OAuth client credentials for the gateway.
struct OAuthSettings {
  std::string clientId;
  std::string clientSecret;
  std::string authorizationServerUrl;
  std::string audience;  // empty: the gateway's host name
  std::string scope;     // empty: none is asked for
};

// How the gateway connection is secured beyond the plaintext flag.
struct GatewaySecurity {
  std::string caCertificatePath;  // PEM roots for TLS; empty: the system's trust store
  std::optional<OAuthSettings> oauth;
};

// From the environment: ZEEBE_CA_CERTIFICATE_PATH, and OAuth when
// ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET and ZEEBE_AUTHORIZATION_SERVER_URL are
// set (with ZEEBE_TOKEN_AUDIENCE and ZEEBE_TOKEN_SCOPE). Some but not all of
// the three is an error, so is an authorization URL with user information.
errors::Result<GatewaySecurity> GatewaySecurityFromEnvironment();

class TokenSource;

// The text of a failed gRPC call: "rpc error: code = NotFound desc = ...".
std::string StatusText(const grpc::Status& status);

// The gateway client of the process. It owns the one gRPC channel and its
// stub; the worker's long poll and the job commands of every handler thread
// share that channel (HTTP/2 multiplexes them on one connection). Close cancels the calls in flight
// and makes later calls fail; the channel itself lives until the last owner
// lets go of the client, so a thread still holding it never touches freed
// memory.
class ZbClient : public JobClient {
 public:
  // With `tokens`, every call carries its bearer token.
  ZbClient(std::shared_ptr<grpc::Channel> channel, std::string address,
           std::shared_ptr<TokenSource> tokens = nullptr);
  ~ZbClient() override;
  ZbClient(const ZbClient&) = delete;
  ZbClient& operator=(const ZbClient&) = delete;

  errors::Status CompleteJob(int64_t jobKey, const std::string& variablesJson,
                             Deadline deadline) override;
  errors::Status FailJob(int64_t jobKey, int32_t retries, const std::string& errorMessage,
                         std::chrono::milliseconds retryBackOff, Deadline deadline) override;
  // The first UNIMPLEMENTED answer is one warning record; later calls return
  // false without asking the gateway again.
  errors::Result<bool> UpdateJobTimeout(int64_t jobKey, std::chrono::milliseconds timeout,
                                        Deadline deadline) override;
  // The gateway's view of the cluster; a cheap reachability check.
  errors::Result<gateway_protocol::TopologyResponse> Topology(Deadline deadline);

  // Cancels the calls in flight; later calls fail. Closing twice is an error.
  errors::Status Close();
  bool Closed() const;

  const std::string& Address() const { return address_; }

  // What a job worker opened on this client takes from the Zeebe section
  // unless its own settings say otherwise. Set before the client is shared.
  struct WorkerSettings {
    bool stream = true;
    std::vector<std::string> tenantIds;
  };
  void SetWorkerSettings(WorkerSettings settings) { workerSettings_ = std::move(settings); }
  const WorkerSettings& GetWorkerSettings() const { return workerSettings_; }

  // Runs one call: `attempt` makes it on the context it is given (deadline
  // set, registered for Close, bearer token attached) and returns its status.
  // A call the gateway answers UNAUTHENTICATED is made once more with a
  // newly fetched token. A token that cannot be had fails the call with
  // UNAVAILABLE; a closed client with CANCELLED, without calling `attempt`.
  grpc::Status Invoke(Deadline deadline, const std::function<grpc::Status(grpc::ClientContext&)>& attempt);
  gateway_protocol::Gateway::Stub& Stub() { return *stub_; }

  // A call in flight, registered so that Close can cancel it. Begin fails
  // when the client is closed.
  class Call {
   public:
    explicit Call(ZbClient& client);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    grpc::ClientContext& context() { return context_; }
    // False when the client was already closed: the call must not be made.
    bool ok() const { return registered_; }

   private:
    ZbClient& client_;
    grpc::ClientContext context_;
    bool registered_ = false;
  };

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
  std::string address_;
  std::shared_ptr<TokenSource> tokens_;
  WorkerSettings workerSettings_;
  std::atomic<bool> noUpdateJobTimeout_{false};  // the gateway answered UNIMPLEMENTED

  mutable std::mutex callsMutex_;  // guards closed_ and calls_
  bool closed_ = false;
  std::set<grpc::ClientContext*> calls_;
};

struct NewZeebeResult {
  std::shared_ptr<ZbClient> client;
  std::function<void()> cleanup;
};

// Makes the gateway client from the address, the plaintext flag and the
// security settings (TLS with the system's trust store or the given roots;
// OAuth), and gives it the worker settings of the section (Stream, the tenant
// ids). It does not wait for the gateway. Settings that cannot make a
// channel fail with "创建流程引擎客户端错误: %+v": an unreadable or bad
// CA file, OAuth together with plaintext, an unusable address, a bad
// tenant id.
errors::Result<NewZeebeResult> NewZeebe(const service::config::Zeebe& cfg, const GatewaySecurity& security);
// The same with the security settings of the environment.
errors::Result<NewZeebeResult> NewZeebe(const service::config::Zeebe& cfg);

// Fails the job (key 0 when there is none) with its retries minus one, the
// message taken literally and the retry back-off given. A failed send:
// "fail job %d: %s" (its kind kept); a deadline that has already passed fails
// the same way without sending anything.
errors::Status FailJob(Deadline deadline, JobClient& client, const Job* job, std::string_view message,
                       std::chrono::milliseconds retryBackOff = std::chrono::milliseconds(0));

// ---------------------------------------------------------------------------
// Job worker

using JobHandler = std::function<void(JobClient&, const Job&)>;
// Receives one finished standard-error line (date prefix and newline included).
using LineSink = std::function<void(std::string_view line)>;

struct JobWorkerConfig {
  std::string jobType;
  JobHandler handler;

  std::string workerName = "default";
  std::chrono::milliseconds jobTimeout{300000};      // how long a job stays reserved
  int32_t maxJobsActive = 32;                         // jobs held at once
  std::chrono::milliseconds requestTimeout{10000};   // long polling, sent to the gateway
  std::chrono::milliseconds activationDeadline{20000};  // local limit of one activation call
  std::chrono::milliseconds pollInterval{100};
  double pollThreshold = 0.3;                         // poll when held <= round(max * this)
  int concurrency = 4;                                // handler threads
  // Wait after a failed activation: doubles from the first value up to the
  // second, with jitter; reset by a successful one.
  std::chrono::milliseconds backoffInitial{100};
  std::chrono::milliseconds backoffMax{5000};
  // Wait after the gateway's back-pressure (RESOURCE_EXHAUSTED): grows by
  // backPressureFactor from the first value up to the second, with jitter, as
  // the engine's own workers do; reset by a successful activation.
  std::chrono::milliseconds backPressureInitial{50};
  std::chrono::milliseconds backPressureMax{5000};
  double backPressureFactor = 1.6;
  // At a stop, the jobs held but not started are handed back (FailJob with
  // their retries unchanged and no retry back-off) within this time.
  std::chrono::milliseconds handBackTimeout{5000};
  // Where the activation failure lines go; unset: standard error.
  LineSink errorLines;

  // Jobs pushed on a StreamActivatedJobs stream beside the long poll; both
  // share maxJobsActive (the stream's pending read takes one slot, so a
  // streaming worker holds at least 2). Unset: the client's settings (the
  // Zeebe section).
  std::optional<bool> stream;
  // Sent with every activation and stream; unset: the client's settings.
  std::optional<std::vector<std::string>> tenantIds;
  // A stream that ended with an error is opened again after this back-off:
  // from the first value by the factor up to the second, with jitter; reset
  // once a stream was reached. One that ended cleanly is opened at once.
  std::chrono::milliseconds streamBackoffInitial{50};
  std::chrono::milliseconds streamBackoffMax{5000};
  double streamBackoffFactor = 1.6;
  // A stream is recycled after this long (shortened by up to 10% at random,
  // so that replicas started together do not recycle together) ...
  std::chrono::milliseconds streamLifetime{8 * 3600 * 1000};
  // ... and reopened when nothing came on it for this long while the worker
  // was reading it: an L7 proxy can keep a dead stream looking alive.
  std::chrono::milliseconds streamInactivity{10 * 60 * 1000};
  // While the stream is open, a poll that finds nothing makes the next one
  // wait longer, by this factor (with jitter) up to this cap; a poll that
  // finds jobs brings back the normal cadence.
  double emptyPollFactor = 1.6;
  std::chrono::milliseconds emptyPollMax{60000};
  // A stream counts as open once it brought a job or lasted this long; one
  // that ends before is a failed attempt (and a clean end then is retried
  // after back-off too, never in a tight loop).
  std::chrono::milliseconds streamSettle{1000};
  // At a stop, the stream is read dry (what arrives is handed back at once)
  // until nothing came for the first value, for at most the second.
  std::chrono::milliseconds drainQuiet{50};
  std::chrono::milliseconds drainMax{500};
};

// "YYYY/MM/DD HH:MM:SS " in local time, the message, a newline.
std::string FormatErrorLine(std::string_view message,
                            std::chrono::system_clock::time_point when);

class JobWorker {
 public:
  virtual ~JobWorker() = default;
  // Stops activating jobs and cancels an activation call in flight; the jobs
  // not yet handed to a handler thread are handed back to the gateway at once
  // by the poller thread (FailJob, retries unchanged, no retry back-off), so
  // another worker can take them without waiting for their timeout. The
  // stream thread reads the job stream dry (up to drainMax), handing back
  // each job pushed after the stop began, then cancels it. Does not wait.
  virtual void Close() = 0;
  // Waits until the poller (and with it the hand-back) and every handler
  // thread have ended (the jobs in hand finished). Must not be called from a
  // handler.
  virtual void AwaitClose() = 0;
  // Jobs activated and not yet finished or handed back.
  virtual int32_t Held() const = 0;
  // Whether a job stream is open and has reached the gateway.
  virtual bool StreamOpen() const = 0;
};

std::unique_ptr<JobWorker> OpenJobWorker(std::shared_ptr<ZbClient> client, JobWorkerConfig cfg);

}  // namespace service::zeebe
