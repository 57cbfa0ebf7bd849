// Settings sections shared by the service library: logging, the workflow
// engine's gateway, Redis, the platform API client and the metrics endpoint. Field names are the
// configuration keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace service::config {

// The kind of a log hook; accepted in the configuration, not used.
using LogHook = std::string;

struct Log {
  int64_t Level = 0;            // 0 panic ... 6 trace
  std::string Format;           // "json" or text
  std::string Output;           // "stdout", "stderr" or "file"
  std::string OutputFile;       // base path of the log files (output "file")
  int64_t MaxAge = 0;           // minutes
  int64_t RotationTime = 0;     // minutes
  int64_t RotationSize = 0;     // bytes; 0 = no size limit
  uint64_t RotationCount = 0;   // files kept
  bool EnableHook = false;      // accepted, not used
  std::optional<std::vector<std::string>> HookLevels;  // accepted, not used (absent list = null)
  LogHook Hook;                 // accepted, not used
  int64_t HookMaxThread = 0;    // accepted, not used
  int64_t HookMaxBuffer = 0;    // accepted, not used
};

struct Zeebe {
  Zeebe() = default;
  // The connection alone; the rest at their defaults.
  Zeebe(std::string gatewayAddress, bool usePlaintextConnection)
      : GatewayAddress(std::move(gatewayAddress)), UsePlaintextConnection(usePlaintextConnection) {}

  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  // Jobs pushed on a StreamActivatedJobs stream beside the long poll;
  // false: the long poll only.
  bool Stream = true;
  // The tenants whose jobs the worker takes; absent or empty: none sent, the
  // gateway's default tenant. CAMUNDA_DEFAULT_JOB_WORKER_TENANT_IDS, when set,
  // takes their place.
  std::optional<std::vector<std::string>> TenantIds;
};

struct Redis {
  std::string Type;                                // "CLUSTER" (any case) or single server
  std::optional<std::vector<std::string>> Addrs;  // host:port entries (absent list = null)
  std::string Password;
  int64_t PoolSize = 0;                            // 0 = the client's default
  // Seconds a connection may take to open, and a command to be written or
  // answered; 10 when 0. They bound how long a stalled Redis holds a job.
  int64_t DialTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
};

// The platform API client.
struct API {
  std::string Schema;   // URL scheme; "http" when empty
  std::string Host;     // one host[:port] for every service; empty = each service's own endpoint
  int64_t Timeout = 0;  // seconds for one request; 60 when 0
};

// The lease in Redis each asset's fetch and write-back runs under, so that
// replicas of the service never undo each other's removals.
struct AssetLease {
  bool Disabled = false;  // true: no lease (a deployment of one replica only)
};

// What becomes of a failed job.
struct Job {
  // Seconds the engine waits before it hands out again a job failed by the
  // service's trouble (Redis, the platform, the gateway, a write whose
  // outcome is unknown); a job's own bad input fails without a wait.
  int64_t RetryBackOff = 10;
  // What one job may bring into the service while its variables and its
  // scripts' results are decoded: values, and bytes as an estimate of their
  // memory. Past either, the job fails. With the defaults the four jobs run
  // at once stay within 256 MB.
  uint64_t BudgetValues = 2097152;
  uint64_t BudgetBytes = 67108864;
};

// The HTTP endpoint for metrics and health probes.
struct Metrics {
  std::string Address;  // host:port to listen on; empty = no endpoint
};

}  // namespace service::config
