// Blocking TCP client sockets with a deadline, shared by our lean HTTP/1.1
// and HTTP/2 transports.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace service::net {

using Clock = std::chrono::steady_clock;

// Percent-encoded text (%XX, either letter case) decoded; every other byte,
// "+" and a malformed escape included, is kept as it is.
std::string PercentDecode(std::string_view s);

// Whole milliseconds left before the deadline (rounded up), 0 once passed.
long MsLeft(Clock::time_point deadline);

// Why a socket operation failed.
struct Failure {
  std::string why;       // for the error text; empty for a timeout
  bool timeout = false;  // the deadline passed
  int err = 0;           // errno of a failed send or receive, 0 otherwise
  bool closed = false;   // the peer closed the connection
};

// Resolves host and port and connects to the first address that answers, in
// the order the resolver gives. The socket comes back blocking, close-on-exec,
// with TCP_NODELAY. Failures read "Could not resolve host: <host>" or
// "Failed to connect to <host> port <port>: <reason>".
std::optional<Failure> Connect(const std::string& host, const std::string& port, Clock::time_point deadline,
                               int& fd);

// A connected socket and the blocking time limits set on it.
struct Socket {
  int fd = -1;
  long rcv_ms = 0;  // SO_RCVTIMEO currently set (0: none)
  long snd_ms = 0;  // SO_SNDTIMEO currently set (0: none)

  void Close();
  // Makes the receive (or send) time limit end close to the deadline,
  // setting it only when it is a few milliseconds off. False once the
  // deadline has passed.
  bool ArmReceive(Clock::time_point deadline);
  bool ArmSend(Clock::time_point deadline);
  // Writes all of the two buffers (the second may be empty) before the
  // deadline, without SIGPIPE.
  std::optional<Failure> SendAll(std::string_view first, std::string_view second, Clock::time_point deadline);
  // Receives up to `len` bytes (at least one) before the deadline. A closed
  // connection is a failure with `closed` set.
  std::optional<Failure> Receive(char* buf, size_t len, Clock::time_point deadline, size_t& got);
};

}  // namespace service::net
