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
#include <limits>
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
#include "tests/fakes/processes.h"

namespace service::flow {
namespace {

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

double Metric(const std::string& series) {
  const std::string text = metrics::Render();
  const size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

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

long PssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      return kb;
    }
  }
  return 0;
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

// ---------------------------------------------------------------------------
// Helpers that die or hang

// Killed, crashed or stopped mid-evaluation: the evaluation fails with the
// engine-stopped text within the deadline (time limit + 1 s), and the next
// evaluation on the same thread gets a fresh helper.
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
      {SIGSTOP,
       "脚本函数执行错误,script engine stopped: no answer within the time limit (5s) and 1s more; the helper "
       "was killed",
       errors::Kind::kTimeout},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sig);
    std::atomic<int> step{0};
    errors::Result<ScriptValue> warm, r, next;
    auto known = ScriptHelperPids();
    std::chrono::steady_clock::time_point started;
    std::thread worker([&] {
      warm = Eval("1");  // the thread's helper is up and answering
      step = 1;
      while (step.load() != 2) std::this_thread::sleep_for(1ms);
      started = std::chrono::steady_clock::now();
      // Runs 3 s unless stopped; the signal comes after 300 ms.
      r = Eval("(function () { var t = Date.now(); while (Date.now() - t < 3000) {} return 1 })()");
      next = Eval("_.sum(c['list'])");
    });
    pid_t helper = NewHelper(known);
    ASSERT_GT(helper, 0);
    while (step.load() != 1) std::this_thread::sleep_for(1ms);
    step = 2;
    std::this_thread::sleep_for(300ms);
    kill(helper, tc.sig);
    worker.join();
    // Within the deadline (time limit + 1 s), with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    ASSERT_TRUE(warm.has_value()) << warm.error().message();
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

// A helper killed while idle costs no evaluation: the request that finds it
// gone goes to a fresh helper.
TEST(ScriptHelpers, AHelperKilledWhileIdleIsReplacedUnseen) {
  ASSERT_TRUE(WaitForAHelper());
  std::atomic<int> step{0};
  errors::Result<ScriptValue> first, second;
  auto known = ScriptHelperPids();
  std::thread worker([&] {
    first = Eval("1");
    step = 1;
    while (step.load() != 2) std::this_thread::sleep_for(1ms);
    second = Eval("_.sum(c['list'])");
  });
  pid_t helper = NewHelper(known);
  ASSERT_GT(helper, 0);
  while (step.load() != 1) std::this_thread::sleep_for(1ms);
  kill(helper, SIGKILL);
  // Dead: its descriptors, the socket among them, are closed. The main
  // thread shows as a zombie while the other threads are still exiting and
  // holding them, which a sanitized helper on a busy machine makes long; so
  // wait until no thread of it has a descriptor left.
  auto anyDescriptors = [&] {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator task("/proc/" + std::to_string(helper) + "/task", ec), end; !ec && task != end;
         task.increment(ec)) {
      std::error_code fdEc;
      fs::directory_iterator fds(task->path() / "fd", fdEc);
      if (!fdEc && fds != fs::directory_iterator()) return true;
    }
    return false;
  };
  bool closed = false;
  for (int i = 0; i < 30000 && !closed; ++i) {
    closed = !anyDescriptors();
    if (!closed) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(closed) << "the killed helper did not end";
  step = 2;
  worker.join();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->exported, 3.5);
  EXPECT_EQ(Children().second, 0);
}

// Helpers started ahead serve the first evaluations of as many threads, with
// no helper started for them; a thread that finds none left starts its own,
// and the ones no thread took are killed and reaped at the stop.
TEST(ScriptHelpers, HelpersStartedAheadServeTheFirstEvaluations) {
  ASSERT_TRUE(WaitForAHelper());
  const auto known = ScriptHelperPids();
  const double started_before = Metric("ostrel_script_helpers_started_total");
  ASSERT_TRUE(StartScriptHelpers(3).has_value());
  std::vector<pid_t> ahead;
  for (pid_t p : ScriptHelperPids()) {
    if (std::find(known.begin(), known.end(), p) == known.end()) ahead.push_back(p);
  }
  ASSERT_EQ(ahead.size(), 3u);
  EXPECT_EQ(Metric("ostrel_script_helpers_started_total") - started_before, 3);

  // Three threads evaluate at once and keep their helpers until released.
  std::atomic<int> evaluated{0};
  std::atomic<bool> release{false};
  std::vector<errors::Result<ScriptValue>> results(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      results[t] = Eval("_.sum(c['list'])");
      ++evaluated;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  while (evaluated.load() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Metric("ostrel_script_helpers_started_total") - started_before, 3) << "a helper was started anew";
  std::vector<pid_t> expected = known;
  expected.insert(expected.end(), ahead.begin(), ahead.end());
  EXPECT_THAT(ScriptHelperPids(), ::testing::UnorderedElementsAreArray(expected));
  // A fourth thread finds none left and starts its own.
  auto fourth = OnOwnThread([] { return Eval("_.sum(c['list'])"); });
  release = true;
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exported, 3.5);
  }
  ASSERT_TRUE(fourth.has_value()) << fourth.error().message();
  EXPECT_EQ(Metric("ostrel_script_helpers_started_total") - started_before, 4);

  ASSERT_TRUE(StartScriptHelpers(2).has_value());
  EXPECT_EQ(ScriptHelperPids().size(), known.size() + 2);
  StopScriptHelpers();
  EXPECT_THAT(ScriptHelperPids(), ::testing::UnorderedElementsAreArray(known));
  EXPECT_EQ(Children(), std::make_pair(static_cast<int>(known.size()), 0));
}

// When a helper ends, the thread's next one starts at once (its engine gets
// ready while the failure is reported), and the thread's next evaluation
// runs in it.
TEST(ScriptHelpers, TheNextHelperStartsAsSoonAsOneEnds) {
  LimitsGuard limits({60000ms, size_t{32} << 20});
  ASSERT_TRUE(WaitForAHelper());
  errors::Result<ScriptValue> bomb, next;
  std::vector<pid_t> before, after, afterNext;
  std::thread worker([&] {
    ASSERT_TRUE(Eval("1").has_value());
    before = ScriptHelperPids();
    // Reaching the memory bound has the helper replaced.
    bomb = DoScript("function handler(c) { var a = []; while (true) a.push(new Array(100000).fill(1.5)); }",
                    {json::Value::object()});
    after = ScriptHelperPids();
    next = Eval("_.sum(c['list'])");
    afterNext = ScriptHelperPids();
  });
  worker.join();
  ASSERT_FALSE(bomb.has_value());
  EXPECT_TRUE(bomb.error().is(errors::Kind::kOutOfMemory)) << bomb.error().message();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->exported, 3.5);
  EXPECT_EQ(afterNext, after);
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

// 200 deaths in a row: each is reaped, no descriptor is left behind, and
// restarts back off (evaluations refused meanwhile, counted in the metrics).
TEST(ScriptHelpers, TwoHundredDeathsLeaveNothingBehindAndBackOff) {
  SetHelperBackoff({1ms, 16ms});
  const int fds_before = OpenDescriptors();
  const double died_before = Metric("ostrel_script_helpers_ended_total{reason=\"died\"}");
  const double refused_before = Metric("ostrel_script_helper_refusals_total");
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, refused{0};
  std::thread worker([&] {
    while (!stop) {
      auto r = Eval("(function () { for (;;) {} })()");
      if (r) continue;
      ++failed;
      if (r.error().message().starts_with("脚本函数执行错误,script engine unavailable: ")) ++refused;
    }
  });
  int kills = 0;
  std::vector<pid_t> known;
  while (kills < 200) {
    pid_t p = NewHelper(known);
    ASSERT_GT(p, 0) << "no helper after " << kills << " deaths";
    known.push_back(p);
    kill(p, SIGKILL);
    ++kills;
  }
  stop = true;
  // The worker's last evaluation may have a helper of its own: killed too,
  // so that the test need not wait for its time limit.
  std::atomic<bool> joined{false};
  std::thread killer([&] {
    while (!joined) {
      for (pid_t p : ScriptHelperPids()) kill(p, SIGKILL);
      std::this_thread::sleep_for(2ms);
    }
  });
  worker.join();
  joined = true;
  killer.join();
  SetHelperBackoff({});
  // Restarts resume once the back-off has passed, and an answer ends the run.
  ASSERT_TRUE(WaitForAHelper());
  EXPECT_GE(Metric("ostrel_script_helpers_ended_total{reason=\"died\"}") - died_before, 200);
  EXPECT_GT(Metric("ostrel_script_helper_refusals_total") - refused_before, 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(Children(), std::make_pair(0, 0));
  EXPECT_EQ(OpenDescriptors(), fds_before);
  EXPECT_TRUE(ScriptHelperPids().empty());
}

// After four memory bombs at once, their helpers are replaced: with fresh
// helpers evaluating again, this process and its helpers hold less than
// 100 MB in all (proportional set size, shared pages split).
TEST(ScriptHelpers, MemoryIsGivenBackAfterFourBombs) {
  LimitsGuard limits({60000ms, size_t{128} << 20});
  ASSERT_TRUE(WaitForAHelper());
  const double replaced_before = Metric("ostrel_script_helpers_ended_total{reason=\"replaced\"}");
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
  long total_kb = PssKb(getpid());
  auto helpers = ScriptHelperPids();
  for (pid_t p : helpers) total_kb += PssKb(p);
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(oom.load(), 4);
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(helpers.size(), 4u);
  EXPECT_EQ(Metric("ostrel_script_helpers_ended_total{reason=\"replaced\"}") - replaced_before, 4);
  if (!kSanitized) {
    EXPECT_LT(total_kb, 100 * 1024) << "PSS of the test and its helpers";
  }
  std::printf("PSS of this process and %zu helpers after four bombs: %ld kB\n", helpers.size(), total_kb);
}

}  // namespace
}  // namespace service::flow
