// The process-wide logger.
//
// One logger serves the whole process. Its level is read with one relaxed
// atomic load, so a record below the level costs next to nothing and its
// message is never formatted. A record that passes is laid out (text or JSON,
// see layout.h) on the calling thread without any lock, and then handed to the
// output in one Write call under the logger's mutex, so records of concurrent
// threads never interleave. Failures of layout or output are reported on the
// standard error stream and never reach the caller.
//
// Records written through an Entry made by WithContext carry the fields
// `version` and, when the context holds them, `trace_id`, `user_id`, `tag`
// and `stack`. The package-level functions write records without fields.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "service/errors/errors.h"
#include "service/logger/layout.h"

namespace service::logger {

enum Level : uint32_t { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The version text every context-aware record carries.
void SetVersion(std::string v);
std::string Version();

// Stores the low 32 bits of level as the logger's level (one atomic store).
// A negative level becomes a large unsigned one and lets every record through.
void SetLevel(int64_t level);
uint32_t GetLevel();

// "json" selects the JSON layout; any other text the text layout.
void SetFormatter(std::string_view f);

// A byte sink that takes whole records.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errors::Status Write(std::string_view record) = 0;
};

// Makes out the output; null restores the standard error stream.
void SetOutput(std::shared_ptr<Sink> out);
std::shared_ptr<Sink> StderrSink();
std::shared_ptr<Sink> StdoutSink();

namespace detail {
inline std::atomic<uint32_t> g_level{kInfo};
}  // namespace detail

// Whether a record of this level would be written.
inline bool Enabled(uint32_t level) { return level <= detail::g_level.load(std::memory_order_relaxed); }

// An immutable chain of key/value entries, cheap to copy. Keys are compared by
// address, so a key that a package keeps private cannot be read or replaced
// elsewhere. A default-made Context is the empty root.
class Context {
 public:
  Context() = default;
  Context WithValue(const void* key, std::any value) const;
  // The innermost value stored under key, or null.
  const std::any* Value(const void* key) const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    const void* key;
    std::any value;
  };
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline Context Background() { return Context(); }

Context NewTagContext(const Context& parent, std::string tag);
Context NewTraceIDContext(const Context& parent, std::string trace_id);
Context NewUserIDContext(const Context& parent, std::string user_id);
Context NewStackContext(const Context& parent, errors::Error err);

// The text stored under the key; empty when there is none or the value is not
// a text.
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
// The error stored under the stack key, if the value there is an error.
std::optional<errors::Error> FromStackContext(const Context& ctx);

// Raised by the panic-level operations after the record is written.
class PanicError : public std::exception {
 public:
  PanicError(std::string msg, Fields fields) : msg_(std::move(msg)), fields_(std::move(fields)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const { return msg_; }
  const Fields& fields() const { return fields_; }

 private:
  std::string msg_;
  Fields fields_;
};

namespace detail {
// The context keys. Exposed for tests that store values of other types.
const void* TraceIDKey();
const void* UserIDKey();
const void* TagKey();
const void* StackKey();

// Writes one record whose message is already made (level already checked).
// Raises PanicError at the panic level after writing.
void LogMessage(uint32_t level, const Fields* fields, std::string_view msg);
// Formats the message, then as LogMessage.
void Log(uint32_t level, const Fields* fields, fmt::string_view f, fmt::format_args args);
// Ends the process with status 1 after flushing the standard streams.
[[noreturn]] void Exit(int code);

// The default text form of one operand of the *ln functions.
template <class T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, errors::Error>) {
    out += v.message();
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += FormatFloat(static_cast<double>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

template <class... A>
std::string JoinOperands(const A&... operands) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out += ' ';
    first = false;
    AppendOperand(out, v);
  };
  (one(operands), ...);
  return out;
}

template <class... A>
void Logf(uint32_t level, const Fields* fields, fmt::format_string<A...> f, A&&... a) {
  if (level == kFatal) {
    if (Enabled(kFatal)) Log(kFatal, fields, f, fmt::make_format_args(a...));
    Exit(1);
  }
  if (!Enabled(level)) return;
  Log(level, fields, f, fmt::make_format_args(a...));
}

template <class... A>
void Logln(uint32_t level, const Fields* fields, const A&... operands) {
  if (level == kFatal) {
    if (Enabled(kFatal)) LogMessage(kFatal, fields, JoinOperands(operands...));
    Exit(1);
  }
  if (!Enabled(level)) return;
  LogMessage(level, fields, JoinOperands(operands...));
}
}  // namespace detail

// A logger entry with a fixed set of fields.
class Entry {
 public:
  Entry() = default;
  Entry(Context ctx, Fields fields)
      : ctx_(std::move(ctx)), fields_(std::make_shared<const Fields>(std::move(fields))) {}

  const Context& context() const { return ctx_; }
  const Fields& fields() const;
  // A new entry with one more field (or the field replaced).
  Entry WithField(std::string name, FieldValue value) const;

  template <class... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) const {
    detail::Logf(kPanic, fields_.get(), f, std::forward<A>(a)...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    detail::Logf(kFatal, fields_.get(), f, std::forward<A>(a)...);
    detail::Exit(1);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    detail::Logf(kError, fields_.get(), f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    detail::Logf(kWarning, fields_.get(), f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    detail::Logf(kInfo, fields_.get(), f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    detail::Logf(kDebug, fields_.get(), f, std::forward<A>(a)...);
  }
  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const {
    detail::Logf(kTrace, fields_.get(), f, std::forward<A>(a)...);
  }

 private:
  Context ctx_;
  std::shared_ptr<const Fields> fields_;
};

// An entry carrying ctx and the fields version, trace_id, user_id, tag and
// stack taken from it. A null ctx counts as the empty root.
Entry WithContext(const Context* ctx);
inline Entry WithContext(const Context& ctx) { return WithContext(&ctx); }

// Package-level operations: records without fields.
template <class... A>
void Panicf(fmt::format_string<A...> f, A&&... a) {
  detail::Logf(kPanic, nullptr, f, std::forward<A>(a)...);
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  detail::Logf(kFatal, nullptr, f, std::forward<A>(a)...);
  detail::Exit(1);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  detail::Logf(kError, nullptr, f, std::forward<A>(a)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  detail::Logf(kWarning, nullptr, f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  detail::Logf(kInfo, nullptr, f, std::forward<A>(a)...);
}
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  detail::Logf(kDebug, nullptr, f, std::forward<A>(a)...);
}
template <class... A>
void Tracef(fmt::format_string<A...> f, A&&... a) {
  detail::Logf(kTrace, nullptr, f, std::forward<A>(a)...);
}

// The operands' default text forms joined by one space, no line end.
template <class... A>
void Errorln(const A&... operands) {
  detail::Logln(kError, nullptr, operands...);
}
template <class... A>
void Warnln(const A&... operands) {
  detail::Logln(kWarning, nullptr, operands...);
}
template <class... A>
void Infoln(const A&... operands) {
  detail::Logln(kInfo, nullptr, operands...);
}

}  // namespace service::logger
