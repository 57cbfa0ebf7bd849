// Script evaluations in helper processes of the built service: the framing,
// helpers that die or hang mid-evaluation, scripts that abort the engine,
// restarts that back off, and memory given back after memory bombs.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/flow/script.h"
#include "service/flow/engine/helper_frame.h"
#include "service/flow/engine/script_engine.h"
#include "service/flow/script_helper.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"
#include "tests/fakes/metric_value.h"
#include "tests/fakes/processes.h"

namespace service::flow {
namespace {

using ostrel::testing::PssKb;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class HelperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    UseScriptHelpers(OSTREL_BINARY);
    metrics::Enable();
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HelperEnvironment);

struct LimitsGuard {
  explicit LimitsGuard(ScriptLimits l) : saved(GetScriptLimits()) { SetScriptLimits(l); }
  ~LimitsGuard() { SetScriptLimits(saved); }
  ScriptLimits saved;
};

std::string Wrapper(std::string_view expr) { return "function handler(c) { return " + std::string(expr) + " }"; }

errors::Result<ScriptValue> Eval(std::string_view expr) {
  return DoScript(Wrapper(expr), {json::Value{{"t", "2024-03-07"}, {"list", {1.5, 2}}}});
}

using ostrel::testing::MetricValue;

// Runs fn on a thread of its own (a thread has its own helper) and returns
// its result.
errors::Result<ScriptValue> OnOwnThread(const std::function<errors::Result<ScriptValue>()>& fn) {
  errors::Result<ScriptValue> r;
  std::thread t([&] { r = fn(); });
  t.join();
  return r;
}

// Waits until a helper other than those in `known` is alive.
pid_t NewHelper(const std::vector<pid_t>& known, std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (pid_t p : ScriptHelperPids()) {
      if (std::find(known.begin(), known.end(), p) == known.end()) return p;
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

// Waits until a helper runs (state R: busy in a script; idle ones sleep)
// and returns it.
pid_t BusyHelper(std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (pid_t p : ScriptHelperPids()) {
      for (const auto& c : ostrel::testing::ChildrenOf(getpid())) {
        if (c.pid == p && c.state == 'R') return p;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

// Waits until `done` holds, for at most `timeout`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Children of this process, and how many of them are zombies.
std::pair<int, int> Children() {
  auto children = ostrel::testing::ChildrenOf(getpid());
  return {static_cast<int>(children.size()),
          static_cast<int>(std::count_if(children.begin(), children.end(),
                                         [](const ostrel::testing::ProcessInfo& p) { return p.state == 'Z'; }))};
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Evaluates until a helper answers (after deaths, restarts may back off for
// a while).
bool WaitForAHelper() {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (OnOwnThread([] { return Eval("1"); })) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Framing

TEST(HelperFrame, MessagesComeBackAsTheyWereSent) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  helper_frame::Reader reader(sv[1]);
  const json::Value messages[] = {
      nullptr,
      json::Value::object(),
      {{"ok", true}, {"exported", {{"i", 20}, {"d", 20.0}, {"neg", -0.0}, {"big", 18446744073709551615ull}}}},
      {{"text", "值 \u00e9 \xf0\x9f\x98\x80"}, {"nested", {{{"a", {1, 2.5, nullptr, false}}}}}},
      {{"nan", std::numeric_limits<double>::quiet_NaN()}, {"inf", std::numeric_limits<double>::infinity()}},
      {{"script", std::string(3 << 20, 'x')}},
  };
  for (const auto& m : messages) {
    // Written from another thread: a large message fills the socket buffer.
    std::thread writer([&] { EXPECT_TRUE(helper_frame::Write(sv[0], m).has_value()); });
    auto got = reader.Read(std::chrono::steady_clock::now() + 10s);
    writer.join();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (m.is_object() && m.contains("nan")) {
      EXPECT_TRUE(std::isnan(got->at("nan").get<double>()));
      EXPECT_EQ(got->at("inf"), m.at("inf"));
      continue;
    }
    EXPECT_EQ(*got, m);
    // Integers and doubles stay apart, the sign of a zero stays.
    EXPECT_EQ(got->dump(), m.dump());
  }
  close(sv[0]);
  close(sv[1]);
}

// Messages that arrive together are read one by one, none lost; a message
// that arrives a few bytes at a time is read whole; a message far larger
// than the reader's first buffer, then a small one, come back intact.
TEST(HelperFrame, MessagesAreReadWhateverPiecesTheyArriveIn) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  helper_frame::Reader reader(sv[1]);
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  // Three messages in one piece: written to a socketpair of our own first.
  int staging[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, staging), 0);
  const json::Value three[] = {{{"n", 1}}, {{"n", 2}, {"s", "x"}}, {{"n", 3}}};
  for (const auto& m : three) ASSERT_TRUE(helper_frame::Write(staging[0], m).has_value());
  char bytes[256];
  ssize_t staged = read(staging[1], bytes, sizeof bytes);
  close(staging[0]);
  close(staging[1]);
  ASSERT_GT(staged, 0);
  ASSERT_EQ(write(sv[0], bytes, static_cast<size_t>(staged)), staged);
  for (const auto& m : three) {
    auto got = reader.Read(deadline());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, m);
  }
  // The same bytes one at a time, the reader waiting in between.
  std::thread slow([&] {
    for (ssize_t i = 0; i < staged; ++i) {
      EXPECT_EQ(write(sv[0], bytes + i, 1), 1);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (const auto& m : three) {
    auto got = reader.Read(deadline());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, m);
  }
  slow.join();
  // 3 MiB, then a small one right behind it.
  const json::Value big = {{"s", std::string(3 << 20, 'y')}};
  std::thread writer([&] {
    EXPECT_TRUE(helper_frame::Write(sv[0], big).has_value());
    EXPECT_TRUE(helper_frame::Write(sv[0], three[0]).has_value());
  });
  auto got = reader.Read(deadline());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, big);
  got = reader.Read(deadline());
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, three[0]);
  close(sv[0]);
  close(sv[1]);
}

TEST(HelperFrame, BrokenStreamsAreErrors) {
  struct Case {
    std::string bytes;  // written, then the writing end is closed
    const char* error;
  };
  const std::string huge_length("\x04\x00\x00\x01", 4);  // 64 MiB + 1
  const Case cases[] = {
      {"", "end of stream"},
      {std::string("\x00\x00", 2), "end of stream"},
      {std::string("\x00\x00\x00\x05\xa1", 5), "end of stream"},
      {huge_length, "message too large (67108865 bytes)"},
      {std::string("\x00\x00\x00\x01\xff", 5), "message cannot be decoded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], tc.bytes.data(), tc.bytes.size()), static_cast<ssize_t>(tc.bytes.size()));
    close(sv[0]);
    auto got = helper_frame::Reader(sv[1]).Read(std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), tc.error);
    close(sv[1]);
  }
  // A peer that says nothing: the deadline ends the wait.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[0], "\x00\x00", 2), 2);
  auto got = helper_frame::Reader(sv[1]).Read(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errors::Kind::kTimeout));
  // A message over the bound is refused before it is sent.
  auto s = helper_frame::Write(sv[0], json::Value{{"s", std::string((64 << 20) + 1, 'x')}});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("message too large"));
  close(sv[0]);
  close(sv[1]);
}

// A helper started by the test itself on a socketpair, to speak its
// protocol directly.
struct DirectHelper {
  DirectHelper() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid = fork();
    if (pid == 0) {
      dup2(sv[1], 3);
      std::string parent = std::to_string(getppid());
      execl(OSTREL_BINARY, "ostrel", "--internal-script-helper", parent.c_str(), nullptr);
      _exit(127);
    }
    close(sv[1]);
    reader.emplace(sv[0]);
  }
  ~DirectHelper() {
    close(sv[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  int sv[2] = {-1, -1};
  pid_t pid = -1;
  std::optional<helper_frame::Reader> reader;
};

json::Value Calls(std::initializer_list<const char*> exprs) {
  json::Value calls = json::Value::array();
  for (const char* e : exprs) calls.push_back({{"script", Wrapper(e)}, {"args", json::Value::array({2})}});
  return calls;
}

// One request carries a job's evaluations; the helper answers each in a
// message of its own, in order, and stops after the first that fails, or
// before one that would start past the request's budget. A request it cannot
// take is refused whole, and the helper goes on serving.
TEST(HelperProtocol, ARequestOfSeveralEvaluationsIsAnsweredInOrder) {
  struct Answer {
    int index;  // -1: the answer names none
    bool ok;
    bool last;
    const char* text_or_message;  // the text when ok, part of the message otherwise
  };
  struct Case {
    const char* name;
    json::Value request;
    std::vector<Answer> answers;
  };
  auto request = [](json::Value calls, int version = helper_frame::kVersion, int budget_ms = 10000) {
    return json::Value{{"v", version},
                       {"calls", std::move(calls)},
                       {"budget_ms", budget_ms},
                       {"time_ms", 5000},
                       {"heap_bytes", 64 << 20}};
  };
  json::Value too_many = json::Value::array();
  for (size_t i = 0; i <= helper_frame::kMaxBatch; ++i) too_many.push_back(Calls({"1"})[0]);
  const Case cases[] = {
      {"three", request(Calls({"c + 1", "_.sum([c, 1])", "moment(0).utc().year()"})),
       {{0, true, false, "3"}, {1, true, false, "3"}, {2, true, true, "1970"}}},
      {"stops at a failure", request(Calls({"c", "nope()", "c"})),
       {{0, true, false, "2"}, {1, false, true, "nope is not defined"}}},
      {"a time limit stops the evaluation, not the answers before it",
       request(json::Value::array({Calls({"c"})[0], {{"script", Wrapper("(() => { for (;;) {} })()")},
                                                     {"args", json::Value::array({1})}}})),
       {{0, true, false, "2"}, {1, false, true, "script ran longer than"}}},
      {"out of budget", request(Calls({"c", "c", "c"}), helper_frame::kVersion, 0),
       {{0, true, false, "2"}, {1, false, true, "skipped"}}},
      {"another version", request(Calls({"c"}), 1), {{-1, false, true, "unknown request version"}}},
      {"too many", request(too_many), {{-1, false, true, "bad number of evaluations"}}},
      {"none", request(json::Value::array()), {{-1, false, true, "bad number of evaluations"}}},
      {"after all that, still serving", request(Calls({"c * 5"})), {{0, true, true, "10"}}},
  };
  DirectHelper helper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value req = c.request;
    if (std::string(c.name).starts_with("a time limit")) req["time_ms"] = 200;
    ASSERT_TRUE(helper_frame::Write(helper.sv[0], req).has_value());
    for (const auto& want : c.answers) {
      auto got = helper.reader->Read(std::chrono::steady_clock::now() + 20s);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      const json::Value& r = *got;
      SCOPED_TRACE(r.dump());
      EXPECT_EQ(r.at("v"), helper_frame::kVersion);
      if (want.index < 0) {
        EXPECT_FALSE(r.contains("index"));
      } else {
        EXPECT_EQ(r.at("index"), want.index);
      }
      EXPECT_EQ(r.at("last").get<bool>(), want.last);
      if (r.contains("skipped")) {
        EXPECT_STREQ(want.text_or_message, "skipped");
        continue;
      }
      ASSERT_EQ(r.at("ok").get<bool>(), want.ok);
      if (want.ok) {
        EXPECT_EQ(r.at("text"), want.text_or_message);
      } else {
        EXPECT_THAT(r.at("message").get<std::string>(), HasSubstr(want.text_or_message));
      }
    }
    // Nothing more comes for this request.
    auto extra = helper.reader->Read(std::chrono::steady_clock::now() + 50ms);
    EXPECT_FALSE(extra.has_value());
  }
}

// DoScripts through the pool: the results of the evaluations that ran, in
// order; requests of more than the batch bound, or larger than a message,
// are split and still answered in order; each evaluation that ran writes
// its two lines, none that did not.
TEST(ScriptHelpers, EvaluationsTravelTogetherAndComeBackInOrder) {
  using Clock = std::chrono::steady_clock;
  auto calls_of = [](std::vector<std::string> exprs, json::Value arg = 3) {
    std::vector<ScriptCall> calls;
    for (auto& e : exprs) calls.push_back({Wrapper(e), {arg}});
    return calls;
  };
  std::vector<std::string> many;
  for (size_t i = 0; i < helper_frame::kMaxBatch * 2 + 3; ++i) many.push_back("c + " + std::to_string(i));
  const std::string big(40 << 20, 'b');  // two of these do not fit one message
  struct Case {
    const char* name;
    std::vector<ScriptCall> calls;
    Clock::duration budget;
    std::vector<std::string> want;  // texts; "!" starts an error's expected part
  };
  std::vector<std::string> many_want;
  for (size_t i = 0; i < many.size(); ++i) many_want.push_back(std::to_string(3 + i));
  const Case cases[] = {
      {"in order", calls_of({"c", "c * 2", "_.sum([c, c, c])"}), 10s, {"3", "6", "9"}},
      {"stops at the first failure", calls_of({"c", "c.x.y", "c"}), 10s, {"3", "!TypeError"}},
      {"over the batch bound", calls_of(many), 10s, many_want},
      {"larger than a message", calls_of({"c.length", "c.length + 1"}, big), 10s, {"41943040", "41943041"}},
      {"out of budget", calls_of({"c", "c", "c"}), -1s, {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<errors::Result<ScriptValue>> results;
    fflush(stdout);
    int saved = dup(1);
    FILE* out = tmpfile();
    dup2(fileno(out), 1);
    results = DoScripts(c.calls, Clock::now() + c.budget);
    dup2(saved, 1);
    close(saved);
    rewind(out);
    int lines = 0;
    char buf[256];
    while (fgets(buf, sizeof buf, out) != nullptr) lines += std::string(buf).starts_with("脚本 ");
    fclose(out);
    ASSERT_EQ(results.size(), c.want.size());
    EXPECT_EQ(lines, static_cast<int>(c.want.size()));
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (c.want[i].starts_with("!")) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_THAT(results[i].error().message(), HasSubstr(c.want[i].substr(1)));
      } else {
        ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
        EXPECT_EQ(results[i]->text, c.want[i]);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The pool

// No helper runs before the first evaluation. Then as many start as
// evaluations run at once, up to the figure given (a fourth evaluation
// waits for a helper and still succeeds); helpers idle past the idle bound
// end, one is kept; and the stop leaves nothing behind.
TEST(ScriptHelpers, HelpersComeWithScriptsAndIdleOnesEnd) {
  StopScriptHelpers();
  ASSERT_TRUE(ScriptHelperPids().empty());
  ASSERT_EQ(Children(), std::make_pair(0, 0));
  const double started_before = MetricValue("ostrel_script_helpers_started_total");
  const double idle_before = MetricValue("ostrel_script_helpers_ended_total{reason=\"idle\"}");
  ASSERT_TRUE(StartScriptHelpers(3).has_value());
  EXPECT_TRUE(ScriptHelperPids().empty()) << "a helper started before any script";

  // Four evaluations of 300 ms at once on three helpers at most.
  std::vector<errors::Result<ScriptValue>> results(4);
  std::vector<std::thread> threads;
  std::atomic<size_t> most_seen{0};
  std::atomic<bool> running{true};
  std::thread watcher([&] {
    while (running) {
      most_seen = std::max(most_seen.load(), ScriptHelperPids().size());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      results[t] = Eval("(function () { var t = Date.now(); while (Date.now() - t < 300) {} return _.sum(c['list']) })()");
    });
  }
  for (auto& t : threads) t.join();
  running = false;
  watcher.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exported, 3.5);
  }
  EXPECT_EQ(most_seen.load(), 3u);
  EXPECT_EQ(MetricValue("ostrel_script_helpers_started_total") - started_before, 3);

  // Idle past the bound: all but one end.
  SetHelperIdleLimit(50ms);
  EXPECT_TRUE(WaitFor([] { return ScriptHelperPids().size() == 1; })) << ScriptHelperPids().size();
  EXPECT_EQ(MetricValue("ostrel_script_helpers_ended_total{reason=\"idle\"}") - idle_before, 2);
  EXPECT_TRUE(WaitFor([] { return Children() == std::make_pair(1, 0); }));
  // The one kept answers.
  auto r = Eval("_.sum(c['list'])");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  SetHelperIdleLimit(kHelperIdleLimit);
  ASSERT_TRUE(StartScriptHelpers(16).has_value());

  StopScriptHelpers();
  EXPECT_TRUE(ScriptHelperPids().empty());
  EXPECT_EQ(Children(), std::make_pair(0, 0));
}

// ---------------------------------------------------------------------------
// Helpers that die or hang

// Killed, crashed or stopped mid-evaluation: the evaluation fails with the
// engine-stopped text within the deadline (time limit + 1 s), and the next
// evaluation gets a fresh helper.
TEST(ScriptHelpers, AHelperThatDiesOrHangsFailsOnlyItsEvaluation) {
  LimitsGuard limits({5000ms, GetScriptLimits().heap_bytes});
  struct Case {
    int sig;
    const char* message;
    errors::Kind kind;
  };
  const Case cases[] = {
      {SIGKILL, "脚本函数执行错误,script engine stopped: killed by signal 9 (Killed)", errors::Kind::kPlain},
      // How an engine abort ends (a signal sent from outside: the engine
      // handles SIGSEGV for its own faults).
      {SIGABRT, "脚本函数执行错误,script engine stopped: killed by signal 6 (Aborted)", errors::Kind::kPlain},
      // Held stopped: the helper's trouble, not the script's time.
      {SIGSTOP,
       "脚本函数执行错误,script engine stopped: the helper stopped answering, held stopped (no answer within the "
       "time limit of 5s and 1s more); it was killed",
       errors::Kind::kInfrastructure},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sig);
    errors::Result<ScriptValue> r, next;
    std::chrono::steady_clock::time_point started;
    std::thread worker([&] {
      started = std::chrono::steady_clock::now();
      // Runs 3 s unless stopped; the signal comes after 300 ms.
      r = Eval("(function () { var t = Date.now(); while (Date.now() - t < 3000) {} return 1 })()");
      next = Eval("_.sum(c['list'])");
    });
    pid_t helper = BusyHelper();
    ASSERT_GT(helper, 0);
    std::this_thread::sleep_for(300ms);
    kill(helper, tc.sig);
    worker.join();
    // Within the deadline (time limit + 1 s), with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.message);
    EXPECT_EQ(r.error().kind(), tc.kind);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->exported, 3.5);
    auto pids = ScriptHelperPids();
    EXPECT_EQ(std::count(pids.begin(), pids.end(), helper), 0);
  }
  EXPECT_EQ(Children().second, 0);
}

// Helpers killed while idle are reaped and replaced at once, with no
// evaluation to find them (no zombie meanwhile), and no evaluation fails.
TEST(ScriptHelpers, HelpersKilledWhileIdleAreReplacedAtOnce) {
  ASSERT_TRUE(WaitForAHelper());
  // Two idle helpers.
  std::thread other([] { EXPECT_TRUE(Eval("(function () { var t = Date.now(); while (Date.now() - t < 200) {} return 1 })()")); });
  EXPECT_TRUE(Eval("(function () { var t = Date.now(); while (Date.now() - t < 200) {} return 1 })()"));
  other.join();
  const auto killed = ScriptHelperPids();
  ASSERT_GE(killed.size(), 2u);
  const double died_before = MetricValue("ostrel_script_helpers_ended_total{reason=\"died\"}");
  for (pid_t p : killed) kill(p, SIGKILL);
  auto replaced = [&] {
    auto now = ScriptHelperPids();
    if (now.size() != killed.size()) return false;
    for (pid_t p : now) {
      if (std::find(killed.begin(), killed.end(), p) != killed.end()) return false;
    }
    return Children() == std::make_pair(static_cast<int>(killed.size()), 0);
  };
  EXPECT_TRUE(WaitFor(replaced)) << ScriptHelperPids().size() << " helpers, " << Children().second << " zombies";
  EXPECT_EQ(MetricValue("ostrel_script_helpers_ended_total{reason=\"died\"}") - died_before,
            static_cast<double>(killed.size()));
  auto r = Eval("_.sum(c['list'])");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exported, 3.5);
}

// When a helper is replaced after an evaluation, the next one starts at once
// (its engine gets ready while the failure is reported), and the next
// evaluation runs in it.
TEST(ScriptHelpers, TheNextHelperStartsAsSoonAsOneEnds) {
  LimitsGuard limits({60000ms, size_t{32} << 20});
  StopScriptHelpers();
  ASSERT_TRUE(WaitForAHelper());
  ASSERT_TRUE(WaitFor([] { return ScriptHelperPids().size() == 1; }));
  const auto before = ScriptHelperPids();
  // Reaching the memory bound has the helper replaced.
  auto bomb = DoScript("function handler(c) { var a = []; while (true) a.push(new Array(100000).fill(1.5)); }",
                       {json::Value::object()});
  ASSERT_FALSE(bomb.has_value());
  EXPECT_TRUE(bomb.error().is(errors::Kind::kOutOfMemory)) << bomb.error().message();
  // Started with no evaluation asking for it.
  ASSERT_TRUE(WaitFor([&] {
    auto now = ScriptHelperPids();
    return now.size() == 1 && now[0] != before[0];
  }));
  const auto after = ScriptHelperPids();
  auto next = Eval("_.sum(c['list'])");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->exported, 3.5);
  EXPECT_EQ(ScriptHelperPids(), after);
}

// An evaluation whose result makes the helper's memory grow by more than
// 64 MB succeeds, and the helper is replaced after it: the memory goes back.
// One that stays small keeps its helper.
TEST(ScriptHelpers, AHelperThatGrewMuchIsReplaced) {
  StopScriptHelpers();
  ASSERT_TRUE(WaitForAHelper());
  ASSERT_TRUE(WaitFor([] { return ScriptHelperPids().size() == 1; }));
  struct Case {
    const char* expr;
    bool replaced;
  };
  const Case cases[] = {
      {"_.sum(c['list'])", false},
      // 800,000 strings of 16 characters in the result: more than 64 MB in the
      // helper once converted to values (and under a job's budget).
      {"(function () { var a = new Array(800000); for (var i = 0; i < a.length; i++) a[i] = 'abcdefghijklmn' + (i % 10) + 'x'; return a })()",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expr);
    const auto before = ScriptHelperPids();
    const double replaced_before = MetricValue("ostrel_script_helpers_ended_total{reason=\"replaced\"}");
    auto r = Eval(tc.expr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(MetricValue("ostrel_script_helpers_ended_total{reason=\"replaced\"}") - replaced_before, tc.replaced ? 1 : 0);
    if (tc.replaced) {
      EXPECT_EQ(r->exported.size(), 800000u);
      EXPECT_TRUE(WaitFor([&] {
        auto now = ScriptHelperPids();
        return now.size() == 1 && now != before;
      }));
    } else {
      EXPECT_EQ(ScriptHelperPids(), before);
    }
  }
}

// An allocation that fails in a helper outside the engine's account (here
// while the result's four million values are built, in a helper whose data
// limit leaves room for the engine's work but not for them) answers that the
// script ran out of memory, never an abort; the helper is replaced and the
// next evaluation runs.
TEST(ScriptHelpers, AnAllocationFailureOutsideTheEngineIsOutOfMemory) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's shadow memory counts as data";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("ostrel-helper-limit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path wrapper = dir / "ostrel";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\nexec prlimit --data=" << (size_t{240} << 20) << " " << OSTREL_BINARY << " \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  StopScriptHelpers();
  UseScriptHelpers(wrapper.string());
  LimitsGuard limits({60000ms, size_t{128} << 20});
  const double replaced_before = MetricValue("ostrel_script_helpers_ended_total{reason=\"replaced\"}");
  auto big = Eval("(function () { var a = new Array(4000000); a.fill(''); return a })()");
  auto next = Eval("_.sum(c['list'])");
  StopScriptHelpers();
  UseScriptHelpers(OSTREL_BINARY);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "脚本函数执行错误,script ran out of memory");
  EXPECT_TRUE(big.error().is(errors::Kind::kOutOfMemory));
  EXPECT_EQ(MetricValue("ostrel_script_helpers_ended_total{reason=\"replaced\"}") - replaced_before, 1);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->exported, 3.5);
}

// Scripts that run memory to its bound where the engine cannot handle a
// failed allocation (its regular expression compiler, date formatting in a
// thread that has not looked up its locale). Whether the engine aborts or the
// memory stop comes first, the evaluation fails alone and the next one runs.
TEST(ScriptHelpers, ScriptsThatAbortTheEngineFailTheirEvaluationOnly) {
  LimitsGuard limits({60000ms, size_t{64} << 20});
  const std::string fill =
      "var keep = []; for (var n = 1 << 24; n >= 16; n = n >> 1) { for (;;) { try { keep.push(new ArrayBuffer(n)) }"
      " catch (e) { break } } } ";
  const std::string scripts[] = {
      "function handler(c) { " + fill + "return /(a|b)*c(d+)e/.exec('ab'.repeat(5 << 20) + 'cde') !== null }",
      "function handler(c) { " + fill + "return /(x+)(y+)(z*)q/.exec('x'.repeat(1000) + 'yq') !== null }",
      "function handler(c) { " + fill + "return new Date(0).toString() }",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    auto r = OnOwnThread([&] { return DoScript(script, {json::Value::object()}); });
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith("脚本函数执行错误,"));
    std::printf("%s\n", r.error().message().c_str());
    auto next = OnOwnThread([] { return Eval("moment(c['t']).format('YYYY')"); });
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->exported, "2024");
  }
}

// Helpers that die while idle, one after another, 200 times: each is reaped,
// no descriptor is left behind, and restarts back off. While they back off,
// an evaluation waits for a helper within its time limit: past it, it fails
// as the engine's trouble (infrastructure), counted in the metrics; within
// it, it succeeds.
TEST(ScriptHelpers, TwoHundredIdleDeathsLeaveNothingBehindAndBackOff) {
  StopScriptHelpers();
  const int fds_before = OpenDescriptors();
  ASSERT_TRUE(WaitForAHelper());
  const double died_before = MetricValue("ostrel_script_helpers_ended_total{reason=\"died\"}");
  const double refused_before = MetricValue("ostrel_script_helper_refusals_total");
  SetHelperBackoff({1ms, 4ms});
  std::vector<pid_t> known;
  for (int kills = 0; kills < 200; ++kills) {
    pid_t p = NewHelper(known);
    ASSERT_GT(p, 0) << "no helper after " << kills << " deaths";
    known.push_back(p);
    kill(p, SIGKILL);
  }
  // Now restarts wait long: an evaluation with a short limit is refused...
  SetHelperBackoff({2000ms, 2000ms});
  for (int kills = 0; kills < 2; ++kills) {
    pid_t p = NewHelper(known);
    ASSERT_GT(p, 0);
    known.push_back(p);
    kill(p, SIGKILL);
  }
  // The last one reaped, none started since.
  ASSERT_TRUE(WaitFor([] { return ScriptHelperPids().empty(); }));
  {
    LimitsGuard limits({100ms, GetScriptLimits().heap_bytes});
    auto r = Eval("1");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(),
                StartsWith("脚本函数执行错误,script engine unavailable: no helper ready within the time limit (100ms); "));
    EXPECT_EQ(r.error().kind(), errors::Kind::kInfrastructure);
  }
  EXPECT_EQ(MetricValue("ostrel_script_helper_refusals_total") - refused_before, 1);
  // ... one with the usual limit waits for the restart and succeeds, and the
  // answer ends the run of deaths.
  auto r = Eval("_.sum(c['list'])");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  SetHelperBackoff({});
  EXPECT_GE(MetricValue("ostrel_script_helpers_ended_total{reason=\"died\"}") - died_before, 202);
  StopScriptHelpers();
  EXPECT_EQ(Children(), std::make_pair(0, 0));
  EXPECT_EQ(OpenDescriptors(), fds_before);
  EXPECT_TRUE(ScriptHelperPids().empty());
}

// Helpers killed in the middle of evaluations (as if their scripts had
// crashed them), many in a row: each fails its own evaluation only. No
// evaluation that comes after is refused for them.
TEST(ScriptHelpers, DeathsInEvaluationsDoNotHoldBackOthers) {
  ASSERT_TRUE(WaitForAHelper());
  const double refused_before = MetricValue("ostrel_script_helper_refusals_total");
  for (int i = 0; i < 5; ++i) {
    errors::Result<ScriptValue> r;
    std::thread worker([&] { r = Eval("(function () { for (;;) {} })()"); });
    pid_t p = BusyHelper();
    ASSERT_GT(p, 0);
    kill(p, SIGKILL);
    worker.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "脚本函数执行错误,script engine stopped: killed by signal 9 (Killed)");
    // An innocent evaluation right after it runs.
    auto innocent = Eval("_.sum(c['list'])");
    ASSERT_TRUE(innocent.has_value()) << innocent.error().message();
  }
  EXPECT_EQ(MetricValue("ostrel_script_helper_refusals_total") - refused_before, 0);
}

// After four memory bombs at once, their helpers are replaced: with fresh
// helpers evaluating again, the helpers hold less than 80 MB in all
// (proportional set size, shared pages split) and this process has not grown
// by more than 20 MB (the bombs' values never reach it). This process's own
// size is compared with its size before the bombs: what earlier tests left
// in its heap is not this test's subject (the service gives that back at
// the end of a large job).
TEST(ScriptHelpers, MemoryIsGivenBackAfterFourBombs) {
  LimitsGuard limits({60000ms, size_t{128} << 20});
  StopScriptHelpers();
  const double replaced_before = MetricValue("ostrel_script_helpers_ended_total{reason=\"replaced\"}");
  const long self_before_kb = PssKb(getpid());
  std::atomic<int> oom{0}, good{0}, ready{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto bomb = DoScript("function handler(c) { var a = []; while (true) a.push(new Array(100000).fill(1.5)); }",
                           {json::Value::object()});
      if (!bomb && bomb.error().is(errors::Kind::kOutOfMemory)) ++oom;
      if (auto r = Eval("_.sum(c['list'])"); r && r->exported == 3.5) ++good;
      ++ready;
      while (!release) std::this_thread::sleep_for(5ms);
    });
  }
  while (ready.load() < 4) std::this_thread::sleep_for(5ms);
  const long self_growth_kb = PssKb(getpid()) - self_before_kb;
  auto helpers = ScriptHelperPids();
  long helpers_kb = 0;
  for (pid_t p : helpers) helpers_kb += PssKb(p);
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(oom.load(), 4);
  EXPECT_EQ(good.load(), 4);
  // A thread's evaluation may find another's fresh helper idle and take it,
  // so one to four helpers serve the four; the four bombs' ones were all
  // replaced (below).
  EXPECT_GE(helpers.size(), 1u);
  EXPECT_LE(helpers.size(), 4u);
  EXPECT_EQ(MetricValue("ostrel_script_helpers_ended_total{reason=\"replaced\"}") - replaced_before, 4);
  if (!kSanitized) {
    EXPECT_LT(helpers_kb, 80 * 1024) << "PSS of the helpers";
    EXPECT_LT(self_growth_kb, 20 * 1024) << "growth of this process's PSS";
  }
  std::printf("after four bombs: %zu helpers' PSS %ld kB, this process grew by %ld kB\n", helpers.size(), helpers_kb,
              self_growth_kb);
}

}  // namespace
}  // namespace service::flow
