#include "service/metrics/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "service/metrics/metrics.h"
#include "service/util/net/net.h"

namespace service::metrics {

struct Server::Impl {
  Probes probes;
  MHD_Daemon* daemon = nullptr;
  std::mutex messageMutex;  // guards lastMessage
  std::string lastMessage;  // the server library's latest error message

  // One open connection, from the library's "started" to its "closed"
  // notice; the socket is closed only after that notice.
  struct Connection {
    int fd = -1;
    std::chrono::steady_clock::time_point since;  // opened, or its last answer done
    bool handling = false;  // its request is all in and being answered
    bool cut = false;       // shut down for taking too long
  };
  std::mutex connectionsMutex;  // guards connections and stopping
  std::condition_variable stop;
  std::unordered_map<MHD_Connection*, Connection> connections;
  bool stopping = false;
  std::thread watchdog;

  // Shuts down the socket of every connection whose request is not all in
  // kRequestSeconds after its clock started; the library then sees the end
  // of the stream and closes the connection itself.
  void Watch() {
    std::unique_lock lock(connectionsMutex);
    while (!stopping) {
      const auto now = std::chrono::steady_clock::now();
      for (auto& [_, c] : connections) {
        if (!c.handling && !c.cut && now - c.since > std::chrono::seconds(kRequestSeconds)) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.cut = true;
        }
      }
      stop.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  ~Impl() {
    if (watchdog.joinable()) {
      {
        std::lock_guard lock(connectionsMutex);
        stopping = true;
      }
      stop.notify_all();
      watchdog.join();
    }
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
};

namespace {

constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";
// A reason is one line of modest length, whatever text a failure carries.
constexpr size_t kMaxReason = 200;

struct Answer {
  unsigned status;
  std::string body;
  const char* type = kTextType;
};

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (text.size() > kMaxReason) {
    text.resize(kMaxReason);
    // Do not leave half a UTF-8 character at the cut.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
    text += "...";
  }
  return text;
}

Answer Ready(const Probes& probes) {
  Readiness worker = WorkerReadiness(Clock::now());
  if (!worker.ready) return {MHD_HTTP_SERVICE_UNAVAILABLE, worker.reason + "\n"};
  if (probes.redis) {
    if (auto s = probes.redis(); !s) {
      return {MHD_HTTP_SERVICE_UNAVAILABLE, OneLine("redis does not answer: " + s.error().message()) + "\n"};
    }
  }
  return {MHD_HTTP_OK, "ok\n"};
}

Answer Route(const Probes& probes, std::string_view method, std::string_view path) {
  if (path != "/metrics" && path != "/healthz" && path != "/readyz") return {MHD_HTTP_NOT_FOUND, "not found\n"};
  if (method != "GET" && method != "HEAD") return {MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n"};
  if (path == "/metrics") return {MHD_HTTP_OK, Render(), kMetricsType};
  if (path == "/healthz") {
    if (!WorkerRunning()) return {MHD_HTTP_SERVICE_UNAVAILABLE, "the job worker is not running\n"};
    return {MHD_HTTP_OK, "ok\n"};
  }
  return Ready(probes);
}

MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void** state) {
  // A request body is read and dropped: none of the paths takes one.
  static int kSeen;
  if (*state == nullptr) {
    *state = &kSeen;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  auto* impl = static_cast<Server::Impl*>(cls);
  {
    // The request is all in: its answer (a Redis probe, perhaps) is not cut.
    std::lock_guard lock(impl->connectionsMutex);
    if (auto it = impl->connections.find(connection); it != impl->connections.end()) it->second.handling = true;
  }
  Answer answer = Route(impl->probes, method, url);
  MHD_Response* response =
      MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

void OnConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Server::Impl*>(cls);
  std::lock_guard lock(impl->connectionsMutex);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    impl->connections.erase(connection);
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  impl->connections[connection] = {info->connect_fd, std::chrono::steady_clock::now()};
}

// An answer is done (sent, or given up): the next request's clock starts.
void OnCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  auto* impl = static_cast<Server::Impl*>(cls);
  std::lock_guard lock(impl->connectionsMutex);
  if (auto it = impl->connections.find(connection); it != impl->connections.end()) {
    it->second.since = std::chrono::steady_clock::now();
    it->second.handling = false;
  }
}

// "host:port" into its parts; port 0 asks the system for a free one.
errors::Result<net::HostPort> SplitAddress(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (split) return std::move(*split);
  switch (split.error()) {
    case net::AddressFault::kNoPort:
      return errors::Failf("the address has no port");
    case net::AddressFault::kUnbracketedIPv6:
      return errors::Failf("an IPv6 address must be written in brackets");
    case net::AddressFault::kBadPort:
      break;
  }
  return errors::Failf("the port is not a number from 0 to 65535");
}

// The socket address to listen on: an IP address written as such (an IPv6
// one in brackets), or every IPv4 interface when the host is empty. Names
// are not looked up: the server binds what the configuration says.
errors::Result<sockaddr_storage> ListenAddress(const std::string& host, uint16_t port) {
  sockaddr_storage storage{};
  if (host.empty()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    return storage;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return storage;
  }
  storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return storage;
  }
  return errors::Failf("the host must be an IP address (names are not looked up)");
}

// The server's own error messages, kept so that a failed start can say why
// (for example "Failed to bind to port 9600: Address already in use").
void KeepLibraryMessage(void* cls, const char* format, va_list args) {
  auto* impl = static_cast<Server::Impl*>(cls);
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::lock_guard lock(impl->messageMutex);
  impl->lastMessage.assign(message);
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Start(std::string_view address, Probes probes) {
  auto fail = [&](const std::string& why) {
    return errors::Fail(errors::Errorf("metrics endpoint {}: {}", address, why));
  };
  auto parts = SplitAddress(address);
  if (!parts) return fail(parts.error().message());
  auto listen = ListenAddress(parts->host, static_cast<uint16_t>(parts->port));
  if (!listen) return fail(listen.error().message());

  std::unique_ptr<Server> server(new Server());
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  impl.probes = std::move(probes);
  // poll() rather than select(), which cannot wait on descriptors past 1023.
  unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
  if (listen->ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // The idle limit also ends an answer that the client does not read.
  impl.daemon = MHD_start_daemon(flags, parts->port, nullptr, nullptr, &Handle, &impl,
                                 MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&*listen),
                                 MHD_OPTION_EXTERNAL_LOGGER, &KeepLibraryMessage, &impl,
                                 MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, &impl,
                                 MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, &impl,
                                 MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_TIMEOUT,
                                 kRequestSeconds, MHD_OPTION_END);
  if (impl.daemon == nullptr) {
    std::lock_guard lock(impl.messageMutex);
    return fail(impl.lastMessage.empty() ? "the HTTP server did not start" : impl.lastMessage);
  }
  impl.watchdog = std::thread([&impl] { impl.Watch(); });
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info != nullptr ? info->port : 0;
  return server;
}

Server::~Server() = default;

}  // namespace service::metrics
