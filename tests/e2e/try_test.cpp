// `ostrel try` against the same peers as a running service: every input goes
// through the command and through a real job on the fake gateway, and both
// must reach the same outcome with the same failure text.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/fakes/harness.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using service::json::Value;

// Checks what the `try` command reports against what the worker does, using one set of fake peers
// and one running service that the fixture starts once and its tests share. Run() launches a fresh
// process of the same binary and hands back its exit status and output, while Job() puts a job on
// the fake gateway and polls for its end. Exit status 0 means the job would complete, 1 that it
// would fail, and 2 that the command line or the configuration file was no good. Nodes, recorded
// requests and reports stay from one test to the next, so tests use asset names of their own, new
// job keys, or counts taken beforehand.
constexpr char kType[] = "delete-property";

// {"config": task} with the task's bytes as they are, valid UTF-8 or not, as
// a gateway may hand them out.
std::string RawHeaders(const std::string& task) {
  // Built by hand rather than with Value::dump(), because the JSON library refuses to dump a
  // string that is not valid UTF-8, and such bytes have to reach the service unchanged.
  std::string out = R"({"config":")";
  for (char ch : task) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
      out += escaped;
      continue;
    }
    // The added backslashes count in the offsets of a decoding error. In the row task-not-utf8 the
    // bad byte follows 11 bytes of opening text, 21 bytes of the task and 7 backslashes, which
    // gives offset 39; the whole header text is 47 bytes long.
    out += ch;
  }
  return out + R"("})";
}

// One finished run of the command. The status stays -3 when the process could not be launched,
// which matches none of the exit statuses the tests expect.
struct Ran {
  int status = -3;
  std::string out, err;
};

// The members are static because the peers and the service live as long as the suite, not one
// test. What a test registers on the platform or the gateway is therefore still there for the
// tests after it.
class TryCommand : public ::testing::Test {
 protected:
  // An ASSERT that fails returns at once and leaves the later pointers null, which the teardown
  // allows for. The peers and the token come before the launch, so the service finds them when it
  // starts.
  static void SetUpTestSuite() {
    peers_ = new Peers();
    ASSERT_TRUE(peers_->Start());
    ASSERT_TRUE(peers_->SeedToken("p1"));
    // The one system variable of the tests.
    peers_->platform.On("GET", "/core/systemVariable",
                        FakePlatform::Json(200, R"([{"uid":"stale","value":"old"}])"));
    dir_ = new TempDir();
    conf_ = new std::string(dir_->Write("app.yaml", peers_->Config(kType)));
    // release() gives the process to the raw static pointer; TearDownTestSuite deletes it.
    service_ = ServiceProcess::Launch(ServiceBinary(), {"-c", *conf_}).release();
    ASSERT_NE(service_, nullptr);
    // Waiting for the start-up line makes a service that cannot start fail here, with its log,
    // instead of as a missing job outcome later.
    ASSERT_TRUE(service_->WaitForStderr("服务启动", 10s)) << service_->Stderr();
  }
  // The service stops first, while its configuration file and peers still exist, and its exit
  // status is checked too. The null check covers a set-up that ended early; deleting the other
  // pointers needs none, as delete does nothing on null.
  static void TearDownTestSuite() {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(15s), 0) << service_->Stderr();
    }
    delete service_;
    delete conf_;
    delete dir_;
    delete peers_;
  }

  // Prepends the subcommand, so callers pass flags only. The output is read after Wait(), when the
  // process has had its 30 seconds to finish.
  static Ran Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"try"};
    all.insert(all.end(), args.begin(), args.end());
    auto p = ServiceProcess::Launch(ServiceBinary(), all);
    Ran r;
    if (!p) return r;
    r.status = p->Wait(30s);
    r.out = p->Stdout();
    r.err = p->Stderr();
    return r;
  }

  // The outcome of a job on the running service: its failure message, or
  // none when it completed.
  static std::optional<std::optional<std::string>> Job(int64_t key, const std::string& task,
                                                       const std::string& vars) {
    // The outcome is looked up by key in lists that grow over the whole suite, so a key used
    // before would return the earlier job's outcome.
    peers_->gateway.AddJob(FakeGateway::Job(key, kType, RawHeaders(task), vars, 3, "proc-try", "task-1"));
    // 400 rounds with a 50 ms pause give the job about 20 seconds.
    for (int i = 0; i < 400; ++i) {
      for (const auto& c : peers_->gateway.Completions()) {
        // The two levels of optional keep three results apart: an outer value with nothing inside
        // is a completed job, an outer value with a text is a failed one, and an empty outer
        // value, returned after the loop, means that no outcome came in time.
        if (c.jobkey() == key) return std::optional<std::string>();
      }
      for (const auto& f : peers_->gateway.Failures()) {
        if (f.jobkey() == key) return std::optional<std::string>(f.errormessage());
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Owned by the fixture through SetUpTestSuite and TearDownTestSuite; tests only borrow them.
  static Peers* peers_;
  static TempDir* dir_;
  static std::string* conf_;
  static ServiceProcess* service_;
};

Peers* TryCommand::peers_ = nullptr;
TempDir* TryCommand::dir_ = nullptr;
std::string* TryCommand::conf_ = nullptr;
ServiceProcess* TryCommand::service_ = nullptr;

// Each row runs through both ways. The fixed text in the table is checked as well, so the command
// and the worker cannot drift away from it together unnoticed.
TEST_F(TryCommand, SameOutcomeAndFailureTextAsAJob) {
  // Two ways for an asset to be unavailable: a successful answer that holds null, and an error
  // answer whose body ends up in the failure message.
  peers_->platform.On("GET", "/core/node/_id/gone", FakePlatform::Json(200, "null"));
  peers_->platform.On("GET", "/core/node/_id/down", FakePlatform::Json(500, R"({"error":"down"})"));
  // The name also prefixes the row's two assets and its input files, so it has to be unique and
  // usable as a file name.
  struct Row {
    std::string name;
    std::string task;
    std::string vars;
    std::string message;  // empty: the job completes; "*": it fails with a text not fixed here
  };
  // Assets named <row>-a and <row>-b exist with custom {k: 1, old: 2, keep: true}.
  const Row rows[] = {
      {"plain", R"([{"id":"plain-a","keys":["k"]},{"id":"plain-b","keys":["k","absent"]}])",
       R"({"#project":"p1"})", ""},
      {"templated", R"([{"id":"${a}","keys":["{{k}}","<js>_.toLower(${K})</js>"]}])",
       R"({"#project":"p1","a":"templated-a","k":"k","K":"OLD"})", ""},
      {"sysvar", R"([{"id":"sysvar-a","keys":["${#$systemVariable.stale}"]}])",
       R"({"#project":"p1"})", ""},
      {"record", R"([{"id":"${#$dev.name}","keys":["k"]}])",
       R"({"#project":"p1","#$dev":{"id":"record-b","_tableName":"node"}})", ""},
      {"twice", R"([{"id":"twice-a","keys":["k"]},{"id":"twice-a","keys":["old"]}])",
       R"({"#project":"p1"})", ""},
      {"empty", "[]", R"({"#project":"p1"})", ""},
      {"missing-var", R"([{"id":"${nope}","keys":["k"]}])", R"({"#project":"p1"})",
       "变量替换错误,替换模版[${nope}]数据错误,变量值[nope]不存在或格式不正确"},
      {"syntax", R"([{"id":"x","keys":["<js>${n} +* 1</js>"]}])", R"({"#project":"p1","n":1})",
       "*"},
      {"throws", R"([{"id":"x","keys":["<js>${n}.nope()</js>"]}])", R"({"#project":"p1","n":1})",
       "*"},
      {"null-asset", R"([{"id":"null-asset-a","keys":["k"]},{"id":"gone","keys":["k"]}])",
       R"({"#project":"p1"})", "处理结果错误,未查询到资产:gone"},
      {"down", R"([{"id":"down","keys":["k"]}])", R"({"#project":"p1"})",
       R"(处理结果错误,根据ID查询资产出错:{"error":"down"})"},
      {"no-token", R"([{"id":"x","keys":["k"]}])", R"({"#project":"p-none"})",
       "处理结果错误,根据ID查询资产出错:redis: nil"},
      {"empty-id", R"([{"id":"","keys":["k"]}])", R"({"#project":"p1"})",
       "处理结果错误,未查询到资产:"},
      {"object", R"({"id":"x","keys":["k"]})", R"({"#project":"p1"})", "*"},
      {"no-project", "[]", "{}", "未找到项目ID"},
      {"bad-task-json", R"([{"id":"x",)", R"({"#project":"p1"})", "*"},
      {"bad-vars-json", "[]", R"({"#project":)", "*"},
      {"vars-not-object", "[]", "[1]", "*"},
      // The task's bytes are not UTF-8 (byte 39 of the header text).
      {"task-not-utf8", std::string(R"([{"id":"x","keys":["k)") + "\xff" + R"("]}])", R"({"#project":"p1"})",
       "获取header错误,invalid UTF-8 at byte 39 of 47"},
  };
  // Raised before each use, so the first job has key 501.
  int64_t key = 500;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both assets are put for every row, also for rows that never ask for them. Own names per row
    // keep one job's write-back from changing the input of another row.
    for (const char* suffix : {"-a", "-b"}) {
      peers_->platform.PutNode(r.name + suffix,
                               Value{{"id", r.name + suffix},
                                     {"name", r.name + suffix},
                                     {"custom", {{"k", 1}, {"old", 2}, {"keep", true}}}});
    }
    const std::string task = dir_->Write(r.name + ".task", r.task);
    const std::string vars = dir_->Write(r.name + ".vars", r.vars);
    // The command goes before the job. It only reads, so the job then meets the same assets; the
    // other way round, the command would see what the job had already written back.
    Ran t = Run({"-c", *conf_, "--task", task, "--variables", vars, "--live", "--json"});
    auto doc = service::json::Parse(t.out);
    ASSERT_TRUE(doc && doc->is_object()) << t.out << t.err;
    auto job = Job(++key, r.task, r.vars);
    ASSERT_TRUE(job.has_value()) << "no outcome\n" << service_->Stderr();
    // The real job decides which branch applies, and the command has to agree in both exit status
    // and outcome. The check on r.message then catches a row where both agree on the wrong
    // outcome.
    if (!job->has_value()) {
      EXPECT_EQ(t.status, 0) << t.out;
      EXPECT_EQ((*doc)["outcome"], "complete");
      EXPECT_EQ(r.message, "") << "the job completed";
    } else {
      EXPECT_EQ(t.status, 1) << t.out;
      EXPECT_EQ((*doc)["outcome"], "fail");
      // Compared in full for every failing row, also for those marked "*", whose text is not
      // compared with the table.
      EXPECT_EQ((*doc)["message"], **job);
      EXPECT_NE(r.message, "") << "the job failed: " << **job;
      if (r.message != "*") {
        EXPECT_EQ(**job, r.message);
      }
    }
  }
}

// The table's failures of scripts and decoding, named: the row's job message
// is not fixed above where it holds the engine's or the decoder's own text.
TEST_F(TryCommand, FailuresNameTheirStepAndPlace) {
  // `from` is the report's account of where the failure arose. It is compared as a whole object,
  // so a member too many fails as much as one missing.
  struct Row {
    std::string task, vars;
    std::string prefix;  // of the message
    Value from;
  };
  // Places are written as paths from the root `$` with list positions from 0, so `$[0].keys[1]` is
  // the second key of the first asset. Names that are no plain identifiers go in brackets and
  // quotes, as in `$["we ird"][0]`. The `index` of a failing asset counts from 1 instead: the
  // second asset has index 2.
  const Row rows[] = {
      {R"([{"id":"x","keys":["a","<js>${n} +* 1</js>"]}])",
       R"({"#project":"p1","n":1})",
       "变量替换错误,替换模版[<js>${n} +* 1</js>]数据错误,脚本执行错误,",
       {{"step", "templates"}, {"at", "$[0].keys[1]"}, {"template", "<js>${n} +* 1</js>"}, {"script", true}}},
      {R"({"we ird":["<js>${n}.nope()</js>"]})",
       R"({"#project":"p1","n":1})",
       "变量替换错误,替换模版[<js>${n}.nope()</js>]数据错误,脚本函数执行错误,",
       {{"step", "templates"}, {"at", R"($["we ird"][0])"}, {"template", "<js>${n}.nope()</js>"}, {"script", true}}},
      {R"({"a":{"@#$b":["x","y ${missing}"]}})", R"({"#project":"p1"})",
       "变量替换错误,替换模版[y ${missing}]数据错误,变量值[missing]不存在或格式不正确",
       {{"step", "templates"}, {"at", "$.a[\"@#$b\"][1]"}, {"template", "y ${missing}"}, {"script", false}}},
      {R"([{"id":"x",)", R"({"#project":"p1"})", "转换配置信息错误,", {{"step", "configuration"}}},
      {"[]", R"({"#project":)", "获取变量错误,", {{"step", "variables"}}},
      {R"({"id":"x"})",
       R"({"#project":"p1"})",
       "处理结果错误,格式转换错误:",
       {{"step", "asset list"}}},
      {R"([{"id":"ok","keys":[]},{"id":"","keys":["k"]}])",
       R"({"#project":"p1"})",
       "处理结果错误,未查询到资产:",
       {{"step", "asset"}, {"index", 2}, {"id", ""}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.task);
    // Without --live no asset is fetched, so these failures come from the input alone.
    Ran t = Run({"-c", *conf_, "--task-text", r.task, "--variables-text", r.vars, "--json"});
    EXPECT_EQ(t.status, 1) << t.out << t.err;
    auto doc = service::json::Parse(t.out);
    ASSERT_TRUE(doc && doc->is_object()) << t.out << t.err;
    EXPECT_TRUE((*doc)["message"].get<std::string>().starts_with(r.prefix)) << (*doc)["message"];
    EXPECT_EQ((*doc)["from"], r.from);
  }
}

TEST_F(TryCommand, LiveReadsAndNeverWrites) {
  peers_->platform.PutNode(
      "live-1", Value::parse(R"({"id":"live-1","custom":{"k":1,"old":"x","keep":true}})"));
  peers_->platform.PutNode("live-2",
                           Value::parse(R"({"id":"live-2","name":"live-2","custom":{}})"));
  // Jobs of other tests may have left PATCH requests in the record, which would break the check
  // below that this run sent GET only.
  peers_->platform.ClearRequests();
  // The gateway's lists are shared by the suite, so the test compares with these counts rather
  // than with zero.
  const size_t completions = peers_->gateway.Completions().size(),
               failures = peers_->gateway.Failures().size();
  // live-1 is named twice to show that the second entry starts from the result of the first.
  // `${#$systemVariable.stale}` becomes "old" through the fixture's system variable, and
  // `${#$ref.name}` is read from the node live-2.
  const std::string task =
      R"([{"id":"live-1","keys":["k","${#$systemVariable.stale}","absent"]},{"id":"${#$ref.name}","keys":["k"]},)"
      R"({"id":"live-1","keys":["keep"]}])";
  const std::string vars = R"({"#project":"p1","#$ref":{"id":"live-2","_tableName":"node"}})";
  Ran t = Run({"-c", *conf_, "--task-text", task, "--variables-text", vars, "--live", "--json"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  auto doc = service::json::Parse(t.out);
  ASSERT_TRUE(doc) << t.out;
  const Value& assets = (*doc)["assets"];
  ASSERT_EQ(assets.size(), 3u) << t.out;
  EXPECT_EQ(assets[0]["present"], Value::parse(R"(["k","old"])"));
  EXPECT_EQ(assets[0]["absent"], Value::parse(R"(["absent"])"));
  EXPECT_EQ(assets[0]["before"], Value::parse(R"({"k":1,"old":"x","keep":true})"));
  EXPECT_EQ(assets[0]["after"], Value::parse(R"({"keep":true})"));
  EXPECT_EQ(assets[1]["id"], "live-2");
  // The custom object of live-2 is empty, so there is no key to remove and the job would send no
  // write for it.
  EXPECT_EQ(assets[1]["write"], false);
  // The job's second fetch of live-1 would see its first write-back.
  EXPECT_EQ(assets[2]["before"], Value::parse(R"({"keep":true})"));
  EXPECT_EQ(assets[2]["after"], Value::object());

  // Reads only, and nothing changed or reported.
  auto requests = peers_->platform.Requests();
  EXPECT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.method, "GET") << r.path;
  EXPECT_EQ(*peers_->platform.Node("live-1"),
            Value::parse(R"({"id":"live-1","custom":{"k":1,"old":"x","keep":true}})"));
  EXPECT_EQ(peers_->gateway.Completions().size(), completions);
  EXPECT_EQ(peers_->gateway.Failures().size(), failures);

  // The text report shows the same, as a diff.
  Ran text = Run({"-c", *conf_, "--task-text", task, "--variables-text", vars, "--live"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("     - k: 1\n       keep: true\n     - old: \"x\"\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("not there: absent"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("the job would complete"), std::string::npos) << text.out;
}

// Without --live and without record references the peers are not needed:
// a configuration whose Redis and platform do not answer serves as well.
TEST_F(TryCommand, NoPeerIsReachedWhenTheInputNeedsNone) {
  // Nothing is expected to listen on port 1, so a needless connection attempt would show up as a
  // failed run.
  TempDir dir;
  const std::string conf = dir.Write("dead.yaml",
                                     "FlowTypeName: t\nRedis:\n  Addrs:\n    - 127.0.0.1:1\n"
                                     "API:\n  Host: 127.0.0.1:1\n");
  // With n = 1 the script yields 'a' + 1, the id a1 looked for in the report.
  Ran ok = Run({"-c", conf, "--task-text", R"([{"id":"<js>'a' + ${n}</js>","keys":["k"]}])",
                "--variables-text", R"({"#project":"p1","n":1})"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("  1. a1: k\n"), std::string::npos) << ok.out;
  // The script's two lines are shown in the report.
  EXPECT_NE(ok.out.find("脚本 function handler(c) { return 'a' + c[\"n\"] }"), std::string::npos)
      << ok.out;
  // A record reference needs them, and says so in the job's words.
  Ran need = Run({"-c", conf, "--task-text", R"([{"id":"${#$systemVariable.x}"}])",
                  "--variables-text", R"({"#project":"p1"})"});
  // Status 1 and not 2: the command line is fine, and it is the job that would fail.
  EXPECT_EQ(need.status, 1) << need.out << need.err;
  EXPECT_NE(
      need.out.find("变量替换错误,替换模版[${#$systemVariable.x}]数据错误,项目[p1]查询系统变量"),
      std::string::npos)
      << need.out;
}

// The example files that the help text and the README name, with the demo's
// assets: they resolve, and the job they describe would complete.
TEST_F(TryCommand, ExamplesWork) {
  ASSERT_TRUE(peers_->SeedToken("demo-project"));
  peers_->platform.PutNode("pump-1", Value::parse(R"({"id":"pump-1","custom":{"firmware":"1.2","calibratedAt":"x"}})"));
  peers_->platform.PutNode("valve-9", Value::parse(R"({"id":"valve-9","custom":{"alarm-2024-03":"open"}})"));
  // Read from the source tree rather than copied into the test, so a change to the example files
  // has to keep the values below.
  const std::string dir = std::string(OSTREL_SOURCE_DIR) + "/config/examples/";
  Ran t = Run({"-c", *conf_, "--task", dir + "task.json", "--variables", dir + "variables.json", "--live", "--json"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  auto doc = service::json::Parse(t.out);
  ASSERT_TRUE(doc) << t.out;
  EXPECT_EQ((*doc)["configuration"], Value::parse(R"([{"id":"pump-1","keys":["calibratedAt","firmware"]},
                                                      {"id":"valve-9","keys":["alarm-2024-03","serial-old"]}])"));
  // Both keys named for pump-1 are all its custom object holds, so nothing is left. valve-9 has no
  // serial-old, which is reported as absent and is not an error.
  EXPECT_EQ((*doc)["assets"][0]["after"], Value::object());
  EXPECT_EQ((*doc)["assets"][1]["absent"], Value::parse(R"(["serial-old"])"));
  EXPECT_NE((*doc)["output"].get<std::string>().find("moment(c[\"month\"])"), std::string::npos) << t.out;
}

// Console output is part of the report, in order, and bounded: past its
// limit it is cut at a character boundary, so the JSON report stays valid.
TEST_F(TryCommand, ScriptOutputIsShownAndBounded) {
  // console.log returns undefined, so `||` goes on to `${n}`: the script prints a line and still
  // yields 4.
  Ran small = Run({"-c", *conf_, "--task-text", R"(["<js>console.log('seen', ${n}) || ${n}</js>"])",
                   "--variables-text", R"({"#project":"p1","n":4})", "--json"});
  ASSERT_EQ(small.status, 1) << small.out << small.err;  // a string is no asset list
  auto doc = service::json::Parse(small.out);
  ASSERT_TRUE(doc) << small.out;
  const std::string out = (*doc)["output"];
  // The line with the script's arguments has to stand before the script's own output.
  const size_t args = out.find("脚本处理的值 [{\"n\":4}]"), line = out.find("seen 4\n");
  EXPECT_NE(args, std::string::npos) << out;
  EXPECT_NE(line, std::string::npos) << out;
  EXPECT_LT(args, line) << out;
  // The console output belongs in the report; none of it may leak to standard error.
  EXPECT_EQ(small.err, "");

  // Five scripts of 60 KB of console output each.
  Value many = Value::array();
  // The character takes three bytes in UTF-8, so each script prints 60,000 bytes and five print
  // 300,000, more than the 262,144 allowed. A cut by bytes alone could also split such a
  // character.
  for (int i = 0; i < 5; ++i) many.push_back("<js>console.log(_.repeat('资', 20000)) || ${n}</js>");
  Ran big = Run({"-c", *conf_, "--task-text", many.dump(), "--variables-text", R"({"#project":"p1","n":4})",
                 "--json"});
  ASSERT_EQ(big.status, 1) << big.err;
  auto bigDoc = service::json::Parse(big.out);
  ASSERT_TRUE(bigDoc) << big.out.substr(0, 300);
  const std::string bigOut = (*bigDoc)["output"];
  // The 64 bytes on top leave room for the closing note that tells how many bytes were left out.
  EXPECT_LE(bigOut.size(), (256u << 10) + 64);
  EXPECT_NE(bigOut.find(" bytes more\n"), std::string::npos) << bigOut.substr(bigOut.size() - 100);
  // Only the output is cut; the values the scripts return stay complete.
  EXPECT_EQ((*bigDoc)["configuration"], Value::parse("[4,4,4,4,4]"));
}

// "-" reads an input from standard input.
TEST_F(TryCommand, ReadsStandardInput) {
  // Single quotes keep the shell from expanding `${a}`, which the command has to resolve itself to
  // s1. printf with '%s' passes the text on unchanged and adds no newline. A pipeline's exit
  // status is that of its last command, so Wait() sees the status of `try`.
  const std::string script = "printf '%s' '[{\"id\":\"${a}\",\"keys\":[\"k\"]}]' | '" + ServiceBinary() +
                             "' try -c '" + *conf_ + "' --task - --variables-text '{\"#project\":\"p1\",\"a\":\"s1\"}'";
  auto p = ServiceProcess::Launch("/bin/bash", {"-c", script});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stdout() << p->Stderr();
  EXPECT_NE(p->Stdout().find("  1. s1: k\n"), std::string::npos) << p->Stdout();
}

TEST_F(TryCommand, UsageErrorsNameTheFlag) {
  // A valid task, so that a row using it fails for its own mistake and not for the input.
  const std::string task = dir_->Write("usage.task", "[]");
  struct Row {
    std::vector<std::string> args;
    std::string names;
  };
  // Standard input can be read only once, so "-" for both inputs is refused. The last two rows
  // give a valid task with a configuration that is absent or broken.
  const Row rows[] = {
      {{"--task", task}, "\"conf\""},
      {{"-c", *conf_}, "\"task\""},
      {{"-c", *conf_, "--variables", task}, "\"task\""},
      {{"-c", *conf_, "--task", task, "--bogus"}, "-bogus"},
      {{"-c", *conf_, "--task"}, "-task"},
      {{"-c", *conf_, "--task", task, "--task-text", "[]"}, "-task-text"},
      {{"-c", *conf_, "--task", "-", "--variables", "-"}, "--variables"},
      {{"-c", *conf_, "--task", dir_->path() + "/missing.json"}, "--task: open "},
      {{"-c", *conf_, "--task", task, "extra"}, "extra"},
      // A configuration that cannot be read or decoded is no failing task.
      {{"-c", dir_->path() + "/absent.yaml", "--task", task}, "Config File \"absent\" Not Found"},
      {{"-c", dir_->Write("broken.yaml", "Redis: [unclosed\n"), "--task", task}, "While parsing config"},
  };
  for (const auto& r : rows) {
    Ran t = Run(r.args);
    // Status 2 keeps a wrong call apart from a task that would fail (1). Standard output stays
    // empty, so a caller that reads the report never gets an error text in its place.
    EXPECT_EQ(t.status, 2) << r.names << "\n" << t.out << t.err;
    EXPECT_NE(t.err.find(r.names), std::string::npos) << t.err;
    EXPECT_EQ(t.out, "") << r.names;
  }
  Ran help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("config/examples/task.json"), std::string::npos) << help.out;
  // `help try` and `try --help` have to print the same text, and the general help has to list the
  // command.
  auto topic = ServiceProcess::Launch(ServiceBinary(), {"help", "try"});
  ASSERT_NE(topic, nullptr);
  EXPECT_EQ(topic->Wait(10s), 0);
  EXPECT_EQ(topic->Stdout(), help.out);
  auto top = ServiceProcess::Launch(ServiceBinary(), {"--help"});
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Wait(10s), 0);
  EXPECT_NE(top->Stdout().find("   try "), std::string::npos) << top->Stdout();
}

}  // namespace
}  // namespace ostrel::testing
