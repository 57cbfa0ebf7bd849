#include "service/util/net/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace service::net {

namespace {

// How far a socket's time limit may differ from the time left before it is
// set again; saves a system call per request.
constexpr long kSlackMs = 5;

std::string ErrnoText(int err) { return std::system_category().message(err); }

bool Arm(int fd, int opt, long& current, Clock::time_point deadline) {
  long left = MsLeft(deadline);
  if (left <= 0) return false;
  if (current == 0 || current > left + kSlackMs || current + kSlackMs < left) {
    timeval tv{left / 1000, static_cast<suseconds_t>((left % 1000) * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0) current = left;
  }
  return true;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

long MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

std::optional<Failure> Connect(const std::string& host, const std::string& port, Clock::time_point deadline,
                               int& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
    return Failure{"Could not resolve host: " + host};
  }
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) addrs.push_back(ai);
  int last_err = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const addrinfo* ai = addrs[i];
    long left = MsLeft(deadline);
    if (left <= 0) break;
    // An address that does not answer must leave time for the next one.
    long limit = i + 1 < addrs.size() ? std::max(left / 2, 1L) : left;
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      do {
        rc = ::poll(&p, 1, static_cast<int>(std::min<long>(limit, INT_MAX)));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        ::close(fd);
        last_err = ETIMEDOUT;
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    int one = 1;
    int flags = rc == 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (rc != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(list);
    out = fd;
    return std::nullopt;
  }
  ::freeaddrinfo(list);
  if (MsLeft(deadline) <= 0) return Failure{"", true};
  return Failure{fmt::format("Failed to connect to {} port {}: {}", host, port, ErrnoText(last_err))};
}

void Socket::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  rcv_ms = snd_ms = 0;
}

bool Socket::ArmReceive(Clock::time_point deadline) { return Arm(fd, SO_RCVTIMEO, rcv_ms, deadline); }
bool Socket::ArmSend(Clock::time_point deadline) { return Arm(fd, SO_SNDTIMEO, snd_ms, deadline); }

std::optional<Failure> Socket::SendAll(std::string_view first, std::string_view second,
                                       Clock::time_point deadline) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  iovec* cur = iov;
  int n_iov = second.empty() ? 1 : 2;
  while (n_iov > 0 && cur->iov_len == 0) {
    ++cur;
    --n_iov;
  }
  while (n_iov > 0) {
    if (!ArmSend(deadline)) return Failure{"", true};
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = static_cast<size_t>(n_iov);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        snd_ms = 0;  // the limit ran out early; set it afresh
        continue;
      }
      int err = errno;
      return Failure{"Send failure: " + ErrnoText(err), false, err};
    }
    auto done = static_cast<size_t>(n);
    while (n_iov > 0 && done >= cur->iov_len) {
      done -= cur->iov_len;
      ++cur;
      --n_iov;
    }
    if (n_iov > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + done;
      cur->iov_len -= done;
    }
  }
  return std::nullopt;
}

std::optional<Failure> Socket::Receive(char* buf, size_t len, Clock::time_point deadline, size_t& got) {
  for (;;) {
    if (!ArmReceive(deadline)) return Failure{"", true};
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return std::nullopt;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      rcv_ms = 0;
      continue;
    }
    if (n == 0) {
      Failure f;
      f.closed = true;
      return f;
    }
    int err = errno;
    return Failure{"Recv failure: " + ErrnoText(err), false, err};
  }
}

}  // namespace service::net
