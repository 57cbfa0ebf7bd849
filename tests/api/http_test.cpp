// The plain HTTP/1.1 transport against a scripted server on loopback that
// writes exactly the bytes each case needs: framing variants, interim
// answers, closed and broken connections, limits and time limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/api/http.h"
#include "service/api/plain_http.h"

namespace {

namespace http = service::api::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One accepted connection, seen from the server. The server owns the
// descriptor; closing only shuts the connection down.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // The next request (head and a Content-Length body), or "" when the
  // client closed the connection.
  std::string ReadRequest() {
    // The buffer is searched before the socket is read, so a request that arrived together with
    // the one before it is handed out without waiting for more bytes.
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        // The name must have exactly this spelling, and only a hit inside the head counts, so a
        // body holding the same text is not taken for the header. 16 is the length of
        // "Content-Length: "; stoul stops at the line end after the digits.
        auto cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(buf_.substr(cl + 16));
        // The 4 covers the blank line after the head: a PATCH with the body "payload" is complete
        // once end + 4 + 7 bytes are there.
        if (buf_.size() >= end + 4 + length) {
          std::string req = buf_.substr(0, end + 4 + length);
          buf_.erase(0, req.size());
          return req;
        }
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Write(std::string_view bytes) {
    // send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
    // write to a connection the client has dropped into an error return; a SIGPIPE would end the
    // whole test program.
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string buf_;
};

// Serves every connection with `script(peer, connection number)` on its own
// thread and records the requests the script read.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&, int)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the address lets the kernel pick a free port, which getsockname then reads back
    // for Url().
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        connections_.fetch_add(1);
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        // fd and n are copied because the loop may move on before the worker starts. All workers
        // run the same script_, so whatever a script captures and changes needs its own lock.
        workers_.emplace_back([this, fd, n] {
          Peer peer(fd);
          script_(peer, n);
        });
      }
    });
  }
  // The order matters. The acceptor is joined first, so neither list can grow afterwards; the
  // shutdowns then make blocked reads return, the workers are joined, and only then are the
  // descriptors closed, so no script works on a closed one. A script that waits on something other
  // than its socket must be released before this runs.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    // Connections the client keeps open would hold their scripts forever.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
  }

  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int connections() const { return connections_.load(); }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

service::errors::Result<service::api::Response> Send(const std::string& url, std::string_view method = "GET",
                                                      const std::string* body = nullptr,
                                                      std::chrono::milliseconds timeout = 5s,
                                                      const service::api::Headers* headers = nullptr) {
  // Body and headers go in as pointers, so the caller's objects must live until Perform returns.
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = headers;
  req.timeout = timeout;
  return http::Perform(req);
}

class PlainHttpTest : public ::testing::Test {
 protected:
  // Every case starts without idle connections from the one before.
  void SetUp() override { http::plain::CloseIdleConnections(); }
};

TEST(PlainHttpUrlTest, WhichUrlsTheTransportTakes) {
  struct Case {
    std::string url;
    bool taken;
    std::string host, port, authority, path;
  } cases[] = {
      {"http://core:9000/core/node/_id/a1", true, "core", "9000", "core:9000", "/core/node/_id/a1"},
      {"http://core/x?query=%7B%7D", true, "core", "80", "core", "/x?query=%7B%7D"},
      {"http://core?x=1", false},
      {"http://[::1]:8080/p", true, "::1", "8080", "[::1]:8080", "/p"},
      {"http://127.0.0.1:1/", true, "127.0.0.1", "1", "127.0.0.1:1", "/"},
      {"https://core:9000/p", false},
      {"HTTP://core/p", false},
      {"http://user:pw@core/p", false},
      {"http://core:0/p", false},
      {"http://core:99999/p", false},
      {"http://core:9x/p", false},
      {"http:///p", false},
      {"http://core", false},
      {"http://core/a b", false},
      {"http://core/a\r\nX: y", false},
      {"http://core/p#frag", false},
      {"http://core/caf\xc3\xa9", false},
      {"http://co re/p", false},
      {"http://[::1/p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = http::plain::ParseUrl(c.url);
    ASSERT_EQ(t.has_value(), c.taken);
    if (!t) continue;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(std::string(t->path), c.path);
  }
}

// Letter case, surrounding blanks and parameters after the semicolon make no difference. A +json
// suffix needs a name before the plus, so "application/problem+json" counts and
// "application/+json" does not; "application/json-seq" counts while "application/jsonx" does not.
TEST(HttpTest, JsonMediaTypes) {
  struct Case {
    std::string_view type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {" Application/JSON ; charset=utf-8", true},
      {"text/json", true},
      {"application/json-seq", true},
      {"application/problem+json", true},
      {"Image/SVG+JSON", true},
      {"application/+json", false},
      {"application/jsonx", false},
      {"application/xml", false},
      {"image/json", false},
      {"json", false},
      {"", false},
      {"application/json\r", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::IsJsonMediaType(c.type), c.json) << c.type;
  }
}

TEST_F(PlainHttpTest, RequestBytesAndKeepAlive) {
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedServer server([&](Peer& peer, int) {
    for (std::string req; !(req = peer.ReadRequest()).empty();) {
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
      }
      peer.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  // The names are not in alphabetical order here, while the expected bytes have them sorted. An
  // empty value goes out as "X-Empty:" with no blank after the colon, and the computed
  // Content-Length follows the caller's headers.
  service::api::Headers headers{{"Authorization", "Bearer t"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}};
  std::string body = "payload";
  auto r1 = Send(server.Url("/a?b=1"), "PATCH", &body, 5s, &headers);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "{}");
  EXPECT_EQ(r1->Header("content-type"), "application/json");
  auto r2 = Send(server.Url("/c"));
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(server.connections(), 1);

  // The worker is still running, waiting for a third request, so the list is read under its lock.
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  std::string host = server.Url("").substr(7);
  EXPECT_EQ(seen[0], "PATCH /a?b=1 HTTP/1.1\r\nHost: " + host +
                         "\r\nAccept: */*\r\nAuthorization: Bearer t\r\nContent-Type: text/plain\r\nX-Empty:\r\n"
                         "Content-Length: 7\r\n\r\npayload");
  EXPECT_EQ(seen[1], "GET /c HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
}

// Each framing is requested twice. If the client left part of the first answer unread on a kept
// connection, the second answer would be misread, so the pair checks that the end of the body is
// found exactly. The chunked row adds up as 4 + 6 + 11 (hex B) = 21 bytes, and its trailer has to
// be consumed too.
TEST_F(PlainHttpTest, BodyFramings) {
  struct Case {
    std::string name;
    std::string answer;  // after the status line
    int status;
    std::string body;
    bool reusable;
  } cases[] = {
      {"chunked with extension and trailer",
       "Transfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n6\r\npedia \r\nB\r\nin chunks.\n\r\n0\r\nX-Trailer: 1\r\n\r\n",
       200, "Wikipedia in chunks.\n", true},
      {"length and a folded header", "Content-Length: 3\r\nX-Folded: a\r\n b\r\n\r\nabc", 200, "abc", true},
      {"interim answer first", "Content-Length: 2\r\n\r\nok", 200, "ok", true},
      {"no content", "Content-Length: 0\r\n\r\n", 204, "", true},
      {"to the end of the connection", "Connection: close\r\n\r\nall of it", 200, "all of it", false},
      {"bare line ends", "Content-Length: 2\n\nhi", 200, "hi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::plain::CloseIdleConnections();
    // The script uses the row by reference. That holds because the server is destroyed, and its
    // workers joined, before the loop moves to the next row.
    ScriptedServer server([&](Peer& peer, int) {
      for (std::string req; !(req = peer.ReadRequest()).empty();) {
        std::string status = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n";
        if (c.name == "interim answer first") peer.Write("HTTP/1.1 100 Continue\r\n\r\n");
        if (c.name == "bare line ends") status = "HTTP/1.1 200 OK\n";
        peer.Write(status + c.answer);
        if (!c.reusable) peer.Close();
        if (!c.reusable) return;
      }
    });
    for (int i = 0; i < 2; ++i) {
      auto r = Send(server.Url("/x"));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
    // A third request on the same connection, so the count below stays 1. The line break and
    // indent inside the folded value collapse into one blank.
    if (c.name == "length and a folded header") {
      auto r = Send(server.Url("/x"));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Header("X-Folded"), "a b");
    }
    EXPECT_EQ(server.connections(), c.reusable ? 1 : 2);
  }
}

TEST_F(PlainHttpTest, IdleConnectionClosedByTheServerIsReplacedOnce) {
  ScriptedServer server([](Peer& peer, int) {
    // Each connection answers one request and then closes without saying so.
    if (peer.ReadRequest().empty()) return;
    peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    // The pause lets the client read the answer and keep the connection as idle before it goes
    // away.
    std::this_thread::sleep_for(20ms);
    peer.Close();
  });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(60ms);  // the idle connection is closed by now
    std::string body = "b";
    auto r = Send(server.Url("/x"), "PATCH", &body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "1");
  }
  // One per request: the first is fresh, the second and third each replace a dead idle connection,
  // even though a PATCH with a body has to be sent again.
  EXPECT_EQ(server.connections(), 3);
}

// The size limit is 67108864 bytes (64 MiB, hex 4000000). Both rows that exceed it declare one
// byte more and send no body, so the error has to come from the declared size alone. The truncated
// body declares 10 bytes and sends 3, which leaves the 7 in the message.
TEST_F(PlainHttpTest, BrokenAnswersAreErrorsNamingTheRequest) {
  struct Case {
    std::string name;
    std::string answer;  // "" closes without answering
    std::string want;
  } cases[] = {
      {"empty reply", "", "Get \"URL\": Empty reply from server"},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "transfer closed with 7 bytes remaining"},
      {"truncated chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "transfer closed"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Malformed chunked"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "status line"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Invalid Content-Length"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "Invalid Content-Length"},
      {"declared too large", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", "larger than 67108864 bytes"},
      {"chunk too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n", "larger than 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::plain::CloseIdleConnections();
    ScriptedServer server([&](Peer& peer, int) {
      if (peer.ReadRequest().empty()) return;
      peer.Write(c.answer);
      peer.Close();
    });
    std::string url = server.Url("/x");
    auto r = Send(url);
    ASSERT_FALSE(r.has_value());
    std::string want = c.want;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, url);
    EXPECT_THAT(r.error().message(), HasSubstr(want));
    EXPECT_THAT(r.error().message(), StartsWith("Get \"" + url + "\": "));
    EXPECT_EQ(server.connections(), 1) << "a fresh connection is not tried again";
  }
}

TEST_F(PlainHttpTest, HeadersWithoutEndAreBounded) {
  ScriptedServer server([](Peer& peer, int) {
    if (peer.ReadRequest().empty()) return;
    peer.Write("HTTP/1.1 200 OK\r\n");
    // Each line is 10 + 1000 + 2 = 1012 bytes, so 1100 of them make 1113200 bytes of headers
    // without the blank line that would end them. If the client hangs up earlier, the remaining
    // writes fail and return at once.
    std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 1100; ++i) peer.Write(filler);
    peer.Close();
  });
  auto r = Send(server.Url("/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("Response header too large"));
}

TEST_F(PlainHttpTest, TimeLimitCoversASilentServer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Lets the silent connection go before the server is torn down.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& flag;
    ~Release() {
      {
        std::lock_guard lock(mu);
        flag = true;
      }
      cv.notify_all();
    }
  };
  ScriptedServer server([&](Peer& peer, int n) {
    if (peer.ReadRequest().empty()) return;
    if (n == 0) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return;
    }
    peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // Declared after the server and so destroyed before it, also when an ASSERT leaves the test
  // early. The other way round, the server's destructor would wait forever for a worker blocked on
  // cv, which shutting down its socket does not wake.
  Release releaser{mu, cv, release};
  auto t0 = std::chrono::steady_clock::now();
  auto r = Send(server.Url("/slow"), "GET", nullptr, 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(service::errors::Kind::kTimeout)) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("Operation timed out after"));
  // The lower bound leaves 10 ms of slack under the 300 ms limit. The upper one is well below the
  // 5 s default of Send, so passing shows that the limit given here was applied.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  // The timed-out connection is not used again.
  auto ok = Send(server.Url("/fast"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");
}

TEST_F(PlainHttpTest, RefusedConnectionNamesHostAndPort) {
  int port;
  {
    // The server lives only inside this block: it finds a free port, and once it is destroyed
    // nothing listens there, so a connection is refused.
    ScriptedServer server([](Peer&, int) {});
    port = std::stoi(server.Url("").substr(17));
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = Send(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Get \"" + url + "\": Failed to connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
  // The .invalid top-level domain is reserved and does not resolve.
  auto unknown = Send("http://no-such-host.invalid/x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message(), HasSubstr("Could not resolve host: no-such-host.invalid"));
}

}  // namespace
