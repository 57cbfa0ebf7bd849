// The framing between the service and its script helpers: a 4-byte
// big-endian length, then the message, a JSON value in the JSON library's
// CBOR form (which keeps integers and doubles apart, as the script values
// need).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"
#include "service/util/json/budget.h"

namespace service::flow::helper_frame {

// Longest message either side accepts: the arguments, or a result (two
// forms of at most 16 MiB of text each) with its console output.
inline constexpr size_t kMaxBytes = size_t{64} << 20;

// The version of the messages both sides put in "v". The helper is the
// service's own executable, so the two always agree; a message of another
// version is refused, not guessed at.
inline constexpr int kVersion = 2;

// Most evaluations one request carries. The evaluations of a job's
// templates that resolve independently travel together: one round trip for
// all of them instead of one each.
inline constexpr size_t kMaxBatch = 64;

[[nodiscard]] errors::Status Write(int fd, const json::Value& message);
// Appends the framed message to `out` (whole or not at all), for sending
// several with one SendAll.
[[nodiscard]] errors::Status Append(std::vector<uint8_t>& out, const json::Value& message);
[[nodiscard]] errors::Status SendAll(int fd, const uint8_t* data, size_t size);

// Reads the messages of one stream. It takes from the socket what is there,
// the length and the body of a small message in one call, and keeps what
// arrives past the message it reads for the next one.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads one message. Waits until `deadline` when one is given (the error
  // then has kind kTimeout), else as long as it takes. The end of the stream
  // is an error of its own text, "end of stream".
  [[nodiscard]] errors::Result<json::Value> Read(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The same, the message's values counted against `budget` while they are
  // decoded: past it, the error is the budget's (kind kJobLimit) and the
  // message is dropped unbuilt.
  [[nodiscard]] errors::Result<json::Value> Read(std::chrono::steady_clock::time_point deadline,
                                                 json::Budget& budget);

 private:
  // Receives at least one more byte, with room for `need` bytes from
  // begin_ on.
  errors::Status Fill(size_t need, std::optional<std::chrono::steady_clock::time_point> deadline);
  errors::Result<json::Value> ReadMessage(std::optional<std::chrono::steady_clock::time_point> deadline,
                                          json::Budget* budget);

  int fd_;
  std::vector<uint8_t> buf_;  // its size is the room; bytes [begin_, end_) are unread
  size_t begin_ = 0;
  size_t end_ = 0;
};

// How an error's kind travels in a message ("timeout", "memory", "plain").
std::string_view KindName(errors::Kind k);
errors::Kind KindOf(std::string_view name);

}  // namespace service::flow::helper_frame
