// The client core: encoding, token cache, verbs, headers and the transport.
#include <signal.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/api/internal/client_impl.h"
#include "service/errors/errors.h"
#include "service/util/http/http.h"
#include "tests/api/api_env.h"

namespace ostrel::api_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Encoding ----------------------------------------------------------------------

TEST(EncodingTest, UrlText) {
  // The cases cover four rules: a missing leading slash is added, an existing one is not doubled,
  // a space in the path becomes %20, and a filled fourth field replaces the path and is written as
  // it stands, so its %2F is not escaped again.
  struct Case {
    api::Url url;
    std::string want;
  } cases[] = {
      {{"http", "h:9000", "core/node", "", "", ""}, "http://h:9000/core/node"},
      {{"http", "h:9000", "/ds/p/x", "", "", ""}, "http://h:9000/ds/p/x"},
      {{"https", "h", "a b", "", "q=1", ""}, "https://h/a%20b?q=1"},
      {{"http", "h", "ignored", "/raw%2Fpath", "", ""}, "http://h/raw%2Fpath"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.String(), c.want);
}

TEST(EncodingTest, DefaultEndpointsArePort9000AndDistinct) {
  using S = api::Service;
  // Inserting into the set fails for an endpoint seen before, so the second member of the result
  // tells whether this one is distinct.
  std::set<std::string> seen;
  for (S s : {S::kCore, S::kEvent, S::kExt, S::kWarning, S::kGateway, S::kFlow, S::kDriver, S::kProject,
              S::kDataSource}) {
    std::string ep(api::DefaultEndpoint(s));
    EXPECT_TRUE(ep.ends_with(":9000")) << ep;
    EXPECT_TRUE(seen.insert(ep).second) << ep;
  }
}

// Zero is the timeout that gets replaced, by 60; a negative one such as -3 is kept. The null Redis
// client is enough here because no token is looked up.
TEST(ConfigTest, Defaults) {
  struct Case {
    api::Config in;
    std::string schema;
    int64_t timeout;
  } cases[] = {
      {{"", "", 0}, "http", 60},
      {{"https", "gw:80", 7}, "https", 7},
      {{"", "gw", -3}, "http", -3},
  };
  for (const auto& c : cases) {
    auto client = api::NewClient(nullptr, c.in);
    // The settings after defaulting are visible only on the implementation class, hence the cast.
    // It gives null if the factory returns another type, and the assertion stops the test before
    // that null is used.
    auto* impl = dynamic_cast<api::ClientImpl*>(client.get());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->config().Schema, c.schema);
    EXPECT_EQ(impl->config().Host, c.in.Host);
    EXPECT_EQ(impl->config().Timeout, c.timeout);
  }
}

// Token cache -------------------------------------------------------------------

class TokenTest : public ApiTest {};

// The second lookup must be answered from memory. The stored token changes between the two
// lookups, so a read that went to Redis would show itself by returning "second".
TEST_F(TokenTest, ReadFromRedisAndCached) {
  StoreToken("p1", "Bearer", kNow + 100, "first");
  auto t1 = client_->FindToken("p1");
  ASSERT_TRUE(t1.has_value()) << t1.error().message();
  EXPECT_EQ((*t1)->TokenType, "Bearer");
  EXPECT_EQ((*t1)->ExpiresAt, kNow + 100);
  EXPECT_EQ((*t1)->AccessToken, "first");
  // A newer token in Redis is not seen while the memory copy is fresh.
  StoreToken("p1", "Bearer", kNow + 100, "second");
  auto t2 = client_->FindToken("p1");
  ASSERT_TRUE(t2.has_value());
  // Comparing pointers proves that both calls return the same cached object, not two equal copies.
  EXPECT_EQ(t2->get(), t1->get());
  EXPECT_EQ((*t2)->AccessToken, "first");
}

// A cached token counts as fresh while at least five seconds of life remain. With the clock fixed
// at kNow, a token expiring in 5 seconds is served from memory, and one expiring in 4 is read
// again.
TEST_F(TokenTest, FiveSecondMargin) {
  struct Case {
    int64_t expires_in;
    bool reread;
  } cases[] = {{6, false}, {5, false}, {4, true}, {0, true}, {-10, true}};
  for (const auto& c : cases) {
    // A new client starts with an empty memory cache, so the first lookup has to load this case's
    // "old" token. A shared client could still hold a long-lived "new" token from an earlier case.
    auto client = MakeClient(api::Config{"", platform_.host(), 5});
    StoreToken("p1", "Bearer", kNow + c.expires_in, "old");
    ASSERT_TRUE(client->FindToken("p1").has_value());
    StoreToken("p1", "Bearer", kNow + 3600, "new");
    auto t = client->FindToken("p1");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)->AccessToken, c.reread ? "new" : "old") << "expires in " << c.expires_in;
  }
}

// The same margin, reached by moving the clock under one client. The token expires at kNow + 60:
// at +55 five seconds remain and the copy is served, at +56 four remain and Redis is asked again.
TEST_F(TokenTest, ClockMovesPastTheMargin) {
  StoreToken("p1", "Bearer", kNow + 60, "old");
  ASSERT_TRUE(client_->FindToken("p1").has_value());
  StoreToken("p1", "Bearer", kNow + 3600, "new");
  // The client reads the time through a callback on this shared atomic, so the new time holds from
  // its next lookup on.
  now_->store(kNow + 55);
  EXPECT_EQ((*client_->FindToken("p1"))->AccessToken, "old");
  now_->store(kNow + 56);
  EXPECT_EQ((*client_->FindToken("p1"))->AccessToken, "new");
}

// Expiry decides when to read again, not whether a token may be sent. If Redis has nothing better
// than an expired token, the request still goes out with it and the platform decides.
TEST_F(TokenTest, ExpiredTokenInRedisIsUsedAndReadAgain) {
  StoreToken("p1", "Bearer", kNow - 100, "expired");
  platform_.On("GET", "/core/node/_id/n1", FakePlatform::Json(200, "{}"));
  auto h = ProjectHeaders();
  ASSERT_TRUE(client_->FindNodeById(h, "n1", nullptr).has_value());
  EXPECT_EQ(OnlyRequest().Header("Authorization"), "Bearer expired");

  StoreToken("p1", "Bearer", kNow + 3600, "renewed");
  // OnlyRequest expects exactly one recorded request, so the first one must be dropped before the
  // second is sent.
  platform_.ClearRequests();
  // The client writes its headers, the authorization among them, into the caller's table. A new
  // table keeps the first call's entries out of the second.
  auto h2 = ProjectHeaders();
  ASSERT_TRUE(client_->FindNodeById(h2, "n1", nullptr).has_value());
  EXPECT_EQ(OnlyRequest().Header("Authorization"), "Bearer renewed");
}

TEST_F(TokenTest, MissingTokenIsRedisNilAndStaleEntryNotServed) {
  auto missing = client_->FindToken("nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "redis: nil");
  EXPECT_TRUE(service::redisdb::IsNil(missing.error()));

  // This token is already past its expiry when it is cached. After the HDEL the next lookup must
  // ask Redis, and must report the missing field instead of falling back to the copy in memory.
  StoreToken("p1", "Bearer", kNow - 1, "stale");
  ASSERT_TRUE(client_->FindToken("p1").has_value());
  ASSERT_TRUE(redis_->Command({"HDEL", "authToken", "p1"}));
  auto gone = client_->FindToken("p1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(service::redisdb::IsNil(gone.error()));
}

// The three stored values fail in different ways: JSON cut off inside a string, text that is not
// JSON, and valid JSON whose expiry is a string. Each one holds the secret, so an error message
// that quoted its input would be caught.
TEST_F(TokenTest, BadJsonIsNotCachedAndDoesNotLeakTheToken) {
  struct Case {
    std::string stored;
  } cases[] = {
      {R"({"tokenType":"Bearer","accessToken":"s3cr3t-value)"},
      {R"(not json s3cr3t-value)"},
      {R"({"tokenType":"Bearer","expiresAt":"soon","accessToken":"s3cr3t-value"})"},
  };
  for (const auto& c : cases) {
    StoreRaw("p1", c.stored);
    auto t = client_->FindToken("p1");
    ASSERT_FALSE(t.has_value()) << c.stored;
    EXPECT_THAT(t.error().message(), StartsWith("token解析错误: "));
    EXPECT_THAT(t.error().message(), Not(HasSubstr("s3cr3t")));
  }
  // The same client is used on purpose: had one of the failures been cached, this valid token
  // would not be found.
  StoreToken("p1", "Bearer", kNow + 100, "good");
  auto t = client_->FindToken("p1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->AccessToken, "good");
}

TEST_F(TokenTest, RedisDownServesFreshCopyOnly) {
  StoreToken("p1", "Bearer", kNow + 3600, "cached");
  // This token is stored but not looked up before the server stops, so the client has no copy of
  // it and the later lookup has to fail.
  StoreToken("p2", "Bearer", kNow + 3600, "never-read");
  ASSERT_TRUE(client_->FindToken("p1").has_value());
  platform_.On("GET", "/core/node/_id/n1", FakePlatform::Json(200, R"({"id":"n1"})"));
  redis_->Stop();

  auto h1 = ProjectHeaders("p1");
  json::Value out;
  ASSERT_TRUE(client_->FindNodeById(h1, "n1", &out).has_value());
  EXPECT_EQ(out, json::Value({{"id", "n1"}}));

  platform_.ClearRequests();
  auto h2 = ProjectHeaders("p2");
  auto st = client_->FindNodeById(h2, "n1", &out);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("token查询错误: "));
  // The token is resolved before anything is sent, so a failed lookup must leave the platform
  // without a request.
  EXPECT_EQ(platform_.RequestCount(), 0u);
  // The suite shares one server. SetUp also restarts it when it is not running, which covers an
  // assertion that returns before this line.
  ASSERT_TRUE(redis_->Restart());
}

// Eight threads ask for a token that is not in memory yet. Whichever of them reads it, all must
// end up with the same object.
TEST_F(TokenTest, ConcurrentLookupsShareOneEntry) {
  StoreToken("p1", "Bearer", kNow + 3600, "shared");
  std::vector<const api::AuthToken*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes a
    // slot of its own in a vector that is not resized, so the writes need no lock.
    threads.emplace_back([&, i] {
      auto t = client_->FindToken("p1");
      // The raw pointer outlives the shared pointer it came from. It is only compared later, not
      // dereferenced.
      seen[i] = t ? t->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, seen[0]);
  }
}

// True when a socket of the local server on `port` has received bytes it has
// not read yet (the kernel's receive queue, as /proc/net/tcp shows it).
bool ServerHasUnreadBytes(int port) {
  // If the file cannot be opened, the reads below fail at once and the answer is false.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // Addresses are written as hex "address:port", so 0100007F:1F90 is port 8080. Matching the
    // local column picks the server's end of a connection; the client's end has this port in the
    // remote column.
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    // The field is "send:receive" in hex. For example, 00000000:0000001F means 31 bytes are
    // waiting to be read.
    if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) > 0) return true;
  }
  return false;
}

// "cmdstat_hget:calls=N,..." of INFO commandstats; 0 before the first HGET.
long HGetCalls(const ostrel::testing::RedisServer& redis) {
  std::string info;
  // A failed command gives -1, which the caller can tell apart from a server that has not run HGET
  // yet.
  if (!redis.Command({"INFO", "commandstats"}, &info)) return -1;
  auto at = info.find("cmdstat_hget:calls=");
  if (at == std::string::npos) return 0;
  // stol stops at the first character that is not a digit, so "3,usec=..." gives 3.
  return std::stol(info.substr(at + std::strlen("cmdstat_hget:calls=")));
}

// A token read that hangs in Redis holds up only the threads that need that
// project's token: a cached project is served meanwhile, and concurrent
// lookups of the missing project share one read.
TEST_F(TokenTest, StalledRedisHoldsUpOnlyTheProjectBeingRead) {
  StoreToken("p1", "Bearer", kNow + 3600, "cached");
  StoreToken("p2", "Bearer", kNow + 3600, "slow");
  // Puts p1 into memory while the server still answers. Without this, the later lookup of p1 would
  // hang like those of p2.
  ASSERT_TRUE(client_->FindToken("p1").has_value());
  // The counter covers the whole server, earlier tests included, so the test compares a
  // difference. The lookup of p1 above has made at least one HGET; the check for 1 also catches
  // the -1 of a failed INFO.
  const long calls = HGetCalls(*redis_);
  ASSERT_GE(calls, 1);

  // A stopped process keeps its sockets open and the kernel still accepts bytes for it. Reads
  // therefore hang, where a server that had been shut down would make them fail.
  ASSERT_EQ(::kill(redis_->pid(), SIGSTOP), 0);
  std::vector<std::future<service::errors::Result<std::shared_ptr<const api::AuthToken>>>> missing;
  for (int i = 0; i < 3; ++i) {
    // The async policy forces a thread for each lookup. A deferred one would not start until its
    // result was asked for.
    missing.push_back(std::async(std::launch::async, [this] { return client_->FindToken("p2"); }));
  }
  // The first read of p2 has reached the stopped server.
  bool pending = false;
  // Polls for at most 2000 steps of 5 ms, about 10 seconds. The assignment inside the condition
  // keeps the last answer for the assertion after the server has been resumed.
  for (int i = 0; i < 2000 && !(pending = ServerHasUnreadBytes(redis_->port())); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto cached = std::async(std::launch::async, [this] { return client_->FindToken("p1"); });
  // Served while every lookup of p2 is still waiting for Redis (a lock held
  // over the read would serve it only after the read failed or returned).
  bool served = cached.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  bool p2_waiting = true;
  // A zero wait only polls. One finished lookup is enough to make the flag false, since p1 would
  // then not have been shown to be served during the stall.
  for (auto& f : missing) p2_waiting = p2_waiting && f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // The server must be resumed before the first assertion that can return. A future from
  // std::async waits for its thread when destroyed, so an early return could block on lookups that
  // a stopped server cannot answer, and would leave the shared server stopped.
  ASSERT_EQ(::kill(redis_->pid(), SIGCONT), 0);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(served);
  EXPECT_TRUE(p2_waiting);
  auto token = cached.get();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ((*token)->AccessToken, "cached");

  // The first result sets the pointer that the others are compared with, so three equal but
  // separate tokens would fail.
  const api::AuthToken* first = nullptr;
  for (auto& f : missing) {
    auto t = f.get();
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->AccessToken, "slow");
    if (first == nullptr) first = t->get();
    EXPECT_EQ(t->get(), first);
  }
  // Three lookups of p2 add one HGET between them, and the cached lookup of p1 adds none.
  EXPECT_EQ(HGetCalls(*redis_), calls + 1);
}

// Verbs: status, decoding, body -------------------------------------------------------

class VerbTest : public ApiTest {
 protected:
  // The paths given here have no leading slash; the URL text adds it, so "x" reaches the fake
  // platform as "/x".
  api::Url UrlOf(const std::string& path) const { return api::Url{"http", platform_.host(), path, "", "", ""}; }
};

TEST_F(VerbTest, StatusAndDecodingRules) {
  StoreDefaultTokens();
  // Each result starts with this marker, so a case shows whether the target was written as well as
  // what the call returned.
  const json::Value untouched = "untouched";
  // Success and decoding are separate decisions. A 205 fails yet its JSON is decoded, a 200 with
  // text/plain succeeds without decoding, and a 500 with JSON does neither. Error texts are the
  // body with outer white space trimmed, or the status line when nothing is left.
  struct Case {
    Reply reply;
    bool ok;
    std::string error_text;
    json::Value want_result;
  } cases[] = {
      {FakePlatform::Json(200, R"({"a":1})"), true, "", json::Value{{"a", 1}}},
      {FakePlatform::Json(201, R"( [1,2] )"), true, "", json::Value{1, 2}},
      {FakePlatform::Json(204, ""), true, "", untouched},
      {FakePlatform::Json(205, " {\"reset\":true}\n"), false, R"({"reset":true})", json::Value{{"reset", true}}},
      {FakePlatform::Json(404, "  not here \n"), false, "not here", untouched},
      // An error answer without a body is named by its status line.
      {FakePlatform::Json(404, ""), false, "404 Not Found", untouched},
      {FakePlatform::Text(401, "", ""), false, "401 Unauthorized", untouched},
      {FakePlatform::Text(503, "text/plain", " \r\n"), false, "503 Service Unavailable", untouched},
      {FakePlatform::Json(500, R"({"code":500})"), false, R"({"code":500})", untouched},
      {FakePlatform::Text(200, "text/plain", R"({"a":1})"), true, "", untouched},
      {FakePlatform::Text(200, "application/xml", "<a>1</a>"), true, "", untouched},
      {FakePlatform::Text(200, "application/json; charset=utf-8", R"({"b":2})"), true, "", json::Value{{"b", 2}}},
      {FakePlatform::Text(200, "application/problem+json", R"({"c":3})"), true, "", json::Value{{"c", 3}}},
      {FakePlatform::Text(200, "", R"({"a":1})"), true, "", untouched},
  };
  for (const auto& c : cases) {
    platform_.On("GET", "/x", c.reply);
    auto h = ProjectHeaders();
    json::Value result = untouched;
    auto st = client_->Get(UrlOf("x"), h, &result);
    SCOPED_TRACE(::testing::Message() << c.reply.status << " " << c.reply.content_type << " " << c.reply.body);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error_text);
    }
    if (!st) {
      // Status errors have to carry a stack, so that a log can show where the call was made.
      EXPECT_TRUE(st.error().stack() != nullptr);
    }
    EXPECT_EQ(result, c.want_result);
  }
}

TEST_F(VerbTest, UndecodableJsonIsAFailure) {
  StoreDefaultTokens();
  platform_.On("GET", "/bad", FakePlatform::Json(200, "{not json"));
  // An empty body announced as JSON with status 200 is a decoding failure, unlike the empty 204
  // that the status test accepts.
  platform_.On("GET", "/empty", FakePlatform::Json(200, ""));
  for (const char* path : {"bad", "empty"}) {
    auto h = ProjectHeaders();
    json::Value result = "untouched";
    auto st = client_->Get(UrlOf(path), h, &result);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_THAT(st.error().message(), StartsWith("json: ")) << path;
    // A failed decode must not leave a partial value in the caller's variable.
    EXPECT_EQ(result, "untouched");
    auto h2 = ProjectHeaders();
    // The response variants do not judge the status, but an undecodable body still makes them
    // fail.
    auto resp = client_->GetResp(UrlOf(path), h2, &result);
    EXPECT_FALSE(resp.has_value()) << path;
  }
  // Without a target nothing is decoded, so nothing can fail to decode.
  auto h = ProjectHeaders();
  EXPECT_TRUE(client_->Get(UrlOf("bad"), h, nullptr).has_value());
}

TEST_F(VerbTest, OversizedBodyIsRefused) {
  StoreDefaultTokens();
  // One byte over the limit. The size is what must be reported, so the error text is checked too:
  // a body of spaces would also fail as JSON.
  platform_.On("GET", "/huge", FakePlatform::Json(200, std::string(service::http::kMaxResponseBody + 1, ' ')));
  // A large body under the limit: 1 MiB of spaces inside an array, 1,048,579 bytes in all, which
  // still decodes to [1].
  platform_.On("GET", "/fits", FakePlatform::Json(200, "[" + std::string(1 << 20, ' ') + "1]"));
  auto h = ProjectHeaders();
  json::Value result = "untouched";
  auto st = client_->Get(UrlOf("huge"), h, &result);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("response body larger than"));
  EXPECT_EQ(result, "untouched");
  auto h2 = ProjectHeaders();
  EXPECT_TRUE(client_->Get(UrlOf("fits"), h2, &result).has_value());
  EXPECT_EQ(result, json::Value::array({1}));
}

// These variants hand a 500 back as an ordinary response with its status, body and headers. The
// decoding rule still holds, so the target is not written for the error status.
TEST_F(VerbTest, ResponseVariantsMakeNoStatusTest) {
  StoreDefaultTokens();
  Reply r = FakePlatform::Json(500, R"({"code":500})");
  r.headers = {{"X-Trace", "t1"}};
  // All five methods answer alike on one path, so only the recorded method tells whether a variant
  // used the right one.
  for (const char* m : {"GET", "DELETE", "POST", "PUT", "PATCH"}) platform_.On(m, "/boom", r);
  using Call = std::function<service::errors::Result<api::Response>(api::Headers&, json::Value*)>;
  // Wrapping the calls in one signature lets a single loop check them all. Those that take a body
  // send a fixed "x".
  std::vector<std::pair<std::string, Call>> calls = {
      {"GET", [&](auto& h, auto* out) { return client_->GetResp(UrlOf("boom"), h, out); }},
      {"DELETE", [&](auto& h, auto* out) { return client_->DeleteResp(UrlOf("boom"), h, out); }},
      {"POST", [&](auto& h, auto* out) { return client_->PostResp(UrlOf("boom"), h, "x", out); }},
      {"PUT", [&](auto& h, auto* out) { return client_->PutResp(UrlOf("boom"), h, "x", out); }},
      {"PATCH", [&](auto& h, auto* out) { return client_->PatchResp(UrlOf("boom"), h, "x", out); }},
  };
  for (auto& [method, call] : calls) {
    platform_.ClearRequests();
    auto h = ProjectHeaders();
    json::Value out = "untouched";
    auto resp = call(h, &out);
    ASSERT_TRUE(resp.has_value()) << method;
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, R"({"code":500})");
    // The header was sent as "X-Trace"; finding it in lower case shows that the lookup ignores
    // letter case.
    EXPECT_EQ(resp->Header("x-trace"), "t1");
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(OnlyRequest().method, method);
  }
  // A token failure gives no response.
  auto h = ProjectHeaders("nobody");
  auto resp = client_->GetResp(UrlOf("boom"), h, nullptr);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), "redis: nil");
}

// The asset read for the job: only a JSON object or null is a record.
TEST_F(VerbTest, AssetReadNeedsAJsonObject) {
  StoreDefaultTokens();
  // Static because the local struct below uses it as a default member value, and a local class
  // cannot use an automatic variable of the function around it.
  static const json::Value untouched = "untouched";
  Reply twoTypes = FakePlatform::Text(200, "text/html", R"({"id":"n"})");
  // Adds a second Content-Type after the text/html one. The expected error names text/html, so the
  // first field decides and the JSON body is not accepted.
  twoTypes.headers = {{"Content-Type", "application/json"}};
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // empty: success
    json::Value want = untouched;
  } cases[] = {
      {"object", FakePlatform::Json(200, R"({"id":"n","custom":{}})"), "",
       json::Value{{"id", "n"}, {"custom", json::Value::object()}}},
      {"null", FakePlatform::Json(200, "null"), "", nullptr},
      {"sign-in page", FakePlatform::Text(200, "text/html; charset=utf-8", "<html>sign in</html>"),
       "the answer is not a JSON object: 200 OK, text/html; charset=utf-8, 20 bytes"},
      {"two media types, html first", twoTypes, "the answer is not a JSON object: 200 OK, text/html, 10 bytes"},
      {"no content", FakePlatform::Json(204, ""),
       "the answer is not a JSON object: 204 No Content, application/json, 0 bytes"},
      {"empty, no media type", FakePlatform::Text(200, "", ""),
       "the answer is not a JSON object: 200 OK, no media type, 0 bytes"},
      {"empty JSON", FakePlatform::Json(200, ""), "the answer is not a JSON object: 200 OK, application/json, 0 bytes"},
      {"broken JSON", FakePlatform::Json(200, "{secret"),
       "the answer is not a JSON object: 200 OK, application/json, 7 bytes"},
      {"array", FakePlatform::Json(200, "[1,2]"),
       "the answer is a JSON array, not an object: 200 OK, application/json, 5 bytes"},
      {"text", FakePlatform::Json(200, R"("x")"),
       "the answer is a JSON string, not an object: 200 OK, application/json, 3 bytes"},
      // Error answers keep the verbs' texts.
      {"error with body", FakePlatform::Json(404, R"({"code":404})"), R"({"code":404})"},
      {"error without body", FakePlatform::Text(502, "", ""), "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.On("GET", "/core/node/_id/n", c.reply);
    platform_.ClearRequests();
    auto h = ProjectHeaders();
    // The marker separates "not written" from "written as null": the null case succeeds and must
    // replace it with null. The refused answers must leave it alone, and their messages give a
    // byte count instead of the body, so "{secret" appears as 7 bytes.
    json::Value result = untouched;
    auto st = client_->FindNodeObjectById(h, "n", &result);
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(result, c.want);
    EXPECT_EQ(OnlyRequest().path, "/core/node/_id/n");
  }
}

// A token that the platform refuses (401) is read again from Redis, and the
// request repeated once, only when Redis holds another one by then.
TEST_F(VerbTest, RefusedTokenIsReplacedFromRedisOnce) {
  // Each case has tokens of its own ("old<n>", "new<n>"): the platform's
  // refusals stay from one case to the next.
  struct Case {
    std::string name;
    std::string stored;  // put into Redis after "old" is cached: "new", "old" (a later expiry), "" (removed)
    // When set, the platform refuses the replacement as well. The expected list then still holds
    // two requests, which shows that a second refusal is not followed by a third attempt.
    bool refuseNew;
    std::vector<std::string> sent;  // the tokens of the requests, in order
    std::string error;              // empty: success
  };
  const Case cases[] = {
      {"replaced", "new", false, {"old", "new"}, ""},
      {"unchanged", "-", false, {"old"}, "401 Unauthorized"},
      {"only the expiry changed", "old", false, {"old"}, "401 Unauthorized"},
      {"the new one is refused too", "new", true, {"old", "new"}, "401 Unauthorized"},
      {"removed", "", false, {"old"}, "401 Unauthorized"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++n);
    // A new client has no token in memory, so the lookup below caches this case's "old" token
    // before Redis is changed.
    auto client = MakeClient(api::Config{"", platform_.host(), 5});
    // Puts the node back to {"k":1} for each case, because a successful case before it has emptied
    // the map.
    platform_.PutNode("n", json::Value{{"id", "n"}, {"custom", {{"k", 1}}}});
    platform_.RefuseAuthorization("Bearer old" + suffix);
    if (c.refuseNew) platform_.RefuseAuthorization("Bearer new" + suffix);
    StoreToken("p1", "Bearer", kNow + 3600, "old" + suffix);
    ASSERT_TRUE(client->FindToken("p1").has_value());
    if (c.stored.empty()) {
      ASSERT_TRUE(redis_->Command({"HDEL", "authToken", "p1"}));
    } else if (c.stored != "-") {
      // The marker "-" skips this step and leaves Redis as it was. The later expiry matters for
      // the "old" case: the stored record then differs from the cached one while the token text is
      // the same, and that must not cause a repeat.
      StoreToken("p1", "Bearer", kNow + 7200, c.stored + suffix);
    }
    platform_.ClearRequests();

    // The whole-map write-back, as the job sends it.
    auto h = ProjectHeaders();
    const json::Value body = {{"custom", json::Value::object()}};
    auto st = client->UpdateNodeById(h, "n", body, nullptr);
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    std::vector<std::string> sent;
    for (const auto& r : platform_.Requests()) {
      // A request without the header is recorded as an empty string and shows up as a mismatch in
      // the comparison below.
      sent.push_back(r.Header("Authorization").value_or(""));
      EXPECT_EQ(r.method, "PATCH");
      // Checked for every attempt, so the repeat has to carry the full body again and not an empty
      // one.
      EXPECT_EQ(json::Value::parse(r.body), body);
    }
    std::vector<std::string> want;
    for (const auto& t : c.sent) want.push_back("Bearer " + t + suffix);
    EXPECT_EQ(sent, want);
    // A write that got through replaced the map with an empty one. A refused write must leave
    // {"k":1} in place.
    const json::Value custom = c.error.empty() ? json::Value::object() : json::Value{{"k", 1}};
    EXPECT_EQ((*platform_.Node("n"))["custom"], custom);
  }

  // The repeat is what a response variant returns, and the new token is
  // cached for the next call.
  StoreToken("p1", "Bearer", kNow + 3600, "older");
  // Made after "older" was stored, so the next lookup caches that token. It is then refused and
  // replaced in Redis, which sets up one repeat.
  auto client = MakeClient(api::Config{"", platform_.host(), 5});
  ASSERT_TRUE(client->FindToken("p1").has_value());
  platform_.RefuseAuthorization("Bearer older");
  StoreToken("p1", "Bearer", kNow + 3600, "newest");
  auto h = ProjectHeaders();
  json::Value out;
  auto resp = client->GetResp(UrlOf("core/node/_id/n"), h, &out);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(out["id"], "n");
  // Taken after the repeated request. The count must not change across the lookup below, which
  // proves that the new token came from memory.
  const long reads = HGetCalls(*redis_);
  auto token = client->FindToken("p1");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ((*token)->AccessToken, "newest");
  EXPECT_EQ(HGetCalls(*redis_), reads);
}

TEST_F(VerbTest, MethodsAndBodies) {
  StoreDefaultTokens();
  for (const char* m : {"GET", "DELETE", "POST", "PUT", "PATCH"}) platform_.On(m, "/b", FakePlatform::Json(200, "{}"));
  json::Value doc = {{"z", 1}, {"a", "<&>"}, {"m", {{"k", nullptr}}}};
  struct Case {
    std::string method;
    std::function<service::errors::Status(api::Headers&)> call;
    std::string body;
  } cases[] = {
      {"GET", [&](auto& h) { return client_->Get(UrlOf("b"), h, nullptr); }, ""},
      {"DELETE", [&](auto& h) { return client_->Delete(UrlOf("b"), h, nullptr); }, ""},
      {"POST", [&](auto& h) { return client_->Post(UrlOf("b"), h, doc, nullptr); },
       R"({"a":"\u003c\u0026\u003e","m":{"k":null},"z":1})"},
      {"PUT", [&](auto& h) { return client_->Put(UrlOf("b"), h, std::string("raw text {"), nullptr); }, "raw text {"},
      {"PATCH", [&](auto& h) { return client_->Patch(UrlOf("b"), h, json::Value{1, "two"}, nullptr); },
       R"([1,"two"])"},
      {"POST", [&](auto& h) { return client_->Post(UrlOf("b"), h, "", nullptr); }, ""},
  };
  for (const auto& c : cases) {
    platform_.ClearRequests();
    auto h = ProjectHeaders();
    ASSERT_TRUE(c.call(h).has_value()) << c.method;
    auto req = OnlyRequest();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, c.body) << c.method;
    EXPECT_EQ(req.Header("Content-Type"), "application/json") << c.method;
    // An Expect field would ask the server for an interim answer before the body is sent, which
    // costs a round trip or a wait.
    EXPECT_FALSE(req.Header("Expect").has_value());
  }
}

TEST_F(VerbTest, UnencodableBodyFails) {
  StoreDefaultTokens();
  auto h = ProjectHeaders();
  // JSON has no form for NaN, so encoding fails, and the count below shows that this happens
  // before anything is sent.
  auto st = client_->Post(UrlOf("b"), h, json::Value(std::nan("")), nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(platform_.RequestCount(), 0u);
}

// Headers -------------------------------------------------------------------------

TEST_F(VerbTest, HeaderRules) {
  StoreDefaultTokens();
  // With no token type, the value is still built as type, space, token. The table therefore holds
  // " abc" with its leading space.
  StoreToken("empty-type", "", kNow + 3600, "abc");
  platform_.On("GET", "/h", FakePlatform::Json(200, "{}"));
  struct Case {
    std::string name;
    api::Headers in;
    // The caller sees these changes because the table is passed by reference. A content type
    // already present is kept, while an authorization is replaced in either letter case shown
    // here.
    api::Headers table_after;  // what the caller's table holds afterwards
  } cases[] = {
      {"no project",
       {},
       {{"x-request-project", "default"},
        {"Content-Type", "application/json"},
        {"Request-Type", "service"},
        {"Authorization", "Bearer tok-default"}}},
      {"caller's content type and authorization",
       {{"x-request-project", "p1"}, {"Content-Type", "text/csv"}, {"Authorization", "Basic xyz"}},
       {{"x-request-project", "p1"},
        {"Content-Type", "text/csv"},
        {"Request-Type", "service"},
        {"Authorization", "Bearer tok-p1"}}},
      {"lower-case authorization replaced",
       {{"x-request-project", "p1"}, {"authorization", "Basic xyz"}, {"X-Extra", "1"}},
       {{"x-request-project", "p1"},
        {"Content-Type", "application/json"},
        {"Request-Type", "service"},
        {"X-Extra", "1"},
        {"Authorization", "Bearer tok-p1"}}},
      {"empty token type",
       {{"x-request-project", "empty-type"}},
       {{"x-request-project", "empty-type"},
        {"Content-Type", "application/json"},
        {"Request-Type", "service"},
        {"Authorization", " abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    // A copy, because the call writes into the table and the case itself is const.
    api::Headers h = c.in;
    ASSERT_TRUE(client_->Get(UrlOf("h"), h, nullptr).has_value());
    EXPECT_EQ(h, c.table_after);
    auto req = OnlyRequest();
    // A server reads a field value without its leading white space.
    for (const auto& [k, v] : c.table_after) EXPECT_EQ(req.Header(k), v.substr(v.find_first_not_of(' '))) << k;
    // A lookup by name returns one value and would hide a second field. Counting both spellings
    // shows that the caller's lower-case field was not sent next to the client's own.
    int auth_fields = 0;
    for (const auto& [k, v] : req.headers) auth_fields += (k == "Authorization" || k == "authorization") ? 1 : 0;
    EXPECT_EQ(auth_fields, 1);
  }
}

TEST_F(VerbTest, EmptyProjectValueIsAProject) {
  // The token is stored under the empty field name. Falling back to "default" would find nothing
  // there, since this test stores no other token.
  StoreToken("", "Bearer", kNow + 3600, "tok-empty");
  platform_.On("GET", "/h", FakePlatform::Json(200, "{}"));
  api::Headers h{{"x-request-project", ""}};
  ASSERT_TRUE(client_->Get(UrlOf("h"), h, nullptr).has_value());
  EXPECT_EQ(h.at("x-request-project"), "");
  auto req = OnlyRequest();
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-empty");
}

// SetUp removed every token, so the lookup for "default" fails. The table then shows the order of
// work: the project is filled in before the lookup, the content type and the other fields after
// it.
TEST_F(VerbTest, TableKeepsWhatWasWrittenBeforeAFailure) {
  auto h = api::Headers{};
  auto st = client_->Get(UrlOf("h"), h, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(h, (api::Headers{{"x-request-project", "default"}}));
  EXPECT_EQ(platform_.RequestCount(), 0u);
}

// Transport -----------------------------------------------------------------------------

TEST_F(VerbTest, ConnectionsAreReusedWithoutLeakingState) {
  StoreDefaultTokens();
  // The first request tries to leave traces on the connection: a cookie from the answer, an extra
  // header, a body and the POST method. None of them may appear in the requests that follow.
  Reply with_cookie = FakePlatform::Json(200, "{}");
  with_cookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
  platform_.On("POST", "/first", with_cookie);
  platform_.On("GET", "/second", FakePlatform::Json(200, "{}"));

  api::Headers h1{{"x-request-project", "p1"}, {"X-Only-First", "yes"}};
  ASSERT_TRUE(client_->Post(UrlOf("first"), h1, "payload", nullptr).has_value());
  for (int i = 0; i < 10; ++i) {
    auto h2 = ProjectHeaders("default");
    ASSERT_TRUE(client_->Get(UrlOf("second"), h2, nullptr).has_value());
  }
  auto reqs = platform_.Requests();
  // One POST and ten GETs.
  ASSERT_EQ(reqs.size(), 11u);
  for (size_t i = 1; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    // The client's port identifies the TCP connection, so an equal port means that it was reused.
    EXPECT_EQ(r.remote_port, reqs[0].remote_port) << "request " << i << " used a new connection";
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Header("Cookie").has_value());
    EXPECT_FALSE(r.Header("X-Only-First").has_value());
    // A GET without a body may omit the length or send 0; another value would mean that the first
    // request's body settings had stayed.
    EXPECT_FALSE(r.Header("Content-Length").has_value() && r.Header("Content-Length") != "0");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-default");
  }
}

TEST_F(VerbTest, TimeLimitEndsTheRequestAndTheNextOneWorks) {
  StoreDefaultTokens();
  // The limit is 1 second and the handler sleeps for 2.5, so the client gives up well before an
  // answer exists.
  auto client = MakeClient(api::Config{"", platform_.host(), 1});
  platform_.On("GET", "/slow", [](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return FakePlatform::Json(200, "{}");
  });
  platform_.On("GET", "/fast", FakePlatform::Json(200, R"({"ok":true})"));
  auto h = ProjectHeaders();
  auto st = client->Get(UrlOf("slow"), h, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(service::errors::Kind::kTimeout)) << st.error().message();
  EXPECT_THAT(st.error().message(), Not(HasSubstr("tok-p1")));
  auto h2 = ProjectHeaders();
  json::Value out;
  // The same client must stay usable after the timeout. This request has the same 1 second limit
  // while the slow handler is still asleep for about 1.5 seconds more.
  ASSERT_TRUE(client->Get(UrlOf("fast"), h2, &out).has_value());
  EXPECT_EQ(out, json::Value({{"ok", true}}));
}

TEST_F(VerbTest, TransportErrorsNameNoSecret) {
  StoreToken("p1", "Bearer", kNow + 3600, "s3cr3t-token");
  // Read while the server is still up. Once it has stopped, this port should have no listener,
  // which gives a connection error with a real address in it.
  int port = platform_.port();
  platform_.Stop();
  auto h = ProjectHeaders();
  auto st = client_->Get(api::Url{"http", "127.0.0.1:" + std::to_string(port), "x", "", "", ""}, h, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("Get \"http://127.0.0.1:"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("Authorization")));
}

TEST_F(VerbTest, HeaderInjectionIsRefused) {
  StoreToken("p1", "Bearer", kNow + 3600, "tok-p1");
  platform_.On("GET", "/h", FakePlatform::Json(200, "{}"));
  // CR LF ends a header field, so this value would start a second field on the wire. The call must
  // fail before sending, and its message must not repeat the value.
  api::Headers h{{"x-request-project", "p1"}, {"X-Note", "a\r\nX-Injected: s3cr3t"}};
  auto st = client_->Get(UrlOf("h"), h, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(platform_.RequestCount(), 0u);
}

// A file URL names something on the local disk. The test asks only that the call fails, not for a
// particular message.
TEST_F(VerbTest, SchemeOtherThanHttpIsRefused) {
  StoreDefaultTokens();
  auto h = ProjectHeaders();
  auto st = client_->Get(api::Url{"file", "", "etc/hostname", "", "", ""}, h, nullptr);
  EXPECT_FALSE(st.has_value());
}

TEST_F(VerbTest, ParallelRequestsFromManyThreads) {
  StoreDefaultTokens();
  // One node per thread, with its number as the id, so an answer handed to the wrong thread is
  // noticed by its id.
  for (int i = 0; i < 4; ++i) platform_.PutNode(fmt::format("n{}", i), json::Value{{"id", i}, {"custom", {}}});
  std::vector<std::thread> threads;
  // Worker threads count failures here and the main thread asserts once after joining them, so the
  // counter has to be atomic.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto h = ProjectHeaders();
        json::Value out;
        std::string id = fmt::format("n{}", t);
        // Each write sends the whole "custom" map with a single key.
        if (!client_->UpdateNodeById(h, id, json::Value{{"custom", {{fmt::format("k{}", i), i}}}}, &out)) ++failures;
        auto h2 = ProjectHeaders();
        if (!client_->FindNodeById(h2, id, &out) || out["id"] != t) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 25 rounds times 2 requests is 200, so no request was lost or repeated.
  EXPECT_EQ(platform_.RequestCount(), 200u);
  for (int t = 0; t < 4; ++t) {
    auto node = platform_.Node(fmt::format("n{}", t));
    ASSERT_TRUE(node.has_value());
    // Each write replaces the map instead of merging into it, so only the key of the last round, i
    // = 24, is left.
    EXPECT_EQ((*node)["custom"], json::Value({{"k24", 24}}));
  }
}

}  // namespace
}  // namespace ostrel::api_test
