// console, util and require.
#include "service/flow/engine/internal/console.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "service/flow/engine/internal/library.h"
#include "service/flow/engine/script_engine.h"
#include "service/flow/engine/internal/text.h"

namespace service::flow::engine {
namespace {

// Loops because write may take part of the text at a time. A call interrupted by a signal is
// retried; another error drops the rest without a report, since console output must not fail the
// caller.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Sink and data are set as a pair, separately for each thread. A null sink sends console text to
// standard error.
thread_local ConsoleSink t_console_sink = nullptr;
thread_local void* t_console_data = nullptr;

void ConsoleOut(std::string_view text) {
  if (t_console_sink != nullptr) {
    t_console_sink(text, t_console_data);
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

// Decides whether a property name can be printed without quotes. The cast to unsigned char
// matters: std::isalpha is undefined for negative values, which bytes above 0x7F would be where
// char is signed. A digit is accepted after the first byte, so "a1" passes and "1a" does not.
bool IsIdentifierName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(ch) || ch == '_' || ch == '$' || (i > 0 && std::isdigit(ch));
    if (!ok) return false;
  }
  return true;
}

bool AppendNumber(JSContext* cx, double d, TextSink& out) {
  // JavaScript turns negative zero into "0", so its sign is tested here, before the engine's
  // conversion would lose it.
  if (d == 0 && std::signbit(d)) {
    out += "-0";
    return true;
  }
  JSString* s = JS::ToString(cx, JS::RootedValue(cx, JS::NumberValue(d)));
  return s != nullptr && out.Append(cx, s);
}

bool Inspect(JSContext* cx, JS::HandleValue v, int depth, JS::HandleObjectVector seen, TextSink& out);

// seen_in holds the objects on the path from the top value down to this one, not everything
// printed so far. An object reached twice through siblings, as in {a: x, b: x}, is therefore
// printed twice, while x containing itself gives "[Circular]".
bool InspectObject(JSContext* cx, JS::HandleObject obj, int depth, JS::HandleObjectVector seen_in, TextSink& out) {
  for (JSObject* o : seen_in) {
    if (o == obj) {
      out += "[Circular]";
      return true;
    }
  }
  if (JS::IsCallable(obj)) {
    // An evaluation's `_` prints as the Lodash function behind it.
    JSObject* fn = LodashBehind(obj) != nullptr ? LodashBehind(obj) : obj.get();
    // A callable that is not a plain function object has no function record to ask for a name, so
    // it is printed as anonymous.
    JSString* id = JS_ObjectIsFunction(fn) ? JS_GetFunctionDisplayId(JS_GetObjectFunction(fn)) : nullptr;
    if (id == nullptr || JS_GetStringLength(id) == 0) {
      out += "[Function (anonymous)]";
      return true;
    }
    out += "[Function: ";
    if (!out.Append(cx, id)) return false;
    out += "]";
    return true;
  }
  ::js::ESClass cls;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
  if (cls == ::js::ESClass::Date) {
    bool valid = false;
    if (!::js::DateIsValid(cx, obj, &valid)) return false;
    // toISOString throws a RangeError for an invalid date, so validity is settled before the call.
    if (!valid) {
      out += "Invalid Date";
      return true;
    }
    JS::RootedValue iso(cx);
    if (!JS_CallFunctionName(cx, obj, "toISOString", JS::HandleValueArray::empty(), &iso)) return false;
    return out.Append(cx, iso.isString() ? iso.toString() : nullptr);
  }
  if (cls == ::js::ESClass::Error || cls == ::js::ESClass::RegExp) {
    JS::RootedValue val(cx, JS::ObjectValue(*obj));
    // This conversion can run the script's own toString, so it may throw; false then passes the
    // pending exception up.
    JSString* s = JS::ToString(cx, val);
    return s != nullptr && out.Append(cx, s);
  }
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  // The top value has depth 0, so containers are opened at depths 0 to 2: {a:{b:{c:{}}}} prints as
  // { a: { b: { c: [Object] } } }. Functions, dates, errors and regular expressions were handled
  // above and print in full at any depth. Empty containers at depth 3 are shortened too.
  if (depth > 2) {
    out += is_array ? "[Array]" : "[Object]";
    return true;
  }
  // A new list is built for this level instead of extending the caller's, so obj disappears from
  // the path when this call returns and its siblings do not see it.
  JS::RootedObjectVector seen(cx);
  if (!seen.appendAll(seen_in) || !seen.append(obj)) return false;
  JS::RootedValue item(cx);
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) return false;
    if (len == 0) {
      out += "[]";
      return true;
    }
    out += "[ ";
    // At most 100 elements are read, which bounds the work for a huge array: one of 250 ends with
    // "... 150 more items". The loop also stops once the sink is full, so further elements are not
    // fetched for nothing.
    uint32_t shown = std::min<uint32_t>(len, 100);
    for (uint32_t i = 0; i < shown && !out.full; ++i) {
      if (i > 0) out += ", ";
      if (!JS_GetElement(cx, obj, i, &item)) return false;
      if (!Inspect(cx, item, depth + 1, seen, out)) return false;
    }
    if (len > shown) out += fmt::format(", ... {} more items", len - shown);
    out += " ]";
    return true;
  }
  JS::RootedIdVector ids(cx);
  // These flags select the object's own enumerable string keys; inherited, non-enumerable and
  // symbol keys are left out.
  if (!::js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) return false;
  if (ids.empty()) {
    out += "{}";
    return true;
  }
  out += "{ ";
  JS::RootedValue key(cx);
  for (size_t i = 0; i < ids.length() && !out.full; ++i) {
    if (i > 0) out += ", ";
    if (!JS_IdToValue(cx, ids[i], &key)) return false;
    JSString* ks = JS::ToString(cx, key);
    if (ks == nullptr) return false;
    // The key goes to a sink of its own because the choice of quotes needs the whole name. Giving
    // it the room left in out keeps a very long key from being copied in full.
    TextSink k(out.room());
    if (!k.Append(cx, ks)) return false;
    if (k.full) {
      out.full = true;
      break;
    }
    // Identifiers and names made of digits stay bare, such as a1 and 42; a name like a-b is put in
    // single quotes.
    if (IsIdentifierName(k.text) ||
        (!k.text.empty() && k.text.find_first_not_of("0123456789") == std::string::npos)) {
      out += k.text;
    } else {
      out += "'" + k.text + "'";
    }
    out += ": ";
    // Reading the property can run a getter, which may throw; the whole inspection then fails with
    // that exception.
    if (!JS_GetPropertyById(cx, obj, ids[i], &item)) return false;
    if (!Inspect(cx, item, depth + 1, seen, out)) return false;
  }
  out += " }";
  return true;
}

// A readable form of a value, close to the usual util.inspect output.
bool Inspect(JSContext* cx, JS::HandleValue v, int depth, JS::HandleObjectVector seen, TextSink& out) {
  // A full sink is not an error. The result stays true and the caller learns of the cut from
  // out.full; false is kept for a failure in the engine.
  if (out.full) return true;
  if (v.isUndefined()) {
    out += "undefined";
  } else if (v.isNull()) {
    out += "null";
  } else if (v.isBoolean()) {
    out += v.toBoolean() ? "true" : "false";
  } else if (v.isNumber()) {
    return AppendNumber(cx, v.toNumber(), out);
  } else if (v.isString()) {
    // The raw text is collected first, within the room left, and escaped afterwards. A string that
    // does not fit even unescaped marks out as full without writing a partial quote.
    TextSink s(out.room());
    if (!s.Append(cx, v.toString())) return false;
    if (s.full) {
      out.full = true;
      return true;
    }
    out += '\'';
    // Going byte by byte is sound for UTF-8, since no byte of a multibyte character equals a
    // quote, a backslash or a line feed.
    for (char ch : s.text) {
      if (ch == '\'' || ch == '\\') out += '\\';
      if (ch == '\n') {
        out += "\\n";
        continue;
      }
      out += ch;
    }
    out += '\'';
  } else if (v.isSymbol()) {
    return AppendSymbol(cx, v.toSymbol(), out);
  } else if (v.isBigInt()) {
    JSString* s = JS::ToString(cx, v);
    if (s == nullptr || !out.Append(cx, s)) return false;
    // The suffix tells a BigInt from a number: 10n prints as "10n".
    out += "n";
  } else if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return InspectObject(cx, obj, depth, seen, out);
  }
  return true;
}

bool InspectTop(JSContext* cx, JS::HandleValue v, TextSink& out) {
  JS::RootedObjectVector seen(cx);
  return Inspect(cx, v, 0, seen, out);
}

// A value as a %s argument or as an extra argument of format: strings as they
// are, other primitives in their text form, objects inspected.
bool PlainText(JSContext* cx, JS::HandleValue v, TextSink& out) {
  if (v.isString()) return out.Append(cx, v.toString());
  // Zero takes the inspecting path so that -0 keeps its sign. Symbols go there too, because
  // JS::ToString throws a TypeError for them.
  if (v.isObject() || v.isSymbol() || v.isBigInt() || (v.isNumber() && v.toNumber() == 0)) {
    return InspectTop(cx, v, out);
  }
  JSString* s = JS::ToString(cx, v);
  return s != nullptr && out.Append(cx, s);
}

bool AppendJsonText(JSContext* cx, JS::HandleValue v, TextSink& out) {
  JS::RootedValue value(cx, v);
  // JSON text in UTF-16, collected only as far as the sink has room (a code
  // unit is at least one byte of UTF-8).
  struct Collected {
    std::u16string text;
    size_t room;
    bool over = false;
  } collected{{}, out.room()};
  auto cb = [](const char16_t* buf, uint32_t len, void* data) -> bool {
    auto* c = static_cast<Collected*>(data);
    // Text is appended only after this test, so its size never exceeds room and the subtraction
    // cannot wrap around.
    if (len > c->room - c->text.size()) {
      c->over = true;
      // Returning false makes JS_Stringify fail; the over flag is what lets the code below tell
      // this stop from a real error.
      return false;
    }
    c->text.append(buf, len);
    return true;
  };
  if (!JS_Stringify(cx, &value, nullptr, JS::NullHandleValue, cb, &collected)) {
    if (collected.over) {
      // A full sink counts as success for the caller, so no exception may stay pending behind a
      // true result.
      JS_ClearPendingException(cx);
      out.full = true;
      return true;
    }
    // Stopped by a limit: the evaluation ends.
    if (!JS_IsExceptionPending(cx) || JS_IsThrowingOutOfMemory(cx)) return false;
    // A cyclic structure, for instance: print the marker the usual
    // formatter prints rather than failing the caller's log line.
    JS_ClearPendingException(cx);
    out += "[Circular]";
    return true;
  }
  if (collected.over) {
    out.full = true;
    return true;
  }
  if (collected.text.empty()) {
    out += "undefined";
    return true;
  }
  // The UTF-16 text passes through an engine string so that the sink's own Append does the
  // conversion to UTF-8.
  JSString* s = JS_NewUCStringCopyN(cx, collected.text.data(), collected.text.size());
  return s != nullptr && out.Append(cx, s);
}

// util.format: printf-like placeholders (%s %d %i %f %j %o %O %c %%), the
// remaining arguments appended with spaces.
bool FormatArgs(JSContext* cx, const JS::CallArgs& args, TextSink& out) {
  // next is the first argument not yet used. For ("%s is %d", "a", 3, "x") the format string is 0,
  // the placeholders take 1 and 2, and the last loop appends 3, giving "a is 3 x". Without a
  // leading string it stays 0 and all arguments are joined with spaces.
  unsigned next = 0;
  if (args.length() > 0 && args[0].isString()) {
    TextSink format(out.room());
    if (!format.Append(cx, args[0].toString())) return false;
    if (format.full) {
      out.full = true;
      return true;
    }
    const std::string& f = format.text;
    next = 1;
    for (size_t i = 0; i < f.size() && !out.full; ++i) {
      // A percent sign at the very end has no letter after it and is copied as it is.
      if (f[i] != '%' || i + 1 == f.size()) {
        out += f[i];
        continue;
      }
      char spec = f[i + 1];
      if (spec == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (std::strchr("sdifjoOc", spec) == nullptr || next >= args.length()) {
        // Only the percent sign is copied here; the letter follows as ordinary text on the next
        // round. A "%s" with no argument left thus stays "%s".
        out += f[i];
        continue;
      }
      ++i;
      JS::HandleValue a = args[next++];
      double d = 0;
      switch (spec) {
        case 's':
          if (!PlainText(cx, a, out)) return false;
          break;
        case 'd':
        case 'i':
        case 'f':
          // Objects and symbols are answered before JS::ToNumber, which would run an object's
          // valueOf and throw for a symbol.
          if (a.isObject() || a.isSymbol()) {
            out += "NaN";
            break;
          }
          if (!JS::ToNumber(cx, a, &d)) return false;
          // Truncation goes toward zero: -3.7 becomes -3, and -0.5 becomes -0, printed with its
          // sign.
          if (spec == 'i') d = std::trunc(d);
          if (!AppendNumber(cx, d, out)) return false;
          break;
        case 'j':
          if (!AppendJsonText(cx, a, out)) return false;
          break;
        case 'o':
        case 'O':
          if (!InspectTop(cx, a, out)) return false;
          break;
        // The argument was already consumed above, so a style string given for %c vanishes from
        // the output.
        case 'c':
          break;
      }
    }
  }
  for (; next < args.length() && !out.full; ++next) {
    // Testing next as well as the text keeps the separator after a format that produced nothing:
    // ("", "x") gives " x".
    if (!out.text.empty() || next > 0) out += ' ';
    if (!PlainText(cx, args[next], out)) return false;
  }
  return true;
}

// Most console output one evaluation writes. A line that does not fit in
// what is left is dropped whole, and so is every line after it, unformatted;
// one line at the end of the evaluation says how many were dropped.
constexpr size_t kConsoleCap = size_t{64} << 10;

// Every console call is one record: this label, the formatted text with its
// control characters escaped, a line feed. No script text can end a record
// early or start one that looks like the service's own.
constexpr std::string_view kConsoleLabel = "script console: ";

// Writes the lowest `digits` hex digits, highest first, padded with zeros: value 0x1b with two
// digits gives 1b after the prefix.
void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 0xF];
}

// Newlines, carriage returns, tabs, escape sequences and every other control
// character (C0, DEL, C1), the line and paragraph separators and bytes that
// are not UTF-8 become backslash escapes; other text stays as it is.
void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A whole, shortest-form UTF-8 sequence, or one byte escaped.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // Bytes from 0xF5 up matched the three-byte test above, but no UTF-8 sequence starts with
    // them.
    if (c >= 0xF5) len = 0;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bytes have the right shape, but the value may still be invalid: encoded longer than
    // needed, a surrogate, or above 0x10FFFF. Two-byte forms need no such test because the lead
    // bytes 0xC0 and 0xC1 were refused.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      AppendHex(out, "\\x", c, 2);
      // Only the lead byte is consumed, and scanning resumes right after it. E2 82 41 becomes
      // \xe2\x82A, so a valid character after a broken sequence is not swallowed.
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      // Four digits are enough, as the largest value that gets here is 0x2029.
      AppendHex(out, "\\u", cp, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

// Running out of room does not raise an exception: the script sees undefined and continues. False
// is returned only when formatting fails, for example through a getter that throws.
bool ConsoleWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* tc = static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
  // Room for the record: its label, its text and its line feed.
  const size_t room = kConsoleCap - std::min(kConsoleCap, tc->console_written);
  // The label and the line feed take 17 bytes, so at least 18 must be left for the subtraction
  // below to give the sink one byte or more.
  if (tc->console_dropped == 0 && room > kConsoleLabel.size() + 1) {
    TextSink line(room - kConsoleLabel.size() - 1);
    if (!FormatArgs(cx, args, line)) return false;
    std::string record;
    if (!line.full) {
      record.reserve(kConsoleLabel.size() + line.text.size() + 1);
      record += kConsoleLabel;
      AppendEscaped(record, line.text);
      record += '\n';
    }
    // Escaping makes text longer, an escape byte growing to the four characters \x1b, so a line
    // that fitted the sink is measured again. This keeps console_written from passing the cap.
    if (!line.full && record.size() <= room) {
      ConsoleOut(record);
      tc->console_written += record.size();
    } else {
      ++tc->console_dropped;
    }
  } else {
    ++tc->console_dropped;
  }
  args.rval().setUndefined();
  return true;
}

}  // namespace

// Clearing the count makes a second call silent and lets later lines be tried again.
// console_written is left alone, so those lines still share the same allowance, and the report
// itself is not charged to it.
void ReportDroppedConsoleOutput(ThreadContext* tc) {
  if (tc->console_dropped == 0) return;
  ConsoleOut(fmt::format("console output over {} KiB: {} line{} dropped\n", kConsoleCap >> 10,
                                      tc->console_dropped, tc->console_dropped == 1 ? "" : "s"));
  tc->console_dropped = 0;
}

namespace {

bool ReturnText(JSContext* cx, const JS::CallArgs& args, const std::string& text) {
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (s == nullptr) return false;
  args.rval().setString(s);
  return true;
}

// The result goes back to the script, so control characters are kept; they are escaped if the
// script then logs the text.
bool UtilFormat(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TextSink text;
  if (!FormatArgs(cx, args, text)) return false;
  return ReturnText(cx, args, text.text);
}

bool UtilInspect(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  TextSink text;
  // With no argument, args.get(0) yields undefined, so the result is the text "undefined".
  if (!InspectTop(cx, args.get(0), text)) return false;
  return ReturnText(cx, args, text.text);
}

bool Require(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JSString* s = JS::ToString(cx, args.get(0));
  if (s == nullptr) return false;
  // A module name longer than this names no module.
  TextSink name(256);
  if (!name.Append(cx, s)) return false;
  if (name.text == "console" && !name.full) {
    // The object comes from a reserved slot, not from the global property, so require still
    // returns the original console after a script has assigned something else to that name.
    args.rval().set(JS::GetReservedSlot(global, kSlotConsole));
    return true;
  }
  if (name.text == "util" && !name.full) {
    args.rval().set(JS::GetReservedSlot(global, kSlotUtil));
    return true;
  }
  // The name is passed as an argument and not as the format, so percent signs in it are not
  // interpreted. False leaves the error pending for the script to catch.
  JS_ReportErrorUTF8(cx, "Cannot find module '%s'", (name.full ? name.text + "…" : name.text).c_str());
  return false;
}

// All five names share one function, so the level a script chose does not show in the record.
const JSFunctionSpec kConsoleFunctions[] = {
    JS_FN("log", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FN("info", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FN("warn", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FN("error", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FN("debug", ConsoleWrite, 0, JSPROP_ENUMERATE),
    JS_FS_END,
};

const JSFunctionSpec kUtilFunctions[] = {
    JS_FN("format", UtilFormat, 0, JSPROP_ENUMERATE),
    JS_FN("inspect", UtilInspect, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

}  // namespace

// The global must have been created with both reserved slots. util gets no global property here
// and is reached through require("util"), whereas console is available both ways. On false the
// global may be only partly set up.
bool InstallModules(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject console(cx, JS_NewPlainObject(cx));
  if (!console || !JS_DefineFunctions(cx, console, kConsoleFunctions)) return false;
  JS::RootedObject util(cx, JS_NewPlainObject(cx));
  if (!util || !JS_DefineFunctions(cx, util, kUtilFunctions)) return false;
  JS::SetReservedSlot(global, kSlotConsole, JS::ObjectValue(*console));
  JS::SetReservedSlot(global, kSlotUtil, JS::ObjectValue(*util));
  if (!JS_DefineProperty(cx, global, "console", console, JSPROP_ENUMERATE)) return false;
  return JS_DefineFunction(cx, global, "require", Require, 1, JSPROP_ENUMERATE) != nullptr;
}

}  // namespace service::flow::engine

namespace service::flow {

// Affects the calling thread alone, and a null sink restores standard error. Only the raw pointer
// is kept, so data must stay valid until the sink is replaced.
void SetConsoleSink(ConsoleSink sink, void* data) {
  engine::t_console_sink = sink;
  engine::t_console_data = data;
}

}  // namespace service::flow
