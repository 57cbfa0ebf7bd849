// Variable lookup: the JSON value and its projections, path lookups in the
// variables document, the clock, system variables and record references
// (the last two against the fake platform through the real API client).
#include "service/flow/variable.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/flow/peers.h"

namespace {

using service::flow::Document;
using service::flow::FindExtra;
using service::flow::GetVariableVal;
using service::flow::JsonValue;
using service::flow::PlainDecimal;
using service::flow::Variables;
using service::json::Value;
using ostrel::testing::FakePlatform;
using ostrel::testing::PeersTest;
using ostrel::testing::Vars;
using Kind = JsonValue::Kind;

// A document as a job makes one: decoded by the codec, then written again
// with its index.
service::errors::Result<Document> Doc(const std::string& text) {
  auto value = service::json::Parse(text);
  if (!value) return std::unexpected(value.error());
  // The document is written again from the parsed value, so raw() shows the codec's spelling and
  // not the input's: 2.50 in the text is read back as 2.5.
  return Document::FromValue(*value);
}

// JSON value projections ---------------------------------------------------------

// A number as the job's document holds it (the codec's text: integers in
// 64 bits as digits, others as the shortest double) and its text projection.
TEST(JsonValueTest, TextProjectionOfNumbersKeepsIntegersAsWrittenAndWritesOthersPlain) {
  // raw is the codec's text and may have an exponent; text is the same number with the exponent
  // worked out. For 98765432109876543210123 the double's shortest form has the 16 digits
  // 9876543210987654, and seven zeros fill it up to 23 digits. "-0" is read as an integer, which
  // has no signed zero, and so loses its sign.
  struct Case {
    const char* in;
    const char* raw;
    const char* text;
  } cases[] = {
      {"12", "12", "12"},
      {"-7", "-7", "-7"},
      {"-0", "0", "0"},
      {"2.50", "2.5", "2.5"},
      {"1e2", "100", "100"},
      {"1E+2", "100", "100"},
      {"-1.25e-1", "-0.125", "-0.125"},
      {"1.5e-7", "1.5e-07", "0.00000015"},
      {"1e21", "1e+21", "1000000000000000000000"},
      {"0.1", "0.1", "0.1"},
      {"3.0", "3", "3"},
      // Integers keep their digits as far as 64 bits hold them.
      {"12345678901234567890", "12345678901234567890", "12345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      // Past that, and in exponent form, the text comes from the double.
      {"98765432109876543210123", "9.876543210987654e+22", "98765432109876540000000"},
      {"1.2345678901234567e22", "1.2345678901234568e+22", "12345678901234568000000"},
  };
  for (const auto& c : cases) {
    auto doc = Doc(std::string(R"({"n":)") + c.in + "}");
    ASSERT_TRUE(doc) << c.in;
    JsonValue v = doc->Get("n");
    EXPECT_EQ(v.kind(), Kind::kNumber) << c.in;
    EXPECT_EQ(v.raw(), c.raw) << c.in;
    EXPECT_EQ(v.Text(), c.text) << c.in;
    // The expected value is read from the input, not from raw, so this also shows that rewriting
    // the number lost nothing a double can hold. The "-0" row passes because 0.0 and -0.0 compare
    // equal.
    EXPECT_EQ(v.num(), std::strtod(c.in, nullptr)) << c.in;
  }
}

TEST(JsonValueTest, ProjectionsOfEveryKind) {
  // The escapes in this raw string reach the JSON parser as they stand. The surrogate pair for u
  // must come out as one character of four UTF-8 bytes, not as two halves of three bytes each.
  auto doc = Doc(
      R"({"s":"a\"b\u00e9","u":"\ud83d\ude00\u4e2d","e":"","t":true,"f":false,"z":null,"o":{"k":[1,2.5,"x"],"b":{"c":7}},"l":[1,{"m":null}]})");
  ASSERT_TRUE(doc);
  // The empty string and null both have an empty text, so text alone cannot tell them apart; kind
  // and native do. Objects and lists have their JSON text as text, which is why the rows for o and
  // l spell it out.
  struct Case {
    const char* path;
    Kind kind;
    std::string text;
    Value native;
  } cases[] = {
      {"s", Kind::kString, "a\"b\xc3\xa9", "a\"b\xc3\xa9"},
      {"u", Kind::kString, "\xf0\x9f\x98\x80\xe4\xb8\xad", "\xf0\x9f\x98\x80\xe4\xb8\xad"},
      {"e", Kind::kString, "", ""},
      {"t", Kind::kTrue, "true", true},
      {"f", Kind::kFalse, "false", false},
      {"z", Kind::kNull, "", nullptr},
      // Members in the codec's order, by name.
      {"o", Kind::kObject, R"({"b":{"c":7},"k":[1,2.5,"x"]})",
       Value{{"k", {1.0, 2.5, "x"}}, {"b", {{"c", 7.0}}}}},
      {"l", Kind::kArray, R"([1,{"m":null}])", Value::array({1.0, Value{{"m", nullptr}}})},
  };
  for (const auto& c : cases) {
    JsonValue v = doc->Get(c.path);
    ASSERT_TRUE(v.exists()) << c.path;
    EXPECT_EQ(v.kind(), c.kind) << c.path;
    EXPECT_EQ(v.Text(), c.text) << c.path;
    EXPECT_EQ(v.Native(), c.native) << c.path;
  }
}

TEST(JsonValueTest, NativeNumbersAreDoublesAtEveryDepth) {
  auto doc = Doc(R"({"n":3,"o":{"a":[4,{"b":5}]}})");
  ASSERT_TRUE(doc);
  // Comparing with 3.0 would also pass for an integer, so the type is asked for directly. The
  // codec keeps integers apart from doubles, and Native has to turn them into doubles inside lists
  // and nested objects as well as at the top.
  EXPECT_TRUE(doc->Get("n").Native().is_number_float());
  Value o = doc->Get("o").Native();
  EXPECT_TRUE(o["a"][0].is_number_float());
  EXPECT_TRUE(o["a"][1]["b"].is_number_float());
  EXPECT_EQ(o["a"][1]["b"].get<double>(), 5.0);
}

TEST(JsonValueTest, MissingValueHasEmptyTextAndNullNative) {
  // A default-constructed value stands for "not found". It shares its empty text and null native
  // with a JSON null that is present, so exists() is what separates the two.
  JsonValue missing;
  EXPECT_FALSE(missing.exists());
  EXPECT_EQ(missing.Text(), "");
  EXPECT_TRUE(missing.Native().is_null());
}

TEST(JsonValueTest, StringValueQuotesItsRawText) {
  JsonValue v = JsonValue::String("2024-03-07 <x>");
  EXPECT_EQ(v.kind(), Kind::kString);
  EXPECT_EQ(v.Text(), "2024-03-07 <x>");
  // raw() holds JSON text with quotes, and the codec may write characters such as < as escapes.
  // Parsing it back checks the meaning without fixing one spelling.
  auto back = service::json::Parse(v.raw());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value("2024-03-07 <x>"));
}

TEST(PlainDecimalTest, ShortestDigitsWithoutExponent) {
  struct Case {
    // A double keeps the sign of zero, so -0.0 gives "-0" here, unlike the integer "-0" in a
    // document. For large values zeros are appended up to the decimal point: 1e22 is a 1 followed
    // by 22 zeros.
    double d;
    const char* text;
  } cases[] = {{0.0, "0"},         {-0.0, "-0"},          {1.5, "1.5"},
               {100.0, "100"},     {1e-7, "0.0000001"},   {123.456, "123.456"},
               {1e22, "10000000000000000000000"},         {-2.5e-3, "-0.0025"}};
  for (const auto& c : cases) EXPECT_EQ(PlainDecimal(c.d), c.text) << c.d;
  // Every text reads back to the same double.
  for (double d : {0.1, 1.0 / 3.0, 6.02214076e23, 1.602e-19, 12345678.9, 5e-324}) {
    // The set includes 5e-324, the smallest positive double, whose text has 323 zeros between the
    // point and the 5. A fixed number of decimals would turn it into zero, and the comparison
    // below would fail.
    std::string s = PlainDecimal(d);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
}

// Path lookup ------------------------------------------------------------------------

constexpr const char* kDoc = R"({
  "#project": "p1",
  "a": {"b": [{"c": 1}, {"c": "two"}], "x.y": 5},
  "$weird,name": "w",
  "#$time": "flow-time",
  "nul": null,
  "list": [10, 20, [30, 40]],
  "\u0023esc": "escaped key",
  "dup": 1, "dup": 2,
  "": "empty name"
})";

TEST(DocumentTest, PathLookups) {
  auto doc = Doc(kDoc);
  ASSERT_TRUE(doc) << doc.error().message();
  // A path that is not found has an empty raw text, while a null that is present has the text
  // null, so the rows check exists and raw together. "list.02" shows that a leading zero is
  // accepted in a position, and the twenty-digit position has to end as not found instead of
  // wrapping round to a valid one.
  struct Case {
    const char* path;
    bool exists;
    const char* raw;
  } cases[] = {
      {"#project", true, R"("p1")"},
      {"a.b.0.c", true, "1"},
      {"a.b.1.c", true, R"("two")"},
      {"a.b.2.c", false, ""},
      {"a.b.c", false, ""},        // a list takes only positions
      {"a.b.-1", false, ""},
      {"a.b.+1", false, ""},
      {"a.x.y", false, ""},        // dots always separate names
      {"$weird,name", true, R"("w")"},
      {"#$time", true, R"("flow-time")"},
      {"nul", true, "null"},       // present with null exists
      {"nul.x", false, ""},
      {"list.2.1", true, "40"},
      {"list.02", true, "[30,40]"},
      {"list.99999999999999999999", false, ""},
      {"#esc", true, R"("escaped key")"},
      {"dup", true, "2"},          // the codec keeps the last of equal names
      {"", true, R"("empty name")"},
      {"missing", false, ""},
      {"a.b.0.c.d", false, ""},
      {"A", false, ""},            // names are case-sensitive
  };
  for (const auto& c : cases) {
    // The path is split at its dots and followed one name or position at a time. The member "x.y"
    // of a therefore cannot be reached, since "a.x.y" looks for x first. An empty path is a single
    // empty name and finds the member called "", not the whole document.
    JsonValue v = doc->Get(c.path);
    EXPECT_EQ(v.exists(), c.exists) << c.path;
    EXPECT_EQ(v.raw(), c.raw) << c.path;
  }
}

TEST(DocumentTest, TopLevelListAndScalar) {
  auto list = Doc(R"( [ {"a":1}, "x" ] )");
  ASSERT_TRUE(list);
  // The first step of a path may be a position when the document itself is a list. A scalar has
  // neither names nor positions, so every path below it ends as not found.
  EXPECT_EQ(list->Get("0.a").raw(), "1");
  EXPECT_EQ(list->Get("1").Text(), "x");
  auto scalar = Doc("7");
  ASSERT_TRUE(scalar);
  EXPECT_FALSE(scalar->Get("a").exists());
}

TEST(DocumentTest, SurvivesMoveAndCopy) {
  // Short texts live inside the string object; the index must not point into it.
  auto doc = Doc(R"({"k":"v"})");
  ASSERT_TRUE(doc);
  // Moving a string as short as this one copies its bytes into the new object. A pointer or view
  // held by the index would still lead into the old string, whereas offsets stay right after the
  // move and after the copy below.
  Document moved = std::move(*doc);
  Document copied = moved;
  EXPECT_EQ(moved.Get("k").Text(), "v");
  EXPECT_EQ(copied.Get("k").Text(), "v");
}

TEST(DocumentTest, AgreesWithTheCodecOnEveryValueOfAGeneratedDocument) {
  // A document with many shapes: every path found by walking the codec's own
  // tree must give the same value through the index.
  Value tree = {{"#project", "p"},
                {"arr", {1, 2.5, "s", nullptr, true, {{"in", {1, 2, {{"deep", "d"}}}}}}},
                {"obj", {{"k1", "v1"}, {"k2", {{"k3", -4}}}, {"$,#", "odd"}}},
                {"uni", "\xe4\xb8\xad\xe6\x96\x87 \"q\" \\ <&>"},
                // Member names the codec writes with escapes, and empty containers.
                {"<k \"q\">", {{"in\n", 1}, {"", {true}}, {"e", Value::object()}, {"l", Value::array()}}},
                {"\xe4\xb8\xad", {{"a&b", nullptr}}}};
  auto doc = Document::FromValue(tree);
  ASSERT_TRUE(doc);
  // A std::function because the lambda calls itself. ASSERT returns from the current call only, so
  // a failed path skips its own subtree while its siblings are still checked; the void return type
  // is what lets ASSERT be used here at all.
  std::function<void(const Value&, const std::string&)> walk = [&](const Value& v, const std::string& path) {
    // The root is not looked up, because an empty path means a member with an empty name and not
    // the document itself. The tree has no such member at its top level, so no value is skipped by
    // mistake.
    if (!path.empty()) {
      JsonValue got = doc->Get(path);
      ASSERT_TRUE(got.exists()) << path;
      // raw() must be the very bytes the codec writes for this subtree alone. That holds if the
      // index marks the exact start and end of each value, also after names with escapes and
      // around empty containers.
      auto want = service::json::Marshal(v);
      ASSERT_TRUE(want);
      EXPECT_EQ(got.raw(), *want) << path;
      auto parsed = service::json::Parse(got.raw());
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, v) << path;
    }
    // Names and positions are joined by dots, as in "arr.5.in.2.deep". A new name in the tree must
    // not contain a dot, or its path would be split in the wrong place. An empty name adds nothing
    // after the dot, so the first element of the list under "" has a path ending in "..0".
    std::string prefix = path.empty() ? "" : path + ".";
    if (v.is_object()) {
      for (const auto& [k, e] : v.items()) walk(e, prefix + k);
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) walk(v[i], prefix + std::to_string(i));
    }
  };
  walk(tree, "");
}

// Lookups without the platform ---------------------------------------------------------

class LocalLookupTest : public PeersTest {};

TEST_F(LocalLookupTest, FlowVariablesWinOverSpecialForms) {
  // The full name is tried as a path in the document before any special meaning is looked at. That
  // is why #$time gives the stored text and not the clock, and why the name inside #$dev is used
  // although the id and table name would allow a fetch. A null that is present counts as found.
  Variables vars = Vars(R"({"#project":"p1","#$time":"mine","#$dev":{"id":"d1","_tableName":"node","name":"local"},)"
                        R"("#$systemVariable":{"limit":9},"n":null})");
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {{"#$time", "mine"}, {"#$dev.name", "local"}, {"#$systemVariable.limit", "9"}, {"n", ""}};
  for (const auto& c : cases) {
    auto v = GetVariableVal(api(), c.name, vars);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->Text(), c.text) << c.name;
  }
  // The result is used without a check because the loop above has already asserted that n is
  // found.
  EXPECT_TRUE(GetVariableVal(api(), "n", vars)->Native().is_null());
  EXPECT_EQ(platform().RequestCount(), 0u);
}

// A name is checked in a fixed order: the document, then the form of the name, then the project,
// and the platform last. "#$dev" without a field fails on its form even where the project is
// known, while "#$dev.name" has a good form and fails on the missing project.
TEST_F(LocalLookupTest, FormatErrorsComeBeforeTheProjectAndThePlatform) {
  Variables with_project = Vars(R"({"#project":"p1"})");
  Variables without_project = Vars(R"({"a":1})");
  // A null project has an empty text and is treated like an absent one. The id and table name are
  // filled in so that the project is the one thing missing, including for "#$dev.uid", which could
  // otherwise be answered without a request.
  Variables null_project = Vars(R"({"#project":null,"#$dev":{"id":"d1","_tableName":"node"}})");
  struct Case {
    const char* name;
    const Variables* vars;
    std::string error;
  } cases[] = {
      {"missing", &with_project, "变量值[missing]不存在或格式不正确"},
      {"a.b", &without_project, "变量值[a.b]不存在或格式不正确"},
      {"#$timestamp", &with_project, "系统时间变量格式不正确"},
      {"#$time.date", &without_project, "系统时间变量格式不正确"},
      {"#$systemVariable", &with_project, "变量[#$systemVariable]配置格式不正确"},
      {"#$dev", &with_project, "变量[#$dev]配置格式不正确"},
      {"a#$b", &with_project, "变量[a#$b]配置格式不正确"},
      {"x.y.#$dev", &with_project, "变量[x.y.#$dev]配置格式不正确"},
      {"#$systemVariable.limit", &without_project, "项目ID变量为空"},
      {"#$dev.name", &without_project, "项目ID变量为空"},
      {"#$dev.name", &null_project, "项目ID变量为空"},
      {"#$dev.uid", &null_project, "项目ID变量为空"},
      {"a#$b.c", &without_project, "项目ID变量为空"},
  };
  // The rows also fix how names are recognised. "#$timestamp" begins like the clock variable and
  // gets the clock's error, and "#$" marks a reference even in the middle of a name, as in
  // "a#$b.c".
  for (const auto& c : cases) {
    auto v = GetVariableVal(api(), c.name, *c.vars);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(platform().RequestCount(), 0u);
}

TEST_F(LocalLookupTest, ReferenceWithoutIdOrTableName) {
  // The id is checked before the table name. #$zz is not in the document at all and reports the
  // id, as does #$b, whose id is empty; #$c and #$d have an id and reach the table name check,
  // where null counts as empty. For "o.#$e.name" the id is read below o, so the part before the
  // reference belongs to its path.
  Variables vars = Vars(R"({"#project":"p1",)"
                        R"("#$a":{"_tableName":"node"},)"
                        R"("#$b":{"id":"","_tableName":"node"},)"
                        R"("#$c":{"id":"c1"},)"
                        R"("#$d":{"id":"d1","_tableName":null},)"
                        R"("o":{"#$e":{"id":5}}})");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"#$a.name", "项目[p1]变量[#$a.name]ID变量为空"},
      {"#$b.uid", "项目[p1]变量[#$b.uid]ID变量为空"},
      {"#$c.name", "项目[p1]变量[#$c.name]表名变量为空"},
      {"#$d.name", "项目[p1]变量[#$d.name]表名变量为空"},
      {"o.#$e.name", "项目[p1]变量[o.#$e.name]表名变量为空"},
      {"#$zz.name", "项目[p1]变量[#$zz.name]ID变量为空"},
  };
  for (const auto& c : cases) {
    auto v = GetVariableVal(api(), c.name, vars);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(platform().RequestCount(), 0u);
}

// The clock ------------------------------------------------------------------------------

std::string LocalText(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns the number of characters written, which becomes the length of the string. The
  // longest format used here gives 19 characters, well within the buffer; a result that did not
  // fit would return 0 and give an empty string.
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

TEST_F(LocalLookupTest, SystemTimeInTheLocalZone) {
  // A zone eight hours east of UTC, so a lookup in UTC would show.
  const char* old_tz = std::getenv("TZ");
  // The text is copied because setenv may change or release the storage that getenv pointed to.
  // After that call old_tz is good for one thing only: telling whether TZ was set at all.
  std::string saved = old_tz ? old_tz : "";
  // The sign in a POSIX TZ value counts hours west of UTC, so -8 means eight hours ahead.
  setenv("TZ", "XST-8", 1);
  // localtime_r need not read TZ again by itself, so the new zone is loaded explicitly before the
  // first conversion.
  tzset();
  Variables no_project = Vars(R"({"a":1})");
  // What follows the first comma selects the form. Exactly "date" in lower case gives the date
  // alone, and further parts after it are ignored; "DATE" or nothing after the comma falls back to
  // the full date and time.
  struct Case {
    const char* name;
    const char* format;
    const char* shape;
  } cases[] = {
      {"#$time", "%Y-%m-%d %H:%M:%S", R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)"},
      {"#$time,date", "%Y-%m-%d", R"(^\d{4}-\d{2}-\d{2}$)"},
      {"#$time,date,x", "%Y-%m-%d", R"(^\d{4}-\d{2}-\d{2}$)"},
      {"#$time,DATE", "%Y-%m-%d %H:%M:%S", R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)"},
      {"#$time,", "%Y-%m-%d %H:%M:%S", R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)"},
  };
  for (const auto& c : cases) {
    // The clock can move on during the lookup, so the result is held between a reading before and
    // one after it. A second or even midnight passing in between then does not break the test.
    std::time_t before = std::time(nullptr);
    auto v = GetVariableVal(api(), c.name, no_project);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->kind(), Kind::kString);
    std::string got = v->Text();
    EXPECT_TRUE(std::regex_match(got, std::regex(c.shape))) << c.name << " gave " << got;
    // The texts sort like the times they show.
    EXPECT_LE(LocalText(before, c.format), got) << c.name;
    EXPECT_GE(LocalText(after, c.format), got) << c.name;
    // And they are not the UTC clock (eight hours apart).
    std::tm utc{};
    gmtime_r(&before, &utc);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H", &utc);
    // The date alone has 10 characters and no hour to compare. In the full form the hour starts at
    // index 11: "2024-03-07 09:15:00" gives "09", where the UTC clock would show "01".
    if (got.size() > 10) {
      EXPECT_NE(got.substr(11, 2), std::string(buf)) << c.name;
    }
    EXPECT_EQ(v->Native(), Value(got));
  }
  // An unset TZ is not the same as an empty one, so the variable is removed if it was not there
  // before.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Loads the restored zone, since the C library would otherwise go on using the one set for this
  // test.
  tzset();
  EXPECT_EQ(platform().RequestCount(), 0u);
}

// System variables ---------------------------------------------------------------------

constexpr const char* kLimitQuery =
    "query=%7B%22filter%22%3A%7B%22uid%22%3A%22limit%22%7D%2C%22project%22%3A%7B%22type%22%3A1%2C%22uid%22%3A1%2C%22"
    "value%22%3A1%7D%7D";

class SystemVariableTest : public PeersTest {};

TEST_F(SystemVariableTest, SendsTheExactQueryAndReturnsTheFirstValue) {
  // The answer has two entries for the same uid, and the first one must win. Its value is an
  // object, so the test also sees the codec's spelling, with 2.50 written as 2.5.
  platform().On("GET", "/core/systemVariable",
                FakePlatform::Json(200, R"([{"uid":"limit","type":"object","value":{"max":2.50,"tags":["a"]}},)"
                                        R"({"uid":"limit","type":"number","value":1}])"));
  Variables vars = Vars(R"({"#project":"p1"})");
  // The second name has text before the marker and a further step after the uid. Neither changes
  // the request or the result: the value is returned whole, and "more" is not looked up inside it.
  struct Case {
    const char* name;
    const char* raw;
    const char* text;
  } cases[] = {
      {"#$systemVariable.limit", R"({"max":2.5,"tags":["a"]})", R"({"max":2.5,"tags":["a"]})"},
      {"x.#$systemVariable.limit.more", R"({"max":2.5,"tags":["a"]})", R"({"max":2.5,"tags":["a"]})"},
  };
  for (const auto& c : cases) {
    // The log grows over the whole test, so it is emptied for each case; the check for exactly one
    // request depends on that.
    platform().ClearRequests();
    auto v = GetVariableVal(api(), c.name, vars);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->raw(), c.raw) << c.name;
    EXPECT_EQ(v->Text(), c.text) << c.name;
    auto reqs = platform().Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/core/systemVariable");
    // Compared as sent, still percent-encoded, so the order of the members and the way they are
    // escaped are part of the check.
    EXPECT_EQ(reqs[0].query, kLimitQuery);
    EXPECT_EQ(reqs[0].Header("x-request-project"), "p1");
    // The token type and the token come from the entry that FlowPeers stores in redis for this
    // project, so the header shows that the client read it from there.
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
  }
}

TEST_F(SystemVariableTest, ValueKindsAndAbsentValue) {
  // The kind follows the JSON value itself, and the type member of an entry has no say in it. An
  // entry without a value gives null and not an error, since the variable as such was found.
  struct Case {
    const char* answer;
    Kind kind;
    Value native;
    const char* text;
  } cases[] = {
      {R"([{"uid":"limit","value":12}])", Kind::kNumber, 12.0, "12"},
      {R"([{"uid":"limit","value":"abc"}])", Kind::kString, "abc", "abc"},
      {R"([{"uid":"limit","value":false}])", Kind::kFalse, false, "false"},
      {R"([{"uid":"limit","type":"x"}])", Kind::kNull, nullptr, ""},
      {R"([{"uid":"limit","value":[1,"b"]}])", Kind::kArray, Value::array({1.0, "b"}), R"([1,"b"])"},
  };
  Variables vars = Vars(R"({"#project":"p1"})");
  for (const auto& c : cases) {
    platform().On("GET", "/core/systemVariable", FakePlatform::Json(200, c.answer));
    auto v = GetVariableVal(api(), "#$systemVariable.limit", vars);
    ASSERT_TRUE(v) << c.answer << ": " << v.error().message();
    // Holds for the entry without a value too: its result is a null that exists, unlike the
    // default JsonValue, which stands for nothing found.
    EXPECT_TRUE(v->exists());
    EXPECT_EQ(v->kind(), c.kind) << c.answer;
    EXPECT_EQ(v->Native(), c.native) << c.answer;
    EXPECT_EQ(v->Text(), c.text) << c.answer;
  }
}

TEST_F(SystemVariableTest, Failures) {
  Variables vars = Vars(R"({"#project":"p1"})");
  // An empty list and a null answer both mean that the variable is not there, and that message
  // names the bare uid. A failed query names the variable in full and ends with the server's own
  // text, with the white space around it removed: "  storage down \n" becomes "storage down".
  struct Case {
    ostrel::testing::Reply reply;
    const char* error;
  } cases[] = {
      {FakePlatform::Json(200, "[]"), "项目[p1]系统变量[limit]未找到"},
      {FakePlatform::Json(200, "null"), "项目[p1]系统变量[limit]未找到"},
      {FakePlatform::Text(500, "text/plain", "  storage down \n"),
       "项目[p1]查询系统变量[#$systemVariable.limit]错误,storage down"},
  };
  for (const auto& c : cases) {
    platform().On("GET", "/core/systemVariable", c.reply);
    auto v = GetVariableVal(api(), "#$systemVariable.limit", vars);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().message(), c.error);
  }
  // An answer of the wrong shape is reported as a query error.
  platform().On("GET", "/core/systemVariable", FakePlatform::Json(200, R"({"uid":"limit"})"));
  // The platform answers with a single object where a list is expected. Only the start of the
  // message is compared, because the rest describes the decoding problem.
  auto v = GetVariableVal(api(), "#$systemVariable.limit", vars);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), ::testing::StartsWith("项目[p1]查询系统变量[#$systemVariable.limit]错误,"));
}

TEST_F(SystemVariableTest, EachOccurrenceCostsOneCall) {
  platform().On("GET", "/core/systemVariable", FakePlatform::Json(200, R"([{"uid":"limit","value":3}])"));
  Variables vars = Vars(R"({"#project":"p1"})");
  // The same name and the same variables are used three times, so a value remembered between calls
  // would show up as fewer than three requests.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(GetVariableVal(api(), "#$systemVariable.limit", vars));
  EXPECT_EQ(platform().RequestCount(), 3u);
}

// Record references --------------------------------------------------------------------

class RecordTest : public PeersTest {};

TEST_F(RecordTest, FetchesByTableNameAndReadsTheFieldPath) {
  // Nodes are fetched by a path with an extra "_id" step, while the other tables have the id
  // directly after the table name. The uid in this record differs from the id on purpose of the
  // table below: "#$dev.uid" must give d1, which proves that the record was not read.
  platform().On("GET", "/core/node/_id/d1",
                FakePlatform::Json(200, R"({"id":"d1","name":"pump","uid":"U-1","info":{"tags":["x","y"],"rate":2.50}})"));
  platform().On("GET", "/core/user/12", FakePlatform::Json(200, R"({"id":"12","uid":"alice","age":30})"));
  platform().On("GET", "/core/model/m1", FakePlatform::Json(200, R"({"name":"Pump model"})"));
  platform().On("GET", "/core/department/dep1", FakePlatform::Json(200, R"({"name":"R&D","head":null})"));
  Variables vars = Vars(R"({"#project":"p1",)"
                        R"("#$dev":{"id":"d1","_tableName":"node"},)"
                        R"("#$num":{"id":12,"_tableName":"node"},)"
                        R"("#$usr":{"id":12,"_tableName":"user"},)"
                        R"("order":{"#$mod":{"id":"m1","_tableName":"model"}},)"
                        R"("#$dep":{"id":"dep1","_tableName":"department"}})");
  // For a node, uid is answered from the id in the variables and needs no request; for a user the
  // same field is read from the fetched record. A numeric id goes into the path as its text, so 12
  // gives "/core/user/12". The raw text of "R&D" has the ampersand as an escape, and Text() undoes
  // it.
  struct Case {
    const char* name;
    const char* path;  // the request expected; null for none
    const char* raw;
    const char* text;
  } cases[] = {
      {"#$dev.name", "/core/node/_id/d1", R"("pump")", "pump"},
      {"#$dev.info.tags.1", "/core/node/_id/d1", R"("y")", "y"},
      {"#$dev.info.rate", "/core/node/_id/d1", "2.5", "2.5"},
      {"#$dev.info", "/core/node/_id/d1", R"({"rate":2.5,"tags":["x","y"]})", R"({"rate":2.5,"tags":["x","y"]})"},
      {"#$dev.uid", nullptr, R"("d1")", "d1"},
      {"#$num.uid", nullptr, "12", "12"},
      {"#$usr.uid", "/core/user/12", R"("alice")", "alice"},
      {"#$usr.age", "/core/user/12", "30", "30"},
      {"order.#$mod.name", "/core/model/m1", R"("Pump model")", "Pump model"},
      {"#$dep.name", "/core/department/dep1", R"("R\u0026D")", "R&D"},
      {"#$dep.head", "/core/department/dep1", "null", ""},
  };
  for (const auto& c : cases) {
    platform().ClearRequests();
    auto v = GetVariableVal(api(), c.name, vars);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->raw(), c.raw) << c.name;
    EXPECT_EQ(v->Text(), c.text) << c.name;
    auto reqs = platform().Requests();
    // A null path means that the lookup must be answered from the variables alone, so an empty log
    // is the whole check and the request checks below do not apply.
    if (c.path == nullptr) {
      EXPECT_TRUE(reqs.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, c.path) << c.name;
    EXPECT_EQ(reqs[0].Header("x-request-project"), "p1");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
  }
  // The id found at the id path keeps its kind for the node shortcut.
  EXPECT_EQ(GetVariableVal(api(), "#$num.uid", vars)->Native(), Value(12.0));
}

TEST_F(RecordTest, ProjectIdGoesOutAsItsText) {
  platform().On("GET", "/core/node/_id/d9", FakePlatform::Json(200, R"({"name":"n"})"));
  // The project id contains a space to show that it reaches the header without any escaping.
  // FlowPeers stores a token for this project as well, which the client needs before it can send
  // the request.
  Variables vars = Vars(R"({"#project":"p 2","#$dev":{"id":"d9","_tableName":"node"}})");
  auto v = GetVariableVal(api(), "#$dev.name", vars);
  ASSERT_TRUE(v) << v.error().message();
  auto reqs = platform().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-request-project"), "p 2");
}

TEST_F(RecordTest, Failures) {
  // The four tables fail in the same way, so the messages below differ just in the variable's name
  // and in the word for the kind of record. The body of the answer ends up as the last part of
  // each message.
  for (const char* path : {"/core/node/_id/bad", "/core/user/bad", "/core/model/bad", "/core/department/bad"}) {
    platform().On("GET", path, FakePlatform::Text(500, "text/plain", "no such record"));
  }
  platform().On("GET", "/core/node/_id/ok", FakePlatform::Json(200, R"({"name":"n"})"));
  Variables vars = Vars(R"({"#project":"p1",)"
                        R"("#$n":{"id":"bad","_tableName":"node"},)"
                        R"("#$u":{"id":"bad","_tableName":"user"},)"
                        R"("#$m":{"id":"bad","_tableName":"model"},)"
                        R"("#$d":{"id":"bad","_tableName":"department"},)"
                        R"("#$o":{"id":"ok","_tableName":"node"},)"
                        R"("#$x":{"id":"ok","_tableName":"Node"}})");
  // The request count tells the failures apart. A field that is absent, or a step below a plain
  // string as in "#$o.name.deeper", is noticed after the record has been fetched, so it costs one
  // request.
  struct Case {
    const char* name;
    const char* error;
    size_t requests;
  } cases[] = {
      {"#$n.name", "项目[p1]变量[#$n.name]查询资产错误,no such record", 1},
      {"#$u.name", "项目[p1]变量[#$u.name]查询用户错误,no such record", 1},
      {"#$m.name", "项目[p1]变量[#$m.name]查询模型错误,no such record", 1},
      {"#$d.name", "项目[p1]变量[#$d.name]查询部门错误,no such record", 1},
      {"#$o.nope", "项目[p1]变量[#$o.nope]变量不存在", 1},
      {"#$o.name.deeper", "项目[p1]变量[#$o.name.deeper]变量不存在", 1},
      // Table names are exact: no call, an empty record.
      {"#$x.name", "项目[p1]变量[#$x.name]变量不存在", 0},
  };
  for (const auto& c : cases) {
    // The expected counts are per case, so the requests of the case before must not be included.
    platform().ClearRequests();
    auto v = GetVariableVal(api(), c.name, vars);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.error);
    EXPECT_EQ(platform().RequestCount(), c.requests) << c.name;
  }
}

TEST_F(RecordTest, FindExtraIgnoresFlowVariablesOfTheSameName) {
  platform().On("GET", "/core/node/_id/d1", FakePlatform::Json(200, R"({"name":"remote"})"));
  Variables vars = Vars(R"({"#project":"p1","#$dev":{"id":"d1","_tableName":"node","name":"local"}})");
  // FindExtra goes straight to the special forms and fetches the record, although the document has
  // a name under #$dev. GetVariableVal tries the document first and reaches FindExtra's result
  // only when nothing is found there, which is why the two calls differ for the same name.
  auto direct = FindExtra(api(), "#$dev.name", vars);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->Text(), "remote");
  auto through = GetVariableVal(api(), "#$dev.name", vars);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->Text(), "local");
}

}  // namespace
