/*
 * Checks the JSON helpers in both directions: values are marshalled and compared with exact text,
 * while texts are parsed, decoded into records or refused with an error that is checked. The
 * direct parser is tested against the JSON library: one text goes through both and the two trees
 * are compared kind by kind, on fixed texts first, then on random documents and damaged copies.
 * The budget tests run a text through Parse and, where it is valid, its CBOR form through
 * FromCbor. Each of those runs gets its own Budget, because counts add up inside the object from
 * one document to the next.
 */
#include "service/util/json/json.h"
#include "service/util/json/budget.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace json = service::json;
using json::Value;

namespace {

// A failed marshal is reported here and yields an empty string, so the caller's comparison can
// still run instead of reading a result that holds no value.
std::string M(const Value& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : "";
}

TEST(JsonMarshalTest, OutputRules) {
  struct Row {
    Value in;
    std::string out;
  };
  const Row rows[] = {
      {Value::parse(R"({"b":1,"a":2,"c":3})"), R"({"a":2,"b":1,"c":3})"},
      {Value("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {Value("q\"\\\n\t\x01"), R"("q\"\\\n\t\u0001")"},
      {Value("中文\xe2\x80\xa8"), "\"中文\\u2028\""},
      {Value("bad\xff"), R"("bad\ufffd")"},
      {Value(0.0000001), "1e-07"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(100.0), "100"},
      {Value(1.5), "1.5"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(-0.0), "-0"},
      {Value(0.000001), "0.000001"},
      {Value(123456789.125), "123456789.125"},
      {Value::parse("[1,true,null,\"x\",{}]"), R"([1,true,null,"x",{}])"},
  };
  for (const auto& r : rows) EXPECT_EQ(M(r.in), r.out) << r.in.dump();
}

TEST(JsonMarshalTest, LargeIntegersRoundTripExactly) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; read as a double it
  // would come back as 9007199254740992. The other two single numbers are the ends of the int64_t
  // and uint64_t ranges, so integers have to stay integers from Parse to Marshal.
  for (std::string text : {"9007199254740993", "-9223372036854775808", "18446744073709551615",
                           R"({"id":1234567890123456789,"n":[9007199254740993]})"}) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(M(*v), text);
  }
}

TEST(JsonMarshalTest, NonFiniteNumbersFail) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The number sits inside an object so that the failure has to travel out of a nested value,
    // not just from the top one.
    Value v = Value::object();
    v["x"] = d;
    auto r = json::Marshal(v);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("unsupported value"), std::string::npos);
  }
}

TEST(JsonMarshalTest, IndentOneSpace) {
  // Empty containers stay on one line as [] and {}, while filled ones put each element on its own
  // line. Member order and the escaping of < are the same as in the compact form.
  auto v = Value::parse(R"({"b":[1,2],"a":{"x":"<"},"e":[],"o":{}})");
  auto r = json::MarshalIndent(v, "", " ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "{\n"
            " \"a\": {\n"
            "  \"x\": \"\\u003c\"\n"
            " },\n"
            " \"b\": [\n"
            "  1,\n"
            "  2\n"
            " ],\n"
            " \"e\": [],\n"
            " \"o\": {}\n"
            "}");
  // A second width shows that the indent string is repeated once per level: the 1 is two levels
  // deep and gets four spaces.
  auto two = json::MarshalIndent(Value::parse(R"({"a":[1]})"), "", "  ");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(JsonParseTest, BadInputIsAnError) {
  // The last text is a string holding a byte that is not UTF-8. Marshal replaces such a byte, but
  // Parse refuses it.
  for (std::string text : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\" 1}", "\"\xff\""}) {
    auto v = json::Parse(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      EXPECT_TRUE(v.error().message().starts_with("json: ")) << v.error().message();
    }
  }
}

TEST(JsonParseTest, DeepNestingIsRefused) {
  // One bracket more than kMaxDepth is refused, and exactly kMaxDepth, tested at the end, is
  // accepted. The text is balanced, so depth is the one reason to refuse it.
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  auto v = json::Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("nesting"), std::string::npos);
  // Brackets inside strings do not count.
  std::string inside = "[\"" + std::string(5000, '[') + "\\\"\"]";
  // The string ends with an escaped quote before its real closing quote. A depth scan that took
  // the escaped quote for the end of the string would lose track of what is inside it.
  EXPECT_TRUE(json::Parse(inside));
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::Parse(ok));
}

TEST(JsonParseTest, UntypedNumbers) {
  auto v = json::Parse(R"({"f":1.5,"i":3})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_DOUBLE_EQ((*v)["f"].get<double>(), 1.5);
  EXPECT_EQ(M(*v), R"({"f":1.5,"i":3})");
}

// Target record for the decoding tests. Count starts at 0 and the other members start empty, which
// is what remains when a text does not name them.
struct Rec {
  std::string ID;
  int64_t Count = 0;
  std::vector<std::string> Keys;
};

// Lives in the same namespace as Rec, so argument-dependent lookup can find it from a template in
// another namespace. Members are decoded straight into r in order and the first error ends the
// work, so r may be partly filled after a failure.
json::Status FromJson(const Value& v, Rec& r) {
  if (!v.is_object()) return std::unexpected(json::TypeError(v, "", "Rec"));
  // The last argument is the name that error messages give for the field, as in "field id of type
  // string". An absent member is no error: the tests below decode records that have no keys.
  if (auto s = json::Decode(json::Member(v, "id"), r.ID, "id"); !s) return s;
  if (auto s = json::Decode(json::Member(v, "count"), r.Count, "count"); !s) return s;
  return json::Decode(json::Member(v, "keys"), r.Keys, "keys");
}

TEST(JsonRecordTest, CaseInsensitiveMembersAndUnknownIgnored) {
  // The third text writes the count as 2.0: a number with a zero fraction is accepted for an
  // integer field, while 1.5 is refused in the next test.
  for (std::string text : {R"({"id":"a","count":2})", R"({"Id":"a","COUNT":2,"other":[1]})",
                           R"({"ID":"a","Count":2.0})"}) {
    Rec r;
    auto s = json::Unmarshal(text, r);
    ASSERT_TRUE(s) << text << ": " << s.error().message();
    EXPECT_EQ(r.ID, "a");
    EXPECT_EQ(r.Count, 2);
  }
  // An exact match wins over a case-insensitive one.
  Rec r;
  // The competing "ID" comes first both in the text and in byte order, so taking the first
  // case-insensitive match would give "upper".
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"upper","id":"exact"})", r));
  EXPECT_EQ(r.ID, "exact");
}

TEST(JsonRecordTest, WrongKindsAreErrors) {
  Rec r;
  // One record serves all four calls, since just the errors matter here. 99999999999999999999 is
  // beyond even uint64_t, so it cannot fit Count and must be refused, not wrapped or cut.
  auto s = json::Unmarshal(R"({"id":5})", r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal number into field id of type string");
  EXPECT_FALSE(json::Unmarshal(R"({"count":1.5})", r));
  EXPECT_FALSE(json::Unmarshal(R"({"keys":"a"})", r));
  EXPECT_FALSE(json::Unmarshal(R"({"count":99999999999999999999})", r));
}

TEST(JsonCopyTest, CopyByJsonMessages) {
  // The copy goes through JSON text, so Rec's decoding rules apply: the member x, which Rec lacks,
  // is dropped, and the second element keeps an empty Keys.
  Value src = Value::parse(R"([{"id":"d1","keys":["a","b"],"x":1},{"id":"d2"}])");
  std::vector<Rec> out;
  ASSERT_TRUE(json::CopyByJson(&out, &src));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(out[1].Keys.empty());

  // Null pointers are reported before any marshalling. The cast gives the null a type, as a bare
  // nullptr would not say what the destination is. With both pointers null, as in the third call,
  // dst is the one reported.
  EXPECT_EQ(json::CopyByJson(static_cast<std::vector<Rec>*>(nullptr), &src).error().message(),
            "dst cannot be nil");
  EXPECT_EQ(json::CopyByJson(&out, nullptr).error().message(), "src cannot be nil");
  EXPECT_EQ(json::CopyByJson(static_cast<Value*>(nullptr), nullptr).error().message(),
            "dst cannot be nil");

  // NaN has no JSON form, so this fails in the first stage; the object below marshals well and
  // fails in the second, when it meets a vector. The message prefix tells the two stages apart.
  Value nan = Value::array({std::nan("")});
  auto m = json::CopyByJson(&out, &nan);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("unable to marshal src: json: unsupported value"));

  Value obj = Value::parse(R"({"id":"x"})");
  auto u = json::CopyByJson(&out, &obj);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(),
            "unable to unmarshal into dst: json: cannot unmarshal object into value of type array");
}

// The direct parser against the library's own: the same kinds of values all
// the way down (unsigned, signed and double numbers kept apart, -0.0 too),
// and nothing accepted that the library refuses.

bool SameTree(const Value& a, const Value& b) {
  // The kinds are compared first because the library's == treats numbers of different kinds as
  // equal: integer 1 equals double 1.0 there, and a parser that chose the wrong kind would go
  // unnoticed.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both iterators move together. Equal sizes, checked above, keep j from running past its
      // end, and objects hold their members in key order, so the order in the text does not
      // matter.
      auto i = a.begin();
      auto j = b.begin();
      for (; i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !SameTree(*i, *j)) return false;
      }
      return true;
    }
    case Value::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameTree(a[i], b[i])) return false;
      }
      return true;
    case Value::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      // The bytes are compared because == calls 0.0 and -0.0 equal, and the sign has to survive
      // parsing.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return a == b;
  }
}

// What the library makes of a text: the value, or nothing when it refuses it.
std::optional<Value> Library(std::string_view text) {
  // The null is the absent parser callback and false turns exceptions off; a refused text then
  // gives a discarded value, which is turned into nullopt.
  Value v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

TEST(JsonParseDirectTest, BuildsWhatTheLibraryBuilds) {
  // The long integers step over each range: 9223372036854775807 is the largest int64_t, the next
  // one needs uint64_t, and 18446744073709551616 fits neither. The same is done below zero. In the
  // row with nested members, "a" occurs twice, so the direct parser must settle a duplicate name
  // the way the library does.
  const std::vector<std::string> texts = {
      "{}", "[]", " \n\t{ \"a\" : [ 1 , 2 ] } \r\n", "null", "true", "false", "\"\"", "0", "-0", "-0.0", "7",
      "1.5", "-2.25e-3", "1E+2", "1e5", "4.9e-324", "1.7976931348623157e308", "9223372036854775807",
      "9223372036854775808", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890",
      R"({"b":1,"a":{"c":[true,false,null,"x"]},"a":2})",
      R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u4e2d\ud83d\ude00", "中文 ü 😀", "\u0000"])",
      R"({"#project":"p1","n":1,"list":[{"v":1},{"v":2.5}],"t":"2024-01-02T03:04:05Z"})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Value direct;
    ASSERT_TRUE(json::ParseDirect(text, direct));
    auto lib = Library(text);
    ASSERT_TRUE(lib.has_value());
    EXPECT_TRUE(SameTree(direct, *lib)) << direct.dump() << " vs " << lib->dump();
  }
}

TEST(JsonParseDirectTest, LeavesTheRestToTheLibrary) {
  // Refused by both, or read by the library under rules of its own (a byte
  // order mark, a double that underflows): Parse gives the library's answer.
  const std::vector<std::string> texts = {
      "", " ", "{", "}", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", "01", "1.", ".5", "-", "+1", "1e",
      "1e+", "tru", "nul", "[1] x", R"("\x")", "\"\t\"", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe4\xb8\"", "\"abc", "1e400", "-1e400",
      "1e-400", "\xef\xbb\xbf{\"a\":1}",
  };
  // The direct parser must decline each text, yet Parse has to end where the library does: both
  // fail, or both succeed with the same tree. The byte strings cover UTF-8 that is overlong,
  // encodes a surrogate, lies above U+10FFFF or breaks off early.
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Value direct;
    EXPECT_FALSE(json::ParseDirect(text, direct));
    auto parsed = json::Parse(text);
    auto lib = Library(text);
    ASSERT_EQ(parsed.has_value(), lib.has_value());
    if (lib) {
      EXPECT_TRUE(SameTree(*parsed, *lib));
    }
  }
}

// Random documents written both ways, then damaged byte by byte: whatever
// the direct parser accepts, the library accepts and reads the same.
TEST(JsonParseDirectTest, RandomDocumentsAndDamagedCopies) {
  // A fixed seed makes the run repeatable, so a failing document comes up again on the next run.
  std::mt19937_64 rng(20261216);
  // Gives a number from 0 to n - 1; n must be above zero, as it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const std::vector<std::string> pieces = {"a", "é", "中", "😀", "\"", "\\", "\n", std::string(1, '\x01'), "<&>", "\x7f"};
  // Held in a std::function so that the lambda can call itself through the captured name.
  std::function<Value(int)> make = [&](int depth) -> Value {
    // Cases 6 and up build containers. From depth 4 on the draw is 0 to 5, which leaves scalars
    // alone and ends the recursion; with at most three children each, documents stay small.
    switch (depth > 3 ? pick(6) : pick(8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<int64_t>(rng());
      case 3: return rng();
      case 4: {
        double d;
        // Random bits reach subnormal and extreme doubles that a plain random range would hardly
        // hit. Infinities and NaN also come up and are replaced, since JSON text cannot carry
        // them.
        uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
        return std::isfinite(d) ? Value(d) : Value(pick(1000) / 7.0);
      }
      case 5: {
        std::string s;
        for (int i = pick(6); i > 0; --i) s += pieces[static_cast<size_t>(pick(static_cast<int>(pieces.size())))];
        return s;
      }
      case 6: {
        Value a = Value::array();
        for (int i = pick(4); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        for (int i = pick(4); i > 0; --i) {
          // Just five names exist, so a later member can overwrite an earlier one and the object
          // may end up with fewer members than were drawn.
          std::string key = "k";
          key += std::to_string(pick(5));
          o[key] = make(depth + 1);
        }
        return o;
      }
    }
  };
  int accepted_damaged = 0;
  for (int round = 0; round < 500; ++round) {
    Value v = make(0);
    for (const std::string& text : {v.dump(), M(v)}) {
      Value direct;
      ASSERT_TRUE(json::ParseDirect(text, direct)) << text;
      auto lib = Library(text);
      ASSERT_TRUE(lib.has_value()) << text;
      ASSERT_TRUE(SameTree(direct, *lib)) << text;
      for (int m = 0; m < 10; ++m) {
        std::string damaged = text;
        // A JSON text has at least one character, so pick does not get zero here.
        size_t at = static_cast<size_t>(pick(static_cast<int>(damaged.size())));
        switch (pick(3)) {
          case 0: damaged[at] = static_cast<char>(rng()); break;
          // The literal holds 13 characters, so pick(13) reaches all of them but not the
          // terminating null. They are mostly JSON punctuation and number parts, which give
          // near-valid texts more often than random bytes do.
          case 1: damaged.insert(at, 1, "{}[],:\"\\0-e.u"[pick(13)]); break;
          default: damaged.erase(at, 1);
        }
        Value d;
        // Declining a damaged text proves nothing wrong, as the library may still read it; just
        // the accepted ones are held against the library.
        if (!json::ParseDirect(damaged, d)) continue;
        ++accepted_damaged;
        auto l = Library(damaged);
        ASSERT_TRUE(l.has_value()) << damaged;
        ASSERT_TRUE(SameTree(d, *l)) << damaged;
      }
    }
  }
  EXPECT_GT(accepted_damaged, 0);  // the damage left some documents valid
}

}  // namespace

namespace service::json {
namespace {

// A budget counts values and their estimated memory while a document is
// decoded, from text (the direct parser, or the library's where the direct
// one gives up) or from CBOR; past it, decoding stops with the budget's
// error, and below it the value is the one the plain decoder builds.
TEST(JsonBudgetTest, DecodingStopsAtTheBudget) {
  const std::string long_text(100, 'x');
  // The last two members are compared just for rows that fit; the others carry zeros there.
  struct Case {
    std::string text;
    uint64_t values;  // the budget
    uint64_t bytes;
    bool fits;
    uint64_t counted_values;  // when it fits
    uint64_t counted_bytes;
  };
  // A value costs 16 bytes and a member name 80, so {"a":1} is 3 values and 16 + 80 + 16 = 112
  // bytes: it passes with 1000 and fails with 100. Limits are inclusive, as [1,2,3] needs 4 values
  // and fits in 4. The long string costs 16 + 101 = 117 and fails at 116.
  const Case cases[] = {
      {"1", 1, 16, true, 1, 16},
      {"1", 0, 1000, false, 0, 0},
      {"[1,2,3]", 4, 1000, true, 4, 64},
      {"[1,2,3]", 3, 1000, false, 0, 0},
      {R"({"a":1})", 10, 1000, true, 3, 16 + 80 + 16},
      {R"({"a":1})", 10, 100, false, 0, 0},
      // Long strings count their text, short ones only their value.
      {"\"" + long_text + "\"", 1, 16 + 101, true, 1, 117},
      {"\"" + long_text + "\"", 1, 116, false, 0, 0},
      {R"(["short"])", 2, 32, true, 2, 32},
      // Left to the library's parser by the direct one (an escape it does
      // not take, a number out of its range), counted all the same.
      {R"(["\u0000", 1e400])", 3, 1000, false, 0, 0},
      {"[1, 2, 3 ", 10, 1000, false, 0, 0},
      // Eight values: the member name counts as one.
      {R"([0.5, "\ud83d\ude00", {"k": [true, null]}])", 8, 1000, true, 8, 7 * 16 + 80},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Budget budget(tc.values, tc.bytes);
    auto v = Parse(tc.text, budget);
    // The same text without a budget tells what to expect below: the value to match, or a syntax
    // error that must come through unchanged.
    auto plain = Parse(tc.text);
    if (tc.fits) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(v->dump(), plain->dump());
      EXPECT_EQ(budget.values(), tc.counted_values);
      EXPECT_EQ(budget.bytes(), tc.counted_bytes);
      // The same value from CBOR counts the same.
      auto cbor = Value::to_cbor(*plain);
      // A new budget, because the first one has already been charged for the text form.
      Budget again(tc.values, tc.bytes);
      auto back = FromCbor(cbor.data(), cbor.size(), again);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(back->dump(), plain->dump());
      EXPECT_EQ(again.values(), tc.counted_values);
      EXPECT_EQ(again.bytes(), tc.counted_bytes);
      continue;
    }
    ASSERT_FALSE(v.has_value());
    if (!plain) {
      // A syntax error stays the plain decoder's error.
      EXPECT_EQ(v.error().message(), plain.error().message());
      continue;
    }
    EXPECT_TRUE(v.error().is(errors::Kind::kJobLimit)) << v.error().message();
    EXPECT_TRUE(v.error().message().starts_with("over the job's budget of ")) << v.error().message();
    // A text refused for its size must be refused as CBOR too, so switching the format does not
    // get around the limit.
    auto cbor = Value::to_cbor(*plain);
    Budget again(tc.values, tc.bytes);
    auto back = FromCbor(cbor.data(), cbor.size(), again);
    ASSERT_FALSE(back.has_value());
    EXPECT_TRUE(back.error().is(errors::Kind::kJobLimit));
  }
}

// One budget for a job: what one document took is not there for the next.
// A large document is refused early, having counted little more than the
// budget.
TEST(JsonBudgetTest, OneBudgetAcrossDocumentsAndStopsEarly) {
  // Each array of four numbers is 5 values with the array itself, so two of them use up the 10
  // exactly and the third document has nothing left.
  Budget budget(10, 1 << 20);
  ASSERT_TRUE(Parse("[1,2,3,4]", budget).has_value());
  ASSERT_TRUE(Parse("[1,2,3,4]", budget).has_value());
  EXPECT_FALSE(Parse("[1,2]", budget).has_value());

  std::string big = "[";
  for (int i = 0; i < 200000; ++i) big += i == 0 ? "\"\"" : ",\"\"";
  big += "]";
  // The text holds 200001 values. At 16 bytes each, the value limit of 1000 is reached long before
  // the byte limit of 1 << 20.
  Budget small(1000, 1 << 20);
  auto v = Parse(big, small);
  ASSERT_FALSE(v.has_value());
  // The value that goes over the limit is itself counted, hence 1001 and not 1000.
  EXPECT_LE(small.values(), 1001u);
  auto cbor = Value::to_cbor(Value::parse(big));
  Budget small2(1000, 1 << 20);
  ASSERT_FALSE(FromCbor(cbor.data(), cbor.size(), small2).has_value());
  EXPECT_LE(small2.values(), 1001u);
  // Damaged CBOR is an error of its own.
  Budget any;
  const uint8_t damaged[] = {0x82, 0x01};
  auto d = FromCbor(damaged, sizeof damaged, any);
  ASSERT_FALSE(d.has_value());
  // The error kind is what lets a caller tell malformed input from a document that ran over its
  // budget.
  EXPECT_FALSE(d.error().is(errors::Kind::kJobLimit));
}

}  // namespace
}  // namespace service::json
