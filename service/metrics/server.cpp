#include "service/metrics/server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "service/metrics/metrics.h"
#include "service/util/net/net.h"

namespace service::metrics {

struct Server::Impl {
  Probes probes;
  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;  // ours until the daemon starts; the daemon closes it when it stops

  ~Impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (listenFd >= 0) ::close(listenFd);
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
    if (WorkerReadiness(Clock::now()).reason == "the job worker is not running") {
      return {MHD_HTTP_SERVICE_UNAVAILABLE, "the job worker is not running\n"};
    }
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
  const auto* impl = static_cast<const Server::Impl*>(cls);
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

// A listening socket on the first address the host resolves to.
errors::Result<int> Listen(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return errors::Failf("{}", ::gai_strerror(rc));
  }
  std::string why = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return errors::Failf("{}", why);
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Start(std::string_view address, Probes probes) {
  auto fail = [&](const std::string& why) {
    return errors::Fail(errors::Errorf("metrics endpoint {}: {}", address, why));
  };
  auto parts = SplitAddress(address);
  if (!parts) return fail(parts.error().message());
  auto fd = Listen(parts->host, std::to_string(parts->port));
  if (!fd) return fail(fd.error().message());

  std::unique_ptr<Server> server(new Server());
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  impl.probes = std::move(probes);
  impl.listenFd = *fd;
  server->port_ = BoundPort(*fd);
  impl.daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr,
                                 nullptr, &Handle, &impl, MHD_OPTION_LISTEN_SOCKET, impl.listenFd,
                                 MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_TIMEOUT,
                                 kIdleSeconds, MHD_OPTION_END);
  if (impl.daemon == nullptr) return fail("the HTTP server did not start");
  impl.listenFd = -1;
  return server;
}

Server::~Server() = default;

}  // namespace service::metrics
