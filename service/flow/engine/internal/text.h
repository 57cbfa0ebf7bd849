// Formatted text with a ceiling, for console lines and result texts.
//
// Used inside service/flow/engine only.
#pragma once

#include <jsapi.h>
#include <js/CharacterEncoding.h>
#include <js/String.h>
#include <js/Symbol.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace service::flow::engine {

// Formatted text with a ceiling. Once the next piece would pass `limit`, the
// sink is full: nothing more is formatted (a console line that does not fit
// is dropped whole, so a 200 MB string is never converted only to be thrown
// away).
struct TextSink {
  explicit TextSink(size_t limit = std::numeric_limits<size_t>::max()) : limit(limit) {}

  TextSink& operator+=(std::string_view s) {
    if (full) return *this;
    if (s.size() > limit - text.size()) {
      full = true;
      return *this;
    }
    text += s;
    return *this;
  }
  TextSink& operator+=(char ch) { return *this += std::string_view(&ch, 1); }
  size_t room() const { return full ? 0 : limit - text.size(); }

  // Appends a script string; false with the engine's error pending when it
  // cannot be read.
  bool Append(JSContext* cx, JSString* s) {
    if (full || s == nullptr) return true;
    // Every code unit is at least one byte of UTF-8.
    if (JS_GetStringLength(s) > room()) {
      full = true;
      return true;
    }
    JSLinearString* linear = JS_EnsureLinearString(cx, s);
    if (linear == nullptr) return false;
    size_t bytes = JS::GetDeflatedUTF8StringLength(linear);
    if (bytes > room()) {
      full = true;
      return true;
    }
    size_t at = text.size();
    text.resize(at + bytes);
    text.resize(at + JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(text.data() + at, bytes)));
    return true;
  }

  std::string text;
  size_t limit;
  bool full = false;
};

inline bool AppendSymbol(JSContext* cx, JS::Symbol* sym, TextSink& out) {
  JS::RootedSymbol s(cx, sym);
  out += "Symbol(";
  if (!out.Append(cx, JS::GetSymbolDescription(s))) return false;
  out += ")";
  return true;
}

}  // namespace service::flow::engine
