// Template conversion and the script templates' glue: the four patterns, the
// template tables, whole-string and embedded templates, "@#$" rewriting,
// scripts with variables, and error wrapping.
#include "service/flow/template.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/flow/engine/script_engine.h"
#include "tests/flow/peers.h"

namespace {

// The script engine is shut down on the thread that ran the scripts.
class ScriptEngineEnvironment : public ::testing::Environment {
 public:
  // gtest calls this once, after the last test, from the thread inside RUN_ALL_TESTS that also ran
  // the test bodies. A false return fails the whole run, not a single test.
  void TearDown() override { EXPECT_TRUE(service::flow::ShutdownScriptEngine()); }
};
// Registered during static initialization because gtest must know the environment before
// RUN_ALL_TESTS starts. gtest takes ownership of the object and deletes it, so this pointer must
// not be deleted here.
const auto* const kScriptEngine = ::testing::AddGlobalTestEnvironment(new ScriptEngineEnvironment);

using service::flow::ConvertVariable;
using service::flow::TemplateParse;
using service::flow::TemplateScript;
using service::flow::TemplateVariable;
using service::flow::Variables;
using service::json::Value;
using ostrel::testing::FakePlatform;
using ostrel::testing::PeersTest;
using ostrel::testing::Vars;

// Patterns and trims ---------------------------------------------------------------------

std::vector<std::string> AllMatches(const re2::RE2& re, const std::string& s) {
  std::vector<std::string> out;
  // A view into s that FindAndConsume moves past each match: for "{{a}}{{b}}" the first round
  // yields a and leaves "{{b}}", the second yields b, the third finds nothing and ends the loop.
  // The patterns used here match at least their own markers, so the view shrinks on each round.
  re2::StringPiece input(s);
  std::string m;
  while (re2::RE2::FindAndConsume(&input, re, &m)) out.push_back(m);
  return out;
}

// RE2 takes a brace that does not open a valid repeat count as a literal, which is why the
// patterns can be written with bare braces. The dollar sign does need its backslash, or it would
// mean the end of the text.
TEST(PatternTest, CompileWithLiteralBraces) {
  struct Case {
    const re2::RE2* re;
    const char* pattern;
  } cases[] = {{&service::flow::RegScripts(), "{#(.+?)#}"},
               {&service::flow::RegJS(), "<js>(.+?)</js>"},
               {&service::flow::Reg(), "\\${(.+?)}"},
               {&service::flow::RegTemplate(), "{{(.+?)}}"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(c.re->ok()) << c.pattern << ": " << c.re->error();
    EXPECT_EQ(c.re->pattern(), c.pattern);
    EXPECT_EQ(c.re->NumberOfCapturingGroups(), 1);
  }
  // The same object every time: compiled once.
  EXPECT_EQ(&service::flow::Reg(), &service::flow::Reg());
}

// The lazy group needs at least one character and stops at the first closing marker, so "${}" has
// no match and "${a}}" gives a. The start is the leftmost possible: in "{{{a}}}" the first two
// braces open the template and the third falls into the group, giving "{a". The dot does not match
// a line break.
TEST(PatternTest, ShortestLeftmostMatchesWithinOneLine) {
  struct Case {
    const re2::RE2* re;
    std::string text;
    std::vector<std::string> inner;
  } cases[] = {
      {&service::flow::Reg(), "${a}-${b.c}", {"a", "b.c"}},
      {&service::flow::Reg(), "${a}}", {"a"}},
      {&service::flow::Reg(), "${}", {}},
      {&service::flow::Reg(), "${a\n}", {}},
      {&service::flow::Reg(), "$ {a} {a}", {}},
      {&service::flow::Reg(), "${ a }", {" a "}},
      {&service::flow::RegTemplate(), "{{a}}{{b}}", {"a", "b"}},
      {&service::flow::RegTemplate(), "{{a\n}}", {}},
      {&service::flow::RegTemplate(), "{{{a}}}", {"{a"}},
      {&service::flow::RegScripts(), "{#1+1#} {#2#}", {"1+1", "2"}},
      {&service::flow::RegScripts(), "{#1\n#}", {}},
      {&service::flow::RegJS(), "<js>a</js><js>b</js>", {"a", "b"}},
      {&service::flow::RegJS(), "<js>a\n</js>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AllMatches(*c.re, c.text), c.inner) << c.text;
}

// The opening and closing markers are dropped independently, and at most once each. "${a}}" loses
// one brace and becomes "a}", while "{{a}" keeps its last brace because a single one is not the
// closing marker.
TEST(TrimTest, DropsMarkersOnlyWhereTheyAre) {
  struct Case {
    std::string_view (*trim)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {service::flow::TrimSymbol, "${a}", "a"},         {service::flow::TrimSymbol, "${a", "a"},
      {service::flow::TrimSymbol, "a}", "a"},           {service::flow::TrimSymbol, "a", "a"},
      {service::flow::TrimSymbol, "${a}}", "a}"},       {service::flow::TrimTemplateSymbol, "{{a}}", "a"},
      {service::flow::TrimTemplateSymbol, "{a}", "{a}"}, {service::flow::TrimTemplateSymbol, "{{a}", "a}"},
      {service::flow::TrimScriptSymbol, "{#x#}", "x"},   {service::flow::TrimScriptSymbol, "{x}", "{x}"},
      {service::flow::TrimJsSymbol, "<js>x</js>", "x"},  {service::flow::TrimJsSymbol, "<js>x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trim(c.in), c.out) << c.in;
}

// Variable templates ------------------------------------------------------------------------

constexpr const char* kVars = R"({"#project":"p1","count":3,"price":2.50,"big":12345678901234567890,)"
                              R"("obj":{"k":"v","n":1},"list":[1,"a",null],"flag":true,"nul":null,)"
                              R"("s":"a@#$b","a":"A","n":2,"tpl":"${n}"," a ":"spaced",)"
                              R"("#$dev":{"id":"d1","_tableName":"node"}})";

class TemplateTest : public PeersTest {
 protected:
  // Built anew for each test while the fixture is constructed, which is before SetUp runs. A
  // document that does not parse is reported as a test failure and leaves the variables empty.
  Variables vars_ = Vars(kVars);
};

TEST_F(TemplateTest, WholeStringTemplatesKeepTheValueKind) {
  struct Case {
    const char* in;
    Value out;
  } cases[] = {
      {"${count}", 3.0},
      {"{{count}}", 3.0},
      {"${price}", 2.5},
      {"${obj}", Value{{"k", "v"}, {"n", 1.0}}},
      {"${list}", Value::array({1.0, "a", nullptr})},
      {"${flag}", true},
      {"${nul}", nullptr},
      {"${a}", "A"},
      {"${ a }", "spaced"},
      {"${obj.k}", "v"},
      {"${list.1}", "a"},
  };
  for (const auto& c : cases) {
    auto v = TemplateVariable(api(), c.in, vars_);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, c.out) << c.in;
    // Equality alone is too weak here, because an integer 3 and a double 3.0 compare equal.
    // Comparing the types makes sure that a number comes back as a double and not as an integer or
    // a string.
    EXPECT_EQ(v->type(), c.out.type()) << c.in;
  }
}

// Templates are collected by their inner name before anything is replaced. In "${a}{{a}}" both
// forms share the entry for a, the second overwrites the text to look for, and so "${a}" stays in
// the result. A null becomes empty text, and objects and lists become their JSON text.
TEST_F(TemplateTest, EmbeddedTemplatesTakeTheTextProjection) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"total ${count}", "total 3"},
      {"x${obj}", R"(x{"k":"v","n":1})"},
      {"p=${price};b=${big}", "p=2.5;b=12345678901234567890"},
      {"[${nul}]", "[]"},
      {"${flag}!", "true!"},
      {"${list} ", R"([1,"a",null] )"},
      {"${a}-${a}", "A-A"},                  // one entry, every place replaced
      {"${a}{{a}}", "${a}A"},                // the later form wins the entry
      {"{{a}}${a}", "A${a}"},
      {"${a}+${count}", "A+3"},
      {"${a\n}", "${a\n}"},                  // broken by a line break: plain text
      {"{{a\n}}", "{{a\n}}"},
      {"no templates", "no templates"},
      {"${tpl}x", "${n}x"},                  // a value's text is not searched again
      {"${a}}", "A}"},                       // a template ends at its first close
      {"{{a}}}", "A}"},
      {"${a\n}${a}", "${a\n}A"},
      {"{{count}}${a}{{count}}-${a}", "3A3-A"},
  };
  for (const auto& c : cases) {
    auto v = TemplateVariable(api(), c.in, vars_);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, Value(c.out)) << c.in;
  }
}

// Resolution runs under the scripts' time limit: with the limit used up,
// the first template fails the conversion.
TEST_F(TemplateTest, ResolutionHonoursTheScriptTimeLimit) {
  const auto saved = service::flow::GetScriptLimits();
  auto limits = saved;
  limits.time = std::chrono::milliseconds(0);
  service::flow::SetScriptLimits(limits);
  // Text without a template has nothing to resolve, so it passes even with a limit of zero. This
  // shows that the failure below comes from resolving and not from the conversion as such.
  auto plain = ConvertVariable(api(), vars_, Value{{"k", "no templates"}});
  auto v = ConvertVariable(api(), vars_, Value{{"k", "x ${a}"}});
  // The limits are shared by the whole process. They go back before the first assertion, because a
  // failing ASSERT returns at once and would leave the zero limit to the tests that run later.
  service::flow::SetScriptLimits(saved);
  EXPECT_TRUE(plain.has_value());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "替换模版[x ${a}]数据错误,template resolution ran longer than 0s");
}

TEST_F(TemplateTest, EveryOccurrenceOfARecordCostsOneCall) {
  // The variables hold an id and a table name for #$dev but no name, so the lookup finds nothing
  // locally and fetches node d1 from this route.
  platform().On("GET", "/core/node/_id/d1", FakePlatform::Json(200, R"({"name":"pump"})"));
  auto converted = ConvertVariable(api(), vars_, Value::array({"${#$dev.name}", "a {{#$dev.name}}", "${#$dev.name}"}));
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(*converted, Value::array({"pump", "a pump", "pump"}));
  // Three strings lead to three requests: a record fetched for one string is not kept for the
  // next. SetUp cleared the log, so requests of earlier tests are not counted.
  EXPECT_EQ(platform().RequestCount(), 3u);
}

// Scripts ---------------------------------------------------------------------------------

TEST_F(TemplateTest, ScriptsWholeAndEmbedded) {
  // Scripts run before the text around them is searched for variables. "x<js>${tpl}</js>" first
  // becomes "x${n}" and then "x2", while a string that is one whole script returns the script's
  // value untouched. An object embedded in text takes JavaScript's own string form, not JSON as a
  // variable template does.
  struct Case {
    const char* in;
    Value out;
  } cases[] = {
      {"<js>${n}+1</js>", 3},
      {"v=<js>${n}+1</js>", "v=3"},
      {"{#${n}*10#}", 20},
      {"<js>{{n}} / 4</js>", 0.5},
      {"<js>${n}+1</js>-{#${n}*2#}", "3-4"},
      {"<js>${a}.toLowerCase()</js>", "a"},
      {"<js>1+1</js>", "1+1"},               // no variable: not run
      {"x <js>1+1</js>", "x 1+1"},
      {"<js>${obj}.k + ${obj}.n</js>", "v1"},
      {"<js>({k: ${n}, l: [${n}]})</js>", Value{{"k", 2}, {"l", {2}}}},
      {"x<js>({k: ${n}})</js>", "x[object Object]"},
      {"<js>${list}</js>", Value::array({1, "a", nullptr})},
      {"<js>${nul}</js>", nullptr},
      {"<js>${tpl}</js>", "${n}"},           // whole: the value as the script gave it
      {"x<js>${tpl}</js>", "x2"},            // embedded: the text is searched for variables
      {"<js>${s}</js>", "a@#$b"},            // TemplateParse does not rewrite "@#$"
      {"<js>_.sum([${n}, 3])</js>", 5},
      {"<js>${a\n}</js>", "<js>${a\n}</js>"},
  };
  for (const auto& c : cases) {
    auto v = TemplateParse(api(), c.in, vars_);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, c.out) << c.in;
  }
}

TEST_F(TemplateTest, ScriptNamesEveryOccurrenceAndReadsEachFromTheArgument) {
  platform().On("GET", "/core/systemVariable", FakePlatform::Json(200, R"([{"uid":"k","value":7}])"));
  auto v = TemplateScript(api(), "${#$systemVariable.k} + ${#$systemVariable.k} * {{#$systemVariable.k}}", vars_);
  ASSERT_TRUE(v) << v.error().message();
  // With 7 for each of the three occurrences, JavaScript's precedence gives 7 + 49 = 56. The
  // request count shows that the two identical spellings were looked up separately as well.
  EXPECT_EQ(v->exported, Value(56));
  EXPECT_EQ(v->text, "56");
  EXPECT_EQ(platform().RequestCount(), 3u);
}

TEST_F(TemplateTest, ScriptWithoutVariablesIsReturnedAsText) {
  // None of these holds a complete variable template, so the engine is not asked: "moment()" comes
  // back as its own text instead of a date. "${a" lacks its closing brace and therefore counts as
  // plain text too.
  for (const char* script : {"1 + 1", "", "moment()", "${a"}) {
    auto v = TemplateScript(api(), script, vars_);
    ASSERT_TRUE(v) << script;
    EXPECT_EQ(v->exported, Value(script));
    EXPECT_EQ(v->text, script);
  }
}

TEST_F(TemplateTest, ScriptVariableFailureStopsBeforeTheEngine) {
  ::testing::internal::CaptureStdout();
  auto v = TemplateScript(api(), "${n} + ${missing}", vars_);
  // This call also ends the capture, so it has to come before the first ASSERT, whose early return
  // would leave stdout redirected for the tests that follow.
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "变量值[missing]不存在或格式不正确");
  EXPECT_EQ(printed, "");
}

TEST_F(TemplateTest, ScriptEngineErrorsPassThrough) {
  // The first script does not parse; the second parses but fails when it runs, and the two cases
  // carry different prefixes. The rest of the message is the engine's own wording, so it is not
  // compared.
  struct Case {
    const char* script;
    const char* prefix;
  } cases[] = {
      {"${n} +", "脚本执行错误,"},
      {"notDefined(${n})", "脚本函数执行错误,"},
  };
  for (const auto& c : cases) {
    auto v = TemplateScript(api(), c.script, vars_);
    ASSERT_FALSE(v) << c.script;
    EXPECT_THAT(v.error().message(), ::testing::StartsWith(c.prefix)) << c.script;
  }
}

// Whole configurations ---------------------------------------------------------------------

TEST_F(TemplateTest, ConvertsMapsAndListsInPlaceAndRewritesEscapedDollars) {
  // "@#$in" is rewritten to "$in", a name the map already has, and the converted entry replaces
  // "kept". Map keys get the dollar rewriting but no template lookup, so the key "${a}" stays. The
  // rewriting also reaches resolved values: "${s}" yields "a@#$b" and ends as "a$b".
  auto config = service::json::Parse(R"({
    "@#$in": {"ids": ["${a}", "{{count}}", 5, true, null], "${a}": "price @#$${count}"},
    "plain": "no @#$ template @#$",
    "whole": "${s}",
    "script": "<js>${n}*2</js>",
    "nested": [[{"@#$k@#$": "{{obj}}"}]],
    "$in": "kept"
  })");
  ASSERT_TRUE(config);
  auto converted = ConvertVariable(api(), vars_, std::move(*config));
  ASSERT_TRUE(converted) << converted.error().message();
  auto want = service::json::Parse(R"({
    "$in": {"ids": ["A", 3, 5, true, null], "${a}": "price $3"},
    "plain": "no $ template $",
    "whole": "a$b",
    "script": 4,
    "nested": [[{"$k$": {"k": "v", "n": 1}}]]
  })");
  ASSERT_TRUE(want);
  EXPECT_EQ(*converted, *want);
}

TEST_F(TemplateTest, ScalarsPassUnchanged) {
  // Empty containers belong here as well: there is no string inside to convert, so they must come
  // back empty and of the same kind.
  for (Value v : {Value(1), Value(2.5), Value(true), Value(nullptr), Value::object(), Value::array()}) {
    auto converted = ConvertVariable(api(), vars_, v);
    ASSERT_TRUE(converted);
    EXPECT_EQ(*converted, v);
  }
}

// The wrapper quotes the whole string that failed, not the single template in it and not the way
// to it. For {"x":{"y":[1,"{{nope}}"]}} the message names just "{{nope}}", because the levels
// above pass the error on without adding to it.
TEST_F(TemplateTest, ErrorIsWrappedOnceAtTheStringLeaf) {
  struct Case {
    Value config;
    std::string error;
  } cases[] = {
      {"a ${missing} b", "替换模版[a ${missing} b]数据错误,变量值[missing]不存在或格式不正确"},
      {Value{{"x", {{"y", Value::array({1, "{{nope}}"})}}}}, "替换模版[{{nope}}]数据错误,变量值[nope]不存在或格式不正确"},
      {Value::array({"${#$time.x}"}), "替换模版[${#$time.x}]数据错误,系统时间变量格式不正确"},
      {"<js>${missing}+1</js>", "替换模版[<js>${missing}+1</js>]数据错误,变量值[missing]不存在或格式不正确"},
  };
  for (const auto& c : cases) {
    auto converted = ConvertVariable(api(), vars_, c.config);
    ASSERT_FALSE(converted) << c.config.dump();
    EXPECT_EQ(converted.error().message(), c.error);
  }
  // Kept apart from the table because the message ends in text from the engine. The fixed part
  // shows the order of the prefixes: the string first, then the script error.
  auto bad_script = ConvertVariable(api(), vars_, Value("<js>${n} +</js>"));
  ASSERT_FALSE(bad_script);
  EXPECT_THAT(bad_script.error().message(), ::testing::StartsWith("替换模版[<js>${n} +</js>]数据错误,脚本执行错误,"));
}

}  // namespace
