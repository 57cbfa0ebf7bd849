// The framing between the service and its script helpers.
#include "service/flow/engine/helper_frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace service::flow::helper_frame {

using Clock = std::chrono::steady_clock;
using errors::Error;
using errors::Fail;
using errors::Kind;
using errors::Result;
using errors::Status;

namespace {

Status SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a peer that is gone is an error here, not SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Failf("send: {}", std::strerror(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Fills `out` from the socket, waiting at most until the deadline.
Status ReceiveAll(int fd, uint8_t* out, size_t size, std::optional<Clock::time_point> deadline) {
  while (size > 0) {
    // With a deadline, wait in poll only when nothing is there yet (the
    // body usually arrives with the length).
    ssize_t n = ::recv(fd, out, size, deadline ? MSG_DONTWAIT : 0);
    if (n == 0) return Fail(Error("end of stream"));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Fail(Error("no answer in time", Kind::kTimeout));
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
        if (r < 0 && errno != EINTR) return errors::Failf("poll: {}", std::strerror(errno));
        continue;
      }
      return errors::Failf("recv: {}", std::strerror(errno));
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status Write(int fd, const json::Value& message) {
  std::vector<uint8_t> bytes(4);
  try {
    json::Value::to_cbor(message, bytes);
  } catch (const std::exception& e) {
    return errors::Failf("message cannot be encoded: {}", e.what());
  }
  const size_t size = bytes.size() - 4;
  if (size > kMaxBytes) return errors::Failf("message too large ({} bytes)", size);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return SendAll(fd, bytes.data(), bytes.size());
}

Result<json::Value> Read(int fd, std::optional<Clock::time_point> deadline) {
  uint8_t head[4];
  if (auto s = ReceiveAll(fd, head, sizeof head, deadline); !s) return Fail(s.error());
  const size_t size = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  if (size > kMaxBytes) return errors::Failf("message too large ({} bytes)", size);
  std::vector<uint8_t> body(size);
  if (auto s = ReceiveAll(fd, body.data(), size, deadline); !s) return Fail(s.error());
  json::Value v = json::Value::from_cbor(body, true, false);
  if (v.is_discarded()) return Fail(Error("message cannot be decoded"));
  return v;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kTimeout:
      return "timeout";
    case Kind::kOutOfMemory:
      return "memory";
    default:
      return "plain";
  }
}

Kind KindOf(std::string_view name) {
  if (name == "timeout") return Kind::kTimeout;
  if (name == "memory") return Kind::kOutOfMemory;
  return Kind::kPlain;
}

}  // namespace service::flow::helper_frame
