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

// Continues after partial sends. On an error part of a message may already be on its way, and the
// peer would read whatever came next as the rest of it, so the stream is unusable afterwards.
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

namespace {

// A message is read in pieces of at least this many bytes; a buffer that
// grew past kKeptBytes for a large message is given back once it is read.
constexpr size_t kChunkBytes = size_t{64} << 10;
constexpr size_t kKeptBytes = size_t{1} << 20;

}  // namespace

// Adds one frame, a four-byte big-endian length and then the CBOR body, behind whatever out
// already holds. On failure out is cut back to its old size, so earlier frames stay intact.
Status Append(std::vector<uint8_t>& out, const json::Value& message) {
  const size_t start = out.size();
  try {
    // Reserves the length bytes, which are filled in once the body's size is known.
    out.resize(start + 4);
    json::Value::to_cbor(message, out);
  } catch (const std::exception& e) {
    out.resize(start);
    return errors::Failf("message cannot be encoded: {}", e.what());
  }
  const size_t size = out.size() - start - 4;
  if (size > kMaxBytes) {
    out.resize(start);
    return errors::Failf("message too large ({} bytes)", size);
  }
  // The highest byte goes first: a body of 300 bytes gets the prefix 00 00 01 2C.
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return {};
}

Status Write(int fd, const json::Value& message) {
  std::vector<uint8_t> bytes;
  // The frame is complete before sending starts, so a message that cannot be encoded puts nothing
  // on the wire.
  if (auto s = Append(bytes, message); !s) return s;
  return SendAll(fd, bytes.data(), bytes.size());
}

// Returns after one successful receive, which may bring fewer than `need` bytes, so callers loop.
// Unread bytes lie between begin_ and end_. Callers ask for more than is unread, which guarantees
// free space; a receive of zero bytes would look like the end of the stream.
Status Reader::Fill(size_t need, std::optional<Clock::time_point> deadline) {
  if (buf_.size() - begin_ < need) {
    // Unread bytes to the front, then room for the whole message.
    if (end_ > begin_ && begin_ > 0) std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() < need) buf_.resize(std::max(need, kChunkBytes));
  }
  // Nothing at hand: the peer is still working, so wait before reading
  // (with a deadline; without one, the read itself waits).
  bool wait = deadline.has_value() && begin_ == end_;
  for (;;) {
    if (wait) {
      // Rounding up keeps a remainder of 0.4 ms from counting as zero and timing out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Fail(Error("no answer in time", Kind::kTimeout));
      pollfd p{fd_, POLLIN, 0};
      // The cap keeps the value within int; a longer wait just goes round the loop again.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (r < 0 && errno != EINTR) return errors::Failf("poll: {}", std::strerror(errno));
      if (r <= 0) continue;
    }
    // This may also take in the start of the next message, which stays buffered for the next read.
    // With a deadline the call must not block, even if poll reported data.
    ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, deadline ? MSG_DONTWAIT : 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return {};
    }
    if (n == 0) return Fail(Error("end of stream"));
    if (errno == EINTR) continue;
    // Nothing has arrived yet, so the next round polls first instead of spinning.
    if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait = true;
      continue;
    }
    return errors::Failf("recv: {}", std::strerror(errno));
  }
}

Result<json::Value> Reader::Read(std::optional<Clock::time_point> deadline) { return ReadMessage(deadline, nullptr); }

Result<json::Value> Reader::Read(Clock::time_point deadline, json::Budget& budget) {
  return ReadMessage(deadline, &budget);
}

Result<json::Value> Reader::ReadMessage(std::optional<Clock::time_point> deadline, json::Budget* budget) {
  while (end_ - begin_ < 4) {
    if (auto s = Fill(4, deadline); !s) return Fail(s.error());
  }
  const uint8_t* head = buf_.data() + begin_;
  const size_t size = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  // Checked before the buffer grows, so a bad length cannot cause a huge allocation. Nothing is
  // consumed, and another read meets the same header.
  if (size > kMaxBytes) return errors::Failf("message too large ({} bytes)", size);
  while (end_ - begin_ < 4 + size) {
    if (auto s = Fill(4 + size, deadline); !s) return Fail(s.error());
  }
  // Computed after the loop because Fill may move or reallocate the buffer, which leaves head
  // stale.
  const uint8_t* body = buf_.data() + begin_ + 4;
  Result<json::Value> v;
  if (budget != nullptr) {
    v = json::FromCbor(body, size, *budget);
    // An exceeded budget keeps its own error so the caller can recognise it; other decoding
    // failures share one text.
    if (!v && !v.error().is(Kind::kJobLimit)) v = Fail(Error("message cannot be decoded"));
  } else {
    json::Value whole = json::Value::from_cbor(body, body + size, true, false);
    if (whole.is_discarded()) {
      v = Fail(Error("message cannot be decoded"));
    } else {
      v = std::move(whole);
    }
  }
  // The frame is consumed even if decoding failed, so the next read starts at the following
  // message.
  begin_ += 4 + size;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buf_.size() > kKeptBytes) buf_ = {};
  }
  return v;
}

// Kinds without a name of their own become "plain", which KindOf turns into kPlain, so their
// distinction is lost on the way.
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
