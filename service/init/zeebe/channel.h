// gRPC calls over plaintext HTTP/2, for the calls the job path makes: the
// activation stream, CompleteJob and FailJob.
//
// The gRPC library spends far more CPU time on a call than the call needs: a
// completion queue per call, filter stacks and hand-offs between threads.
// This channel speaks the gRPC wire format directly over HTTP/2 (framing and
// header compression by nghttp2): each caller takes a kept-alive connection
// of its own from a small pool, writes the request with one system call and
// reads the answer on its own thread.
//
// It takes plaintext "host:port" targets only; TLS and the other target
// forms stay with the gRPC library.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

namespace service::zeebe {

class GatewayChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // A channel for a plain "host:port" or "[v6]:port" target; null for any
  // other form.
  static std::unique_ptr<GatewayChannel> ForTarget(std::string_view address);

  ~GatewayChannel();
  GatewayChannel(const GatewayChannel&) = delete;
  GatewayChannel& operator=(const GatewayChannel&) = delete;

  // Calls `path` ("/package.Service/Method") with the serialized request and
  // stores the serialized answer. The status is what the gRPC library would
  // give: the server's status and message, DEADLINE_EXCEEDED when the
  // deadline passes, UNAVAILABLE when the gateway cannot be reached,
  // CANCELLED after Close. A refused stream is sent once more.
  grpc::Status Call(std::string_view path, const std::string& request, std::string* response,
                    Clock::time_point deadline);

  // Ends one call from another thread: the call in flight, or the next one
  // made with it before that call starts.
  class Canceller {
   public:
    void Cancel();

   private:
    friend class GatewayChannel;
    std::mutex mu_;
    int fd_ = -1;  // the connection of the call in flight
    bool cancelled_ = false;
  };

  // Each message of a server-streaming answer, as it arrives. A status other
  // than OK ends the call with that status.
  using MessageFn = std::function<grpc::Status(std::string_view message)>;

  // A server-streaming call: like Call, but every message of the answer goes
  // to on_message in order, and `received` tells whether any did. The stream
  // may stay open until the deadline; `canceller`, if given, ends it early.
  grpc::Status Stream(std::string_view path, const std::string& request, const MessageFn& on_message,
                      Clock::time_point deadline, Canceller* canceller, bool& received);

  // Ends the calls in flight (CANCELLED) and refuses later ones.
  void Close();

  struct Conn;

 private:
  GatewayChannel(std::string host, std::string port, std::string authority);

  // A connection for one call: an idle one that is still usable, or a new one.
  std::unique_ptr<Conn> Take(Clock::time_point deadline, grpc::Status& status);
  // Lists a connection as carrying a call, so Close can reach it; null
  // (CANCELLED) once the channel is closed.
  std::unique_ptr<Conn> MarkBusy(std::unique_ptr<Conn> conn, grpc::Status& status);
  void Give(std::unique_ptr<Conn> conn);
  // One try of a call. A unary answer is stored in *response; a streamed one
  // goes to *on_message. `refused`: the gateway did not take the call, so it
  // may be made again.
  grpc::Status Attempt(Conn& conn, std::string_view path, const std::string& framed, std::string* response,
                       const MessageFn* on_message, Canceller* canceller, Clock::time_point deadline,
                       bool& refused, bool& received);
  grpc::Status Run(std::string_view path, const std::string& request, std::string* response,
                   const MessageFn* on_message, Canceller* canceller, Clock::time_point deadline,
                   bool& received);

  const std::string host_;
  const std::string port_;
  const std::string authority_;

  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::set<Conn*> busy_;
};

}  // namespace service::zeebe
