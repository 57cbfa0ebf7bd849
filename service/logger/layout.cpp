/*
 * Lays out one log record as a text line or a JSON object, appending to a string the caller owns.
 * Both layouts pass the fields through Items, which renames those that clash with the record's own
 * names, and then write the values by their own quoting and number rules. They depend on fields
 * being in name order, as SetField keeps them, because Items sorts again only after a rename and
 * the JSON layout merges two sorted lists.
 */
#include "service/logger/layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "service/util/json/json.h"

namespace service::logger {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the UTF-8 sequence at s[i]; returns its length and sets r, or 0 for
// an invalid sequence. Validity is the codec's check.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n = json::Utf8Length(s, i);
  if (n == 0) return 0;
  // The lead byte's payload bits for a sequence of 2, 3 or 4 bytes.
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  // U+20AC arrives as E2 82 AC: 0xE2 & 0x0F is 2, then 2 << 6 | 0x02 gives 0x82, and 0x82 << 6 |
  // 0x2C gives 0x20AC.
  r = c & kLeadBits[n];
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Whether a non-ASCII character is shown as it is in a quoted text: letters,
// marks, numbers, punctuation and symbols are; controls, format characters,
// spaces other than the ASCII space, separators, private-use characters and
// non-characters are escaped.
bool IsPrintableNonASCII(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  // The ranges must stay ascending and disjoint, since the loop answers at the first one that
  // starts above r. U+00E9 passes 0x80-0xA0 and 0xAD, then is below 0x600 and so counts as
  // printable.
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const auto& g : kHidden) {
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

// An empty text counts as bare, so an empty field value appears as the name and = with nothing
// after it. Bytes from 0x80 up are not bare, which sends non-ASCII text to the quoted form.
bool IsBare(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (IsBare(s)) {
    out += s;
  } else {
    AppendQuotedText(out, s);
  }
}

// A field as it appears in a record: a clash with one of the record's own
// items is written under the name prefixed with "fields.".
struct Item {
  std::string_view name;
  std::string renamed;
  const FieldValue* value;
  std::string_view key() const { return renamed.empty() ? name : std::string_view(renamed); }
};

bool IsReserved(std::string_view name) { return name == "time" || name == "level" || name == "msg"; }

// The record's fields in output order. Small vectors: records carry a handful
// of fields.
std::vector<Item> Items(const Fields* fields) {
  // Items borrow names and values from *fields, which must stay alive and unchanged while they are
  // in use.
  std::vector<Item> items;
  if (fields == nullptr) return items;
  items.reserve(fields->size());
  bool renamed = false;
  for (const auto& [name, value] : *fields) {
    Item it{name, {}, &value};
    if (IsReserved(name)) {
      it.renamed = "fields." + name;
      renamed = true;
    }
    items.push_back(std::move(it));
  }
  // A rename can break the name order: host, level becomes host, fields.level, which must swap.
  // Without a rename the order of the input still holds and the sort is skipped.
  if (renamed) {
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key() < b.key(); });
  }
  return items;
}

void AppendFieldText(std::string& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendTextValue(out, x);
        } else if constexpr (std::is_same_v<T, errors::Error>) {
          AppendTextValue(out, x.message());
        } else {
          AppendTextValue(out, FieldText(v));
        }
      },
      v);
}

errors::Status AppendFieldJSON(std::string& out, const FieldValue& v) {
  return std::visit(
      [&](const auto& x) -> errors::Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::AppendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, errors::Error>) {
          json::AppendQuoted(out, x.message());
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          auto d = json::FormatDouble(x);
          if (!d) return std::unexpected(d.error());
          out += *d;
        } else {
          // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
          // characters, so 24 are enough and the result needs no error check.
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        }
        return {};
      },
      v);
}

}  // namespace

void SetField(Fields& fields, std::string name, FieldValue value) {
  // Binary search for the first name not below the new one, so the vector must already be sorted.
  // That position is either the field to replace or the place to insert, which keeps names unique.
  auto it = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const auto& f, const std::string& n) { return f.first < n; });
  if (it != fields.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    fields.emplace(it, std::move(name), std::move(value));
  }
}

std::string_view LevelWord(uint32_t level) {
  static constexpr std::string_view kWords[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return level < std::size(kWords) ? kWords[level] : std::string_view("unknown");
}

std::string FormatTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken out first so that hours and minutes both come from a positive number. An
    // offset of -12600 seconds becomes 210 minutes and prints as -03:30.
    char sign = off < 0 ? '-' : '+';
    long a = std::labs(off) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 60, a % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void AppendQuotedText(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // Only one byte is skipped after an invalid sequence, so decoding resumes at the next byte and
    // valid text after the bad byte is kept: FF 41 gives \xffA.
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (IsPrintableNonASCII(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
    i += n;
  }
  out += '"';
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in exponent form tell the decimal exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  // 123456 converts to 1.23456e+05, so exp is 5 and the fixed form is used; 1000000 converts to
  // 1e+06, so exp is 6 and the exponent form is kept. The copy supplies the terminating null that
  // atoi needs.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (d != 0 && (exp < -4 || exp >= 6)) {
    // Mantissa as it is; exponent with a sign and at least two digits.
    std::string out(sci.substr(0, e));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FieldText(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, errors::Error>) {
          return x.message();
        } else if constexpr (std::is_same_v<T, bool>) {
          // Without this branch a bool would reach std::to_string and come out as 1 or 0.
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloat(x);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

void AppendText(std::string& out, const Record& r) {
  out += "time=";
  if (r.time_text.empty()) {
    AppendQuotedText(out, FormatTime(r.time));
  } else {
    AppendQuotedText(out, r.time_text);
  }
  out += " level=";
  out += LevelWord(r.level);
  // An empty message leaves out msg altogether, unlike the JSON layout, which writes it as an
  // empty string.
  if (!r.msg.empty()) {
    out += " msg=";
    AppendTextValue(out, r.msg);
  }
  for (const auto& it : Items(r.fields)) {
    out += ' ';
    out += it.key();
    out += '=';
    AppendFieldText(out, *it.value);
  }
  out += '\n';
}

errors::Status AppendJSON(std::string& out, const Record& r) {
  std::string time_buf;
  std::string_view time_text = r.time_text;
  if (time_text.empty()) {
    time_buf = FormatTime(r.time);
    time_text = time_buf;
  }
  std::string_view level = LevelWord(r.level);
  std::vector<Item> items = Items(r.fields);
  // The record's own members join the fields in name order.
  const std::string_view own[] = {"level", "msg", "time"};
  size_t next_own = 0;
  bool first = true;
  // The first member opens the object. The three own members are written on each successful call,
  // so the brace appears even without fields.
  auto member = [&](std::string_view name) {
    out += first ? '{' : ',';
    first = false;
    json::AppendQuoted(out, name);
    out += ':';
  };
  auto emit_own = [&](std::string_view name) {
    member(name);
    if (name == "level") {
      json::AppendQuoted(out, level);
    } else if (name == "msg") {
      json::AppendQuoted(out, r.msg);
    } else {
      json::AppendQuoted(out, time_text);
    }
  };
  // A merge of two sorted lists: before each field come the own members that sort below it, and
  // the loop after this one writes those left over. Fields app, stack and version give app, level,
  // msg, stack, time, version. Names never tie with the own members, because Items has renamed
  // level, msg and time.
  for (const auto& it : items) {
    while (next_own < std::size(own) && own[next_own] < it.key()) emit_own(own[next_own++]);
    member(it.key());
    if (auto s = AppendFieldJSON(out, *it.value); !s) return s;
  }
  while (next_own < std::size(own)) emit_own(own[next_own++]);
  out += "}\n";
  return {};
}

}  // namespace service::logger
