// The process-wide JSON codec.
//
// Values are nlohmann::json documents: objects keep their members sorted by
// key, integers are carried exactly (64-bit signed or unsigned), other numbers
// are doubles. The writer is our own and fixes the output rules every peer
// sees: sorted keys, compact output, "<" ">" "&" escaped as \u003c \u003e
// \u0026, doubles in their shortest form (plain decimal from 1e-6 up to 1e21,
// else exponent form such as 1e-07 or 1e+21), no NaN or infinity.
//
// Records are decoded by a free function `Status FromJson(const Value&, T&)`
// found by argument-dependent lookup, and encoded by `Value ToJson(const T&)`.
// Decoders use Member(), which matches member names without regard to letter
// case, and skip members they do not know.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/errors/errors.h"

namespace service::json {

using Value = nlohmann::json;
using errors::Error;
using errors::Result;
using errors::Status;

// Deepest nesting of arrays and objects accepted when reading a document.
inline constexpr int kMaxDepth = 1000;

// Reads one JSON document into an untyped value.
Result<Value> Parse(std::string_view text);
// The fast path of Parse alone: true when it read the whole text, false when
// Parse would leave the text to the library's parser (for tests).
bool ParseDirect(std::string_view text, Value& out);

// Compact JSON text of a value.
Result<std::string> Marshal(const Value& v);

// Told where each part of a document lands while AppendMarshal writes it, so
// the text can be indexed without reading it again. Every value is reported
// once it is complete, so a container's members come before the container;
// an object's member name is reported before its value.
class MarshalObserver {
 public:
  virtual ~MarshalObserver() = default;
  // The member name `key` was written at [begin, end) of the output, quotes included.
  virtual void OnKey(const std::string& key, size_t begin, size_t end) = 0;
  // The value v was written at [begin, end) of the output.
  virtual void OnValue(const json::Value& v, size_t begin, size_t end) = 0;
};

// Appends the compact JSON text of v to out; on error out may hold part of it.
// An observer, when given, is told the place of every value and member name.
Status AppendMarshal(std::string& out, const Value& v, MarshalObserver* observer = nullptr);
// One member or element per line; nesting indented by indent.size() spaces;
// one space after each colon. The prefix must be empty.
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);
// Appends s as a JSON string literal (quotes included) with the codec's escaping.
void AppendQuoted(std::string& out, std::string_view s);
// The shortest text of a double as the codec writes it; NaN and infinities fail.
Result<std::string> FormatDouble(double d);

// Length of the well-formed multi-byte UTF-8 sequence at s[i] (no overlong
// form, no surrogate, nothing above U+10FFFF), or 0 when there is none; the
// caller handles ASCII bytes (below 0x80) itself. The one check every reader
// and the writer of the codec use.
size_t Utf8Length(std::string_view s, size_t i);
// Offset of the first byte of s that does not begin a well-formed UTF-8
// sequence, by the same check; npos when s is valid.
size_t InvalidUtf8At(std::string_view s);
// The value of the four hex digits that start s (as after "\u"), or -1 when
// s is shorter or one of them is not a hex digit.
int Hex4(std::string_view s);

// "string", "number", "object", "array", "bool" or "null": the kind names used
// in decode errors.
std::string_view KindName(const Value& v);

// Record decoding helpers ---------------------------------------------------

// The member of obj named `name`: an exact match first, else the first member
// whose name equals it without regard to letter case. Null when obj is not an
// object or has no such member.
const Value* Member(const Value& obj, std::string_view name);

// Each reads one field. A missing member (v == nullptr) or a JSON null leaves
// `out` unchanged; a member of the wrong kind is an error naming the field.
Status Decode(const Value* v, std::string& out, std::string_view field);
Status Decode(const Value* v, int64_t& out, std::string_view field);
Status Decode(const Value* v, int32_t& out, std::string_view field);
Status Decode(const Value* v, uint64_t& out, std::string_view field);
Status Decode(const Value* v, double& out, std::string_view field);
Status Decode(const Value* v, bool& out, std::string_view field);
Status Decode(const Value* v, std::vector<std::string>& out, std::string_view field);
Status Decode(const Value* v, Value& out, std::string_view field);
// A map of any JSON values (an object); null leaves it unchanged.
Status Decode(const Value* v, std::map<std::string, Value>& out, std::string_view field);

// The error for a value of the wrong kind.
Error TypeError(const Value& v, std::string_view field, std::string_view want);

// A list of records (a JSON null leaves the list unchanged). The element
// decoder is found by argument-dependent lookup.
template <class T>
Status FromJson(const Value& v, std::vector<T>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(TypeError(v, "", "array"));
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto s = FromJson(v[i], items[i]); !s) return s;
  }
  out = std::move(items);
  return {};
}

template <class T>
concept Record = requires(const Value& v, T& t) {
  { FromJson(v, t) } -> std::same_as<Status>;
};

template <class T>
concept Encodable = requires(const T& t) {
  { ToJson(t) } -> std::convertible_to<Value>;
};

// Unmarshal into an untyped value.
Status Unmarshal(std::string_view text, Value& out);

// Unmarshal into a record.
template <Record T>
Status Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return FromJson(*v, out);
}

// Converts src into the shape of dst through its JSON text: encode src, then
// decode that text into dst. Errors: "dst cannot be nil", "src cannot be nil" (also for a JSON
// null), "unable to marshal src: <reason>", "unable to unmarshal into dst: <reason>".
Status CopyByJson(Value* dst, const Value* src);

template <Record T>
Status CopyByJson(T* dst, const Value* src) {
  if (dst == nullptr) return std::unexpected(Error("dst cannot be nil"));
  // A JSON null is no source at all, like a missing one.
  if (src == nullptr || src->is_null()) return std::unexpected(Error("src cannot be nil"));
  auto text = Marshal(*src);
  if (!text) return std::unexpected(Error("unable to marshal src: " + text.error().message()));
  auto v = Parse(*text);
  Status s = v ? FromJson(*v, *dst) : Status(std::unexpected(v.error()));
  if (!s) return std::unexpected(Error("unable to unmarshal into dst: " + s.error().message()));
  return {};
}

}  // namespace service::json
