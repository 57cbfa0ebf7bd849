// Record layouts of the process-wide logger: the text line and the JSON object.
//
// Both are pure functions of a record, so they run without any lock and can be
// tested with a fixed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/errors/errors.h"

namespace service::logger {

// A field value: text, a number, a truth value or an error (written as its
// message).
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool, errors::Error>;
// Fields of a record, in ascending byte order of their names, names unique.
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// Sets name to value in fields, keeping the order and the names unique.
void SetField(Fields& fields, std::string name, FieldValue value);

struct Record {
  std::time_t time = 0;     // seconds since the epoch; laid out in local time
  uint32_t level = 0;
  std::string_view msg;
  const Fields* fields = nullptr;  // may be null
  // Pre-rendered time text; when non-empty it is used instead of `time`.
  std::string_view time_text;
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown"
// for any other number.
std::string_view LevelWord(uint32_t level);

// RFC 3339 to the second in local time: 2021-12-01T10:25:00+08:00, or with
// the letter Z when the local offset is zero.
std::string FormatTime(std::time_t t);

// One line: time=... level=... [msg=...] then the fields by name, ended by a
// line feed. Never fails.
void AppendText(std::string& out, const Record& r);

// One JSON object of the fields plus time, msg and level, members sorted by
// name, followed by a line feed. Fails for a value JSON cannot carry (NaN or
// an infinity); out may then hold part of the record.
errors::Status AppendJSON(std::string& out, const Record& r);

// The double-quoted form of s with backslash escapes for the quote, the
// backslash, control and other non-printable characters and invalid UTF-8
// bytes; printable non-ASCII characters are kept as they are.
void AppendQuotedText(std::string& out, std::string_view s);

// The default text form of a floating-point number: the shortest digits that
// read back to the same value, in exponent form when the decimal exponent is
// below -4 or at least 6 (1e-05, 1e+06, 123456, 0.001, 1.5, NaN, +Inf).
std::string FormatFloat(double d);

// The default text form of a field value (an error gives its message).
std::string FieldText(const FieldValue& v);

}  // namespace service::logger
