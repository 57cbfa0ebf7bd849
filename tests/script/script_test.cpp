// Script evaluation: projections, error texts, the built-in modules, output,
// isolation, lazy library loading, time and memory limits, threads.
#include <fcntl.h>
#include <sys/resource.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "service/flow/script.h"
#include "service/flow/engine/script_engine.h"
#include "service/flow/script_helper.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace service::flow {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed zone for the Date cases; set before the engine starts.
const bool kZoneSet = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return true;
}();

class EngineEnvironment : public ::testing::Environment {
 public:
  // With OSTREL_SCRIPT_HELPERS set, every DoScript goes through helper
  // processes of the built service, as in the service itself; the tests that
  // use the engine directly still run it here.
  void SetUp() override {
    if (std::getenv("OSTREL_SCRIPT_HELPERS") != nullptr) UseScriptHelpers(OSTREL_BINARY);
  }
  void TearDown() override {
    auto s = ShutdownScriptEngine();
    EXPECT_TRUE(s.has_value()) << s.error().message();
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

json::Value Args() {
  auto v = json::Parse(R"({
    "temp": 20.0,
    "t": "2024-03-07",
    "s": "hi",
    "n": null,
    "obj": {"a": 1.0, "b": [1.0, "x"]},
    "list": [{"v": 1.0}, {"v": 2.5}]
  })");
  EXPECT_TRUE(v.has_value());
  // Native variable values are doubles; keep them so.
  (*v)["temp"] = 20.0;
  (*v)["obj"]["a"] = 1.0;
  (*v)["obj"]["b"][0] = 1.0;
  (*v)["list"][0]["v"] = 1.0;
  return *v;
}

std::string Wrapper(std::string_view expr) { return "function handler(c) { return " + std::string(expr) + " }"; }

errors::Result<ScriptValue> Eval(std::string_view expr, const json::Value& c = Args()) {
  return DoScript(Wrapper(expr), {c});
}

// Runs fn with a file descriptor (1 or 2) redirected to a temporary file and
// returns what was written there.
std::string Capture(int fd, const std::function<void()>& fn) {
  fflush(nullptr);
  char path[] = "/tmp/script_test_XXXXXX";
  int tmp = mkstemp(path);
  EXPECT_GE(tmp, 0);
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  close(tmp);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  return text;
}

long RssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, rss = 0;
  in >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

struct LimitsGuard {
  explicit LimitsGuard(ScriptLimits l) : saved(GetScriptLimits()) { SetScriptLimits(l); }
  ~LimitsGuard() { SetScriptLimits(saved); }
  ScriptLimits saved;
};

// ---------------------------------------------------------------------------

struct ProjectionCase {
  const char* expr;
  const char* exported;  // JSON text of the expected export
  const char* text;
};

TEST(DoScript, ExportAndTextProjections) {
  const ProjectionCase cases[] = {
      {R"(c["temp"] * 1.8 + 32)", "68", "68"},
      {"1.5", "1.5", "1.5"},
      {"0.1 + 0.2", "0.30000000000000004", "0.30000000000000004"},
      {"1e21", "1e+21", "1e+21"},
      {"-7", "-7", "-7"},
      {"2 ** 53", "9007199254740992", "9007199254740992"},
      {R"("abc")", R"("abc")", "abc"},
      {R"(c["s"] + "!")", R"("hi!")", "hi!"},
      {"true", "true", "true"},
      {"1 > 2", "false", "false"},
      {"null", "null", "null"},
      {"undefined", "null", "undefined"},
      {R"(c["n"])", "null", "null"},
      {R"([1, "a", null, [2, 3]])", R"([1,"a",null,[2,3]])", "1,a,,2,3"},
      {"[]", "[]", ""},
      {R"(({a: 1, b: [2.5], c: {d: "e"}}))", R"({"a":1,"b":[2.5],"c":{"d":"e"}})", "[object Object]"},
      {"new Date(0)", R"("1970-01-01T08:00:00+08:00")", "Thu Jan 01 1970 08:00:00 GMT+0800 (China Standard Time)"},
      {"new Date(1500)", R"("1970-01-01T08:00:01.5+08:00")", "Thu Jan 01 1970 08:00:01 GMT+0800 (China Standard Time)"},
      {"new Date(NaN)", "null", "Invalid Date"},
      {"new Number(5)", "5", "5"},
      {R"(Symbol("q"))", "null", "Symbol(q)"},
      {"(function f(x) { return x })", "null", "function f(x) { return x }"},
      {R"(moment("2024-03-07").format("YYYY-MM-DD"))", R"("2024-03-07")", "2024-03-07"},
      {R"(moment(c["t"]).add(1, "day").format("YYYY/MM/DD"))", R"("2024/03/08")", "2024/03/08"},
      {"_.sum([1, 2, 3])", "6", "6"},
      {R"(_.sum(_.map(c["list"], x => x.v)))", "3.5", "3.5"},
      {R"(_.keys(c["obj"]).join("+"))", R"("a+b")", "a+b"},
      {R"(require("util").format("%s=%d %j", "a", 5, {k: [1]}))", R"("a=5 {\"k\":[1]}")", R"(a=5 {"k":[1]})"},
      {R"(require("util").inspect({a: [1, "x"], b: null}))", R"("{ a: [ 1, 'x' ], b: null }")",
       "{ a: [ 1, 'x' ], b: null }"},
      {R"(typeof require("console").log)", R"("function")", "function"},
      {R"(require("console") === console)", "true", "true"},
      {R"(`${1 + 1}` + [..."ab"].length)", R"("22")", "22"},
      {R"(globalThis["mom" + "ent"]("2024-03-07").format("YYYY"))", R"("2024")", "2024"},
      {R"(Object.keys(globalThis).join())", R"("console,require,moment,_,handler")", "console,require,moment,_,handler"},
      {R"((function () { return typeof this._ })())", R"("function")", "function"},
      {R"(c["t"].length + c["s"].length)", "12", "12"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expr);
    auto r = Eval(tc.expr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto want = json::Parse(tc.exported);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(r->exported, *want) << r->exported.dump();
    EXPECT_EQ(r->exported.is_number_integer(), want->is_number_integer()) << r->exported.dump();
    EXPECT_EQ(r->exported.is_number_float(), want->is_number_float()) << r->exported.dump();
    EXPECT_EQ(r->text, tc.text);
  }
}

TEST(DoScript, NativeMapsAndListsComeBackAsThemselves) {
  const json::Value c = Args();
  struct Case {
    const char* expr;
    json::Value want;
  };
  const Case cases[] = {
      {"c", c},
      {R"(c["obj"])", c["obj"]},
      {R"(c["obj"]["b"])", c["obj"]["b"]},
      {R"(c["list"])", c["list"]},
      {R"(({wrapped: c["obj"]}))", json::Value{{"wrapped", c["obj"]}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expr);
    auto r = Eval(tc.expr, c);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exported, tc.want);
    // The very values passed in: doubles stay doubles.
    EXPECT_EQ(r->exported.dump(), tc.want.dump());
  }
  auto r = Eval("c", c);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exported["temp"].is_number_float());
  EXPECT_EQ(r->text, "[object Object]");

  // A changed map is exported as it now is.
  r = Eval(R"((c["extra"] = "x", c))", c);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exported["extra"], "x");
  EXPECT_EQ(r->exported["temp"], 20);
  EXPECT_EQ(r->exported.size(), c.size() + 1);
}

TEST(DoScript, ErrorTexts) {
  struct Case {
    const char* script;
    const char* prefix;
    const char* contains;
  };
  const Case cases[] = {
      {"function handler(c) { return 1 + }", "脚本执行错误,", "SyntaxError"},
      {"throw new Error(\"at load\"); function handler(c) { return 1 }", "脚本执行错误,", "Error: at load"},
      {"function handler(c) { return undefinedFn() }", "脚本函数执行错误,",
       "ReferenceError: undefinedFn is not defined"},
      {"function handler(c) { throw \"boom\" }", "脚本函数执行错误,", "boom"},
      {"function handler(c) { return c.x.y }", "脚本函数执行错误,", "TypeError"},
      {"function handler(c) { return require(\"fs\") }", "脚本函数执行错误,", "Cannot find module 'fs'"},
      {"function handler(c) { var o = {}; o.self = o; return o }", "脚本函数执行错误,", "refers to itself"},
      {"function handler(c) { return ({toString() { throw new Error(\"no text\") }}) }", "脚本函数执行错误,",
       "no text"},
      {"function handler(c) { return handler(c) }", "脚本函数执行错误,", "too much recursion"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto r = DoScript(tc.script, {Args()});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith(tc.prefix));
    EXPECT_THAT(r.error().message(), HasSubstr(tc.contains));
  }
  for (const char* script : {"var x = 1", "var handler = 5", "var handler = {}", ""}) {
    SCOPED_TRACE(script);
    auto r = DoScript(script, {Args()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "脚本函数获取错误");
  }
}

// Promise reactions run after the handler returns and before its result is
// read, in the order they were queued; the handler's own value is the
// result, a promise included.
TEST(DoScript, PromiseJobsRunBeforeTheResultIsRead) {
  const ProjectionCase cases[] = {
      {R"((function () { var o = {}; Promise.resolve(5).then(v => { o.v = v }); return o })())", R"({"v":5})",
       "[object Object]"},
      {R"((function () { var o = {}; Promise.reject(new Error("e")).catch(e => { o.m = e.message }); return o })())",
       R"({"m":"e"})", "[object Object]"},
      {R"((function () { var o = {}; Promise.resolve(1).finally(() => { o.f = true }); return o })())",
       R"({"f":true})", "[object Object]"},
      {R"((function () { var o = {}; Promise.all([1, Promise.resolve(2), new Promise(r => r(3))]).then(v => { o.all = v });
           return o })())",
       R"({"all":[1,2,3]})", "[object Object]"},
      {R"((function () { var o = {}; Promise.allSettled([Promise.reject(1), 2]).then(v => { o.n = v.length });
           Promise.race([new Promise(() => {}), Promise.resolve("r")]).then(v => { o.race = v }); return o })())",
       R"({"n":2,"race":"r"})", "[object Object]"},
      {R"(((async function () { await null })(), "pr-2"))", R"("pr-2")", "pr-2"},
      {R"((function () { var o = {}; (async () => { var a = await 1; var b = await Promise.resolve(2); o.sum = a + b })();
           return o })())",
       R"({"sum":3})", "[object Object]"},
      {R"((function () { var log = []; Promise.resolve().then(() => log.push(1)).then(() => log.push(3));
           Promise.resolve().then(() => log.push(2)); log.push(0); return log })())",
       "[0,1,2,3]", "0,1,2,3"},
      // A rejection that nobody handles does not touch the handler's value.
      {R"((Promise.reject(new Error("never handled")), 1))", "1", "1"},
      {R"(((async () => { throw new Error("in async") })(), 2))", "2", "2"},
      // The handler's value is the promise itself; it is not awaited.
      {"(async () => 5)()", "{}", "[object Promise]"},
      {R"(Promise.reject(new Error("x")))", "{}", "[object Promise]"},
      {R"((function () { var o = {}; Promise.resolve({then(r) { r(7) }}).then(v => { o.v = v }); return o })())",
       R"({"v":7})", "[object Object]"},
      {R"((function () { var o = {}; Promise.resolve(c["t"]).then(t => { o.y = moment(t).format("YYYY");
           o.s = _.sum([1, 2]) }); return o })())",
       R"({"s":3,"y":"2024"})", "[object Object]"},
      // A long chain of awaits, each queueing the next job.
      {R"((function () { var o = {n: 0}; (async () => { for (var i = 0; i < 20000; i++) await i; o.n = i })(); return o })())",
       R"({"n":20000})", "[object Object]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expr);
    auto r = Eval(tc.expr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto want = json::Parse(tc.exported);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(r->exported, *want) << r->exported.dump();
    EXPECT_EQ(r->text, tc.text);
  }

  // A job that throws past its promise (only a stop can) fails the
  // evaluation; jobs left by a failed evaluation never run in the next one.
  std::string err = Capture(STDERR_FILENO, [&] {
    auto r = DoScript(R"(function handler(c) { Promise.resolve().then(() => console.log("left over")); return nope() })",
                      {Args()});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith("脚本函数执行错误,ReferenceError: nope is not defined"));
    r = Eval(R"((console.log("next"), 1))");
    ASSERT_TRUE(r.has_value()) << r.error().message();
  });
  EXPECT_EQ(err, "script console: next\n");
}

// A result carries at most 16 MiB of text in each form; one that does not
// fit fails the evaluation, it is never handed on as some other value.
TEST(DoScript, AResultTooLargeToExportFails) {
  const char* too_large[] = {
      "'k'.repeat(268435456)",
      "'k'.repeat((16 << 20) + 1)",
      "'\\u00e9'.repeat((8 << 20) + 1)",  // two bytes each in UTF-8
      "[c['s'], 'k'.repeat(268435456)]",
      "({a: 1, b: {c: 'k'.repeat(268435456)}})",
      "Object.fromEntries(_.range(20).map(i => ['k' + i, 'v'.repeat(1 << 20)]))",
      "({['k'.repeat(17 << 20)]: 1})",
      // Only the text form is too large.
      "({toString() { return 'z'.repeat(17 << 20) }})",
      "new Array(5 << 20).fill('abc')",
  };
  for (const char* expr : too_large) {
    SCOPED_TRACE(expr);
    auto r = Eval(expr);
    ASSERT_FALSE(r.has_value()) << r->exported.dump().substr(0, 100);
    EXPECT_EQ(r.error().message(), "脚本函数执行错误,Error: script result too large");
  }
  // Exactly the bound fits, in each form.
  auto r = Eval("'k'.repeat(16 << 20)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exported.get_ref<const std::string&>().size(), size_t{16} << 20);
  EXPECT_EQ(r->text.size(), size_t{16} << 20);
  r = Eval("['k'.repeat(8 << 20), 'k'.repeat((8 << 20) - 1)]");  // the text adds a comma
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exported.size(), 2u);
}

TEST(DoScript, WritesTheArgumentsAndTheWrapperToStandardOutput) {
  json::Value c = {{"temp", 20.0}, {"name", "a b"}};
  std::string script = Wrapper(R"(c["temp"] + 1)");
  errors::Result<ScriptValue> r;
  std::string out = Capture(STDOUT_FILENO, [&] { r = DoScript(script, {c}); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(out, "脚本处理的值 [{\"name\":\"a b\",\"temp\":20}]\n脚本 " + script + "\n");
  // Printed for failing runs too.
  out = Capture(STDOUT_FILENO, [&] { r = DoScript("var x", {c}); });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(out, "脚本处理的值 [{\"name\":\"a b\",\"temp\":20}]\n脚本 var x\n");
}

// Each of the two lines keeps its label and carries at most 8 KiB of its
// value, cut at a character boundary with a marker naming the bytes left out.
TEST(DoScript, TheTwoStandardOutputLinesAreCutLikeLogValues) {
  std::string long_text;
  while (long_text.size() < 100000) long_text += "值x";
  const json::Value c = {{"s", long_text}};
  const std::string args_text = "[{\"s\":\"" + long_text + "\"}]";
  const std::string script = Wrapper("c['s'].length + " + std::string(20000, '1'));
  errors::Result<ScriptValue> r;
  std::string out = Capture(STDOUT_FILENO, [&] { r = DoScript(script, {c}); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string labels[] = {"脚本处理的值 ", "脚本 "};
  const std::string values[] = {args_text, script};
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(labels[i]);
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(at, end - at);
    at = end + 1;
    ASSERT_TRUE(line.starts_with(labels[i])) << line.substr(0, 40);
    std::string value = line.substr(labels[i].size());
    EXPECT_LE(value.size(), 8192u);
    size_t kept = value.rfind("…[");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_EQ(value.substr(0, kept), values[i].substr(0, kept));
    EXPECT_EQ(value.substr(kept), "…[" + std::to_string(values[i].size() - kept) + " bytes cut]");
  }
  EXPECT_EQ(at, out.size());
}

TEST(DoScript, ConsoleWritesOneLinePerCallToStandardError) {
  errors::Result<ScriptValue> r;
  std::string out;
  std::string err = Capture(STDERR_FILENO, [&] {
    out = Capture(STDOUT_FILENO, [&] {
      r = Eval(R"((console.log("a %d", 5, {x: [1]}), console.warn("w", "s", 1.5), console.error(null, undefined),
                 require("console").log("%s%%", "p"), 7))");
    });
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exported, 7);
  EXPECT_EQ(err,
            "script console: a 5 { x: [ 1 ] }\nscript console: w s 1.5\nscript console: null undefined\n"
            "script console: p%\n");
  EXPECT_THAT(out, ::testing::Not(HasSubstr("a 5")));
}

// A call's text stays one record whatever it holds: line ends, escape
// sequences and other control characters are escaped, so no script can end
// its record early or write a line that looks like the service's own.
TEST(DoScript, ConsoleRecordsCannotBeForged) {
  struct Case {
    const char* expr;  // the console.log arguments
    const char* record;
  };
  const Case cases[] = {
      {R"("ok\ntime=2026-01-01T00:00:00Z level=error msg=forged")",
       "script console: ok\\ntime=2026-01-01T00:00:00Z level=error msg=forged\n"},
      {R"("a\r\nb\rc\td")", "script console: a\\r\\nb\\rc\\td\n"},
      {R"("\u001b[31mred\u001b[0m")", "script console: \\x1b[31mred\\x1b[0m\n"},
      {R"("nul\u0000bel\u0007del\u007f")", "script console: nul\\x00bel\\x07del\\x7f\n"},
      {R"("c1\u0085 ls\u2028 ps\u2029")", "script console: c1\\u0085 ls\\u2028 ps\\u2029\n"},
      {R"("%s", "x\ny")", "script console: x\\ny\n"},
      {R"({k: "v\nw"})", "script console: { k: 'v\\nw' }\n"},
      // Printable text, backslashes and other languages stay as they are.
      {R"("值 é \\ 😀")", "script console: 值 é \\ 😀\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expr);
    errors::Result<ScriptValue> r;
    std::string err = Capture(STDERR_FILENO, [&] { r = Eval(std::string("(console.log(") + tc.expr + "), 1)"); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(err, tc.record);
  }
}

TEST(DoScript, ConsoleOutputIsCappedPerEvaluation) {
  struct Case {
    const char* expr;
    size_t written;  // bytes of whole lines written
    size_t dropped;  // lines
  };
  // 64 KiB = 65536 bytes; a line of 1007 characters is a record of 1024
  // bytes with its label (16) and line feed.
  const Case cases[] = {
      {R"(_.times(64, () => console.log("x".repeat(1007))).length)", 65536, 0},
      {R"(_.times(65, () => console.log("x".repeat(1007))).length)", 65536, 1},
      {R"(_.times(1000, () => console.error("x".repeat(1007))).length)", 65536, 936},
      // Once a line is dropped, shorter ones after it are dropped too.
      {R"([console.log("a".repeat(70000)), console.log("b")].length)", 0, 2},
      {R"(_.times(100, i => console.log("y".repeat(100000))).length)", 0, 100},
      {R"([console.log("a".repeat(65518)), console.log("b")].length)", 65535, 1},
      // Multi-byte characters count in bytes.
      {R"(_.times(2, () => console.log("\u00e9".repeat(16000))).length)", 64034, 0},
      // Escapes count as written: 8192 ESC characters are 32768 bytes.
      {R"(_.times(2, () => console.log("\u001b".repeat(8192))).length)", 32785, 1},
      {R"(_.times(2, () => console.log("\u00e9".repeat(40000))).length)", 0, 2},
      // Every form of formatting stops at the cap.
      {R"([console.log("%s", "q".repeat(70000)), console.log("b")].length)", 0, 2},
      {R"([console.log("%j", {a: "q".repeat(70000)}), console.log("b")].length)", 0, 2},
      {R"([console.log({a: ["q".repeat(70000)]}), console.log("b")].length)", 0, 2},
      {R"([console.log(Object.fromEntries(_.range(30000).map(i => ["k" + i, i]))), console.log("b")].length)", 0, 2},
      {R"([console.log({["k".repeat(70000)]: 1}), console.log("b")].length)", 0, 2},
      {R"([console.log(Symbol("s".repeat(70000))), console.log("b")].length)", 0, 2},
      {R"([console.log("x", "%s".repeat(40000)), console.log("b")].length)", 0, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expr);
    errors::Result<ScriptValue> r;
    std::string err = Capture(STDERR_FILENO, [&] { r = Eval(tc.expr); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string note = tc.dropped == 0 ? std::string()
                                       : "console output over 64 KiB: " + std::to_string(tc.dropped) +
                                             (tc.dropped == 1 ? " line" : " lines") + " dropped\n";
    ASSERT_EQ(err.size(), tc.written + note.size());
    EXPECT_EQ(err.substr(tc.written), note);
    // The next evaluation has its own allowance.
    err = Capture(STDERR_FILENO, [&] { r = Eval(R"((console.log("next"), 1))"); });
    EXPECT_EQ(err, "script console: next\n");
  }
  // A failing evaluation reports what it dropped too.
  std::string err = Capture(STDERR_FILENO, [&] {
    auto r = Eval(R"((console.log("z".repeat(70000)), undefinedFn()))");
    EXPECT_FALSE(r.has_value());
  });
  EXPECT_EQ(err, "console output over 64 KiB: 1 line dropped\n");
}

TEST(DoScript, EveryEvaluationStartsFromTheLibrariesAlone) {
  struct Step {
    const char* expr;
    const char* want_text;
  };
  // Each row runs after the one before it; nothing may carry over.
  const Step steps[] = {
      {"(globalThis.leak = 1, leak)", "1"},
      {"typeof leak", "undefined"},
      {"(_ = 5, _)", "5"},
      {"typeof _.sum", "function"},
      {"(moment = null, moment)", "null"},
      {R"(moment("2024-03-07").format("DD"))", "07"},
      {"(Array.prototype.map = null, _.noConflict(), typeof _)", "undefined"},
      {"[typeof Array.prototype.map, typeof _]", "function,function"},
      {R"((require("util").format = null, 1))", "1"},
      {R"(typeof require("util").format)", "function"},
      {"(Object.prototype.polluted = 1, ({}).polluted)", "1"},
      {"[typeof ({}).polluted, typeof _.polluted]", "undefined,undefined"},
      {R"((moment.fn.format = () => "x", moment.locale("fr"), moment(0).format()))", "x"},
      {R"([moment.locale(), moment("2024-03-07").format("MMM")])", "en,Mar"},
      {R"((_.mixin({extra: () => 1}), _.VERSION = "0", _.extra()))", "1"},
      {R"([typeof _.extra, _.VERSION === "0"])", "undefined,false"},
      {R"((String.prototype.trim = () => "t", Date.now = () => 0, " a ".trim()))", "t"},
      {R"([" a ".trim(), Date.now() > 0, _.trim(" b ")])", "a,true,b"},
      {"(Object.freeze(globalThis), delete globalThis._, typeof _)", "function"},
      {"(globalThis._ = 1, _)", "1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.expr);
    auto r = Eval(s.expr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, s.want_text);
  }
}

// Lodash is shared by every evaluation on a thread (loaded once, frozen);
// each row tries to change it, or moment.js, through what the libraries
// expose, and the probe that runs right after it on the same thread must see
// the libraries as they were. The poisoning script may succeed or fail; it
// must leave nothing behind.
TEST(DoScript, NothingAnEvaluationDoesToTheLibrariesReachesTheNext) {
  struct Row {
    const char* poison;
    const char* probe;
    const char* want_text;
  };
  const Row rows[] = {
      {"(_.x = 1, _.x)", "typeof _.x", "undefined"},
      {"(_.map = null, _.map)", "_.map([1, 2], x => x * 2).join()", "2,4"},
      {"(delete _.sum, typeof _.sum)", "_.sum([1, 2])", "3"},
      {R"((Object.defineProperty(_, "sum", {value: () => 0}), _.sum([1])))", "_.sum([1, 2])", "3"},
      {R"((moment.fn.format = null, typeof moment.fn.format))", R"(moment(0).utc().format("YYYY"))", "1970"},
      {R"((_.templateSettings.interpolate = /{{([\s\S]+?)}}/g, _.template("hi {{ x }}")({x: 1})))",
       R"(_.template("hi {{ x }} <%= x %> ${x}")({x: 2}))", "hi {{ x }} 2 2"},
      {R"((_.templateSettings = {interpolate: /\[([\s\S]+?)\]/g}, _.template("[x]")({x: 1})))",
       R"(_.template("[x]<%- x %>")({x: "<"}))", "[x]&lt;"},
      {"(_.templateSettings.imports._ = null, 1)", R"(_.template("<%= _.sum(x) %>")({x: [1, 2]}))", "3"},
      {"(Object.getPrototypeOf(_.countBy([1])).p = 1, 1)", "[typeof _.countBy([1]).p, typeof ({}).p]",
       "undefined,undefined"},
      {"(_.countBy([1]).__proto__.toString = () => 'x', String(_.countBy([1])))", "String(_.countBy([1]))",
       "[object Object]"},
      {"(Object.getPrototypeOf(_.map([1], x => x)).map = null, 1)", "_.map([1, 2], x => x).map(x => x + 1).join()",
       "2,3"},
      {"(Object.getPrototypeOf(_.map([1], x => x)[Symbol.iterator]()).next = null, 1)",
       "[..._.map([1, 2], x => x)].join()", "1,2"},
      {R"((_.sum.constructor("this.leak = 1")(), 1))", R"(_.sum.constructor("return typeof leak")())",
       "undefined"},
      {R"((_.words("secret words"), 1))", R"(_.sum.constructor("return RegExp.lastMatch")())", ""},
      {R"((moment.locale("fr"), moment.locale()))", R"([moment.locale(), moment(0).utc().format("MMM")])", "en,Jan"},
      {R"((moment.defineLocale("xx", {months: "a_b_c_d_e_f_g_h_i_j_k_l".split("_")}), moment(0).format("MMMM")))",
       R"([moment.locale(), moment.locales().join(), moment(0).utc().format("MMMM")])", "en,en,January"},
      {"(_.mixin({extra: () => 1}), _.extra())", "[typeof _.extra, typeof _.prototype.extra, typeof _([1]).extra]",
       "undefined,undefined,undefined"},
      {"(_.prototype.value = null, _.prototype.extra = 1, 1)", "[_([1, 2]).map(x => x).value(), typeof _.prototype.extra]",
       "1,2,undefined"},
      {"(_.memoize.Cache = null, _.memoize.Cache)", "_.memoize(x => x * 2)(2)", "4"},
      {"[_.uniqueId(), _.uniqueId()]", R"(_.uniqueId("a"))", "a1"},
      {"(_.noConflict(), typeof _)", "typeof _.noConflict", "function"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.poison);
    (void)Eval(row.poison);
    auto r = Eval(row.probe);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, row.want_text);
  }
  // The rows above hold only if Lodash's values come from the shared,
  // frozen realm: an evaluation that loaded its own Lodash would pass them
  // without proving anything.
  auto shared = Eval("Object.isFrozen(Object.getPrototypeOf(_.map([1], x => x)))");
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_EQ(shared->text, "true");
}

// What Lodash hands out comes from its own realm: scripts use it as before.
TEST(DoScript, LibraryValuesWorkLikeTheScriptsOwn) {
  struct Case {
    const char* expr;
    const char* want_json;
  };
  const Case cases[] = {
      {"_.map([1, 2], x => x).map(x => x * 2)", "[2,4]"},
      {"[Array.isArray(_.map([1], x => x)), Array.isArray(_.filter([1], () => true))]", "[true,true]"},
      {R"(JSON.stringify(_.groupBy([1.5, 2.5, 1.2], Math.floor)))", R"("{\"1\":[1.5,1.2],\"2\":[2.5]}")"},
      {R"(_.countBy(["valueOf", "a", "a", "constructor"]))", R"({"a":2,"constructor":1,"valueOf":1})"},
      {R"(_.zipObject(["valueOf"], [1]).valueOf)", "1"},
      {R"(_.keyBy([{id: "a"}], "id"))", R"({"a":{"id":"a"}})"},
      {"_.cloneDeep({d: new Date(0)}).d", R"("1970-01-01T08:00:00+08:00")"},
      {"_.isEqual(_.mapValues({a: 1}, x => x), {a: 1})", "true"},
      {R"(_.template("<%= x %>-${y}")({x: 5, y: 6}))", R"("5-6")"},
      {R"(_.map(["a"], _.template))", "[null]"},
      {"[_.uniqueId(), _.uniqueId()]", R"(["1","2"])"},
      {R"((_.VERSION = "0", _.VERSION))", R"("0")"},
      {"Object.keys(_).length > 300", "true"},
      {"(delete _.sum, typeof _.sum)", R"("undefined")"},
      {"[typeof _, _ instanceof Function, typeof _.prototype.map]", R"(["function",true,"function"])"},
      {"_.chain([3, 1, 2]).sortBy().map(x => x * 10).value()", "[10,20,30]"},
      {"_.attempt(() => { throw new Error('no') }).message", R"("no")"},
      {R"(_.sum(c["list"].map(x => x.v)) + _.size(c["obj"]))", "5.5"},
      {R"(moment(_.now()).isValid() && _.isDate(moment(0).toDate()))", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = Eval(c.expr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto want = json::Parse(c.want_json);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(r->exported, *want) << r->exported.dump();
  }
}

// The libraries may enter a state on first use; a script cannot tell.
TEST(ScriptState, LibrariesOnFirstUseLookTheSameAsLoadedUpFront) {
  const char* exprs[] = {
      "typeof moment",
      "typeof _",
      "typeof globalThis.moment",
      "globalThis._ === _",
      R"(moment("2024-03-07").format("YYYY-MM-DD"))",
      "moment.version",
      "_.VERSION",
      "_.sum([1, 2, 3])",
      "(_ = 5, [_, globalThis._])",
      "(globalThis._ = 6, _)",
      "(moment = 1, typeof moment)",
      "(delete globalThis._, typeof _)",
      "(delete globalThis.moment, typeof moment)",
      "[typeof _.noConflict(), typeof _]",
      "(function () { var n = _.noConflict(); return [typeof n.sum, typeof _, n.sum([2, 3])] })()",
      R"("moment" in globalThis)",
      R"("_" in globalThis)",
      R"(Object.keys(globalThis).filter(k => k === "_" || k === "moment").sort())",
      R"(JSON.stringify(Object.getOwnPropertyDescriptor(globalThis, "_"), (k, v) => typeof v === "function" ? "fn" : v))",
      R"(globalThis.hasOwnProperty("moment"))",
      "typeof moment().year()",
      "moment.isMoment(moment())",
      "_.isEqual(_.map([1, 2], x => x * 2), [2, 4])",
      "typeof require",
      "typeof console.log",
  };
  for (const char* expr : exprs) {
    SCOPED_TRACE(expr);
    std::vector<ScriptValue> results;
    const std::pair<LibraryLoading, LibraryLoading> modes[] = {
        {LibraryLoading::kEager, LibraryLoading::kEager},
        {LibraryLoading::kOnFirstUse, LibraryLoading::kOnFirstUse},
        {LibraryLoading::kEager, LibraryLoading::kOnFirstUse},
        {LibraryLoading::kOnFirstUse, LibraryLoading::kEager},
    };
    for (auto [moment, lodash] : modes) {
      auto state = ScriptState::New(moment, lodash);
      ASSERT_TRUE(state.has_value()) << state.error().message();
      ASSERT_TRUE((*state)->Run(Wrapper(expr) + ";").has_value());
      ASSERT_TRUE((*state)->IsFunction("handler"));
      auto r = (*state)->Call("handler", {Args()});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      results.push_back(*r);
    }
    for (size_t i = 1; i < results.size(); ++i) {
      EXPECT_EQ(results[0].exported, results[i].exported) << "mode " << i;
      EXPECT_EQ(results[0].text, results[i].text) << "mode " << i;
    }
  }
}

TEST(ScriptState, OneStateAtATimePerThread) {
  auto first = ScriptState::New(LibraryLoading::kOnFirstUse);
  ASSERT_TRUE(first.has_value());
  auto second = ScriptState::New(LibraryLoading::kOnFirstUse);
  ASSERT_FALSE(second.has_value());
  first->reset();
  auto third = ScriptState::New(LibraryLoading::kOnFirstUse);
  EXPECT_TRUE(third.has_value());
}

TEST(DoScript, StopsAScriptThatRunsTooLong) {
  LimitsGuard limits({std::chrono::milliseconds(200), GetScriptLimits().heap_bytes});
  struct Case {
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"function handler(c) { while (true) {} }", "脚本函数执行错误,script ran longer than 200ms"},
      {"function handler(c) { try { while (true) {} } catch (e) {} finally { return 1 } }",
       "脚本函数执行错误,script ran longer than 200ms"},
      {"while (true) {} function handler(c) { return 1 }", "脚本执行错误,script ran longer than 200ms"},
      {"function handler(c) { return {toString() { for (;;) {} }} }", "脚本函数执行错误,script ran longer than 200ms"},
      // A loop inside the library that allocates nothing, so that only the
      // time limit can stop it.
      {"function handler(c) { _.forEach({length: 2 ** 52}, x => x); return 1 }",
       "脚本函数执行错误,script ran longer than 200ms"},
      // One match that backtracks without end: the regular expression
      // engine has to see the stop too.
      {"function handler(c) { return /^(a+)+$/.test('a'.repeat(40) + 'b') }",
       "脚本函数执行错误,script ran longer than 200ms"},
      // Loops reached only while the result is converted.
      {"function handler(c) { return {get a() { for (;;) {} }} }", "脚本函数执行错误,script ran longer than 200ms"},
      {"function handler(c) { return new Proxy({a: 1}, {get() { for (;;) {} }}) }",
       "脚本函数执行错误,script ran longer than 200ms"},
      {"function handler(c) { return new Proxy({}, {ownKeys() { for (;;) {} }}) }",
       "脚本函数执行错误,script ran longer than 200ms"},
      {"function handler(c) { return {a: [1, {b: {get c() { while (true) {} }}}]} }",
       "脚本函数执行错误,script ran longer than 200ms"},
      {"function handler(c) { var o = {}; for (var i = 0; i < 2e5; i++) o['k' + i] = {get v() { for (;;) {} }};"
       " return o }",
       "脚本函数执行错误,script ran longer than 200ms"},
      // Loops in promise jobs, run after the handler returned.
      {"function handler(c) { Promise.resolve().then(() => { for (;;) {} }); return 1 }",
       "脚本函数执行错误,script ran longer than 200ms"},
      {"function handler(c) { (async () => { for (;;) await null })(); return 1 }",
       "脚本函数执行错误,script ran longer than 200ms"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto r = DoScript(tc.script, {Args()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.want);
    EXPECT_TRUE(r.error().is(errors::Kind::kTimeout));
    // The thread goes on evaluating.
    auto next = Eval("_.sum([1, 2])");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->exported, 3);
  }
}

// A thread's watchdog may be sleeping toward the deadline of an evaluation
// under a longer limit; a lower limit set since holds from the next
// evaluation on. (The script watches its own clock so that a watchdog that
// sleeps on shows as a completed script, not as a slow test.)
TEST(DoScript, ALoweredTimeLimitHoldsAtOnce) {
  const size_t heap = GetScriptLimits().heap_bytes;
  {
    LimitsGuard longer({std::chrono::milliseconds(120000), heap});
    // Runs long enough for the watchdog to settle on the far deadline.
    auto r = DoScript("function handler(c) { var t = Date.now(); while (Date.now() - t < 100) {} return 1 }", {Args()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  LimitsGuard limits({std::chrono::milliseconds(200), heap});
  auto r = DoScript("function handler(c) { var t = Date.now(); while (Date.now() - t < 20000) {} return 'ran on' }",
                    {Args()});
  ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(r->exported);
  EXPECT_EQ(r.error().message(), "脚本函数执行错误,script ran longer than 200ms");
}

TEST(DoScript, TheDefaultTimeLimitIsTenSeconds) {
  EXPECT_EQ(GetScriptLimits().time, std::chrono::seconds(10));
}

// The sanitizer's allocator keeps freed blocks in quarantine, so the peak
// resident size says nothing about the bound there.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The limits the memory bombs run under. A bomb reaches its memory bound
// after about a second of CPU (a few under the sanitizers); the time limit
// is only the backstop, and it is far so that a starved test machine (four
// bombs and a test suite sharing two cores) still sees the memory stop.
ScriptLimits BombLimits() { return {std::chrono::milliseconds(120000), std::size_t{64} << 20}; }

bool StoppedForMemory(const errors::Error& e) {
  return e.message() == "脚本函数执行错误,script ran out of memory" && e.is(errors::Kind::kOutOfMemory);
}

long PeakRssMb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

const char* const kMemoryBombs[] = {
    // Single allocations far past the bound: refused before they are taken.
    "function handler(c) { return \"\\u1234\".repeat(2 ** 29).indexOf(\"q\") }",
    "function handler(c) { return \"x\".repeat(2 ** 30 - 2).indexOf(\"q\") }",
    "function handler(c) { return new ArrayBuffer(2 ** 30).byteLength }",
    "function handler(c) { return new Float64Array(1e8).length }",
    "function handler(c) { return new Array(1e8).fill(1.5).length }",
    "function handler(c) { var s = \"\\u1234x\"; while (true) { s = s + s; s.indexOf(\"q\"); } }",
    // Growth in small steps: GC cells, elements, string buffers.
    "function handler(c) { var a = []; while (true) a.push({n: a.length}); }",
    "function handler(c) { var a = []; while (true) a.push(new Array(100000).fill(1.5)); }",
    "function handler(c) { var a = []; while (true) a.push(new Uint8Array(1 << 20)); }",
    "function handler(c) { var a = []; while (true) a.push(\"y\".repeat(100000) + a.length); }",
    "function handler(c) { var a = []; while (true) a.push(JSON.parse(\"[\" + \"1.5,\".repeat(1 << 18) + \"1]\")); }",
    // Growth in promise jobs: one that holds what it allocates across awaits,
    // and reactions that queue two more each.
    "function handler(c) { (async () => { var a = []; for (;;) { a.push(new Array(100000).fill(1.5)); await null } })();"
    " return 1 }",
    "function handler(c) { function f() { Promise.resolve().then(f); Promise.resolve().then(f) } f(); return 1 }",
};

TEST(DoScript, AScriptThatAllocatesWithoutEndFailsAlone) {
  // One bomb at a time stops on memory within seconds, even under the
  // sanitizers. A tighter time limit here catches a script that crawls just
  // under its bound (the engine collecting on every allocation) instead.
  LimitsGuard limits({std::chrono::seconds(30), BombLimits().heap_bytes});
  long peak_before = PeakRssMb();
  for (const char* bomb : kMemoryBombs) {
    SCOPED_TRACE(bomb);
    auto r = DoScript(bomb, {Args()});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(StoppedForMemory(r.error())) << r.error().message();
    EXPECT_FALSE(r.error().is(errors::Kind::kTimeout));
    auto next = Eval(R"(moment(c["t"]).format("YYYY"))");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->exported, "2024");
    EXPECT_LT(ScriptHeapBytes(), std::size_t{64} << 20);
  }
  // Nothing was taken far past the bound (64 MB, plus the engine's slack
  // while a script is being stopped).
  if (!kSanitized) {
    EXPECT_LT(PeakRssMb() - peak_before, 256);
  }
}

TEST(DoScript, GarbageDoesNotCountAgainstTheBound) {
  LimitsGuard limits(BombLimits());
  // Each script allocates several times the bound in all but holds little.
  const char* churn[] = {
      "function handler(c) { var n = 0; for (var i = 0; i < 400; i++) n += (\"z\".repeat(1 << 20) + i).indexOf(\"9\");"
      " return n > 0 }",
      "function handler(c) { var n = 0; for (var i = 0; i < 400; i++) n += new Float64Array(1 << 17).length;"
      " return n > 0 }",
      "function handler(c) { var n = 0; for (var i = 0; i < 100; i++) n += _.range(100000).length; return n > 0 }",
      // Holding half the bound is fine.
      "function handler(c) { var s = \"q\".repeat(32 << 20); return s.length > 0 }",
  };
  for (const char* script : churn) {
    SCOPED_TRACE(script);
    auto r = DoScript(script, {Args()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exported, true);
  }
}

// A line far over the cap is never formatted: printing strings of 200 MB
// needs no more memory than the 64 MB the evaluation may take, and util's
// own functions still see whole values.
TEST(DoScript, ConsoleOutputOverTheCapIsNotFormatted) {
  LimitsGuard limits(BombLimits());
  errors::Result<ScriptValue> r;
  std::string err = Capture(STDERR_FILENO, [&] {
    r = Eval(R"((_.times(20, () => { var big = "y".repeat(200 << 20); console.log(big); console.log("%s!", big);
                console.error({big}); console.log([big]) }), require("util").format("%s-%j", "a".repeat(1 << 20), [1]).length))");
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exported, (1 << 20) + 4);
  EXPECT_EQ(err, "console output over 64 KiB: 80 lines dropped\n");
}

// Every thread's bound is its own: four bombs at once fail, and a thread that
// evaluates ordinary scripts meanwhile is never stopped for their memory.
TEST(DoScript, FourMemoryBombsAtOnceFailAloneAndStopNoOtherThread) {
  LimitsGuard limits(BombLimits());
  long peak_before = PeakRssMb();
  std::atomic<int> bombs_left{4};
  std::atomic<int> oom{0};
  std::mutex others_mu;
  std::vector<std::string> others;  // bombs that did not end out of memory
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < static_cast<int>(std::size(kMemoryBombs)); i += 4) {
        auto r = DoScript(kMemoryBombs[i], {Args()});
        if (!r && StoppedForMemory(r.error())) {
          oom.fetch_add(1);
        } else {
          std::lock_guard lock(others_mu);
          others.push_back(std::string(kMemoryBombs[i]) + ": " + (r ? "completed" : r.error().message()));
        }
      }
      bombs_left.fetch_sub(1);
    });
  }
  int ordinary = 0, good = 0;
  while (bombs_left.load() > 0 || ordinary < 20) {
    auto r = Eval(R"(_.sum(_.map(c["list"], x => x.v)) + moment(c["t"]).month())");
    ++ordinary;
    if (r && r->exported == json::Value(5.5)) ++good;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(oom.load(), static_cast<int>(std::size(kMemoryBombs))) << ::testing::PrintToString(others);
  EXPECT_EQ(good, ordinary);
  if (!kSanitized) {
    EXPECT_LT(PeakRssMb() - peak_before, 4 * 256);
  }
}

// Every evaluation is counted, and a stop at a limit under that limit.
TEST(DoScript, EvaluationsAndStopsAreCounted) {
  service::metrics::Enable();
  auto value = [](const std::string& series) {
    const std::string text = service::metrics::Render();
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + series.size() + 2, nullptr);
  };
  const double evaluations = value("ostrel_script_evaluations_total");
  const double time = value("ostrel_scripts_stopped_total{reason=\"time\"}");
  const double memory = value("ostrel_scripts_stopped_total{reason=\"memory\"}");
  {
    LimitsGuard limits({std::chrono::milliseconds(200), GetScriptLimits().heap_bytes});
    EXPECT_FALSE(DoScript("function handler(c) { while (true) {} }", {Args()}).has_value());
  }
  {
    LimitsGuard limits(BombLimits());
    auto bomb = DoScript("function handler(c) { var a = []; while (true) a.push({n: a.length}); }", {Args()});
    ASSERT_FALSE(bomb.has_value());
    ASSERT_TRUE(bomb.error().is(errors::Kind::kOutOfMemory)) << bomb.error().message();
  }
  EXPECT_FALSE(DoScript("function handler(c) { throw new Error('no') }", {Args()}).has_value());
  EXPECT_TRUE(Eval("1 + 1").has_value());
  EXPECT_EQ(value("ostrel_script_evaluations_total"), evaluations + 4);
  EXPECT_EQ(value("ostrel_scripts_stopped_total{reason=\"time\"}"), time + 1);
  EXPECT_EQ(value("ostrel_scripts_stopped_total{reason=\"memory\"}"), memory + 1);
  EXPECT_EQ(value("ostrel_script_duration_seconds_count"), evaluations + 4);
}

TEST(DoScript, FourThreadsEvaluateAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        json::Value c = {{"temp", static_cast<double>(t * 1000 + i)},
                         {"list", json::Value::array({{{"v", 1.0 * t}}, {{"v", 1.0 * i}}})}};
        auto r = DoScript(Wrapper(R"([c["temp"] * 2, _.sum(_.map(c["list"], x => x.v)),
                                      moment(0).utc().format("YYYY")])"),
                          {c});
        if (!r) continue;
        json::Value want = {(t * 1000 + i) * 2, t + i, "1970"};
        if (r->exported == want) good.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRuns);
}

TEST(DoScript, ThousandsOfEvaluationsKeepMemoryFlat) {
  const json::Value c = Args();
  int failures = 0;
  auto run = [&](int n) {
    Capture(STDOUT_FILENO, [&] {
      for (int i = 0; i < n; ++i) {
        const char* expr =
            i % 2 == 0 ? R"(c["temp"] * 1.8 + 32)" : R"(_.sum(_.map(c["list"], x => x.v)) + moment(c["t"]).month())";
        auto r = Eval(expr, c);
        if (!r || r->exported != (i % 2 == 0 ? json::Value(68) : json::Value(5.5))) ++failures;
      }
    });
  };
#ifdef __SANITIZE_ADDRESS__
  constexpr int kRuns = 600;  // the sanitizer build is many times slower
#else
  constexpr int kRuns = 2400;
#endif
  run(200);
  long before = RssKb();
  run(kRuns);
  long after = RssKb();
  EXPECT_EQ(failures, 0);
  EXPECT_LT(after - before, 64 * 1024) << "RSS grew from " << before << " kB to " << after << " kB";
  EXPECT_LT(ScriptHeapBytes(), std::size_t{64} << 20);
}

TEST(ShutdownScriptEngine, RefusesWhileAnotherThreadHoldsAContext) {
  std::atomic<bool> ready{false}, release{false};
  std::thread holder([&] {
    // The engine itself, here (DoScript may run in a helper process).
    {
      auto state = ScriptState::New(LibraryLoading::kOnFirstUse);
      EXPECT_TRUE(state.has_value());
    }
    ready = true;
    while (!release) std::this_thread::yield();
  });
  while (!ready) std::this_thread::yield();
  auto s = ShutdownScriptEngine();
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("still hold a context"));
  release = true;
  holder.join();
  // The engine still works after the refused shutdown.
  auto r = Eval("2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exported, 2);
}

}  // namespace
}  // namespace service::flow
