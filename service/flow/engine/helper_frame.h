// The framing between the service and its script helpers: a 4-byte
// big-endian length, then the message, a JSON value in the JSON library's
// CBOR form (which keeps integers and doubles apart, as the script values
// need).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::flow::helper_frame {

// Longest message either side accepts: the arguments, or a result (two
// forms of at most 16 MiB of text each) with its console output.
inline constexpr size_t kMaxBytes = size_t{64} << 20;

[[nodiscard]] errors::Status Write(int fd, const json::Value& message);

// Reads one message. Waits until `deadline` when one is given (the error
// then has kind kTimeout). The end of the stream is an error of its own
// text, "end of stream".
[[nodiscard]] errors::Result<json::Value> Read(int fd,
                                               std::optional<std::chrono::steady_clock::time_point> deadline);

// How an error's kind travels in a message ("timeout", "memory", "plain").
std::string_view KindName(errors::Kind k);
errors::Kind KindOf(std::string_view name);

}  // namespace service::flow::helper_frame
