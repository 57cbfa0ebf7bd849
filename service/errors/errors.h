// Error values shared by every part of the service.
//
// Failures travel as values: functions return Result<T> (std::expected<T, Error>)
// or Status (std::expected<void, Error>). An Error carries its message text and,
// where it matters, a kind (so callers can tell a Redis null reply from a real
// failure without comparing texts) and a call stack recorded where it was made.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace service::errors {

enum class Kind {
  kPlain,     // an ordinary error: message only
  kStack,     // made by New: message plus the recorded call stack
  kRedisNil,  // the Redis null reply ("redis: nil")
  kResponse,  // a ResponseError
  kTimeout,   // a time limit ran out (I/O or a script)
  kOutOfMemory,  // a script was stopped for its memory
  kCanceled,  // the work was cancelled (for example at shutdown)
  kNotFound,  // the peer does not know what was named (a job taken over or cancelled)
  // What decides a job's outcome (service/flow/internal/outcome.h):
  kInfrastructure,  // a peer's trouble (Redis, the platform, the gateway, the script engine), not the job's input
  kUnknownOutcome,  // a write whose answer was lost: it may still land
  kBackPressure,    // the gateway asks us to slow down (RESOURCE_EXHAUSTED, UNAVAILABLE)
  kJobLimit,        // the job's own work ran past its limit (a script's time, template resolution)
};

struct ResponseError;
class Stack;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kPlain)
      : message_(std::move(message)), kind_(kind) {}

  // The error's text.
  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The detailed form: the message, then for an error made by New one line with
  // the function name and one with a tab, the file and the line, per frame.
  std::string detailed() const;

  // Set for errors made by New; null otherwise.
  const std::shared_ptr<const Stack>& stack() const { return stack_; }
  // Set for ResponseError values; null otherwise.
  const std::shared_ptr<const ResponseError>& response() const { return response_; }

  // The earliest a job failed by this error may run again, when the failure
  // itself sets one (a write whose outcome is unknown keeps its asset's lease
  // that long). Zero: none.
  std::chrono::milliseconds retryAfter() const { return retryAfter_; }

 private:
  friend Error New(std::string message);
  friend Error MakeResponseError(ResponseError r);
  friend Error Wrap(Error cause, std::string_view prefix);

  friend Error Rekind(Error cause, Kind kind);
  friend Error RetryAfter(Error cause, std::chrono::milliseconds wait);
  std::string message_;
  Kind kind_ = Kind::kPlain;
  std::chrono::milliseconds retryAfter_{0};
  std::shared_ptr<const Stack> stack_;
  std::shared_ptr<const ResponseError> response_;
};

// A value or the error that stopped it. Dropping one unread is a compile
// warning: a failure must be handled or passed on, never lost.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// Success, or the error that stopped the work; [[nodiscard]] like Result.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}
};

// A plain error whose text is the formatted message.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

// Error with the call stack recorded at this point. Its text is the message.
Error New(std::string message);

// The cause with `prefix` put before its text: how a layer adds its context
// ("删除资产属性报错:" + the cause). Everything else of the cause stays (its
// kind, recorded stack and ResponseError), so a caller further up can still
// tell a time limit or a Redis null reply from other failures.
Error Wrap(Error cause, std::string_view prefix);

// The cause with another kind; its text, stack and response stay.
Error Rekind(Error cause, Kind kind);

// The cause with the earliest time its job may run again raised to `wait`.
Error RetryAfter(Error cause, std::chrono::milliseconds wait);

// The answer a REST handler would give. Its text is ERR's when ERR is set,
// else Message.
struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  std::optional<Error> ERR;
  std::string Key;

  std::string text() const { return ERR ? ERR->message() : Message; }
};

// Wraps a ResponseError into an Error value (kind kResponse).
Error MakeResponseError(ResponseError r);

// The message is the format applied to the arguments. A format given without
// arguments is still read as one: "%%" becomes "%" and a lone conversion is
// reported in the text (for example "%!d(MISSING)").
ResponseError NewResponse(int64_t code, int64_t status, std::string_view format);
template <class... Args>
ResponseError NewResponse(int64_t code, int64_t status, fmt::format_string<Args...> f,
                          Args&&... args) {
  return ResponseError{code, fmt::format(f, std::forward<Args>(args)...), status, std::nullopt, {}};
}
ResponseError New400Response(std::string_view format);

// The platform's predefined response errors, made once at start.
extern const ResponseError ErrBadRequest;
extern const ResponseError ErrInvalidParent;
extern const ResponseError ErrNotAllowDeleteWithChild;
extern const ResponseError ErrNotAllowDelete;
extern const ResponseError ErrInvalidUserName;
extern const ResponseError ErrInvalidPassword;
extern const ResponseError ErrInvalidUser;
extern const ResponseError ErrUserDisable;
extern const ResponseError ErrNoPerm;
extern const ResponseError ErrInvalidToken;
extern const ResponseError ErrNotToken;
extern const ResponseError ErrNotFound;
extern const ResponseError ErrMethodNotAllow;
extern const ResponseError ErrTooManyRequests;
extern const ResponseError ErrInternalServer;

}  // namespace service::errors
