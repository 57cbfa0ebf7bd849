#include "tests/fakes/fake_platform.h"

#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <string>

#include "service/util/net/net.h"

namespace ostrel::testing {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

FakePlatform::FakePlatform() : server_(std::make_unique<httplib::Server>()) {}

FakePlatform::~FakePlatform() { Stop(); }

std::string FakePlatform::host() const { return "127.0.0.1:" + std::to_string(port_); }

bool FakePlatform::Start() {
  auto handle = [this](const httplib::Request& hreq, httplib::Response& hres) {
    RecordedRequest req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.remote_port = hreq.remote_port;
    std::string_view target = hreq.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      // Absolute form, as a client sends it to a proxy.
      auto rest = target.substr(target.find("//") + 2);
      auto slash = rest.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    if (auto q = target.find('?'); q != std::string_view::npos) {
      req.path = std::string(target.substr(0, q));
      req.query = std::string(target.substr(q + 1));
    } else {
      req.path = std::string(target);
    }
    for (const auto& [k, v] : hreq.headers) {
      // cpp-httplib adds these itself; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.headers.emplace_back(k, v);
    }
    req.body = hreq.body;
    Reply reply = Serve(req);
    hres.status = reply.status;
    for (const auto& [k, v] : reply.headers) hres.set_header(k, v);
    if (!reply.content_type.empty()) {
      hres.set_content(reply.body, reply.content_type.c_str());
    } else {
      hres.body = reply.body;
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);
  server_->set_keep_alive_max_count(1000000);
  // An idle kept-alive connection holds a worker; let it go soon so Stop()
  // does not wait long for clients that keep their connections.
  server_->set_keep_alive_timeout(1);
  // Answers go out in two writes (head, body); without TCP_NODELAY the second
  // waits for the client's delayed ACK. Accepted sockets inherit the option.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Wait until the accept loop runs, so Stop() cannot race with its start.
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

void FakePlatform::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakePlatform::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakePlatform::On(std::string method, std::string path, Reply reply) {
  On(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

Reply FakePlatform::Json(int status, std::string body) {
  return Reply{status, "application/json", std::move(body), {}};
}

Reply FakePlatform::Text(int status, std::string content_type, std::string body) {
  return Reply{status, std::move(content_type), std::move(body), {}};
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakePlatform::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size() + unrecorded_;
}

void FakePlatform::SetRecording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

void FakePlatform::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  unrecorded_ = 0;
}

void FakePlatform::PutNode(const std::string& id, service::json::Value node) {
  std::lock_guard lock(mu_);
  nodes_[id] = std::move(node);
}

std::optional<service::json::Value> FakePlatform::Node(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

Reply FakePlatform::Serve(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (recording_) {
      requests_.push_back(req);
    } else {
      ++unrecorded_;
    }
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) handler = it->second;
  }
  if (handler) return handler(req);

  static constexpr std::string_view kNodeById = "/core/node/_id/";
  static constexpr std::string_view kNode = "/core/node/";
  std::string_view path = req.path;
  if (req.method == "GET" && path.starts_with(kNodeById) && path.size() > kNodeById.size()) {
    std::string_view seg = path.substr(kNodeById.size());
    if (seg.find('/') == std::string_view::npos) {
      auto node = Node(service::net::PercentDecode(seg));
      if (!node) return Json(404, R"({"code":404,"message":"资产不存在"})");
      auto text = service::json::Marshal(*node);
      return Json(200, text ? *text : "null");
    }
  }
  if (req.method == "PATCH" && path.starts_with(kNode) && path.size() > kNode.size()) {
    std::string_view seg = path.substr(kNode.size());
    if (seg.find('/') == std::string_view::npos) {
      std::string id = service::net::PercentDecode(seg);
      auto body = service::json::Parse(req.body);
      if (!body || !body->is_object()) return Json(400, R"({"code":400,"message":"请求体错误"})");
      std::lock_guard lock(mu_);
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return Json(404, R"({"code":404,"message":"资产不存在"})");
      if (!it->second.is_object()) it->second = service::json::Value::object();
      for (const auto& [k, v] : body->items()) it->second[k] = v;
      auto text = service::json::Marshal(it->second);
      return Json(200, text ? *text : "null");
    }
  }
  return Text(404, "text/plain", "not found");
}

}  // namespace ostrel::testing
