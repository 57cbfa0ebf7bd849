// A TCP relay on loopback between the client and the fake gateway, so a test
// can break the client's connections the way a network or a gateway host
// does: an orderly close (FIN) or a reset (RST), with no word from the
// gRPC server. One thread moves the bytes with poll(); commands reach it
// through a pipe, so a socket is only ever closed by that thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpRelay() {
    if (thread_.joinable()) {
      Command('q');
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  bool ok() const { return port_ != 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // Ends every relayed connection on both sides: `reset` sends RST,
  // otherwise an orderly close. Returns once done; new connections are
  // still relayed afterwards.
  void CloseAll(bool reset) { Command(reset ? 'r' : 'c'); }

 private:
  struct Pair {
    int client;
    int server;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void Command(char c) {
    std::unique_lock lock(mu_);
    const long before = done_;
    if (::write(wake_[1], &c, 1) != 1) return;
    if (c == 'q') return;
    cv_.wait(lock, [&] { return done_ > before; });
  }

  static void End(int fd, bool reset) {
    if (reset) {
      linger off{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    ::close(fd);
  }

  // Copies what is readable on `from` to `to`; false when the pair must end.
  static bool Pump(int from, int to) {
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  void Run() {
    std::vector<Pair> pairs;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char c = 0;
        if (::read(wake_[0], &c, 1) != 1 || c == 'q') {
          for (const Pair& p : pairs) {
            End(p.client, false);
            End(p.server, false);
          }
          return;
        }
        for (const Pair& p : pairs) {
          End(p.client, c == 'r');
          End(p.server, c == 'r');
        }
        pairs.clear();
        std::lock_guard lock(mu_);
        ++done_;
        cv_.notify_all();
        continue;
      }
      if (fds[1].revents != 0) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in target = Loopback(target_port_);
          if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pairs.push_back({client, server});
            accepted_.fetch_add(1);
          } else {
            End(client, true);
            ::close(server);
          }
        }
      }
      // Only the pairs that were polled have entries in fds; one accepted
      // just now is pumped from the next round on.
      const size_t polled = (fds.size() - 2) / 2;
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (i >= polled) {
          kept.push_back(pairs[i]);
          continue;
        }
        const pollfd& c = fds[2 + 2 * i];
        const pollfd& s = fds[3 + 2 * i];
        bool alive = true;
        if (c.revents != 0) alive = Pump(pairs[i].client, pairs[i].server);
        if (alive && s.revents != 0) alive = Pump(pairs[i].server, pairs[i].client);
        if (alive) {
          kept.push_back(pairs[i]);
        } else {
          End(pairs[i].client, false);
          End(pairs[i].server, false);
        }
      }
      pairs.swap(kept);
    }
  }

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  long done_ = 0;
};

}  // namespace ostrel::testing
