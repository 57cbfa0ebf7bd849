// A stand-in for the platform's REST services: a real HTTP server on a free
// loopback port that records every request and answers as each test needs.
//
//   FakePlatform p;
//   ASSERT_TRUE(p.Start());
//   p.On("GET", "/core/node/_id/d1", FakePlatform::Json(200, R"({"id":"d1"})"));
//   ... point the client at p.host() ...
//   auto reqs = p.Requests();
//
// Routes match the method and the path exactly as sent on the wire (still
// percent-encoded, without the query). A request no route takes goes to the
// built-in asset store:
//   GET   /core/node/_id/<id>  the stored asset (404 when unknown)
//   PATCH /core/node/<id>      merges the body's top-level members into it
// Anything else is answered 404 with the body "not found".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/util/json/json.h"

namespace ostrel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request line's target exactly as sent
  std::string path;    // as sent: percent-encoded, no query (for a proxy-style
                       // absolute target, the part after scheme and host)
  int remote_port = 0;  // the client's port: equal ports mean one connection
  std::string query;  // the raw query text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header whose name matches without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields
};

class FakePlatform {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving; false on failure.
  bool Start();
  // Stops serving and closes the port (also done by the destructor).
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>", for the API client's Host setting.
  std::string host() const;

  // A route for one method and wire path; a later On for the same pair
  // replaces the earlier one.
  void On(std::string method, std::string path, Handler handler);
  void On(std::string method, std::string path, Reply reply);
  // A canned JSON (or other) answer.
  static Reply Json(int status, std::string body);
  static Reply Text(int status, std::string content_type, std::string body);

  // Requests whose Authorization field is exactly `value` are answered 401
  // with an empty body and no media type, whatever their route (a token the
  // platform no longer accepts). They are still recorded.
  void RefuseAuthorization(std::string value);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Recording is on by default; load drivers turn it off (the count still
  // grows, the requests are not kept).
  void SetRecording(bool on);

  // The asset store.
  void PutNode(const std::string& id, service::json::Value node);
  std::optional<service::json::Value> Node(const std::string& id) const;

 private:
  struct Connection;

  Reply Serve(const RecordedRequest& req);
  void AcceptLoop();
  void ServeConnection(Connection& conn);
  // Drops the socket from the list Stop() shuts down, then closes it.
  void CloseConnection(Connection& conn);

  int listen_fd_ = -1;
  std::thread accept_thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex conns_mu_;  // guards conns_ and every Connection's fd
  std::vector<std::unique_ptr<Connection>> conns_;

  mutable std::mutex mu_;  // guards routes_, requests_, nodes_, refused_
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  size_t unrecorded_ = 0;
  bool recording_ = true;
  std::map<std::string, service::json::Value> nodes_;
  std::set<std::string> refused_;
};

}  // namespace ostrel::testing
