/*
 * Checks the logger from its layouts up to the process-wide functions. The layout tests fill a
 * Record by hand with a fixed time and compare whole lines, with no level filter or sink involved.
 * The LoggerTest fixture instead logs through the public functions, which filter by level, format
 * the message, lay out the record and hand it to a MemorySink that the test reads back. Level,
 * format, version and output are shared by the whole process, so the fixture resets the logger
 * before and after each test. The last tests swap the sink to see failures and the real standard
 * streams.
 */
#include "service/logger/logger.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "tests/logger/test_util.h"

namespace logger = service::logger;
namespace errors = service::errors;
using logger::FieldValue;
using logger::Fields;
using ostrel_test::CaptureFd;
using ostrel_test::MemorySink;

namespace {

// A fixed time text lets the layout tests compare complete lines.
constexpr std::string_view kTime = "2021-12-01T10:25:00+08:00";

// Goes straight to the text layout. The record keeps a pointer to the caller's fields, which is
// enough as it does not outlive this call.
std::string Text(uint32_t level, std::string_view msg, const Fields& fields) {
  logger::Record r;
  r.level = level;
  r.msg = msg;
  r.fields = &fields;
  r.time_text = kTime;
  std::string out;
  logger::AppendText(out, r);
  return out;
}

// Unlike the text layout, this one can fail, because JSON has no form for values such as NaN; such
// a failure is reported here.
std::string JSON(uint32_t level, std::string_view msg, const Fields& fields) {
  logger::Record r;
  r.level = level;
  r.msg = msg;
  r.fields = &fields;
  r.time_text = kTime;
  std::string out;
  auto s = logger::AppendJSON(out, r);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out;
}

// Fields go in through SetField, the logger's own way to add them, so the layout tests do not
// depend on how Fields is stored.
Fields F(std::initializer_list<std::pair<std::string, FieldValue>> items) {
  Fields f;
  for (const auto& [k, v] : items) logger::SetField(f, k, v);
  return f;
}

// Sets the TZ variable for one scope.
class ScopedTZ {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. tzset makes the C library read the changed variable.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again, not set to an empty text, since the two
  // can mean different time zones.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set before this object was made.
  std::optional<std::string> old_;
};

// Resets the process-wide logger around each test and sends its records to a
// memory sink.
class LoggerTest : public ::testing::Test {
 protected:
  // The fixture and the logger share the sink, so records can be read after logging. A test that
  // installs another MemorySink must store it in sink_ as well, or Records() goes on reading the
  // old one.
  void SetUp() override {
    ostrel_test::ResetLogger();
    sink_ = std::make_shared<MemorySink>();
    logger::SetOutput(sink_);
  }
  // Keeps a level, format, version or sink chosen by one test from reaching the next.
  void TearDown() override { ostrel_test::ResetLogger(); }

  // Returns a copy, so a list taken earlier does not grow with later log calls; tests have to call
  // this again to see new records.
  std::vector<std::string> Records() const { return sink_->records(); }
  // The one record written so far, parsed (JSON layout).
  service::json::Value OnlyJSON() const {
    // EXPECT is used because ASSERT returns without a value and so works only in void functions.
    // With no record or a broken one, a null value goes back and the caller's own checks fail in
    // turn.
    auto recs = Records();
    EXPECT_EQ(recs.size(), 1u);
    if (recs.empty()) return {};
    auto v = service::json::Parse(recs[0]);
    EXPECT_TRUE(v.has_value()) << recs[0];
    return v ? *v : service::json::Value();
  }

  // The sink that Records() reads; several tests replace it for each row to start from an empty
  // list.
  std::shared_ptr<MemorySink> sink_;
};

// A value whose formatting is counted, to see whether a message was made.
struct Counted {
  // Static because the formatter sees just a const object; a test has to set it to 0 before it
  // counts.
  static inline int formatted = 0;
};

}  // namespace

// A specialization of an fmt template cannot be declared inside the unnamed namespace, so that
// namespace is closed above and opened again below. It also has to come before the first log call
// that formats a Counted.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Counts the call, then writes a fixed word through the string formatter, whose parsing of the
  // format spec is inherited.
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

// Layouts ----------------------------------------------------------------------

TEST(TextLayoutTest, Lines) {
  // The time item comes first in each text line, quoted because it contains colons.
  const std::string t = "time=\"2021-12-01T10:25:00+08:00\"";
  struct Row {
    const char* name;
    uint32_t level;
    std::string msg;
    Fields fields;
    std::string want;
  };
  // A value stays bare when it is made of letters, digits and marks such as - . _ / @ ^ +; a
  // space, colon, equals sign, quote, control character or non-ASCII character puts it in quotes.
  // An empty value is written as version= with no quotes. Byte order puts B before a. A field
  // called msg becomes fields.msg, so it cannot be taken for the message, and is sorted under that
  // new name.
  const Row rows[] = {
      {"plain message", logger::kInfo, "hello", {}, t + " level=info msg=hello\n"},
      {"empty message has no msg item", logger::kWarning, "", F({{"version", ""}}),
       t + " level=warning version=\n"},
      {"fields in byte order after msg", logger::kError, "m",
       F({{"version", "3.0.6"}, {"b", "2"}, {"a", "x y"}, {"B", "up"}}),
       t + " level=error msg=m B=up a=\"x y\" b=2 version=3.0.6\n"},
      {"bare characters", logger::kDebug, "a-b.c_d/e@f^g+h1Z", {}, t + " level=debug msg=a-b.c_d/e@f^g+h1Z\n"},
      {"quote and backslash", logger::kInfo, "say \"hi\"\\", {}, t + " level=info msg=\"say \\\"hi\\\"\\\\\"\n"},
      {"space, colon, equals", logger::kInfo, "a b:c=d", {}, t + " level=info msg=\"a b:c=d\"\n"},
      {"control characters", logger::kInfo, "a\tb\nc\x01\x7f\r", {},
       t + " level=info msg=\"a\\tb\\nc\\x01\\x7f\\r\"\n"},
      {"Chinese stays as it is", logger::kInfo, "服务退出", {}, t + " level=info msg=\"服务退出\"\n"},
      {"invalid UTF-8 byte", logger::kInfo, "ab\xff", {}, t + " level=info msg=\"ab\\xff\"\n"},
      {"non-printable non-ASCII", logger::kInfo, "\xc2\xa0|\xe2\x80\x8b|\xf3\xa0\x80\x81", {},
       t + " level=info msg=\"\\u00a0|\\u200b|\\U000e0001\"\n"},
      {"non-text values", logger::kTrace, "n",
       F({{"i", int64_t{-5}}, {"u", uint64_t{18446744073709551615u}}, {"d", 1.5}, {"e", 1e6},
          {"s", 0.00001}, {"b", true}, {"err", errors::Error("open x: no such file")}}),
       t + " level=trace msg=n b=true d=1.5 e=1e+06 err=\"open x: no such file\" i=-5 s=1e-05 "
           "u=18446744073709551615\n"},
      {"field named like an item", logger::kInfo, "m", F({{"msg", "x"}, {"level", "y"}, {"a", "z"}}),
       t + " level=info msg=m a=z fields.level=y fields.msg=x\n"},
      {"root context record", logger::kInfo, "服务启动", F({{"tag", "__main__"}, {"version", "3.0.6"}}),
       t + " level=info msg=\"服务启动\" tag=__main__ version=3.0.6\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(Text(r.level, r.msg, r.fields), r.want) << r.name;
}

TEST(TextLayoutTest, LevelWords) {
  // The position in this array is the level number, from 0 for panic to 6 for trace.
  const char* words[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (uint32_t l = 0; l < 7; ++l) {
    EXPECT_EQ(logger::LevelWord(l), words[l]);
    // The spaces around the item make sure the whole word is matched, not the start of a longer
    // one.
    EXPECT_NE(Text(l, "x", {}).find(std::string(" level=") + words[l] + " "), std::string::npos);
  }
}

TEST(JSONLayoutTest, Objects) {
  const std::string t = "\"time\":\"2021-12-01T10:25:00+08:00\"";
  struct Row {
    const char* name;
    uint32_t level;
    std::string msg;
    Fields fields;
    std::string want;
  };
  // Here level, msg and time are sorted in among the fields: a comes before level and version
  // after time. An empty message is kept, while the text layout leaves it out. A field called time
  // becomes fields.time and therefore moves ahead of level.
  const Row rows[] = {
      {"plain", logger::kInfo, "hello", {}, "{\"level\":\"info\",\"msg\":\"hello\"," + t + "}\n"},
      {"empty msg is present", logger::kWarning, "", {}, "{\"level\":\"warning\",\"msg\":\"\"," + t + "}\n"},
      {"members by name", logger::kError, "m", F({{"version", "1"}, {"tag", "__main__"}, {"a", "x"}, {"zz", "y"}}),
       "{\"a\":\"x\",\"level\":\"error\",\"msg\":\"m\",\"tag\":\"__main__\"," + t +
           ",\"version\":\"1\",\"zz\":\"y\"}\n"},
      {"html characters escaped", logger::kInfo, "<a&b>", F({{"k", "1<2"}}),
       "{\"k\":\"1\\u003c2\",\"level\":\"info\",\"msg\":\"\\u003ca\\u0026b\\u003e\"," + t + "}\n"},
      {"Chinese and quotes", logger::kInfo, "服务\"退出\"\n", {},
       "{\"level\":\"info\",\"msg\":\"服务\\\"退出\\\"\\n\"," + t + "}\n"},
      {"non-text values", logger::kDebug, "n",
       F({{"i", int64_t{-5}}, {"u", uint64_t{7}}, {"d", 1.5}, {"b", false}, {"err", errors::Error("x<y")}}),
       "{\"b\":false,\"d\":1.5,\"err\":\"x\\u003cy\",\"i\":-5,\"level\":\"debug\",\"msg\":\"n\"," + t +
           ",\"u\":7}\n"},
      {"field named like a member", logger::kInfo, "m", F({{"time", "x"}}),
       "{\"fields.time\":\"x\",\"level\":\"info\",\"msg\":\"m\"," + t + "}\n"},
  };
  for (const auto& r : rows) {
    std::string got = JSON(r.level, r.msg, r.fields);
    EXPECT_EQ(got, r.want) << r.name;
    // Whatever the layout writes must read back as the same record.
    auto v = service::json::Parse(got);
    // Without a parsed value the next two checks would read nothing, so a broken line ends the
    // test here.
    ASSERT_TRUE(v.has_value()) << r.name;
    EXPECT_EQ((*v)["msg"], r.msg) << r.name;
    EXPECT_EQ((*v)["level"], logger::LevelWord(r.level)) << r.name;
  }
}

TEST(JSONLayoutTest, ValueJSONCannotCarryFails) {
  // NaN is where the layouts part: this one returns an error and the text layout writes NaN, as a
  // later test shows.
  Fields f = F({{"x", std::nan("")}});
  logger::Record r;
  r.level = logger::kInfo;
  r.fields = &f;
  r.time_text = kTime;
  std::string out;
  auto s = logger::AppendJSON(out, r);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("NaN"), std::string::npos);
}

TEST(TimeFormatTest, LocalOffsetOrZ) {
  const std::time_t t = 1638354300;  // 2021-12-01 10:25:00 UTC
  struct Row {
    const char* tz;
    const char* want;
  };
  // POSIX zone texts count westward, so their sign is the reverse of the one printed: CST-8 is
  // eight hours ahead of UTC and gives +08:00. The half-hour rows check that minutes are carried
  // on both sides of zero. A zero offset is written as Z.
  const Row rows[] = {
      {"UTC0", "2021-12-01T10:25:00Z"},
      {"CST-8", "2021-12-01T18:25:00+08:00"},
      {"EST5", "2021-12-01T05:25:00-05:00"},
      {"IST-5:30", "2021-12-01T15:55:00+05:30"},
      {"NST3:30", "2021-12-01T06:55:00-03:30"},
  };
  for (const auto& r : rows) {
    // Lives for one row, so the old zone is back before the next row sets its own.
    ScopedTZ tz(r.tz);
    EXPECT_EQ(logger::FormatTime(t), r.want) << r.tz;
  }
}

TEST(FloatFormatTest, DefaultTextForm) {
  struct Row {
    double d;
    const char* want;
  };
  // Plain digits are used for 123456 and 0.0001, while 1234567 and 0.00001 already take an
  // exponent. This is the text form of the log; the JSON writer changes notation at other points
  // and writes 1e20 in full digits. Infinity and NaN have words here, so formatting does not fail.
  const Row rows[] = {
      {0, "0"},         {1.5, "1.5"},       {-2, "-2"},          {123456, "123456"},
      {1e6, "1e+06"},   {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1e21, "1e+21"},  {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},     {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& r : rows) EXPECT_EQ(logger::FormatFloat(r.d), r.want) << r.want;
}

// Levels -----------------------------------------------------------------------

TEST_F(LoggerTest, LevelFiltering) {
  struct Row {
    int64_t set;
    uint32_t stored;
    std::vector<bool> passes;  // error, warning, info, debug, trace
  };
  // A record passes when its level number is not above the stored one: with 4, error (2), warning
  // (3) and info (4) pass, and debug (5) does not. The stored level is the low 32 bits of the
  // argument, so -1 becomes 0xFFFFFFFF and lets everything through, and (1 << 32) | 3 acts as 3.
  const Row rows[] = {
      {0, 0, {false, false, false, false, false}},
      {2, 2, {true, false, false, false, false}},
      {4, 4, {true, true, true, false, false}},
      {6, 6, {true, true, true, true, true}},
      {7, 7, {true, true, true, true, true}},
      {100, 100, {true, true, true, true, true}},
      {-1, 0xFFFFFFFFu, {true, true, true, true, true}},
      {(int64_t{1} << 32) | 3, 3, {true, true, false, false, false}},
  };
  for (const auto& r : rows) {
    logger::SetLevel(r.set);
    EXPECT_EQ(logger::GetLevel(), r.stored) << r.set;
    // The sink keeps the records of earlier rows, so just those from this position on belong to
    // the current level.
    auto before = Records().size();
    logger::Errorf("e");
    logger::Warnln("w");
    logger::Infof("i");
    logger::Debugf("d");
    logger::Tracef("t");
    auto recs = Records();
    std::vector<bool> got;
    const char* words[] = {"error", "warning", "info", "debug", "trace"};
    for (const char* w : words) {
      bool seen = false;
      for (size_t i = before; i < recs.size(); ++i) {
        seen = seen || recs[i].find(std::string(" level=") + w + " ") != std::string::npos;
      }
      got.push_back(seen);
    }
    EXPECT_EQ(got, r.passes) << "level " << r.set;
    // Enabled has to agree with what was really written; index 3 is the debug entry.
    EXPECT_EQ(logger::Enabled(logger::kDebug), r.passes[3]) << "level " << r.set;
  }
}

TEST_F(LoggerTest, FilteredRecordIsNeverFormatted) {
  logger::SetLevel(logger::kInfo);
  Counted::formatted = 0;
  // The level has to be checked before the arguments are formatted, or a switched-off debug call
  // would still pay for its message. Both the package function and the entry are tried.
  logger::Debugf("value {}", Counted{});
  logger::WithContext(nullptr).Tracef("value {}", Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  EXPECT_TRUE(Records().empty());
  logger::SetLevel(logger::kDebug);
  logger::Debugf("value {}", Counted{});
  // Exactly one call: formatting the message twice for one record would show here.
  EXPECT_EQ(Counted::formatted, 1);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].find("msg=\"value counted\""), std::string::npos);
}

TEST_F(LoggerTest, FormatterChoice) {
  struct Row {
    const char* format;
    bool json;
  };
  // The name is matched exactly, so JSON in capitals means text. The row after "json" also shows
  // that an unknown name switches back to text and does not keep the previous choice.
  const Row rows[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"text", false}, {"", false}};
  for (const auto& r : rows) {
    logger::SetFormatter(r.format);
    auto before = Records().size();
    logger::Errorf("x");
    auto recs = Records();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().starts_with("{"), r.json) << r.format << ": " << recs.back();
    EXPECT_EQ(recs.back().starts_with("time=\""), !r.json) << r.format;
  }
}

// Records through the logger -----------------------------------------------------

TEST_F(LoggerTest, WrittenRecordHasCurrentLocalTime) {
  // The record's time has whole seconds and the clock may tick during the call, so the time taken
  // before and the one taken after are both accepted.
  auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  logger::Errorf("now");
  auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  std::smatch m;
  std::regex re(R"re(^time="([^"]+)" level=error msg=now\n$)re");
  ASSERT_TRUE(std::regex_match(recs[0], m, re)) << recs[0];
  std::string t = m[1];
  EXPECT_TRUE(t == logger::FormatTime(before) || t == logger::FormatTime(after)) << t;
}

TEST_F(LoggerTest, ContextEntryFields) {
  logger::SetVersion("3.0.6");
  logger::SetFormatter("json");
  struct Row {
    const char* name;
    logger::Context ctx;
    bool null_ctx;
    std::map<std::string, std::string> want;  // fields besides time, level, msg
  };
  // The base for several rows. Adding entries to it makes new contexts, so the rows do not affect
  // each other.
  auto root = logger::NewTagContext(logger::Background(), "__main__");
  // The version shows up in each row, even with a null context. An entry counts only when it has
  // the expected type and is not empty: the trace id 42 and the empty tag give no field at all.
  const Row rows[] = {
      {"null context", {}, true, {{"version", "3.0.6"}}},
      {"empty context", logger::Background(), false, {{"version", "3.0.6"}}},
      {"root context", root, false, {{"tag", "__main__"}, {"version", "3.0.6"}}},
      {"all text entries", logger::NewUserIDContext(logger::NewTraceIDContext(root, "t-1"), "u-9"), false,
       {{"tag", "__main__"}, {"trace_id", "t-1"}, {"user_id", "u-9"}, {"version", "3.0.6"}}},
      {"trace id that is a number", root.WithValue(logger::detail::TraceIDKey(), 42), false,
       {{"tag", "__main__"}, {"version", "3.0.6"}}},
      {"empty tag", logger::NewTagContext(logger::Background(), ""), false, {{"version", "3.0.6"}}},
      {"plain error as stack", logger::NewStackContext(root, errors::Error("plain")), false,
       {{"stack", "plain"}, {"tag", "__main__"}, {"version", "3.0.6"}}},
  };
  for (const auto& r : rows) {
    // A new sink for each row, because OnlyJSON expects exactly one record.
    sink_ = std::make_shared<MemorySink>();
    logger::SetOutput(sink_);
    // A null context cannot be stored in the row as a Context, so the flag picks the null pointer
    // here.
    logger::WithContext(r.null_ctx ? nullptr : &r.ctx).Infof("hi {}", 1);
    auto v = OnlyJSON();
    std::map<std::string, std::string> got;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // All fields expected here are text; get would throw on a value of another kind.
      if (it.key() != "time" && it.key() != "level" && it.key() != "msg") got[it.key()] = it.value().get<std::string>();
    }
    EXPECT_EQ(got, r.want) << r.name;
    EXPECT_EQ(v["msg"], "hi 1") << r.name;
    EXPECT_EQ(v["level"], "info") << r.name;
  }
}

TEST_F(LoggerTest, StackFieldHoldsDetailedError) {
  // An error made by New has a detailed form that goes on after the message, hence the line break
  // checked below. The plain Error in the table above gives its message alone.
  auto err = errors::New("boom");
  auto ctx = logger::NewStackContext(logger::Background(), err);
  logger::SetFormatter("json");
  logger::WithContext(&ctx).Errorf("failed");
  auto v = OnlyJSON();
  std::string stack = v["stack"];
  EXPECT_EQ(stack, err.detailed());
  EXPECT_TRUE(stack.starts_with("boom\n")) << stack;
}

TEST_F(LoggerTest, RootContextTextRecord) {
  logger::SetVersion("3.0.6");
  auto root = logger::NewTagContext(logger::Background(), "__main__");
  logger::WithContext(root).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", "debug", "3.0.6", 42);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  // The time pattern takes Z or an offset, since the zone of the machine is not fixed here. The
  // message is quoted because it is not ASCII, and the fields follow it by name.
  std::regex re(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info )re"
      R"re(msg="服务启动，运行模式：debug，版本号：3\.0\.6，进程号：42" tag=__main__ version=3\.0\.6\n$)re");
  EXPECT_TRUE(std::regex_match(recs[0], re)) << recs[0];
}

TEST_F(LoggerTest, PackageFunctionsCarryNoFields) {
  logger::SetVersion("3.0.6");
  logger::SetFormatter("json");
  logger::Errorf("e {}", "x");
  auto v = OnlyJSON();
  // Just level, msg and time: the version set above is added by entries, not by the package
  // functions.
  EXPECT_EQ(v.size(), 3u) << v.dump();
  EXPECT_EQ(v["msg"], "e x");
  EXPECT_EQ(v["level"], "error");
}

TEST_F(LoggerTest, EntryWithFieldKeepsOriginal) {
  logger::SetFormatter("json");
  auto base = logger::WithContext(nullptr);
  // WithField returns a new entry. The base logs after that, so a field that leaked back into it
  // would appear in the first record.
  auto more = base.WithField("job", int64_t{7});
  base.Infof("a");
  more.Infof("b");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  auto a = service::json::Parse(recs[0]);
  auto b = service::json::Parse(recs[1]);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->contains("job"));
  EXPECT_EQ((*b)["job"], 7);
}

TEST(ContextTest, Readers) {
  auto bg = logger::Background();
  EXPECT_EQ(logger::FromTraceIDContext(bg), "");
  EXPECT_EQ(logger::FromUserIDContext(bg), "");
  EXPECT_EQ(logger::FromTagContext(bg), "");
  EXPECT_FALSE(logger::FromStackContext(bg).has_value());

  // Contexts form a chain: b is built on a, adds a trace id and then a second tag. Readers find
  // the innermost tag and also what lies further out, and a itself stays as it was.
  auto a = logger::NewTagContext(bg, "outer");
  auto b = logger::NewTagContext(logger::NewTraceIDContext(a, "t"), "inner");
  EXPECT_EQ(logger::FromTagContext(a), "outer");  // the parent is not changed
  EXPECT_EQ(logger::FromTagContext(b), "inner");  // the innermost entry wins
  EXPECT_EQ(logger::FromTraceIDContext(b), "t");
  EXPECT_EQ(logger::FromTraceIDContext(a), "");

  // Values of another type read as empty.
  auto odd = bg.WithValue(logger::detail::TraceIDKey(), 42)
                 .WithValue(logger::detail::UserIDKey(), std::string_view("view"))
                 .WithValue(logger::detail::TagKey(), errors::Error("x"))
                 .WithValue(logger::detail::StackKey(), std::string("not an error"));
  // The stored type must match exactly: even a string_view, which is text too, is not read as a
  // user id.
  EXPECT_EQ(logger::FromTraceIDContext(odd), "");
  EXPECT_EQ(logger::FromUserIDContext(odd), "");
  EXPECT_EQ(logger::FromTagContext(odd), "");
  EXPECT_FALSE(logger::FromStackContext(odd).has_value());

  // Keys of other packages do not collide with the logger's.
  static const char other_key = 0;
  // Keys are addresses, not names. A static object has an address of its own, so it differs from
  // the logger's keys whatever it contains.
  auto foreign = bg.WithValue(&other_key, std::string("x"));
  EXPECT_EQ(logger::FromTagContext(foreign), "");

  auto s = logger::NewStackContext(bg, errors::Error("bad"));
  ASSERT_TRUE(logger::FromStackContext(s).has_value());
  EXPECT_EQ(logger::FromStackContext(s)->message(), "bad");
}

TEST_F(LoggerTest, WarnlnJoinsOperands) {
  logger::SetFormatter("json");
  struct Row {
    // Each call takes operands of different types, so it is wrapped in a function to fit one
    // table.
    std::function<void()> call;
    std::string want;
  };
  // A space goes between all operands, whatever their types, and an empty one still counts: "a"
  // and "" give "a " with the space at the end. Numbers use the log's text form, so 1e6 is written
  // as 1e+06.
  const Row rows[] = {
      {[] { logger::Warnln("a", "b"); }, "a b"},
      {[] { logger::Warnln(1, 2); }, "1 2"},
      {[] { logger::Warnln("n", 3, "m"); }, "n 3 m"},
      {[] { logger::Warnln(errors::Error("x failed"), true, 1.5, std::string("s")); }, "x failed true 1.5 s"},
      {[] { logger::Warnln("only"); }, "only"},
      {[] { logger::Warnln("a", ""); }, "a "},
      {[] { logger::Warnln(1e6, -7); }, "1e+06 -7"},
  };
  for (const auto& r : rows) {
    sink_ = std::make_shared<MemorySink>();
    logger::SetOutput(sink_);
    r.call();
    auto v = OnlyJSON();
    EXPECT_EQ(v["msg"], r.want);
    EXPECT_EQ(v["level"], "warning");
  }
}

TEST_F(LoggerTest, PanicWritesThenRaises) {
  // Panic has level number 0, so it passes even the lowest setting.
  logger::SetLevel(0);  // panic records always pass
  auto entry = logger::WithContext(nullptr);
  try {
    entry.Panicf("broken {}", 7);
    // Reached only if Panicf returns, which it must not do.
    FAIL() << "no exception";
  } catch (const logger::PanicError& e) {
    EXPECT_EQ(e.message(), "broken 7");
    EXPECT_STREQ(e.what(), "broken 7");
  }
  // The record is already in the sink when the exception is caught, so it is written before the
  // throw.
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(" level=panic msg=\"broken 7\""), std::string::npos) << recs[0];
  EXPECT_THROW(logger::Panicf("again"), logger::PanicError);
  EXPECT_EQ(Records().size(), 2u);
}

TEST(LoggerDeathTest, FatalWritesThenExitsOne) {
  // In this style the child process starts the test program afresh instead of going on from a bare
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Done by hand, as this test does not use the fixture. A memory sink would also keep the record
  // inside the child, while EXPECT_EXIT matches what the child writes to standard error.
  ostrel_test::ResetLogger();
  EXPECT_EXIT(logger::Fatalf("cannot go on: {}", "disk"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"cannot go on: disk\"");
  EXPECT_EXIT(logger::WithContext(nullptr).Fatalf("entry"), ::testing::ExitedWithCode(1), "level=fatal msg=entry");
  // Below the fatal level nothing is written, but the process still ends:
  // the marker stays the last thing on the stream.
  EXPECT_EXIT(
      {
        logger::SetLevel(0);
        std::fputs("marker", stderr);
        std::fflush(stderr);
        logger::Fatalf("quiet");
      },
      ::testing::ExitedWithCode(1), "marker$");
}

// Failures of the output and the layout --------------------------------------------

class FailingSink : public logger::Sink {
 public:
  // Fails on each call and counts them, so a test can tell a sink that was tried from one that was
  // skipped.
  service::errors::Status Write(std::string_view) override {
    ++calls;
    return std::unexpected(errors::Error("write /var/log/x: no space left on device"));
  }
  int calls = 0;
};

TEST_F(LoggerTest, WriteFailureGoesToStderr) {
  auto failing = std::make_shared<FailingSink>();
  logger::SetOutput(failing);
  // Standard error is captured before logging, because the failure notice goes there and not to
  // the sink that failed.
  CaptureFd err(STDERR_FILENO);
  logger::Errorf("lost");
  logger::Warnln("lost", "too");
  std::string got = err.Take();
  EXPECT_EQ(got,
            "Failed to write to log, write /var/log/x: no space left on device\n"
            "Failed to write to log, write /var/log/x: no space left on device\n");
  // One failure does not switch the output off, and a failed write is not tried again: two
  // records, two calls.
  EXPECT_EQ(failing->calls, 2);
}

TEST_F(LoggerTest, LayoutFailureGoesToStderrAndDropsRecord) {
  logger::SetFormatter("json");
  CaptureFd err(STDERR_FILENO);
  // The layout fails before the sink is reached, so there is a notice on standard error and no
  // partial record.
  logger::WithContext(nullptr).WithField("ratio", std::nan("")).Errorf("x");
  std::string got = err.Take();
  EXPECT_EQ(got, "Failed to obtain reader, json: unsupported value: NaN\n");
  EXPECT_TRUE(Records().empty());
  // The same record in the text layout is fine.
  logger::SetFormatter("text");
  logger::WithContext(nullptr).WithField("ratio", std::nan("")).Errorf("x");
  ASSERT_EQ(Records().size(), 1u);
  // The space after NaN comes from the next item: entries carry a version field, which sorts after
  // ratio.
  EXPECT_NE(Records()[0].find(" ratio=NaN "), std::string::npos) << Records()[0];
}

TEST_F(LoggerTest, StandardStreamSinks) {
  struct Row {
    int fd;
    std::shared_ptr<logger::Sink> sink;
  };
  const Row rows[] = {{STDOUT_FILENO, logger::StdoutSink()}, {STDERR_FILENO, logger::StderrSink()}};
  for (const auto& r : rows) {
    logger::SetOutput(r.sink);
    // The capture has to be in place before the record is written, and a new one is made for the
    // descriptor of each row.
    CaptureFd cap(r.fd);
    logger::Errorf("to fd {}", r.fd);
    std::string got = cap.Take();
    EXPECT_TRUE(got.starts_with("time=\"")) << got;
    // The message has spaces, so the text layout puts it in quotes.
    EXPECT_TRUE(got.ends_with(fmt::format(" level=error msg=\"to fd {}\"\n", r.fd))) << got;
  }
  // A null output means the standard error stream again.
  logger::SetOutput(nullptr);
  CaptureFd cap(STDERR_FILENO);
  logger::Errorf("back");
  EXPECT_TRUE(cap.Take().ends_with(" level=error msg=back\n"));
}

}  // namespace
