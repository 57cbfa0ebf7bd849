// The metrics and health endpoint: an HTTP server (libmicrohttpd) answering
//   GET /metrics   the registry in the Prometheus text format
//   GET /healthz   200 while the job worker runs, else 503
//   GET /readyz    200 when the worker is ready and Redis answers, else 503
//                  with a one-line reason
// Each connection has its own thread (waiting in poll(), so descriptors past
// 1023 work), so a slow Redis answer to one probe never holds up a scrape.
// A connection has kRequestSeconds to deliver each whole request, counted
// from its opening or the end of its previous answer, and is dropped when
// it takes longer, however steadily it trickles; kConnections slots leave
// room for a scraper beside dozens of such clients while they last. There is
// no per-address limit: a scraper often shares its address (loopback, a
// sidecar) with whatever else connects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace service::metrics {

struct Probes {
  // Asks Redis for an answer; an error when it gives none.
  std::function<errors::Status()> redis;
};

class Server {
 public:
  static constexpr unsigned kConnections = 256;
  static constexpr unsigned kRequestSeconds = 5;

  // Listens on `address` ("host:port" with an IP address, an IPv6 one in
  // brackets; ":port" for every IPv4 interface; port 0 for any free port).
  // Fails with a text that names the address when it cannot be parsed or
  // bound.
  static errors::Result<std::unique_ptr<Server>> Start(std::string_view address, Probes probes);
  // Stops listening and waits for the connections in progress.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on.
  int port() const { return port_; }

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace service::metrics
