// The HTTP transport: the URL and form encodings, the answer's accessors, and
// the exchange (libcurl) against scripted servers on loopback that write
// exactly the bytes each case needs: framing variants, interim answers,
// closed, reset and slow connections, limits and time limits, and a TLS
// server with a certificate made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/util/http/http.h"
#include "tests/fakes/test_cert.h"

namespace {

namespace http = service::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A flag one thread raises and another waits for.
class Event {
 public:
  // The flag is never lowered again, so a Wait that starts after Set returns true at once and no
  // wake-up can be lost.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns the flag's state when the wait ends: true once Set has run, false when the timeout
  // passed first. The predicate absorbs spurious wake-ups. The false case also makes this usable
  // as a sleep that Set can cut short.
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Returns a listening loopback socket that the caller must close, and its port number in `port`.
// On failure it records a test failure, returns -1 and leaves `port` as it was.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the address leaves sin_port at 0, which asks the kernel for any free port. getsockname
  // below then reads back the one chosen, so tests running side by side don't collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen";
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Peer holds a reference to its server and the server's threads create Peers, so one of the two
// has to be declared ahead. Peer::Reset is defined further down, where ScriptedServer is complete.
class ScriptedServer;

// One accepted connection, seen from the server.
class Peer {
 public:
  Peer(ScriptedServer& server, int fd) : server_(server), fd_(fd) {}

  // The next request (head and a Content-Length body), or "" when the
  // client closed the connection.
  std::string ReadRequest() {
    // The buffer is examined before each recv, because an earlier read may already have brought in
    // the whole next request. Receiving first could then block forever.
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        auto cl = buf_.find("Content-Length: ");
        // The field counts only when it stands before the blank line, so the same text inside a
        // body is ignored. It is 16 characters long with its space, and stoul stops at the CR:
        // "Content-Length: 7\r\n" gives 7. Without the field the length stays 0.
        if (cl != std::string::npos && cl < end) length = std::stoul(buf_.substr(cl + 16));
        // The request is complete once the head, its 4-byte terminator and the body are all
        // buffered. Bytes beyond that stay in buf_ for the next call.
        if (buf_.size() >= end + 4 + length) {
          std::string req = buf_.substr(0, end + 4 + length);
          buf_.erase(0, req.size());
          return req;
        }
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Covers the client's close, a receive error and the shutdown done by the server's
      // destructor. A partly received request is dropped, so scripts can treat "" as the end of
      // the connection.
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // False once the client is gone.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE would end the whole test
      // process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One send per byte, so the client reads the answer a byte at a time.
  bool WriteBytewise(std::string_view bytes) {
    for (char c : bytes) {
      if (!Write(std::string_view(&c, 1))) return false;
    }
    return true;
  }
  // An orderly end (FIN).
  void Close() { ::shutdown(fd_, SHUT_RDWR); }
  // An abortive end (RST).
  void Reset();

 private:
  ScriptedServer& server_;
  // Borrowed from the server, which closes it in Reset or in its destructor. Closing it here would
  // lead to a second close of the same number.
  int fd_;
  std::string buf_;
};

// Serves every connection with `script(peer, connection number)` on its own
// thread.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&, int)>;

  // When no listener can be had, no thread is started and listener_ stays negative, which tells
  // the destructor that there is nothing to stop.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = Listen(port_);
    if (listener_ < 0) return;
    // Started in the constructor body, when all members are initialized. The thread uses mu_,
    // workers_ and fds_, which are declared after acceptor_, so starting it from the initializer
    // list would be too early.
    acceptor_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listener makes accept4 fail, and that is how this loop
        // ends.
        if (fd < 0) return;
        // Counted before the script can run, so a client that holds an answer already sees its own
        // connection in connections().
        connections_.fetch_add(1);
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        // fd and n are captured by value because the loop moves on while the worker runs. n starts
        // at 0, so a script can treat the first connection differently from later ones.
        workers_.emplace_back([this, fd, n] {
          Peer peer(*this, fd);
          script_(peer, n);
        });
      }
    });
  }
  ~ScriptedServer() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor is joined, no further worker or descriptor can be added, so the lists
    // handled below are final.
    acceptor_.join();
    // The threads are moved out under the lock and joined without it. A script that is in Reset
    // needs mu_, so joining while holding it would deadlock.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // Connections the client keeps open would hold their scripts forever.
      for (int fd : fds_) {
        // Only shut down, not closed: this wakes a script blocked in recv or send while its
        // descriptor number stays reserved. An entry of -1 was already closed by Reset.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    // All threads have ended by now, so fds_ can be read without the lock and no script can still
    // be using a descriptor.
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Closes the descriptor at once with a zero linger time: the peer gets a reset.
  void Reset(int fd) {
    // Keeps the close and the -1 mark together as seen by the destructor, which would otherwise
    // act on a descriptor that is already closed.
    std::lock_guard lock(mu_);
    for (int& open : fds_) {
      if (open != fd) continue;
      // Linger switched on with 0 seconds makes close drop unsent data and send RST in place of
      // the usual FIN.
      linger off{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      ::close(fd);
      // The kernel may hand the same number to another socket right away. The mark stops the
      // destructor from shutting down or closing that stranger.
      open = -1;
    }
  }

  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int connections() const { return connections_.load(); }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test thread reads it while the acceptor may still be counting.
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

// The descriptor is closed when this returns, so a script must leave without touching the peer
// again.
void Peer::Reset() { server_.Reset(fd_); }

// Performs one blocking exchange on the calling thread. Null `body` or `headers` means the request
// has none, and both are handed on as pointers that must stay valid until the call returns.
// Successive calls from one thread can share a kept connection.
service::errors::Result<http::Response> Send(const std::string& url, std::string_view method = "GET",
                                                      const std::string* body = nullptr,
                                                      std::chrono::milliseconds timeout = 5s,
                                                      const http::Headers* headers = nullptr) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = headers;
  req.timeout = timeout;
  return http::Perform(req);
}

// Form encoding writes a space as "+", so a literal plus must become %2B. Pairs come out in the
// map's byte order, in which upper case precedes lower: B, a, b.
TEST(EncodingTest, QueryFormEncoding) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"query", "null"}}, "query=null"},
      {{{"query", R"({"a":1})"}, {"archive", "false"}}, "archive=false&query=%7B%22a%22%3A1%7D"},
      {{{"k", "a b+c"}}, "k=a+b%2Bc"},
      {{{"k", "-_.~AZaz09"}}, "k=-_.~AZaz09"},
      {{{"k", "/?#&=%"}}, "k=%2F%3F%23%26%3D%25"},
      {{{"k", "\xe4\xb8\xad"}}, "k=%E4%B8%AD"},
      {{{"b", "2"}, {"B", "1"}, {"a", "3"}}, "B=1&a=3&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::EncodeQuery(c.params), c.want);
}

// A path keeps its slashes, while a segment escapes them so that a value can't add path levels. A
// segment that is exactly "." or ".." is escaped too, since URL normalization would remove it;
// "..." has no such meaning and stays.
TEST(EncodingTest, PathAndSegmentEscaping) {
  struct Case {
    std::string in, path, segment;
  } cases[] = {
      {"abc", "abc", "abc"},
      {"a b", "a%20b", "a%20b"},
      {"a/b", "a/b", "a%2Fb"},
      {"../user/42", "../user/42", "..%2Fuser%2F42"},
      {"..", "..", "%2E%2E"},
      {".", ".", "%2E"},
      {"...", "...", "..."},
      {"?#%", "%3F%23%25", "%3F%23%25"},
      {"$&+,:;=@-_.~", "$&+,:;=@-_.~", "$&+,:;=@-_.~"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xe4\xb8\xad", "%E4%B8%AD", "%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(http::EscapeSegment(c.in), c.segment) << c.in;
  }
}

TEST(EncodingTest, AnswerAccessors) {
  // ErrorText trims the body and falls back to the status line when nothing is left, while
  // Describe counts the untrimmed bytes: "  \n" gives "404" but 3 bytes. In the last case the
  // control byte becomes "?", and the media type is cut to 5 + 1 + 94 = 100 characters before the
  // dots.
  struct Case {
    http::Response resp;
    std::string status_line, error_text, describe;
  } cases[] = {
      {{200, "OK", {{"content-type", " application/json "}}, "{}"}, "200 OK", "{}", "200 OK, application/json, 2 bytes"},
      {{404, "", {}, "  \n"}, "404", "404", "404, no media type, 3 bytes"},
      {{500, "Internal Server Error", {{"Content-Type", "text/plain"}}, " boom\r\n"},
       "500 Internal Server Error", "boom", "500 Internal Server Error, text/plain, 7 bytes"},
      {{200, "OK", {{"Content-Type", "text/\x01" + std::string(120, 'x')}}, ""}, "200 OK", "200 OK",
       "200 OK, text/?" + std::string(94, 'x') + "..., 0 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.resp.StatusLine(), c.status_line);
    EXPECT_EQ(c.resp.ErrorText(), c.error_text);
    EXPECT_EQ(c.resp.Describe(), c.describe);
  }
  // Header lookup ignores letter case and takes the first field of the name.
  http::Response resp{200, "OK", {{"X-A", "1"}, {"x-a", "2"}, {"X-B", ""}}, ""};
  EXPECT_EQ(resp.Header("x-A"), "1");
  EXPECT_EQ(resp.Header("X-B"), "");
  EXPECT_EQ(resp.Header("X-C"), "");
}

// Parameters, outer white space and letter case don't matter. A "+json" suffix counts only with a
// name before the plus, so "application/+json" fails, and a plain "json" subtype depends on its
// main type: text/json passes, image/json doesn't.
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

// Name resolution must not block past the request's time limit; libcurl's
// threaded resolver is what bounds it.
TEST(HttpTest, LibcurlResolvesNamesAsynchronously) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_ASYNCHDNS, 0);
}

TEST(HttpTest, RequestBytesMethodsAndKeepAlive) {
  // Guards `seen`, which the server's worker fills and the test thread reads.
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedServer server([&](Peer& peer, int) {
    // Answers requests until the client closes, which is what lets all four calls share one
    // connection.
    for (std::string req; !(req = peer.ReadRequest()).empty();) {
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
      }
      peer.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  // The expected bytes below have these fields in name order, not in the order given here, and a
  // field with an empty value must still be sent.
  http::Headers headers{{"Authorization", "Bearer t"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}};
  std::string body = "payload";
  auto r1 = Send(server.Url("/a?b=1"), "PATCH", &body, 5s, &headers);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "{}");
  EXPECT_EQ(r1->Header("content-type"), "application/json");
  // The handle is reused: nothing of the PATCH (method, body, headers) may
  // stay with the requests after it.
  auto r2 = Send(server.Url("/c"));
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  std::string posted = "{\"a\":1}";
  auto r3 = Send(server.Url("/d"), "POST", &posted);
  ASSERT_TRUE(r3.has_value()) << r3.error().message();
  auto r4 = Send(server.Url("/e"), "DELETE");
  ASSERT_TRUE(r4.has_value()) << r4.error().message();
  EXPECT_EQ(server.connections(), 1);

  // The server is still running here, with its worker waiting for a fifth request, so reading
  // `seen` needs the lock.
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  const std::string host = server.Url("").substr(7);
  EXPECT_EQ(seen[0], "PATCH /a?b=1 HTTP/1.1\r\nHost: " + host +
                         "\r\nAccept: */*\r\nAuthorization: Bearer t\r\nContent-Type: text/plain\r\nX-Empty:\r\n"
                         "Content-Length: 7\r\n\r\npayload");
  EXPECT_EQ(seen[1], "GET /c HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
  // The body brings no Content-Type with it: neither the text/plain of the PATCH nor the form type
  // that libcurl adds to a POST by default.
  EXPECT_EQ(seen[2], "POST /d HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(seen[3], "DELETE /e HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
}

// How an answer arrives, and what the client must make of it: the body, or
// an error naming the request; and whether the connection is used again.
TEST(HttpTest, AnswerFramings) {
  const std::string big_chunk(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string answer;
    bool bytewise;          // one send per byte
    bool close;             // orderly close after the answer
    bool reset;             // reset after the answer
    // Stays 0 in the cases that expect an error, where it isn't compared.
    int status;
    std::string body;       // expected body (when `error` is empty)
    std::string error;      // expected error text after "Get \"URL\": "
    bool reused;            // the second request goes over the same connection
  };
  // name, answer, bytewise, close, reset, status, body, error, reused
  const std::vector<Case> cases = {
      {"length, one byte per read", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", true, false,
       false, 200, "hello", "", true},
      {"chunked with extension and trailer, one byte per read",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n6\r\npedia \r\n"
       "B\r\nin chunks.\n\r\n0\r\nX-Trailer: 1\r\n\r\n",
       true, false, false, 200, "Wikipedia in chunks.\n", "", true},
      {"both framings: chunked wins, connection not kept",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       false, false, 200, "hello", "", false},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, false, false, 200, "ok", "", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, false, false, 204, "", "", true},
      {"HTTP/1.0 body ended by close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, true, false, 200, "all of it",
       "", false},
      {"empty reply", "", false, true, false, 0, "", "Empty reply from server", false},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true, false, 0, "",
       "transfer closed with 7 bytes remaining to read", false},
      {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, false, true, 0, "",
       "Recv failure: Connection reset by peer", false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, true, false, 0, "",
       "chunk", false},
      {"chunk size past 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFFF\r\n",
       false, true, false, 0, "", "chunk", false},
      {"Content-Length of 23 digits",
       "HTTP/1.1 200 OK\r\nContent-Length: 12345678901234567890123\r\n\r\nabc", false, true, false, 0, "",
       "response body larger than 67108864 bytes", false},
      {"declared body over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", false, true, false, 0,
       "", "response body larger than 67108864 bytes", false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, true, false, 0, "", "Received HTTP/0.9 when not allowed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose destructor joins the scripts that use it. In the opposite
    // order a script could touch a dead counter.
    std::atomic<int> requests{0};
    ScriptedServer server([&](Peer& peer, int) {
      while (!peer.ReadRequest().empty()) {
        requests.fetch_add(1);
        if (!(c.bytewise ? peer.WriteBytewise(c.answer) : peer.Write(c.answer))) return;
        // Returning ends the script, so the loop doesn't go back to reading a descriptor that
        // Reset has closed.
        if (c.reset) return peer.Reset();
        if (c.close) return peer.Close();
      }
    });
    const std::string url = server.Url("/x");
    // Two rounds are needed to see reuse: the second either travels over the kept connection or
    // opens another.
    for (int i = 0; i < 2; ++i) {
      auto r = Send(url);
      if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->Header("Link"), "") << "headers of an interim answer are dropped";
      } else {
        ASSERT_FALSE(r.has_value()) << r->body;
        EXPECT_THAT(r.error().message(), StartsWith("Get \"" + url + "\": "));
        EXPECT_THAT(r.error().message(), HasSubstr(c.error));
        EXPECT_FALSE(r.error().is(service::errors::Kind::kTimeout));
      }
    }
    EXPECT_EQ(server.connections(), c.reused ? 1 : 2);
    // A failed exchange must surface as an error and not be repeated silently, which would raise
    // this count above 2.
    EXPECT_EQ(requests.load(), 2) << "every request is sent once";
  }
}

// Bodies past the 64 MiB cap end the transfer whatever their framing.
TEST(HttpTest, HundredMegabyteBodiesStopAtTheCap) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    ScriptedServer server([&](Peer& peer, int) {
      if (peer.ReadRequest().empty()) return;
      const std::string block(1 << 20, 'b');
      // The chunk size is hexadecimal: 100000 is 1048576, the size of `block`. A hundred blocks
      // make the 104857600 bytes that the other framing declares.
      std::string chunk = "100000\r\n" + block + "\r\n";
      if (!peer.Write(chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n")) {
        return;
      }
      for (int i = 0; i < 100; ++i) {
        // The client gives up at the cap and drops the connection, so a failed write is the
        // expected way out of this loop.
        if (!peer.Write(chunked ? chunk : block)) return;
      }
      if (chunked) peer.Write("0\r\n\r\n");
    });
    auto r = Send(server.Url("/big"), "GET", nullptr, 30s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Get \"" + server.Url("/big") + "\": response body larger than 67108864 bytes");
  }
}

// The connection pool: a connection the server closed while idle is not
// used again, and the request is sent once, on a new connection.
TEST(HttpTest, KeptAliveConnectionClosedByTheServerBetweenRequests) {
  std::atomic<int> requests{0};
  Event closed;
  ScriptedServer server([&](Peer& peer, int n) {
    while (!peer.ReadRequest().empty()) {
      requests.fetch_add(1);
      // The body is the connection number, a single digit here, so each answer tells which
      // connection carried it.
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n));
      if (n == 0) {
        peer.Close();  // without saying so in the answer
        closed.Set();
        return;
      }
    }
  });
  // PATCH isn't idempotent, so sending it twice could apply the change twice; the request count
  // below rules that out.
  std::string body = "b";
  auto first = Send(server.Url("/x"), "PATCH", &body);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->body, "0");
  // The second request must start after the server's shutdown. Without this wait it could go out
  // on the old connection while that still looks usable.
  ASSERT_TRUE(closed.Wait());
  auto second = Send(server.Url("/x"), "PATCH", &body);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->body, "1");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(requests.load(), 2);
}

TEST(HttpTest, TimeLimitCoversASilentServerAndASlowDrip) {
  Event done;  // lets the held connections go before the server is torn down
  // Each script answers a single request and returns; the descriptor stays open until the server
  // is destroyed.
  ScriptedServer server([&](Peer& peer, int) {
    const std::string req = peer.ReadRequest();
    if (req.starts_with("GET /fast")) {
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    if (req.starts_with("GET /drip")) {
      // A byte every 50 ms: the answer keeps moving but never ends in time.
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      // Wait doubles as the 50 ms pause and ends the loop early once `done` is set. A full run
      // would take 1000 x 50 ms = 50 s, far past the 300 ms limit.
      for (int i = 0; i < 1000 && !done.Wait(50ms); ++i) {
        if (!peer.Write("d")) return;
      }
      return;
    }
    // The bound lets the script end even when a failed assertion leaves the test before `done` is
    // set.
    done.Wait(30s);  // silent
  });
  for (std::string path : {"/silent", "/drip"}) {
    SCOPED_TRACE(path);
    auto t0 = std::chrono::steady_clock::now();
    auto r = Send(server.Url(path), "GET", nullptr, 300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(service::errors::Kind::kTimeout)) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr("Operation timed out after"));
    // Shows that the limit was really waited out and the call didn't fail early for another
    // reason. The 10 ms below the limit allow for timer rounding.
    EXPECT_GE(took, 290ms);
  }
  // The timed-out connections are not used again.
  auto ok = Send(server.Url("/fast"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");
  // Must come before the server's destructor, which joins the scripts: shutting down a socket
  // doesn't wake one that waits on this event.
  done.Set();
}

TEST(HttpTest, RefusedConnectionNamesHostAndPort) {
  // Listening and closing at once yields a port number that was just free, so connecting to it
  // should be refused.
  int port = 0;
  ::close(Listen(port));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = Send(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              StartsWith("Get \"" + url + "\": Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after "));
  EXPECT_THAT(r.error().message(), HasSubstr("Couldn't connect to server"));
}

// A TLS server on loopback (OpenSSL) with a certificate made for the test by
// the openssl tool. It answers every request with "secret".
class TlsServer {
 public:
  // Each early return leaves listener_ negative and no thread running, and the destructor relies
  // on that. The failures recorded here are what the test checks, since a constructor returns
  // nothing.
  explicit TlsServer(const std::filesystem::path& dir) {
    auto made = ostrel::testing::MakeTestCertificate(dir);
    if (!made) {
      ADD_FAILURE() << "openssl cannot make a certificate";
      return;
    }
    cert_ = made->certPath;
    const std::string key = made->keyPath;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "cannot load the certificate";
      return;
    }
    listener_ = Listen(port_);
    if (listener_ < 0) return;
    // Connections are served one after another on this thread, so the next client waits until the
    // current one closes or falls silent for the receive limit.
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        Serve(fd);
        ::close(fd);
      }
    });
  }
  ~TlsServer() {
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);
      ::close(listener_);
      // The join waits for a connection still being served. The context is freed only afterwards,
      // because Serve creates its sessions from it.
      acceptor_.join();
    }
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  const std::string& cert() const { return cert_; }
  std::string Url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Returns a copy made under the lock, so the caller can inspect it while the server keeps
  // running.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    // Limits each receive to 5 seconds. A client thread that keeps its connection open would
    // otherwise block SSL_read, and with it the destructor's join.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A handshake that the client breaks off over the certificate doesn't return 1, so nothing is
    // recorded for that connection.
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char chunk[4096];
      for (;;) {
        // The blank line ends a request here, as this server doesn't read bodies; it suits the
        // GETs sent to it.
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          {
            std::lock_guard lock(mu_);
            requests_.push_back(buf.substr(0, end + 4));
          }
          buf.erase(0, end + 4);
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
          if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
          // Looks at the buffer again before reading, in case the next request has already
          // arrived.
          continue;
        }
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the socket's ownership with the caller, so this frees the session and the
    // acceptor closes the descriptor.
    SSL_free(ssl);
  }

  std::string cert_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// A thread's handle reads the trust-store variables when it is made, so each
// case runs on a thread of its own.
service::errors::Result<http::Response> SendOnNewThread(const std::string& url) {
  // Starts empty and is filled by the thread. The join comes before the read, so the value is
  // present and the captured references stay valid.
  std::optional<service::errors::Result<http::Response>> result;
  std::thread([&] { result = Send(url); }).join();
  return *result;
}

TEST(HttpTest, HttpsGoesOverTlsAndChecksTheCertificate) {
  // The process id keeps test processes that run at the same time out of each other's certificate
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    TlsServer server(dir);
    // Stops here if the server's constructor recorded a failure; there would be nothing to connect
    // to.
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string url = server.Url("/secure?x=1");

    ::unsetenv("SSL_CERT_FILE");
    // With the variable unset, the test's own certificate isn't in the trust store and the
    // exchange has to fail.
    auto untrusted = SendOnNewThread(url);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_THAT(untrusted.error().message(), StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate"));

    ::setenv("SSL_CERT_FILE", server.cert().c_str(), 1);
    // Both calls run on one thread, started after the variable was set, so its fresh handle trusts
    // the certificate and serves both requests.
    std::optional<service::errors::Result<http::Response>> first, second;
    std::thread([&] {
      first = Send(url);
      second = Send(url);
    }).join();
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(first->has_value()) << (*first).error().message();
    EXPECT_EQ((*first)->status, 200);
    EXPECT_EQ((*first)->body, "secret");
    ASSERT_TRUE(second->has_value()) << (*second).error().message();
    EXPECT_EQ((*second)->body, "secret");
    const auto seen = server.requests();
    // Two requests, not three: the attempt without trust ended in the handshake, before its
    // request was sent.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0], StartsWith("GET /secure?x=1 HTTP/1.1\r\n"));
    EXPECT_THAT(seen[0], HasSubstr("\r\nHost: 127.0.0.1:"));
  }
  // Runs after the inner scope has destroyed the server, so its certificate and key files are no
  // longer needed.
  std::filesystem::remove_all(dir);
}

}  // namespace
