/*
 * Turns text and CBOR into values, and values back into compact or indented text. A text goes
 * first to a hand-written parser; when that declines it, the nesting depth is checked and the
 * library parses the text from the start, so both routes must build the same values and count them
 * alike. With a budget, the count taken by the first attempt is undone before the second. Writing
 * goes through one recursive writer that appends to a caller's string. The decoders at the end
 * move single members into typed variables, and a missing member leaves its target as it was.
 */
#include "service/util/json/json.h"
#include "service/util/json/budget.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace service::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Nesting depth of a JSON text, counted outside strings. Checked before
// parsing so a hostile document cannot exhaust the stack of any recursive
// walk that follows.
bool DepthWithin(std::string_view text, int limit) {
  // The outermost container counts as level 1, so a text with exactly `limit` open brackets
  // passes. Brackets need not match in kind here; that is for the parser to report.
  int depth = 0;
  bool in_string = false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (in_string) {
      // Jump to the next quote or backslash.
      const char* q = p;
      while (q < end && *q != '"' && *q != '\\') ++q;
      // A string that never closes ends the scan with true, so the parser reports the syntax error
      // and the depth limit is not blamed for it.
      if (q >= end) break;
      if (*q == '\\') {
        p = q + 2;
        continue;
      }
      in_string = false;
      p = q + 1;
      continue;
    }
    char c = *p++;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Status Invalid(std::string msg) { return std::unexpected(Error(std::move(msg))); }

// Appends one value, with everything under it, to a string the caller owns. On an error the text
// written so far stays in `out` and `depth` is not wound back, so a Writer is dropped after a
// failure.
struct Writer {
  std::string& out;
  bool pretty = false;  // one member or element per line
  int indent = 0;       // spaces per nesting level when pretty
  int depth = 0;
  // May be null. Offsets given to it count from the start of `out`, including text that was there
  // before this Writer began.
  MarshalObserver* observer = nullptr;

  void Newline(int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * static_cast<size_t>(indent), ' ');
  }

  // The entry for nested values too, so the observer hears of a container after its elements: for
  // [1,2] it gets 1, then 2, then the array. A value that fails to write is not reported.
  Status Write(const Value& v) {
    if (observer == nullptr) return WriteValue(v);
    size_t begin = out.size();
    auto s = WriteValue(v);
    if (s) observer->OnValue(v, begin, out.size());
    return s;
  }

  Status WriteValue(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        out += "null";
        return {};
      case Value::value_t::boolean:
        out += v.get_ref<const Value::boolean_t&>() ? "true" : "false";
        return {};
      case Value::value_t::number_integer: {
        // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run
        // out of room and its error code need not be looked at.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Value::number_integer_t&>());
        out.append(buf, r.ptr);
        return {};
      }
      case Value::value_t::number_unsigned: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Value::number_unsigned_t&>());
        out.append(buf, r.ptr);
        return {};
      }
      case Value::value_t::number_float:
        return WriteDouble(v.get_ref<const Value::number_float_t&>());
      case Value::value_t::string:
        AppendQuoted(out, v.get_ref<const Value::string_t&>());
        return {};
      case Value::value_t::array: {
        const auto& a = v.get_ref<const Value::array_t&>();
        // The same limit as on reading: kMaxDepth nested containers are written, one more is an
        // error. It bounds the recursion for values built in code, which did not pass a parser.
        if (++depth > kMaxDepth) return Invalid("json: unsupported value: nesting too deep");
        out += '[';
        bool first = true;
        for (const auto& e : a) {
          if (!first) out += ',';
          first = false;
          if (pretty) Newline(depth);
          if (auto s = Write(e); !s) return s;
        }
        // An empty array stays "[]" on one line. Otherwise the closing bracket lines up with the
        // line that opened it, one level less than the elements.
        if (pretty && !a.empty()) Newline(depth - 1);
        out += ']';
        --depth;
        return {};
      }
      case Value::value_t::object: {
        const auto& o = v.get_ref<const Value::object_t&>();
        if (++depth > kMaxDepth) return Invalid("json: unsupported value: nesting too deep");
        out += '{';
        bool first = true;
        for (const auto& [k, e] : o) {  // std::map: ascending byte order
          if (!first) out += ',';
          first = false;
          if (pretty) Newline(depth);
          size_t key_begin = out.size();
          AppendQuoted(out, k);
          // The reported range includes the quotes around the key, and any escapes in it, but not
          // the colon.
          if (observer != nullptr) observer->OnKey(k, key_begin, out.size());
          out += ':';
          if (pretty) out += ' ';
          if (auto s = Write(e); !s) return s;
        }
        if (pretty && !o.empty()) Newline(depth - 1);
        out += '}';
        --depth;
        return {};
      }
      // JSON text has no form for raw bytes, so a value holding a CBOR byte string is refused here
      // and not turned into a string.
      case Value::value_t::binary:
        return Invalid("json: unsupported type: binary");
      case Value::value_t::discarded:
        return Invalid("json: unsupported value: discarded");
    }
    return Invalid("json: unsupported value");
  }

  // Writes the shortest digits that read back as the same double. A whole double loses its
  // fraction: 100.0 is written as "100" and is read back as an unsigned integer.
  Status WriteDouble(double d) {
    if (std::isnan(d) || std::isinf(d)) {
      return Invalid(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    char buf[64];
    double a = std::fabs(d);
    std::to_chars_result r;
    // Very small and very large magnitudes take an exponent: 1e21 gives "1e+21", while 1e20 is
    // written out as a 1 and twenty zeros, and 0.000001 stays fixed. Zero is excluded because it
    // is below 1e-6 and would otherwise get an exponent. These bounds also keep the fixed form
    // well within the 64-byte buffer.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    }
    out.append(buf, r.ptr);
    return {};
  }
};

// A direct parser for the small documents every job reads (variables,
// headers, REST answers). It builds exactly the values the library's parser
// builds (positive integers unsigned, negative ones signed, an integer out of
// 64-bit range a double, the last of duplicate keys kept) and gives up on
// anything it does not accept; the library then parses the text again, so
// every error message stays the library's.
class DirectParser {
 public:
  // The text is not copied, so it must outlive the parser. A null budget means that nothing is
  // counted.
  explicit DirectParser(std::string_view s, Budget* budget = nullptr)
      : p_(s.data()), end_(s.data() + s.size()), budget_(budget) {}

  // Whether it gave up because the budget ran out.
  bool over() const { return over_; }

  // False covers a syntax error, too much depth and a spent budget alike; over() tells the last
  // one apart. `out` may then hold a partly built value. The end check makes text after the value,
  // as in "1 2", a failure.
  bool Parse(Value& out) {
    SkipSpace();
    if (!ParseValue(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Counts what a value or member takes; false (and over_) past the budget.
  bool Take(size_t text_bytes, bool member) {
    // Without a budget each value is accepted at no cost, which is how the plain Parse and
    // ParseDirect run.
    if (budget_ == nullptr) return true;
    if (budget_->Take(Budget::Cost(text_bytes, member))) return true;
    over_ = true;
    return false;
  }

  // `depth` is the number of containers already open around this value. The charge for a container
  // is taken before it is built, and its members are charged as they come: {"a":1} takes 16 for
  // the object, 80 for the member and 16 for the number, so 112 bytes and 3 values.
  bool ParseValue(Value& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return Take(0, false) && ParseObject(out, depth + 1);
      case '[': return Take(0, false) && ParseArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!ParseString(text)) return false;
        // A string's size is known only once its escapes are decoded, so it is charged after it is
        // read but before it enters the result.
        if (!Take(text.size(), false)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return Take(0, false) && Literal("true", out, Value(true));
      case 'f': return Take(0, false) && Literal("false", out, Value(false));
      case 'n': return Take(0, false) && Literal("null", out, Value(nullptr));
      default: return Take(0, false) && ParseNumber(out);
    }
  }

  // Compares the length first so that memcmp stays inside the text. It does not look at what
  // follows the word: "truex" matches here and fails in the caller, which finds an "x" where a
  // comma, a closing bracket or the end must be.
  bool Literal(std::string_view word, Value& out, Value v) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  bool ParseObject(Value& out, int depth) {
    // Gives up before recursing further. The caller then runs DepthWithin, which turns this into
    // the error that names the limit.
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Value::object();
    // Points into the object that `out` owns. Members are parsed into a separate `v`, so `out` is
    // not reassigned while this reference is in use.
    auto& members = out.get_ref<Value::object_t&>();
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return false;
      std::string key;
      if (!ParseString(key)) return false;
      // Charges the member itself; its value is charged again by ParseValue. A repeated key is
      // charged each time, though one member remains.
      if (!Take(key.size(), true)) return false;
      SkipSpace();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      Value v;
      if (!ParseValue(v, depth)) return false;
      // Replaces an earlier member of the same name, so {"a":1,"a":2} gives 2. A plain insert
      // would keep the first and differ from the library's result.
      members.insert_or_assign(std::move(key), std::move(v));
      SkipSpace();
      if (p_ >= end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      // After a comma the loop expects another key, so a trailing comma as in {"a":1,} fails at
      // the closing brace.
      ++p_;
      SkipSpace();
    }
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The element is built in place inside the array. Nested parsing writes to that element and
      // does not touch `items`, so the reference stays valid until the next emplace_back.
      items.emplace_back();
      if (!ParseValue(items.back(), depth)) return false;
      SkipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  bool Hex4(uint32_t& out) {
    int v = json::Hex4(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    if (v < 0) return false;
    out = static_cast<uint32_t>(v);
    p_ += 4;
    return true;
  }

  // Takes a code point up to U+10FFFF that is not a surrogate, which ParseString has made sure of.
  // U+20AC lands in the three-byte branch and gives E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Expects p_ on the opening quote and leaves it just past the closing one. Plain ASCII is copied
  // in runs; a quote, backslash, control byte or non-ASCII byte ends the run and is handled below.
  bool ParseString(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // A raw control byte, such as a line break inside a string, is not valid JSON; it has to
      // come as an escape.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // Raw multi-byte characters are copied unchanged once checked, so the strings built here
        // hold valid UTF-8.
        size_t n = Utf8Length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash escape.
      if (++p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          // A low surrogate with no high one before it is no character, so the text is left to the
          // library to judge.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // Checks the JSON grammar itself, because from_chars alone would take forms that JSON forbids,
  // such as "1." or "01".
  bool ParseNumber(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) return false;
    // After a leading zero no more digits are read. In "01" the 1 is left over and makes the
    // caller fail.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    // The sign picks the type: 5 becomes unsigned, -5 signed. When from_chars reports a number too
    // large for 64 bits, such as 18446744073709551616, control falls through to the double below.
    if (integral) {
      if (negative) {
        int64_t v = 0;
        auto [q, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && q == p_) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto [q, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && q == p_) {
          out = v;
          return true;
        }
      }
    }
    // A fraction, an exponent or an integer beyond 64 bits: a double. Out
    // of range (either way) is left to the library's rules.
    double d = 0;
    auto [q, ec] = std::from_chars(start, p_, d);
    // 1e400 ends here: it fits no double, so the parser gives up and the library reads the text
    // again.
    if (ec != std::errc() || q != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  Budget* budget_;
  // Set by Take alone. Parse relies on it to tell a spent budget from text that the library should
  // try.
  bool over_ = false;
};

// Thrown from the library parser's callback to stop it at the budget.
struct BudgetSpent {};

// Counts the library's values against a budget while it builds them.
class BudgetSax : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  // The base class's methods are hidden, not overridden, so the parser must be handed a BudgetSax
  // pointer; through a base pointer nothing would be counted. Charging comes first in each method,
  // so a value past the budget is not added.
  BudgetSax(Value& out, Budget& budget) : json_sax_dom_parser(out, false), budget_(budget) {}
  bool null() { return Take(0) && json_sax_dom_parser::null(); }
  bool boolean(bool v) { return Take(0) && json_sax_dom_parser::boolean(v); }
  bool number_integer(Value::number_integer_t v) { return Take(0) && json_sax_dom_parser::number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return Take(0) && json_sax_dom_parser::number_unsigned(v); }
  bool number_float(Value::number_float_t v, const std::string& s) {
    return Take(0) && json_sax_dom_parser::number_float(v, s);
  }
  bool string(std::string& v) { return Take(v.size()) && json_sax_dom_parser::string(v); }
  bool binary(Value::binary_t& v) { return Take(v.size()) && json_sax_dom_parser::binary(v); }
  bool start_object(std::size_t n) { return Take(0) && json_sax_dom_parser::start_object(n); }
  // Does not go through Take, which charges for a plain value; a key costs the extra 64 of an
  // object member, as in the direct parser.
  bool key(std::string& k) {
    if (!budget_.Take(Budget::Cost(k.size(), true))) return Spent();
    return json_sax_dom_parser::key(k);
  }
  bool start_array(std::size_t n) { return Take(0) && json_sax_dom_parser::start_array(n); }
  // Keeps the message for the caller and stops the parse by returning false, so syntax errors
  // arrive as a result and not as an exception.
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
    error_ = e.what();
    (void)pos;
    (void)token;
    return false;
  }

  bool spent() const { return spent_; }
  const std::string& error() const { return error_; }

 private:
  bool Take(size_t bytes) { return budget_.Take(Budget::Cost(bytes, false)) || Spent(); }
  // Returning false makes the library stop at once. The flag is what separates this stop from a
  // syntax error.
  bool Spent() {
    spent_ = true;
    return false;
  }

  Budget& budget_;
  bool spent_ = false;
  std::string error_;
};

std::string LibraryText(std::string_view what) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return "json: " + std::string(what);
}

}  // namespace

// The counts include the value that did not fit, since Take adds before it compares; they can
// therefore exceed the limits they are shown with.
Error Budget::Over() const {
  return Error(fmt::format("over the job's budget of {} values and {} bytes ({} values, {} bytes taken)", most_values_,
                           most_bytes_, values_, bytes_),
               errors::Kind::kJobLimit);
}

Result<Value> Parse(std::string_view text, Budget& budget) {
  // A copy of the counts as they stood before this text, for the second attempt. Without it, the
  // part that the direct parser read before giving up would be charged twice.
  const Budget before = budget;
  Value direct;
  DirectParser parser(text, &budget);
  if (parser.Parse(direct)) return direct;
  // Checked before the fallback: once the budget is spent, a second parse would only do the same
  // work again. The budget is not restored here, so later documents of the same job are refused
  // too.
  if (parser.over()) return std::unexpected(budget.Over());
  if (!DepthWithin(text, kMaxDepth)) {
    return std::unexpected(Error(fmt::format("json: nesting deeper than {} levels", kMaxDepth)));
  }
  // The library's parser, counted while it builds: the direct parser gave up
  // on something it does not take, before the budget ran out. What it counted
  // goes back first.
  budget = before;
  Value out;
  BudgetSax sax(out, budget);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax);
  } catch (const Value::exception& e) {
    return std::unexpected(Error(LibraryText(e.what())));
  }
  // Must come before the test of `ok`: a spent budget also makes sax_parse return false, but with
  // no message, and the error would then be a bare "json: ".
  if (sax.spent()) return std::unexpected(budget.Over());
  if (!ok) return std::unexpected(Error(LibraryText(sax.error())));
  return out;
}

Result<Value> FromCbor(const uint8_t* data, size_t size, Budget& budget) {
  Value out;
  BudgetSax sax(out, budget);
  bool ok = false;
  try {
    // The last argument asks for strict reading, which makes bytes after the first complete value
    // an error.
    ok = Value::sax_parse(data, data + size, &sax, nlohmann::detail::input_format_t::cbor, true);
  } catch (const Value::exception& e) {
    return std::unexpected(Error(LibraryText(e.what())));
  }
  if (sax.spent()) return std::unexpected(budget.Over());
  if (!ok) return std::unexpected(Error(LibraryText(sax.error())));
  return out;
}

// Length of the multi-byte character that starts at `i`, or 0 when it is malformed or cut short.
// `i` must be inside `s`, as its byte is read unchecked. ASCII bytes also give 0, so callers
// handle those first. C0, C1 and F5 to FF cannot start a character and fall through to the end.
size_t Utf8Length(std::string_view s, size_t i) {
  auto left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  unsigned char c = at(0);
  if (in(c, 0xC2, 0xDF)) return left >= 2 && in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    // E0 would be overlong below A0; ED would be a surrogate from A0.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    // F0 would be overlong below 90; F4 would pass U+10FFFF from 90.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Byte offset of the first malformed sequence, or npos when the text is valid UTF-8; an empty text
// is valid.
size_t InvalidUtf8At(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Value of the first four hex digits in either case, or -1 when there are fewer than four or one
// is not a digit. What follows them is ignored. "00e9" gives 14 * 16 + 9 = 233.
int Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Copies unchanged stretches in one go: `start` marks the first byte not yet copied, and each
// escape first flushes the bytes before it, then moves `start` past itself.
void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    // One bad byte becomes one U+FFFD and the scan resumes at the next byte, so valid text right
    // after it is kept. The output is therefore valid UTF-8 whatever the input, but the original
    // byte is lost.
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 end lines in ECMAScript; escape them like HTML-safe writers do.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; they differ in the lowest bit, which the mask
      // 0xFE removes so that one test catches both.
      out.append(s.data() + start, i - start);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// The same number format as in marshalled text; NaN and the infinities give an error.
Result<std::string> FormatDouble(double d) {
  std::string out;
  Writer w{out};
  if (auto s = w.WriteDouble(d); !s) return std::unexpected(s.error());
  return out;
}

// One attempt without the library behind it: false does not prove the text invalid, and `out` may
// then hold part of a value.
bool ParseDirect(std::string_view text, Value& out) { return DirectParser(text).Parse(out); }

Result<Value> Parse(std::string_view text) {
  // The direct parser keeps to the depth limit itself.
  Value direct;
  if (DirectParser(text).Parse(direct)) return direct;
  // Guards the library parser and the walks that come after it. It runs only when the direct
  // parser gave up, so ordinary texts are not scanned twice.
  if (!DepthWithin(text, kMaxDepth)) {
    return std::unexpected(Error(fmt::format("json: nesting deeper than {} levels", kMaxDepth)));
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::unexpected(Error("json: " + std::string(what)));
  }
}

// `out` changes only on success.
Status Unmarshal(std::string_view text, Value& out) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Appends after whatever `out` already holds. On an error the partial text stays there, so a
// caller that goes on using the string has to cut it back.
Status AppendMarshal(std::string& out, const Value& v, MarshalObserver* observer) {
  Writer w{out};
  w.observer = observer;
  return w.Write(v);
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (auto s = AppendMarshal(out, v); !s) return std::unexpected(s.error());
  return out;
}

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  if (!prefix.empty()) return std::unexpected(Error("json: MarshalIndent takes no prefix"));
  for (char c : indent) {
    if (c != ' ') return std::unexpected(Error("json: MarshalIndent indent must be spaces"));
  }
  std::string out;
  // Only the number of spaces is kept. An empty `indent` still puts members and elements on lines
  // of their own, without leading spaces.
  Writer w{out, true, static_cast<int>(indent.size())};
  if (auto s = w.Write(v); !s) return std::unexpected(s.error());
  return out;
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

Error TypeError(const Value& v, std::string_view field, std::string_view want) {
  if (field.empty()) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), want));
  }
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, want));
}

// An exact name wins; otherwise the first match without regard to ASCII case, in byte order of the
// keys: with "ID" and "Id" present, "id" finds "ID". The result points into `obj` and is null when
// it is no object or has no such member. A member holding JSON null gives a pointer to that null.
const Value* Member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto& o = obj.get_ref<const Value::object_t&>();
  if (auto it = o.find(std::string(name)); it != o.end()) return &it->second;
  for (const auto& [k, v] : o) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      unsigned char a = static_cast<unsigned char>(k[i]), b = static_cast<unsigned char>(name[i]);
      // Bytes outside ASCII must be equal, so case is not folded in other alphabets.
      if (a < 0x80 && b < 0x80) {
        same = std::tolower(a) == std::tolower(b);
      } else {
        same = a == b;
      }
    }
    if (same) return &v;
  }
  return nullptr;
}

namespace {
template <class Int>
Status DecodeInteger(const Value* v, Int& out, std::string_view field, std::string_view name) {
  // A missing member and a JSON null both succeed and leave `out` alone, so a default set
  // beforehand survives.
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // Unsigned values are compared as unsigned; read as int64_t, those above its maximum would
    // turn negative. 3000000000 into an int32_t is refused here.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return std::unexpected(Error(fmt::format("json: cannot unmarshal number {} into field {} of type {}", u, field, name)));
      }
      out = static_cast<Int>(u);
      return {};
    }
    auto i = v->get<int64_t>();
    // A value built in code can be signed and positive, so both ends are checked. The `i > 0` test
    // keeps a negative number from becoming a huge one in the cast. For uint64_t the minimum is 0,
    // so -1 is refused.
    if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))) {
      return std::unexpected(Error(fmt::format("json: cannot unmarshal number {} into field {} of type {}", i, field, name)));
    }
    out = static_cast<Int>(i);
    return {};
  }
  // The parsers make a double of a number written with a fraction or exponent, so 1e3 arrives as
  // 1000.0 and is taken as 1000, while 2.5 is refused.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        d <= static_cast<double>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(d);
      return {};
    }
    return std::unexpected(Error(fmt::format("json: cannot unmarshal number {} into field {} of type {}", d, field, name)));
  }
  return std::unexpected(TypeError(*v, field, name));
}
}  // namespace

Status Decode(const Value* v, std::string& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(TypeError(*v, field, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}
Status Decode(const Value* v, int64_t& out, std::string_view field) { return DecodeInteger(v, out, field, "int64"); }
Status Decode(const Value* v, int32_t& out, std::string_view field) { return DecodeInteger(v, out, field, "int32"); }
Status Decode(const Value* v, uint64_t& out, std::string_view field) { return DecodeInteger(v, out, field, "uint64"); }
// Takes integers as well; those beyond 2^53 may be rounded.
Status Decode(const Value* v, double& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return std::unexpected(TypeError(*v, field, "float64"));
  out = v->get<double>();
  return {};
}
Status Decode(const Value* v, bool& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return std::unexpected(TypeError(*v, field, "bool"));
  out = v->get<bool>();
  return {};
}
Status Decode(const Value* v, std::vector<std::string>& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(TypeError(*v, field, "[]string"));
  // Built aside and moved at the end, so a bad element leaves `out` as it was. A null element
  // becomes an empty string, and a successful decode replaces the old contents.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    std::string s;
    if (!e.is_null() && !e.is_string()) return std::unexpected(TypeError(e, field, "string"));
    if (e.is_string()) s = e.get_ref<const std::string&>();
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}
// Unlike the other overloads, a JSON null is copied into `out`; only a missing member leaves it
// unchanged.
Status Decode(const Value* v, Value& out, std::string_view) {
  if (v == nullptr) return {};
  out = *v;
  return {};
}
Status Decode(const Value* v, std::map<std::string, Value>& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return std::unexpected(TypeError(*v, field, "map[string]interface {}"));
  // Merges into the map: keys already in `out` and not in the object stay, and those in both are
  // overwritten.
  for (const auto& [k, e] : v->items()) out[k] = e;
  return {};
}

// Copies by writing `src` as text and parsing it, so the copy is what a reader of that text would
// see: 100.0 comes back as an integer, malformed UTF-8 as U+FFFD, and a NaN or binary value makes
// it fail. `dst` is assigned last, so a failure leaves it unchanged.
Status CopyByJson(Value* dst, const Value* src) {
  if (dst == nullptr) return std::unexpected(Error("dst cannot be nil"));
  if (src == nullptr || src->is_null()) return std::unexpected(Error("src cannot be nil"));
  auto text = Marshal(*src);
  if (!text) return std::unexpected(Error("unable to marshal src: " + text.error().message()));
  auto v = Parse(*text);
  if (!v) return std::unexpected(Error("unable to unmarshal into dst: " + v.error().message()));
  *dst = std::move(*v);
  return {};
}

}  // namespace service::json
