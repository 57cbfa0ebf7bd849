// The fake platform's HTTP/1.1 server, spoken to over raw TCP: the exact bytes
// of its answers, request parsing, keep-alive and shutdown.
#include "tests/fakes/fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A blocking client socket. Reads give up after 10 s so a server that never
// answers fails the test instead of hanging it.
class Client {
 public:
  // Nothing is asserted here: a refused connection only leaves connected() false, which the
  // shutdown test relies on when it expects a late client to fail.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    // Set after connect, so it bounds reads only. When it expires recv returns -1, which ReadOnce
    // reports as an "<error ...>" string rather than as "<eof>".
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // The kernel picks this port at connect. It is what the server sees as the peer's port, so tests
  // compare it with remote_port to tell connections apart.
  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // A single send may take only part of the data, so the loop drops what went out and sends the
  // rest. MSG_NOSIGNAL turns a write to a closed connection into a false result; without it
  // SIGPIPE would end the test process.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The bytes of a single recv(); "<eof>" or "<error>" when there are none.
  std::string ReadOnce() {
    // Large enough for the biggest answer in these tests, a little over 20000 bytes, so an answer
    // split across two reads points to the server's writes and not to this buffer.
    std::string buf(64 * 1024, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) return "<eof>";
    if (n < 0) return "<error " + std::string(std::strerror(errno)) + ">";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Reads until `n` bytes have come (or the connection ends).
  std::string ReadBytes(size_t n) {
    std::string out;
    while (out.size() < n) {
      std::string part = ReadOnce();
      // Both end markers begin with "<", so this works only while no read of real answer bytes
      // starts with that character. Answers here start with "HTTP/1.1". What came before the end
      // is still returned, and the caller's comparison then fails.
      if (part.starts_with("<")) break;
      out += part;
    }
    return out;
  }

  // Whether the connection ends (closed or reset) with no more bytes.
  bool Ends() {
    std::string part = ReadOnce();
    return part == "<eof>" || part == "<error " + std::string(std::strerror(ECONNRESET)) + ">";
  }

  // Everything until the server closes; false if it does not.
  bool ReadToEnd(std::string& out) {
    while (true) {
      std::string part = ReadOnce();
      if (part == "<eof>") return true;
      // A read timeout lands here too, which is how a connection left open becomes false. Bytes
      // already read stay in `out`.
      if (part.starts_with("<error")) return false;
      out += part;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// `extra` holds whole header lines, each with its own CRLF, as in "Connection: close\r\n". The
// last "\r\n" added here is the empty line that ends the head.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

class FakePlatformTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each starts with its own server and port and with
  // no routes or records from another test.
  void SetUp() override { ASSERT_TRUE(platform_.Start()); }
  FakePlatform platform_;
};

// Compares answers byte for byte, which also fixes the field order: Content-Type, the extra
// headers, then Content-Length. The 204 answer carries no length at all, while HEAD keeps the
// length 7 of the body it leaves out.
TEST_F(FakePlatformTest, WholeAnswerArrivesInOneRead) {
  struct Case {
    std::string name;
    std::string method;
    Reply reply;
    std::string expected;
  } cases[] = {
      {"json", "GET", FakePlatform::Json(200, R"({"a":1})"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"extra headers in order", "GET",
       Reply{201, "text/plain; charset=utf-8", "made", {{"X-Trace", "t1"}, {"Set-Cookie", "a=b; Path=/"}}},
       "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\nX-Trace: t1\r\n"
       "Set-Cookie: a=b; Path=/\r\nContent-Length: 4\r\n\r\nmade"},
      {"no content", "GET", Reply{204, "", "", {}}, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"head", "HEAD", FakePlatform::Json(200, R"({"a":1})"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"},
      {"unlisted status, no content type", "GET", Reply{599, "", "ok", {}},
       "HTTP/1.1 599 Unknown\r\nContent-Length: 2\r\n\r\nok"},
      {"large body", "GET", FakePlatform::Text(503, "text/html", std::string(20000, 'x')),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: 20000\r\n\r\n" +
           std::string(20000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the path "/r"; each On replaces the route of the earlier case with the same
    // method.
    platform_.On(c.method, "/r", c.reply);
    Client client(platform_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.method + " /r HTTP/1.1\r\nHost: t\r\n\r\n"));
    // One recv must return head and body together, so a server that wrote them separately could
    // fail here even with the right bytes.
    EXPECT_EQ(client.ReadOnce(), c.expected);
  }
  // A path no route takes and the asset store does not know.
  Client client(platform_.port());
  ASSERT_TRUE(client.Send(Get("/nothing")));
  EXPECT_EQ(client.ReadOnce(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found");
}

TEST_F(FakePlatformTest, RequestsAreRecordedAsSent) {
  // The routes are registered with "%20" left encoded. A server that decoded the path before the
  // lookup would miss them and answer 404.
  platform_.On("POST", "/a/b%20c", FakePlatform::Json(200, "{}"));
  platform_.On("GET", "/a/b%20c", FakePlatform::Json(200, "{}"));
  // 5 << 20 is 5242880 bytes, far more than one read delivers, so the server has to gather the
  // body over many reads.
  const std::string big(5 << 20, 'z');
  // In the chunked case the sizes are hexadecimal: 4, 6 and A (10) bytes join into the 20 bytes of
  // "Wikipedia in chunks.". The chunk extension and the trailer field must show up in neither body
  // nor headers.
  struct Case {
    std::string name;
    std::string request;
    std::string method, target, path, query;
    Headers headers;
    std::string body;
  } cases[] = {
      {"fields keep case and order, values trimmed",
       "GET /a/b%20c?x=1&y=%2F HTTP/1.1\r\nHost: t\r\nX-Mixed-Case:  \tv 1\t \r\nx-dup: 1\r\nX-Dup: 2\r\nEmpty:\r\n\r\n",
       "GET", "/a/b%20c?x=1&y=%2F", "/a/b%20c", "x=1&y=%2F",
       {{"Host", "t"}, {"X-Mixed-Case", "v 1"}, {"x-dup", "1"}, {"X-Dup", "2"}, {"Empty", ""}}, ""},
      {"bare line feeds", "POST /a/b%20c HTTP/1.1\nHost: t\nContent-Length: 3\n\nabc", "POST", "/a/b%20c",
       "/a/b%20c", "", {{"Host", "t"}, {"Content-Length", "3"}}, "abc"},
      {"absolute target, as through a proxy",
       "GET http://gw.example:8080/a/b%20c?q=1 HTTP/1.1\r\nHost: gw.example:8080\r\n\r\n", "GET",
       "http://gw.example:8080/a/b%20c?q=1", "/a/b%20c", "q=1", {{"Host", "gw.example:8080"}}, ""},
      {"chunked, with extension and trailer",
       "POST /a/b%20c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;ext=1\r\nWiki\r\n6\r\npedia \r\nA\r\nin chunks.\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "POST", "/a/b%20c", "/a/b%20c", "", {{"Transfer-Encoding", "chunked"}}, "Wikipedia in chunks."},
      {"body of several megabytes",
       "POST /a/b%20c HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, "POST",
       "/a/b%20c", "/a/b%20c", "", {{"Content-Length", std::to_string(big.size())}}, big},
      {"empty lines before the request line", "\r\n\nGET /a/b%20c HTTP/1.1\r\n\r\n", "GET", "/a/b%20c",
       "/a/b%20c", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    Client client(platform_.port());
    ASSERT_TRUE(client.Send(c.request));
    // Waiting for the answer first means the server has handled the request before the records are
    // read.
    EXPECT_THAT(client.ReadOnce(), StartsWith("HTTP/1.1 200 OK\r\n"));
    auto reqs = platform_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, c.query);
    EXPECT_EQ(reqs[0].headers, c.headers);
    // Size and content are checked apart, and the content through EXPECT_TRUE, so a mismatch does
    // not print megabytes of body.
    EXPECT_EQ(reqs[0].body.size(), c.body.size());
    EXPECT_TRUE(reqs[0].body == c.body);
    EXPECT_EQ(reqs[0].remote_port, client.local_port());
  }
}

TEST_F(FakePlatformTest, ExpectContinueIsAnsweredBeforeTheBody) {
  platform_.On("PUT", "/u", FakePlatform::Json(200, "{}"));
  Client client(platform_.port());
  // Only the head goes out. A server that waited for the five body bytes before answering would
  // leave both sides waiting until the client's read timeout.
  ASSERT_TRUE(client.Send("PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The body is not sent until the server asks for it.
  EXPECT_EQ(client.ReadOnce(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_THAT(client.ReadOnce(), StartsWith("HTTP/1.1 200 OK\r\n"));
  auto reqs = platform_.Requests();
  // The interim 100 answer does not count as a request of its own: head and body make one record.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "hello");
}

TEST_F(FakePlatformTest, KeepAliveAndClose) {
  platform_.On("GET", "/k", FakePlatform::Json(200, "1"));
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\n1";
  // Differs from `kept` only by the Connection: close field, which the server must send whenever
  // it is going to close.
  const std::string closing =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1\r\nConnection: close\r\n\r\n1";
  struct Case {
    std::string name;
    std::string request;
    bool closes;
  } cases[] = {
      {"HTTP/1.1", Get("/k"), false},
      {"HTTP/1.1, Connection: close", Get("/k", "Connection: close\r\n"), true},
      {"HTTP/1.1, close among other options", Get("/k", "Connection: Upgrade, CLOSE\r\n"), true},
      {"HTTP/1.0", "GET /k HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0, keep-alive", "GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    Client client(platform_.port());
    ASSERT_TRUE(client.Send(c.request));
    // Reading to the end proves two things at once: the server closes by itself, and nothing
    // follows the single answer.
    if (c.closes) {
      std::string all;
      EXPECT_TRUE(client.ReadToEnd(all)) << "the connection stayed open";
      EXPECT_EQ(all, closing);
      continue;
    }
    EXPECT_EQ(client.ReadOnce(), kept);
    // A second request, and two more sent in one write, on the same connection.
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.ReadOnce(), kept);
    ASSERT_TRUE(client.Send(c.request + c.request));
    // The two answers may arrive in one read or in several, so this collects a byte count instead
    // of relying on a single recv.
    EXPECT_EQ(client.ReadBytes(2 * kept.size()), kept + kept);
    auto reqs = platform_.Requests();
    // One request, then a second, then two in one write make four. ClearRequests at the top of the
    // loop keeps earlier cases out of the count.
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) EXPECT_EQ(r.remote_port, client.local_port());
  }
}

TEST_F(FakePlatformTest, IdleConnectionIsClosedByTheServer) {
  platform_.On("GET", "/k", FakePlatform::Json(200, "1"));
  Client client(platform_.port());
  ASSERT_TRUE(client.Send(Get("/k")));
  EXPECT_THAT(client.ReadOnce(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Nothing more is sent: the server ends the connection after its idle time.
  std::string rest;
  // ReadToEnd gives up after 10 s without data, so this passes only if the server's idle time is
  // shorter than that.
  EXPECT_TRUE(client.ReadToEnd(rest));
  EXPECT_EQ(rest, "");
}

// Each request breaks one rule of the parser. In "chunk without its line end" the size is 2, so
// after "ab" the server finds "c" where CRLF must stand. The "body too large" case sends no body:
// the declared length of 268435457 (2^28 + 1) is enough for the 413.
TEST_F(FakePlatformTest, MalformedRequestIsRefusedAndClosed) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"not a request line", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /x\r\n\r\n", 400},
      {"two spaces", "GET  /x HTTP/1.1\r\n\r\n", 400},
      {"other protocol", "GET /x HTTP/2.0\r\n\r\n", 400},
      {"field without colon", Get("/x", "NoColon\r\n"), 400},
      {"space in field name", Get("/x", "Bad Name: v\r\n"), 400},
      {"folded field", Get("/x", "X-A: 1\r\n continued\r\n"), 400},
      {"length not a number", "POST /x HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"two different lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"unknown transfer coding", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"bad chunk size", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its line end", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400},
      {"head too large", Get("/x", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n"), 431},
      {"body too large", "POST /x HTTP/1.1\r\nContent-Length: 268435457\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    Client client(platform_.port());
    // The result is ignored on purpose: the server may refuse and close before it has taken the
    // whole request, and then send can fail.
    client.Send(c.request);
    std::string all;
    EXPECT_TRUE(client.ReadToEnd(all)) << "the connection stayed open";
    EXPECT_THAT(all, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    EXPECT_THAT(all, HasSubstr("\r\nConnection: close\r\n"));
    // Refused requests must not reach the count, nor therefore the records that other tests read.
    EXPECT_EQ(platform_.RequestCount(), 0u);
  }
}

// Covers three states a connection can be in when Stop is called: idle after an answer, open with
// nothing sent, and halfway through a request head. Stop has to end them all itself, since no
// client closes first.
TEST_F(FakePlatformTest, StopReturnsWhileClientsHoldIdleConnections) {
  platform_.On("GET", "/k", FakePlatform::Json(200, "1"));
  Client used(platform_.port());
  ASSERT_TRUE(used.Send(Get("/k")));
  EXPECT_THAT(used.ReadOnce(), StartsWith("HTTP/1.1 200 OK\r\n"));
  Client silent(platform_.port());  // connected, never sends a byte
  Client partial(platform_.port());
  // The head breaks off inside a field, so the server is still waiting for the rest when Stop
  // comes.
  ASSERT_TRUE(partial.Send("GET /k HTTP/1.1\r\nHost:"));
  ASSERT_TRUE(silent.connected());
  int port = platform_.port();
  platform_.Stop();
  // A connection still waiting in the listen queue is reset rather than
  // closed; either way it ends.
  EXPECT_TRUE(used.Ends());
  EXPECT_TRUE(silent.Ends());
  EXPECT_TRUE(partial.Ends());
  // With the listening socket closed, a new connection to the old port must be refused.
  Client late(port);
  EXPECT_FALSE(late.connected());
  platform_.Stop();  // a second Stop does nothing
}

}  // namespace
}  // namespace ostrel::testing
