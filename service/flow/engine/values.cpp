// Native values into script values and back.
#include "service/flow/engine/internal/values.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <js/WeakMap.h>

#include <cmath>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "service/flow/engine/internal/text.h"

namespace service::flow::engine {
namespace {

// Largest result (values in total) a script may hand back.
constexpr size_t kMaxExportedValues = 5'000'000;
// Most bytes of text a result may carry in each of its two forms (the
// strings and member names of the native value; the text form): a value
// meant for a configuration string, far above any real one.
constexpr size_t kMaxResultBytes = size_t{16} << 20;
// Deepest nesting accepted in either direction of the conversion.
constexpr int kMaxDepth = 2000;

// Always returns false, so a caller can report the error and fail in one return statement.
bool ResultTooLarge(JSContext* cx) {
  JS_ReportErrorASCII(cx, "script result too large");
  return false;
}

// The UTF-8 text of a string for a script's result, taken from `budget`
// (bytes the result may still carry). False with the engine's error pending
// when the text does not fit or cannot be made: a result is never given back
// with a text it does not have.
bool ResultText(JSContext* cx, JSString* s, size_t& budget, std::string& out) {
  // Every code unit is at least one byte of UTF-8: a string too long for the
  // budget is refused before it is flattened or copied.
  if (JS_GetStringLength(s) > budget) return ResultTooLarge(cx);
  // A string built by concatenation may be stored in pieces. The UTF-8 functions below need it in
  // one, and joining it can run out of memory.
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (linear == nullptr) return false;
  size_t bytes = JS::GetDeflatedUTF8StringLength(linear);
  // The length check above counts code units, this one real bytes: "é" with a budget of 1 passes
  // the first (one unit) and fails here (two bytes).
  if (bytes > budget) return ResultTooLarge(cx);
  budget -= bytes;
  out.resize(bytes);
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
  return true;
}

// The string comes back unrooted, so the caller must root or store it before the engine allocates
// again. Null means an exception is pending.
JSString* NewString(JSContext* cx, std::string_view s) {
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
  if (str == nullptr && !JS_IsThrowingOutOfMemory(cx)) {
    // Not valid UTF-8: carry the bytes one by one rather than fail.
    JS_ClearPendingException(cx);
    // Each byte becomes one code unit, so a lone byte 0xE9 reads as U+00E9 in the script and would
    // be exported as two bytes, not as the original one.
    str = JS_NewStringCopyN(cx, s.data(), s.size());
  }
  return str;
}

}  // namespace

// Builds the script value depth first and records each array and object in `reg` once its children
// are done. The registry keeps raw pointers into `v`, so `v` must stay alive and unmoved until
// FromScript has finished with that registry. False leaves an exception pending.
bool ToScript(JSContext* cx, const json::Value& v, JS::MutableHandleValue out, Registry& reg, int depth) {
  if (depth > kMaxDepth) {
    JS_ReportErrorASCII(cx, "argument nested too deeply");
    return false;
  }
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      out.setNull();
      return true;
    case json::Value::value_t::boolean:
      out.setBoolean(v.get<bool>());
      return true;
    case json::Value::value_t::number_integer:
      // Script numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      out.setNumber(static_cast<double>(v.get<int64_t>()));
      return true;
    case json::Value::value_t::number_unsigned:
      out.setNumber(static_cast<double>(v.get<uint64_t>()));
      return true;
    case json::Value::value_t::number_float:
      out.setNumber(v.get<double>());
      return true;
    case json::Value::value_t::string: {
      JSString* s = NewString(cx, v.get_ref<const std::string&>());
      if (s == nullptr) return false;
      out.setString(s);
      return true;
    }
    case json::Value::value_t::binary:
      out.setNull();
      return true;
    case json::Value::value_t::array: {
      // Rooted because converting the elements allocates, and a collection could otherwise free or
      // move the array.
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, v.size()));
      if (!arr) return false;
      JS::RootedValue item(cx);
      for (size_t i = 0; i < v.size(); ++i) {
        if (!ToScript(cx, v[i], &item, reg, depth + 1)) return false;
        if (!JS_DefineElement(cx, arr, static_cast<uint32_t>(i), item, JSPROP_ENUMERATE)) return false;
      }
      // The index is the slot the push_back below fills: with three natives recorded it is 3. Both
      // steps must stay together and in this order, or ExportObject looks up the wrong native. For
      // [[1]] in an empty registry the inner list gets 0 and the outer one 1.
      JS::RootedValue index(cx, JS::NumberValue(static_cast<double>(reg.natives.size())));
      if (!JS::SetWeakMapEntry(cx, reg.map, arr, index)) return false;
      reg.natives.push_back(&v);
      out.setObject(*arr);
      return true;
    }
    case json::Value::value_t::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue item(cx);
      JS::RootedString key(cx);
      JS::RootedId id(cx);
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!ToScript(cx, it.value(), &item, reg, depth + 1)) return false;
        key = NewString(cx, it.key());
        if (!key || !JS_StringToId(cx, key, &id)) return false;
        // Defining, unlike assigning, runs no setter, so a member named "__proto__" becomes
        // ordinary data instead of replacing the prototype.
        if (!JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE)) return false;
      }
      JS::RootedValue index(cx, JS::NumberValue(static_cast<double>(reg.natives.size())));
      if (!JS::SetWeakMapEntry(cx, reg.map, obj, index)) return false;
      reg.natives.push_back(&v);
      out.setObject(*obj);
      return true;
    }
  }
  out.setNull();
  return true;
}

namespace {

// Formats an instant in the process's local time zone, with the offset in force at that instant.
std::string TimeText(double ms_since_epoch) {
  // Floor keeps the milliseconds non-negative before 1970: -1 ms gives second -1 and 999 ms, where
  // truncation would give -1 ms.
  double secs_d = std::floor(ms_since_epoch / 1000.0);
  auto ms = static_cast<int>(ms_since_epoch - secs_d * 1000.0);
  auto secs = static_cast<time_t>(secs_d);
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) {
    // Trailing zeros go, so 120 ms becomes ".12". The loop stops at a non-zero digit because `ms`
    // is not 0.
    std::string frac = fmt::format("{:03d}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the division and remainder work on a positive number:
    // -12600 gives "-03:30".
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

json::Value NumberToNative(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // The upper bound is exclusive because 2^63 does not fit an int64_t and casting it would be
  // undefined; -2^63 does fit. So 3.0 becomes the integer 3, while 3.5, NaN, the infinities and
  // -0.0, whose sign an integer would lose, stay doubles.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63 && !(d == 0 && std::signbit(d))) {
    return json::Value(static_cast<int64_t>(d));
  }
  return json::Value(d);
}

// Holds the state of one export. Export and ExportObject call each other, and the counters run
// across the whole result rather than per object. After a failure `path` may keep entries, so an
// instance serves one result only.
struct Exporter {
  Exporter(JSContext* cx, Registry& reg) : cx(cx), reg(reg), path(cx) {}
  JSContext* cx;
  Registry& reg;
  JS::RootedObjectVector path;  // objects being exported, outermost first
  size_t count = 0;
  // Shared by strings, BigInt digits and member names.
  size_t bytes_left = kMaxResultBytes;

  bool Export(JS::HandleValue v, json::Value& out);
  bool ExportObject(JS::HandleObject obj, json::Value& out);
};

bool Exporter::Export(JS::HandleValue v, json::Value& out) {
  if (++count > kMaxExportedValues) {
    JS_ReportErrorASCII(cx, "script result too large");
    return false;
  }
  // Once every 1024 values the engine gets a chance to stop a long export, as no script code need
  // run in between.
  if ((count & 1023) == 0 && !JS_CheckForInterrupt(cx)) return false;
  if (v.isUndefined() || v.isNull()) {
    out = nullptr;
  } else if (v.isBoolean()) {
    out = v.toBoolean();
  } else if (v.isInt32()) {
    out = static_cast<int64_t>(v.toInt32());
  } else if (v.isNumber()) {
    out = NumberToNative(v.toNumber());
  } else if (v.isString()) {
    std::string text;
    if (!ResultText(cx, v.toString(), bytes_left, text)) return false;
    out = std::move(text);
  } else if (v.isBigInt()) {
    JSString* s = JS::ToString(cx, v);
    if (s == nullptr) return false;
    std::string text;
    if (!ResultText(cx, s, bytes_left, text)) return false;
    // stoll throws beyond the int64_t range, so 9223372036854775807 becomes an integer and
    // 9223372036854775808 stays decimal text.
    try {
      size_t used = 0;
      long long n = std::stoll(text, &used);
      out = used == text.size() ? json::Value(static_cast<int64_t>(n)) : json::Value(text);
    } catch (...) {
      out = text;
    }
  } else if (v.isSymbol()) {
    out = nullptr;
  } else if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return ExportObject(obj, out);
  } else {
    out = nullptr;
  }
  return true;
}

bool Exporter::ExportObject(JS::HandleObject obj, json::Value& out) {
  // Only the enclosing objects are searched. An object that appears twice side by side is exported
  // twice; one that contains itself fails.
  for (JSObject* o : path) {
    if (o == obj) {
      JS_ReportErrorASCII(cx, "script result refers to itself");
      return false;
    }
  }
  if (path.length() >= static_cast<size_t>(kMaxDepth)) {
    JS_ReportErrorASCII(cx, "script result nested too deeply");
    return false;
  }
  if (JS::IsCallable(obj)) {
    out = nullptr;
    return true;
  }
  ::js::ESClass cls;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
  if (cls == ::js::ESClass::Date) {
    double ms = 0;
    if (!::js::DateGetMsecSinceEpoch(cx, obj, &ms)) return false;
    out = std::isnan(ms) ? json::Value(nullptr) : json::Value(TimeText(ms));
    return true;
  }
  // Boxed primitives are unwrapped and exported as the plain value, so new Number(5) gives 5. The
  // wrapper and its content each add to `count`.
  if (cls == ::js::ESClass::Number || cls == ::js::ESClass::String || cls == ::js::ESClass::Boolean ||
      cls == ::js::ESClass::BigInt) {
    JS::RootedValue prim(cx);
    if (!JS::ToPrimitive(cx, obj, JSTYPE_UNDEFINED, &prim)) return false;
    return Export(prim, out);
  }

  // The cases above return before this point and need no pop; everything from here to popBack is
  // nested inside `obj`.
  if (!path.append(obj)) return false;
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  JS::RootedValue item(cx);
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) return false;
    // Length can be huge while the array holds almost nothing, so it is checked before the loop.
    // Holes read as undefined and are exported as null.
    if (len > kMaxExportedValues) {
      JS_ReportErrorASCII(cx, "script result too large");
      return false;
    }
    out = json::Value::array();
    for (uint32_t i = 0; i < len; ++i) {
      if (!JS_GetElement(cx, obj, i, &item)) return false;
      json::Value element;
      if (!Export(item, element)) return false;
      out.push_back(std::move(element));
    }
  } else {
    JS::RootedIdVector ids(cx);
    // Takes own enumerable properties with string or index keys; inherited, non-enumerable and
    // symbol-keyed ones are left out. A Map without added properties therefore gives an empty
    // object.
    if (!::js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) return false;
    out = json::Value::object();
    JS::RootedValue key(cx);
    for (size_t i = 0; i < ids.length(); ++i) {
      if (!JS_IdToValue(cx, ids[i], &key)) return false;
      JSString* ks = JS::ToString(cx, key);
      if (ks == nullptr) return false;
      std::string name;
      if (!ResultText(cx, ks, bytes_left, name)) return false;
      if (!JS_GetPropertyById(cx, obj, ids[i], &item)) return false;
      json::Value member;
      if (!Export(item, member)) return false;
      out[name] = std::move(member);
    }
  }
  path.popBack();

  // An object made from a native map or list gives that value back, as long
  // as the script left it as it was.
  JS::RootedValue index(cx);
  if (!JS::GetWeakMapEntry(cx, reg.map, obj, &index)) return false;
  // Objects the script created have no entry, and the lookup leaves `index` undefined. The
  // comparison needs the finished export, so an untouched native still counts against both limits.
  if (index.isNumber()) {
    const json::Value* native = reg.natives[static_cast<size_t>(index.toNumber())];
    if (*native == out) out = *native;
  }
  return true;
}

// Makes the text form by the script's own conversion rules: [1,2] gives "1,2" and a plain object
// "[object Object]".
bool TextOf(JSContext* cx, JS::HandleValue v, std::string& out) {
  // ToString throws a TypeError for a symbol, so symbols are written separately.
  if (v.isSymbol()) {
    TextSink text(kMaxResultBytes);
    if (!AppendSymbol(cx, v.toSymbol(), text)) return false;
    if (text.full) return ResultTooLarge(cx);
    out = std::move(text.text);
    return true;
  }
  JSString* s = JS::ToString(cx, v);
  if (s == nullptr) return false;
  // A fresh allowance, independent of what the export has used.
  size_t budget = kMaxResultBytes;
  return ResultText(cx, s, budget, out);
}

}  // namespace

// `reg` must be the registry ToScript filled for this script's arguments. The export runs first
// because ToString may call the script's own toString, which could change the object. On false,
// `out` may be partly filled and must not be used.
bool FromScript(JSContext* cx, Registry& reg, JS::HandleValue v, ScriptValue& out) {
  Exporter exporter(cx, reg);
  return exporter.Export(v, out.exported) && TextOf(cx, v, out.text);
}

}  // namespace service::flow::engine
