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

// The HTTP endpoint for metrics and health probes.
struct Metrics {
  std::string Address;  // host:port to listen on; empty = no endpoint
};

}  // namespace service::config
