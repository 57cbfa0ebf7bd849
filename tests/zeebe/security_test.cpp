// The secured gateway connection: TLS with the roots of a CA file, and OAuth
// bearer tokens from an authorization server, against a real gRPC gateway
// serving TLS with a certificate made for the test and a real HTTP token
// server, both on loopback.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/zeebe/internal/oauth.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/fake_token_server.h"
#include "tests/fakes/test_cert.h"
#include "tests/zeebe/helpers.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeGateway;
using ostrel::testing::FakeTokenServer;
using ostrel::testing::TestCertificate;
using service::config::Zeebe;
using service::zeebe::GatewaySecurity;
using service::zeebe::NewZeebe;
using service::zeebe::OAuthSettings;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Used as the client secret wherever these tests need one. Its text is distinctive, so tests can
// demand it in the form posted to the token server and search error texts and worker lines to
// prove it absent.
constexpr const char* kSecret = "s3cret-of-the-client";

// The deadline is an absolute time point counted from this call, so it is taken anew for each
// request; one stored value would leave later calls less than 10 s.
std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + 10s; }

// Owns one directory: made by the constructor, removed with its whole content by the destructor.
// Paths handed out by path() and Write() are dead once the object is gone.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test programs running side by side apart, the counter keeps objects
    // within one process apart. The counter is a plain int, so objects are to be made by one
    // thread at a time.
    path_ = std::filesystem::temp_directory_path() /
            ("ostrel-sec-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // The stream is a temporary that closes at the end of its statement, so the text is fully on
  // disk before the path is returned. A second write under the same name replaces the first.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Gives each test its own TLS gateway and token server. Tests set both up first, then call
// Connect(), and run the client's cleanup at the end.
class SecureGatewayTest : public ::testing::Test {
 protected:
  // The start-up sits here and not in a constructor because ASSERT macros need a function
  // returning void. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    auto cert = ostrel::testing::MakeTestCertificate(dir_.path(), "gateway");
    ASSERT_TRUE(cert.has_value()) << "openssl cannot make a certificate";
    cert_ = *cert;
    ASSERT_TRUE(gateway_.StartTls(cert_.CertPem(), cert_.KeyPem()));
    ASSERT_TRUE(tokens_.Start());
  }

  // Audience and scope stay unset, so a test using these settings unchanged sees the defaults. The
  // URL is read from tokens_, which SetUp() has started by then.
  OAuthSettings OAuth() const {
    OAuthSettings oauth;
    oauth.clientId = "worker-7";
    oauth.clientSecret = kSecret;
    oauth.authorizationServerUrl = tokens_.url();
    return oauth;
  }

  // A TLS client trusting the test certificate, with OAuth when asked.
  service::zeebe::NewZeebeResult Connect(bool oauth = true) {
    GatewaySecurity security;
    security.caCertificatePath = cert_.certPath;
    // Without this the client has TLS only and no token is requested.
    if (oauth) security.oauth = OAuth();
    auto made = NewZeebe(Zeebe{gateway_.addr(), false}, security);
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(made.has_value()) << made.error().message();
    // After a failed creation the caller gets a default-constructed result, so a test can check
    // the client before using it.
    return made ? std::move(*made) : service::zeebe::NewZeebeResult{};
  }

  // A worker that polls quickly and hands its standard-error lines to `lines`.
  static service::zeebe::JobWorkerConfig QuickWorker(ostrel::testing::LineCollector& lines,
                                                     service::zeebe::JobHandler handler) {
    service::zeebe::JobWorkerConfig cfg;
    cfg.jobType = "delete-property";
    // Short back-off values let the failing activations the tests wait for repeat many times
    // within their 10 s limits.
    cfg.backoffInitial = 5ms;
    cfg.backoffMax = 20ms;
    // The collector is captured by reference and must outlive the worker. LineCollector locks its
    // own mutex, so lines may arrive on a worker thread while the test reads them.
    cfg.errorLines = [&lines](std::string_view line) { lines.Add(line); };
    cfg.handler = std::move(handler);
    return cfg;
  }

  // Declared first and therefore destroyed last: the certificate files stay on disk until the
  // gateway and the token server are gone.
  TempDir dir_;
  TestCertificate cert_;
  FakeGateway gateway_;
  FakeTokenServer tokens_;
};

TEST_F(SecureGatewayTest, TlsWithTheCaFileCarriesEveryCall) {
  auto made = Connect(false);
  // Connect() reports a failed creation without stopping the test, so the client is checked here
  // before it is dereferenced.
  ASSERT_TRUE(made.client);
  auto topology = made.client->Topology(Soon());
  ASSERT_TRUE(topology.has_value()) << topology.error().message();
  EXPECT_EQ(topology->gatewayversion(), "fake");
  ASSERT_TRUE(made.client->CompleteJob(7, "{}", Soon()).has_value());
  ASSERT_EQ(gateway_.Completions().size(), 1u);
  // Without OAuth no authorization goes out.
  EXPECT_THAT(gateway_.Authorizations(), ElementsAre("", ""));
  made.cleanup();
}

TEST_F(SecureGatewayTest, AnotherCaOrPlaintextCannotTalkToTheTlsGateway) {
  auto other = ostrel::testing::MakeTestCertificate(dir_.path(), "other");
  ASSERT_TRUE(other.has_value());
  GatewaySecurity security;
  // The file is a well-formed certificate, only not the one the gateway presents. Creation
  // therefore succeeds and the mismatch shows up in the first call.
  security.caCertificatePath = other->certPath;
  auto made = NewZeebe(Zeebe{gateway_.addr(), false}, security);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto topology = made->client->Topology(Soon());
  ASSERT_FALSE(topology.has_value());
  EXPECT_THAT(topology.error().message(), HasSubstr("code = Unavailable"));
  // The first letter is left out so that both "Handshake" and "handshake" match.
  EXPECT_THAT(topology.error().message(), HasSubstr("andshake"));  // the TLS handshake failed
  made->cleanup();

  // The second field asks for a plaintext connection. Creation works again; the call fails because
  // the gateway's port expects TLS.
  auto plain = NewZeebe(Zeebe{gateway_.addr(), true}, GatewaySecurity{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->client->Topology(Soon()).has_value());
  plain->cleanup();
  EXPECT_TRUE(gateway_.Authorizations().empty()) << "no call got through";
}

// No gateway is started in this test: it is about what creating a client accepts or refuses, not
// about calls.
TEST(GatewaySecuritySettings, BadCaFilesFailCreationNamingTheFile) {
  TempDir dir;
  auto cert = ostrel::testing::MakeTestCertificate(dir.path());
  ASSERT_TRUE(cert.has_value());
  std::string pem = cert->CertPem();
  std::string broken = pem;
  // Position 10 after the first newline lies in the second line, past the BEGIN line. Eight
  // characters are swapped for eight others outside the base64 alphabet, so the block is still
  // recognised as a certificate but cannot be decoded. Damage to the BEGIN line would instead test
  // the "holds no PEM certificate" case.
  broken.replace(broken.find('\n') + 10, 8, "!!!!!!!!");  // damage the body of the certificate
  struct Row {
    std::string path;
    std::string why;
  };
  // The key file is valid PEM but of another kind, so the block type counts, not just the format.
  // The last row shows that a good first certificate does not excuse a broken one after it.
  const std::vector<Row> rows = {
      {(dir.path() / "missing.pem").string(), "cannot be read: No such file or directory"},
      {dir.path().string(), "cannot be read"},  // a folder
      {dir.Write("empty.pem", ""), "holds no PEM certificate"},
      {dir.Write("text.pem", "not a certificate\n"), "holds no PEM certificate"},
      {dir.Write("key.pem", cert->KeyPem()), "holds no PEM certificate"},
      {dir.Write("broken.pem", broken), "holds a certificate that cannot be parsed"},
      {dir.Write("good-then-broken.pem", pem + broken), "holds a certificate that cannot be parsed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    GatewaySecurity security;
    security.caCertificatePath = r.path;
    auto made = NewZeebe(Zeebe{"127.0.0.1:26500", false}, security);
    ASSERT_FALSE(made.has_value());
    EXPECT_THAT(made.error().message(),
                AllOf(HasSubstr("创建流程引擎客户端错误: CA certificate file \"" + r.path + "\""), HasSubstr(r.why)));
  }
  // Two good certificates in one file are fine.
  GatewaySecurity security;
  // The same certificate is written twice, so a duplicate in the bundle is accepted as well.
  security.caCertificatePath = dir.Write("two.pem", pem + pem);
  EXPECT_TRUE(NewZeebe(Zeebe{"127.0.0.1:26500", false}, security).has_value());
}

TEST(GatewaySecuritySettings, OAuthNeedsTls) {
  GatewaySecurity security;
  // The token URL is https, which leaves the plaintext gateway connection as the only thing to
  // object to.
  security.oauth = OAuthSettings{"id", kSecret, "https://auth.example/token", "", ""};
  auto made = NewZeebe(Zeebe{"127.0.0.1:26500", true}, security);
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().message(), HasSubstr("need a TLS connection to the gateway, but "
                                                "Zeebe.UsePlaintextConnection is true"));
  // The detailed text is searched too, because a secret leaking there would not show in message().
  EXPECT_THAT(made.error().detailed(), Not(HasSubstr(kSecret)));
}

TEST(GatewaySecuritySettings, ReadFromTheEnvironment) {
  // Every variable this test sets must be listed here; the list is what clears the environment
  // between rows and at the end.
  const char* names[] = {"ZEEBE_CA_CERTIFICATE_PATH", "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET",
                         "ZEEBE_AUTHORIZATION_SERVER_URL", "ZEEBE_TOKEN_AUDIENCE", "ZEEBE_TOKEN_SCOPE"};
  struct Row {
    std::map<std::string, std::string> env;
    // A part of the expected message, matched as a substring.
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {{}, ""},
      {{{"ZEEBE_CA_CERTIFICATE_PATH", "/etc/roots.pem"}}, ""},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://h/t"}},
       ""},
      {{{"ZEEBE_CLIENT_ID", "a"}}, "OAuth credentials are incomplete: ZEEBE_CLIENT_SECRET, "
                                   "ZEEBE_AUTHORIZATION_SERVER_URL not set"},
      {{{"ZEEBE_CLIENT_SECRET", kSecret}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://h/t"}},
       "OAuth credentials are incomplete: ZEEBE_CLIENT_ID not set"},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://user:pw@h/t"}},
       "ZEEBE_AUTHORIZATION_SERVER_URL must not hold user information"},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "ftp://h/t"}},
       "ZEEBE_AUTHORIZATION_SERVER_URL is not an http or https URL"},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "no url"}},
       "ZEEBE_AUTHORIZATION_SERVER_URL is not an http or https URL"},
      // The secret goes in clear text only to this machine.
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://auth.example/t"}},
       "ZEEBE_AUTHORIZATION_SERVER_URL must be an https URL (http only to a loopback address"},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "HTTP://10.0.0.1:8080/t"}},
       "ZEEBE_AUTHORIZATION_SERVER_URL must be an https URL"},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1.example/t"}},
       "ZEEBE_AUTHORIZATION_SERVER_URL must be an https URL"},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:8080/t"}},
       ""},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://[::1]:8080/t"}},
       ""},
      {{{"ZEEBE_CLIENT_ID", "a"}, {"ZEEBE_CLIENT_SECRET", kSecret},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://localhost/t"}},
       ""},
  };
  for (const Row& r : rows) {
    // Clearing everything first keeps variables from the previous row, or from the shell that
    // started the test, out of this row.
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : r.env) ::setenv(name.c_str(), value.c_str(), 1);
    auto got = service::zeebe::GatewaySecurityFromEnvironment();
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // The expected path is the literal used in the table; a row with another path needs this
      // check changed.
      EXPECT_EQ(got->caCertificatePath, r.env.contains("ZEEBE_CA_CERTIFICATE_PATH") ? "/etc/roots.pem" : "");
      // For accepted rows the client id alone tells whether OAuth is expected, since incomplete
      // credentials are refused.
      EXPECT_EQ(got->oauth.has_value(), r.env.contains("ZEEBE_CLIENT_ID"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(r.error));
      EXPECT_THAT(got.error().message(), Not(HasSubstr(kSecret)));
    }
  }
  // Audience and scope are taken as they are.
  ::setenv("ZEEBE_AUTHORIZATION_SERVER_URL", "https://h/t", 1);
  ::setenv("ZEEBE_TOKEN_AUDIENCE", "zeebe-api", 1);
  ::setenv("ZEEBE_TOKEN_SCOPE", "jobs", 1);
  // The client id and secret are still those of the last table row; only the URL, audience and
  // scope were set above. The last row must therefore stay one with full credentials.
  auto got = service::zeebe::GatewaySecurityFromEnvironment();
  ASSERT_TRUE(got.has_value() && got->oauth.has_value());
  EXPECT_EQ(got->oauth->audience, "zeebe-api");
  EXPECT_EQ(got->oauth->scope, "jobs");
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  for (const char* name : names) ::unsetenv(name);
}

TEST(GatewaySecuritySettings, AudienceIsTheGatewaysHostName) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"zeebe.example:26500", "zeebe.example"},
      {"dns:///zeebe.example:443", "zeebe.example"},
      {"dns://8.8.8.8/zeebe.example:443", "zeebe.example"},
      {"ipv4:10.0.0.1:26500,10.0.0.2:26500", "10.0.0.1"},
      {"[::1]:26500", "::1"},
      {"ipv6:[::1]:26500", "::1"},
      {"zeebe", "zeebe"},
  };
  for (const auto& [address, host] : rows) EXPECT_EQ(service::zeebe::GatewayHost(address), host) << address;
}

// Four threads making five calls each may all want the first token at once, yet the token server
// must see a single request.
TEST_F(SecureGatewayTest, OneTokenServesManyCallsFromManyThreads) {
  tokens_.Issue("alpha", 3600);
  gateway_.RequireBearer("alpha");
  auto made = Connect();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it. Keys are t * 10 + i, so
    // 0 to 4, 10 to 14 and so on, with no duplicates.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (!made.client->CompleteJob(t * 10 + i, "{}", Soon())) ++failed;
      }
    });
  }
  // Joining first makes the counts below final and ends the threads' use of the captured locals.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(gateway_.Completions().size(), 20u);
  // Each() also accepts an empty list; the 20 completions checked above rule that out.
  EXPECT_THAT(gateway_.Authorizations(), Each("Bearer alpha"));
  EXPECT_EQ(tokens_.RequestCount(), 1u);

  // The form the other clients send; the audience defaults to the host.
  const auto requests = tokens_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // ElementsAre demands exactly these pairs, so it also proves that no scope is sent when none is
  // set. The audience is the gateway's host without its port.
  EXPECT_THAT(FakeTokenServer::Form(requests[0]),
              ElementsAre(Pair("audience", "127.0.0.1"), Pair("client_id", "worker-7"),
                          Pair("client_secret", kSecret), Pair("grant_type", "client_credentials")));
  made.cleanup();
}

TEST_F(SecureGatewayTest, AudienceAndScopeAreSentWhenSet) {
  GatewaySecurity security;
  security.caCertificatePath = cert_.certPath;
  security.oauth = OAuth();
  security.oauth->audience = "zeebe-api";
  // The space makes the value depend on correct form encoding; it must come back unchanged from
  // the decoded form.
  security.oauth->scope = "jobs read";
  auto made = NewZeebe(Zeebe{gateway_.addr(), false}, security);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->client->Topology(Soon()).has_value());
  const auto requests = tokens_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(FakeTokenServer::Form(requests[0]),
              ElementsAre(Pair("audience", "zeebe-api"), Pair("client_id", "worker-7"),
                          Pair("client_secret", kSecret), Pair("grant_type", "client_credentials"),
                          Pair("scope", "jobs read")));
  made->cleanup();
}

TEST_F(SecureGatewayTest, AnExpiredTokenIsFetchedAgain) {
  // Without lifetime left, every call needs a new one.
  tokens_.Issue("short", 0);
  auto made = Connect();
  // A lifetime of zero means the token has run out by the next call, so three calls cost three
  // fetches.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(made.client->CompleteJob(i, "{}", Soon()).has_value());
  EXPECT_EQ(tokens_.RequestCount(), 3u);
  made.cleanup();
}

// Two clocks are at work: the token's age follows `now`, which the test moves by hand, while
// deadlines use the real clock because the requests to the server take real time.
TEST(TokenSource, KeepsTheTokenUntilShortlyBeforeItRunsOut) {
  FakeTokenServer server;
  ASSERT_TRUE(server.Start());
  auto now = std::chrono::steady_clock::now();
  auto clock = [&] { return now; };
  struct Row {
    // Empty means the server sends no lifetime.
    std::optional<int> expiresIn;
    std::chrono::seconds reusedUntil;  // still the same token at this age
    // Zero marks a row where age alone brings no new token; the renewal step is then skipped.
    std::chrono::seconds fetchedAt;    // a new one at this age
  };
  // The margin is 30 s, at most half the lifetime; without a lifetime the
  // token is kept until the gateway refuses it.
  const std::vector<Row> rows = {
      {3600, 3569s, 3571s},
      {40, 19s, 21s},
      {std::nullopt, 100000s, 0s},
  };
  // For 3600 s the margin is 30 s, so renewal falls at 3570 s and is probed at 3569 and 3571. For
  // 40 s half the lifetime is smaller, so the margin is 20 s and the probes are 19 and 21.
  for (const Row& r : rows) {
    server.Issue("t", r.expiresIn);
    // The server and its count are shared by the rows, so checks use differences from this value.
    const size_t before = server.RequestCount();
    // `now` is not set back between rows; each row measures age from where the previous one left
    // off, with a fresh source.
    const auto start = now;
    service::zeebe::TokenSource source(
        OAuthSettings{"id", kSecret, server.url(), "aud", ""}, clock);
    auto first = source.Get(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(**first, "Bearer t");
    now = start + r.reusedUntil;
    auto again = source.Get(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(again.has_value());
    // This compares the handles, not the text. Each token of a row reads "Bearer t", so only
    // identity can tell a kept token from a renewed one.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(server.RequestCount(), before + 1);
    if (r.fetchedAt.count() > 0) {
      now = start + r.fetchedAt;
      auto renewed = source.Get(std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(renewed.has_value());
      EXPECT_NE(*renewed, *first);
      EXPECT_EQ(server.RequestCount(), before + 2);
    }
    // Refusing an older token keeps the current one; a refused current one
    // is fetched again, however fresh.
    auto current = source.Get(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(current.has_value());
    const size_t fetched = server.RequestCount();
    // In the row without a lifetime no renewal took place, so there is no older token to refuse.
    if (*current != *first) {
      // This is the case of a call that went out with the old token and is refused late: it must
      // not throw away the newer one.
      source.Reject(*first);
      EXPECT_EQ(*source.Get(std::chrono::steady_clock::now() + 10s), *current);
      EXPECT_EQ(server.RequestCount(), fetched);
    }
    source.Reject(*current);
    ASSERT_TRUE(source.Get(std::chrono::steady_clock::now() + 10s).has_value());
    EXPECT_EQ(server.RequestCount(), fetched + 1);
  }
}

// A lifetime that is not a finite number of seconds from zero to ten years
// is no lifetime: the token is kept until the gateway refuses it, as when
// the server sends none.
TEST(TokenSource, AnUnusableLifetimeIsTreatedAsAbsent) {
  FakeTokenServer server;
  ASSERT_TRUE(server.Start());
  auto now = std::chrono::steady_clock::now();
  auto clock = [&] { return now; };
  // The first part is the raw JSON for the lifetime, so quoted rows arrive as strings and the
  // others as numbers. "1e19" is finite but exceeds a signed 64-bit integer. The second part says
  // whether the value counts as a lifetime.
  const std::pair<std::string, bool> rows[] = {
      {R"("nan")", false}, {R"("NaN")", false}, {R"("inf")", false}, {R"("-inf")", false},
      {"-5", false},       {R"("-5")", false},  {"1e300", false},    {R"("1e19")", false},
      {"3600", true},      {R"("3600")", true}, {"0.5", true},
  };
  for (const auto& [expiresIn, usable] : rows) {
    SCOPED_TRACE(expiresIn);
    server.IssueWithExpiresIn("t", expiresIn);
    const size_t before = server.RequestCount();
    const auto start = now;
    service::zeebe::TokenSource source(OAuthSettings{"id", kSecret, server.url(), "aud", ""}, clock);
    auto first = source.Get(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // One second beyond the longest usable lifetime in the table, so every usable row has expired
    // by now.
    now = start + 3601s;
    auto later = source.Get(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(later.has_value()) << later.error().message();
    // A usable lifetime has run out by then; without one the token is kept.
    EXPECT_EQ(server.RequestCount(), before + (usable ? 2 : 1));
    // Identity of the handles again: the same one comes back exactly when no second fetch was
    // made.
    EXPECT_EQ(*later == *first, !usable);
  }
}

TEST_F(SecureGatewayTest, UnauthenticatedFetchesANewTokenOnceAndRepeatsTheCall) {
  tokens_.Issue("old", 3600);
  gateway_.RequireBearer("old");
  auto made = Connect();
  ASSERT_TRUE(made.client->CompleteJob(1, "{}", Soon()).has_value());

  // The gateway stops taking the old token; the server hands out a new one.
  gateway_.RequireBearer("new");
  // The client still holds "old" with most of its hour left, so only the refusal, not its age, can
  // bring on the new fetch.
  tokens_.Issue("new", 3600);
  auto second = made.client->CompleteJob(2, "{}", Soon());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The gateway also records refused calls: the first job with "old", the second job refused with
  // "old", then its repeat with "new".
  EXPECT_THAT(gateway_.Authorizations(), ElementsAre("Bearer old", "Bearer old", "Bearer new"));
  EXPECT_EQ(tokens_.RequestCount(), 2u);
  ASSERT_EQ(gateway_.Completions().size(), 2u);
  EXPECT_EQ(gateway_.Completions()[1].jobkey(), 2);

  // A new token that is refused too: the call fails after one more fetch.
  gateway_.RequireBearer("other");
  tokens_.Issue("still-wrong", 3600);
  auto third = made.client->FailJob(3, 1, "x", std::chrono::milliseconds(0), Soon());
  ASSERT_FALSE(third.has_value());
  EXPECT_THAT(third.error().message(), HasSubstr("code = Unauthenticated"));
  EXPECT_EQ(tokens_.RequestCount(), 3u);
  // One refusal each for "old", "new" and "still-wrong". The failed call used two of them: its
  // cached token and the one fetched after that, with no third try.
  EXPECT_EQ(gateway_.UnauthenticatedCount(), 3u);
  made.cleanup();
}

TEST_F(SecureGatewayTest, ATokenServerThatIsDownOrRefusesFailsActivationsUntilItAnswers) {
  tokens_.Refuse(401);
  gateway_.RequireBearer("good");
  gateway_.AddJob(FakeGateway::Job(41, "delete-property"));
  auto made = Connect();
  ostrel::testing::LineCollector lines;
  std::atomic<int> handled{0};
  auto worker = service::zeebe::OpenJobWorker(
      made.client, QuickWorker(lines, [&](service::zeebe::JobClient& client, const service::zeebe::Job& job) {
        if (client.CompleteJob(job.key(), "{}", Soon())) ++handled;
      }));
  // Two lines are awaited while the server still answers 401, which fixes what the first collected
  // line must say.
  ASSERT_TRUE(lines.WaitFor(2, 10s));

  // Down: nothing listens on the token port any more.
  tokens_.Stop();
  const size_t refused = lines.Lines().size();
  // An activation already under way when the server stopped may still report the old answer.
  // Waiting for two more lines makes the last one come from an attempt against the closed port.
  ASSERT_TRUE(lines.WaitFor(refused + 2, 10s));
  const auto all = lines.Lines();
  EXPECT_THAT(all[0], HasSubstr("worker 'default' failed to open job stream: rpc error: code = Unavailable "
                                "desc = OAuth token: the authorization server answered status 401 (invalid_client)"));
  // The expected text ends at the opening quote, so the check does not depend on the URL that
  // follows.
  EXPECT_THAT(all.back(), HasSubstr("failed to open job stream: rpc error: code = Unavailable desc = OAuth token: "
                                    "Post \"" ));
  for (const auto& line : all) {
    EXPECT_THAT(line, Not(HasSubstr(kSecret)));
  }
  EXPECT_TRUE(gateway_.Authorizations().empty()) << "no call went out without a token";
  // The worker uses the client and holds references to the locals above, so it is closed and
  // awaited before the client is cleaned up.
  worker->Close();
  worker->AwaitClose();
  made.cleanup();
}

TEST_F(SecureGatewayTest, ARefusingTokenServerRecoversWhenItAnswers) {
  tokens_.Refuse(503);
  gateway_.RequireBearer("good");
  gateway_.AddJob(FakeGateway::Job(42, "delete-property"));
  auto made = Connect();
  ostrel::testing::LineCollector lines;
  auto worker = service::zeebe::OpenJobWorker(
      made.client, QuickWorker(lines, [&](service::zeebe::JobClient& client, const service::zeebe::Job& job) {
        EXPECT_TRUE(client.CompleteJob(job.key(), "{}", Soon()).has_value());
      }));
  // One reported failure proves the worker met the refusal before the server begins to issue
  // tokens; otherwise the test might pass without any recovery.
  ASSERT_TRUE(lines.WaitFor(1, 10s));
  tokens_.Issue("good", 3600);
  // The same worker must get through by its own retries, as nothing is reopened here.
  ASSERT_TRUE(gateway_.WaitForCompletions(1, 10s));
  EXPECT_EQ(gateway_.Completions()[0].jobkey(), 42);
  worker->Close();
  worker->AwaitClose();
  // Checked once the worker has ended, so no call is still being added. The completed job ensures
  // the list is not empty.
  EXPECT_THAT(gateway_.Authorizations(), Each("Bearer good"));
  made.cleanup();
}

}  // namespace
