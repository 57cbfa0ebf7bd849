#include "service/init/zeebe/zeebe.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "service/init/zeebe/internal/calls.h"
#include "service/init/zeebe/internal/oauth.h"
#include "service/logger/logger.h"
#include "service/util/net/net.h"

namespace service::zeebe {
namespace {

// Jobs carry their variables as JSON text; several megabytes per job are
// normal for some flows, and one answer may carry many jobs.
constexpr int kMaxReceiveMessageBytes = kMaxActivationAnswerBytes;

// Keepalive pings while a call is open, so that a long poll on a connection
// that died silently ends instead of waiting for its deadline. 45 s is what
// other workers of this engine use; the gateway refuses pings closer than
// 30 s apart (and then closes the connection), so never go below that.
constexpr int kKeepaliveTimeMs = 45'000;
constexpr int kKeepaliveTimeoutMs = 20'000;

// Reconnecting after the gateway went away: the library's default backoff
// grows to two minutes; the worker's own backoff stops at 5 s, and so does this.
constexpr int kReconnectInitialMs = 100;
constexpr int kReconnectMaxMs = 5'000;

// Completions are tried again when the connection they went out on failed
// under them (UNAVAILABLE: reset, closed, not connected): a job whose work is
// done must not be failed, or left to time out, because its completion met a
// connection that just went away. A second completion of a job that the
// first one did reach is answered NOT_FOUND by the engine and changes
// nothing. The call's own deadline bounds the tries.
//
// Failures are sent once: if a FailJob reached the engine and only its
// answer was lost, a second one could fail the job again after another
// replica has taken it up (and take a retry it did not spend).
constexpr const char* kServiceConfig = R"({
  "methodConfig": [{
    "name": [
      {"service": "gateway_protocol.Gateway", "method": "CompleteJob"}
    ],
    "retryPolicy": {
      "maxAttempts": 3,
      "initialBackoff": "0.05s",
      "maxBackoff": "0.5s",
      "backoffMultiplier": 2,
      "retryableStatusCodes": ["UNAVAILABLE"]
    }
  }]
})";
// A command is only tried again while the library still holds all of it;
// completions carry the job's variables, several MB for some flows.
constexpr int kRetryBufferBytes = 16 * 1024 * 1024;

// Debian's and most distributions' bundle of trusted roots.
constexpr const char* kSystemRoots[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::string ReadSystemRoots() {
  for (const char* path : kSystemRoots) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) return text.str();
  }
  return {};  // gRPC's own default roots
}

// A CA file larger than this is refused (the system's whole bundle is a few
// hundred kilobytes).
constexpr size_t kMaxCaFileBytes = 16 * 1024 * 1024;

// The PEM text of a file of trusted roots: readable, and holding at least
// one certificate and nothing that fails to parse.
errors::Result<std::string> ReadCaFile(const std::string& path) {
  auto fail = [&](std::string_view why) {
    return errors::Failf("CA certificate file \"{}\" (ZEEBE_CA_CERTIFICATE_PATH) {}", path, why);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot be read: {}", std::strerror(errno)));
  std::string text;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxCaFileBytes) return fail(fmt::format("is larger than {} bytes", kMaxCaFileBytes));
  }
  if (in.bad()) return fail("cannot be read");

  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return fail("cannot be parsed (out of memory)");
  int certificates = 0;
  bool broken = false;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++certificates;
  }
  // The loop ends at the end of the text (no further start line) or at a
  // certificate that does not parse.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) broken = true;
  ERR_clear_error();
  BIO_free(bio);
  if (broken) return fail("holds a certificate that cannot be parsed");
  if (certificates == 0) return fail("holds no PEM certificate");
  return text;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Addresses gRPC would only turn into a channel that fails every call.
errors::Status CheckAddress(const std::string& address) {
  if (address.empty()) return errors::Failf("gateway address is empty");
  for (unsigned char c : address) {
    if (std::isspace(c) || std::iscntrl(c)) {
      return errors::Failf("gateway address \"{}\" holds a blank or control character", address);
    }
  }
  return {};
}

errors::Error CallError(const grpc::Status& status) {
  errors::Kind kind = errors::Kind::kPlain;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) kind = errors::Kind::kTimeout;
  if (status.error_code() == grpc::StatusCode::CANCELLED) kind = errors::Kind::kCanceled;
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) kind = errors::Kind::kNotFound;
  // The gateway (or the broker behind it) asks us to slow down, or cannot
  // take the call now: the same call may go through a moment later.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
      status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    kind = errors::Kind::kBackPressure;
  }
  return errors::Error(StatusText(status), kind);
}

const grpc::Status kClosing(grpc::StatusCode::CANCELLED, "the client connection is closing");

}  // namespace

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                     status.error_message());
}

// ---------------------------------------------------------------------------
// ZbClient

ZbClient::ZbClient(std::shared_ptr<grpc::Channel> channel, std::string address,
                   std::shared_ptr<TokenSource> tokens)
    : channel_(std::move(channel)),
      stub_(gateway_protocol::Gateway::NewStub(channel_)),
      address_(std::move(address)),
      tokens_(std::move(tokens)) {}

ZbClient::~ZbClient() = default;

ZbClient::Call::Call(ZbClient& client) : client_(client) {
  std::lock_guard lock(client_.callsMutex_);
  if (client_.closed_) return;
  client_.calls_.insert(&context_);
  registered_ = true;
}

ZbClient::Call::~Call() {
  if (!registered_) return;
  std::lock_guard lock(client_.callsMutex_);
  client_.calls_.erase(&context_);
}

grpc::Status ZbClient::Invoke(Deadline deadline,
                              const std::function<grpc::Status(grpc::ClientContext&)>& attempt) {
  for (int tries = 1;; ++tries) {
    Call call(*this);
    if (!call.ok()) return kClosing;
    SetDeadline(call.context(), deadline);
    std::shared_ptr<const std::string> header;
    if (tokens_ != nullptr) {
      auto got = tokens_->Get(deadline);
      if (!got) return grpc::Status(grpc::StatusCode::UNAVAILABLE, got.error().message());
      header = *got;
      call.context().AddMetadata("authorization", *header);
    }
    grpc::Status status = attempt(call.context());
    if (header == nullptr || tries > 1 || status.error_code() != grpc::StatusCode::UNAUTHENTICATED) {
      return status;
    }
    tokens_->Reject(header);
  }
}

errors::Status ZbClient::CompleteJob(int64_t jobKey, const std::string& variablesJson,
                                     Deadline deadline) {
  gateway_protocol::CompleteJobRequest request;
  request.set_jobkey(jobKey);
  request.set_variables(variablesJson);
  gateway_protocol::CompleteJobResponse response;
  grpc::Status status = Invoke(deadline, [&](grpc::ClientContext& context) {
    return stub_->CompleteJob(&context, request, &response);
  });
  if (!status.ok()) return errors::Fail(CallError(status));
  return {};
}

errors::Status ZbClient::FailJob(int64_t jobKey, int32_t retries, const std::string& errorMessage,
                                 std::chrono::milliseconds retryBackOff, Deadline deadline) {
  gateway_protocol::FailJobRequest request;
  request.set_jobkey(jobKey);
  request.set_retries(retries);
  request.set_errormessage(errorMessage);
  request.set_retrybackoff(retryBackOff.count());
  gateway_protocol::FailJobResponse response;
  grpc::Status status = Invoke(deadline, [&](grpc::ClientContext& context) {
    return stub_->FailJob(&context, request, &response);
  });
  if (!status.ok()) return errors::Fail(CallError(status));
  return {};
}

errors::Result<bool> ZbClient::UpdateJobTimeout(int64_t jobKey, std::chrono::milliseconds timeout,
                                                Deadline deadline) {
  if (noUpdateJobTimeout_.load(std::memory_order_relaxed)) return false;
  gateway_protocol::UpdateJobTimeoutRequest request;
  request.set_jobkey(jobKey);
  request.set_timeout(timeout.count());
  gateway_protocol::UpdateJobTimeoutResponse response;
  grpc::Status status = Invoke(deadline, [&](grpc::ClientContext& context) {
    return stub_->UpdateJobTimeout(&context, request, &response);
  });
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    if (!noUpdateJobTimeout_.exchange(true)) {
      service::logger::Warnf("the gateway at {} does not offer UpdateJobTimeout ({}); jobs keep the deadline "
                             "of their activation",
                             address_, StatusText(status));
    }
    return false;
  }
  if (!status.ok()) return errors::Fail(CallError(status));
  return true;
}

errors::Result<gateway_protocol::TopologyResponse> ZbClient::Topology(Deadline deadline) {
  gateway_protocol::TopologyResponse response;
  grpc::Status status = Invoke(deadline, [&](grpc::ClientContext& context) {
    return stub_->Topology(&context, gateway_protocol::TopologyRequest(), &response);
  });
  if (!status.ok()) return errors::Fail(CallError(status));
  return response;
}

errors::Status ZbClient::Close() {
  std::lock_guard lock(callsMutex_);
  if (closed_) return errors::Failf("the client connection is already closed");
  closed_ = true;
  for (grpc::ClientContext* context : calls_) context->TryCancel();
  return {};
}

bool ZbClient::Closed() const {
  std::lock_guard lock(callsMutex_);
  return closed_;
}

// ---------------------------------------------------------------------------
// NewZeebe and FailJob

errors::Result<GatewaySecurity> GatewaySecurityFromEnvironment() {
  GatewaySecurity security;
  security.caCertificatePath = Env("ZEEBE_CA_CERTIFICATE_PATH");
  OAuthSettings oauth;
  oauth.clientId = Env("ZEEBE_CLIENT_ID");
  oauth.clientSecret = Env("ZEEBE_CLIENT_SECRET");
  oauth.authorizationServerUrl = Env("ZEEBE_AUTHORIZATION_SERVER_URL");
  oauth.audience = Env("ZEEBE_TOKEN_AUDIENCE");
  oauth.scope = Env("ZEEBE_TOKEN_SCOPE");
  const bool id = !oauth.clientId.empty(), secret = !oauth.clientSecret.empty(),
             url = !oauth.authorizationServerUrl.empty();
  if (!id && !secret && !url) return security;
  if (!id || !secret || !url) {
    // Names only: the values may be secret.
    std::string missing;
    for (auto [set, name] : {std::pair{id, "ZEEBE_CLIENT_ID"}, std::pair{secret, "ZEEBE_CLIENT_SECRET"},
                             std::pair{url, "ZEEBE_AUTHORIZATION_SERVER_URL"}}) {
      if (!set) missing += missing.empty() ? name : std::string(", ") + name;
    }
    return errors::Failf("OAuth credentials are incomplete: {} not set", missing);
  }
  // The URL goes into error texts of failed token requests: it must not
  // carry a user name or password, and only http and https are spoken.
  CURLU* parsed = curl_url();
  bool usable = parsed != nullptr &&
                curl_url_set(parsed, CURLUPART_URL, oauth.authorizationServerUrl.c_str(), 0) == CURLUE_OK;
  bool userinfo = false;
  bool plain = false;     // http
  bool loopback = false;  // the host is this machine
  if (usable) {
    char* scheme = nullptr;
    usable = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
             (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    plain = usable && std::string_view(scheme) == "http";
    curl_free(scheme);
    char* user = nullptr;
    userinfo = curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_OK;
    curl_free(user);
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) loopback = net::IsLoopbackHost(host);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  if (!usable) return errors::Failf("ZEEBE_AUTHORIZATION_SERVER_URL is not an http or https URL");
  if (userinfo) {
    return errors::Failf("ZEEBE_AUTHORIZATION_SERVER_URL must not hold user information; "
                         "the client is named by ZEEBE_CLIENT_ID and ZEEBE_CLIENT_SECRET");
  }
  // The client secret travels in the request body: in clear text only to
  // this machine (a test server, a sidecar).
  if (plain && !loopback) {
    return errors::Failf("ZEEBE_AUTHORIZATION_SERVER_URL must be an https URL (http only to a loopback address "
                         "such as 127.0.0.1, [::1] or localhost): the client secret would cross the network "
                         "unencrypted");
  }
  security.oauth = std::move(oauth);
  return security;
}

errors::Status CheckTenantId(std::string_view id) {
  if (id == "<default>") return {};
  const bool allowed = !id.empty() && id.size() <= 31 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
  if (allowed) return {};
  return errors::Failf("tenant id \"{}\" is not valid: <default> or 1 to 31 letters, digits, '_', '.' or '-'",
                       id);
}

errors::Result<std::vector<std::string>> WorkerTenantIds(const service::config::Zeebe& cfg) {
  constexpr const char* kVariable = "CAMUNDA_DEFAULT_JOB_WORKER_TENANT_IDS";
  const std::string text = Env(kVariable);
  auto blank = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  };
  std::vector<std::string> ids;
  std::string_view source = "Zeebe.TenantIds";
  if (!blank(text)) {
    source = kVariable;
    size_t start = 0;
    while (true) {
      const size_t comma = text.find(',', start);
      std::string_view item = std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos
                                                                                            : comma - start);
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
      while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
      ids.emplace_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (cfg.TenantIds) {
    ids = *cfg.TenantIds;
  }
  for (const std::string& id : ids) {
    if (auto checked = CheckTenantId(id); !checked) {
      return errors::Failf("{} ({})", checked.error().message(), source);
    }
  }
  // The same id twice would only be sent twice.
  std::vector<std::string> unique;
  for (std::string& id : ids) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(std::move(id));
  }
  return unique;
}

errors::Result<NewZeebeResult> NewZeebe(const service::config::Zeebe& cfg) {
  auto security = GatewaySecurityFromEnvironment();
  if (!security) return errors::Failf("创建流程引擎客户端错误: {}", security.error().detailed());
  return NewZeebe(cfg, *security);
}

errors::Result<NewZeebeResult> NewZeebe(const service::config::Zeebe& cfg, const GatewaySecurity& security) {
  auto fail = [](const errors::Error& cause) {
    return errors::Failf("创建流程引擎客户端错误: {}", cause.detailed());
  };
  if (auto checked = CheckAddress(cfg.GatewayAddress); !checked) return fail(checked.error());
  auto tenants = WorkerTenantIds(cfg);
  if (!tenants) return fail(tenants.error());

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (cfg.UsePlaintextConnection) {
    // A bearer token never travels in clear text.
    if (security.oauth) {
      return fail(errors::Error(
          "OAuth credentials (ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, ZEEBE_AUTHORIZATION_SERVER_URL) need a TLS "
          "connection to the gateway, but Zeebe.UsePlaintextConnection is true"));
    }
    if (!security.caCertificatePath.empty()) {
      service::logger::Warnln("ZEEBE_CA_CERTIFICATE_PATH is not used: Zeebe.UsePlaintextConnection is true");
    }
    credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions options;
    if (security.caCertificatePath.empty()) {
      options.pem_root_certs = ReadSystemRoots();
    } else {
      auto roots = ReadCaFile(security.caCertificatePath);
      if (!roots) return fail(roots.error());
      options.pem_root_certs = std::move(*roots);
    }
    credentials = grpc::SslCredentials(options);
  }
  std::shared_ptr<TokenSource> tokens;
  if (security.oauth) {
    OAuthSettings oauth = *security.oauth;
    if (oauth.audience.empty()) oauth.audience = GatewayHost(cfg.GatewayAddress);
    tokens = std::make_shared<TokenSource>(std::move(oauth));
  }
  if (!credentials) return fail(errors::Error("the transport credentials cannot be made"));

  // The gRPC library locks its absl mutexes many times per call. Debian's
  // absl is built without NDEBUG, so each lock also records the lock order in
  // a process-wide graph (a debugging aid that costs several percent of the
  // service's CPU per job); the order is the library's business, not ours.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // Pings only while a call is open (the long poll nearly always is); an
  // idle connection is left alone, as the gateway expects.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // A long poll sends no data for its whole length: keep pinging anyway.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetServiceConfigJSON(kServiceConfig);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  args.SetInt(GRPC_ARG_PER_RPC_RETRY_BUFFER_SIZE, kRetryBufferBytes);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectInitialMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kReconnectInitialMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectMaxMs);
  // Pushed jobs wait in the stream's HTTP/2 window while the worker is full,
  // reserved for it: keep the window small and fixed. The library would
  // otherwise grow it towards megabytes (hundreds of small jobs) on a fast
  // link. Polled answers cross the same window in steps; on loopback and in
  // a data centre those steps cost little.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = grpc::CreateCustomChannel(cfg.GatewayAddress, credentials, args);
  } catch (const std::exception& e) {
    return fail(errors::Error(e.what()));
  }
  // gRPC answers a target it cannot use with a channel that has failed from
  // the start (a fresh channel is idle until its first call).
  const grpc_connectivity_state state =
      channel ? channel->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    return fail(errors::Errorf("invalid gateway address \"{}\"", cfg.GatewayAddress));
  }

  auto client = std::make_shared<ZbClient>(std::move(channel), cfg.GatewayAddress, std::move(tokens));
  client->SetWorkerSettings(ZbClient::WorkerSettings{cfg.Stream, std::move(*tenants)});
  NewZeebeResult result;
  result.client = client;
  result.cleanup = [client] {
    if (auto closed = client->Close(); !closed) {
      service::logger::Errorf("zb close error: {}", closed.error().message());
    }
  };
  return result;
}

errors::Status FailJob(Deadline deadline, JobClient& client, const Job* job, std::string_view message,
                       std::chrono::milliseconds retryBackOff) {
  const int64_t key = job ? job->key() : 0;
  const int32_t retries = job ? job->retries() : 0;
  // Minus one in 32-bit arithmetic: the lowest count wraps to the highest.
  const auto lowered = static_cast<int32_t>(static_cast<uint32_t>(retries) - 1u);
  // An expired limit stops the command before it is sent, whatever transport
  // carries it.
  if (std::chrono::steady_clock::now() >= deadline) {
    return errors::Failf(
        "fail job {}: {}", key,
        StatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded")));
  }
  if (auto sent = client.FailJob(key, lowered, std::string(message), retryBackOff, deadline);
      !sent) {
    // The kind stays, so the caller can tell a job that is gone.
    return errors::Fail(errors::Error(fmt::format("fail job {}: {}", key, sent.error().message()), sent.error().kind()));
  }
  return {};
}

}  // namespace service::zeebe
