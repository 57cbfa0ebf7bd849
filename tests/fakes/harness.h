// Runs the built ostrel binary as a separate process against local peers: a
// real redis-server, the fake platform and the fake gateway. Shared by the
// end-to-end tests, the demo and the load driver.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/redis_server.h"

namespace ostrel::testing {

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The service as a child process; standard output and error go to files.
class ServiceProcess {
 public:
  // Starts `binary` with `args`; `env` entries ("NAME=value") are added to
  // this process's environment. With `own_group` the child leads a process
  // group of its own, so that SignalGroup reaches it and not the tests.
  static std::unique_ptr<ServiceProcess> Launch(const std::string& binary,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env = {}, bool own_group = false);
  ~ServiceProcess();  // kills the child if it still runs

  int pid() const { return pid_; }
  void Signal(int sig) const;
  // Signals the child's whole process group (launched with `own_group`), as
  // Ctrl-C in a terminal or a supervisor that signals the group does.
  void SignalGroup(int sig) const;
  // Waits for the child to end; its exit status, or -1 when it was killed
  // by a signal, or -2 when the timeout passed first.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds `text`; false at the timeout or when the
  // process ended without writing it.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  ServiceProcess() = default;
  int pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::unique_ptr<TempDir> dir_;
  std::string outPath_, errPath_;
};

// redis + fake platform + fake gateway, each on a free loopback port.
struct Peers {
  std::unique_ptr<RedisServer> redis;
  FakePlatform platform;
  FakeGateway gateway;

  bool Start();
  // Stores an access token for `project` in the hash authToken, valid for a day.
  bool SeedToken(const std::string& project, const std::string& accessToken = "token-1");
  // A YAML configuration for the service pointing at these peers; with a
  // metrics address, the Metrics section naming it.
  std::string Config(const std::string& jobType, int logLevel = 4, const std::string& metricsAddress = "") const;
};

// The path of the built service binary (next to the test binaries' build tree).
std::string ServiceBinary();

}  // namespace ostrel::testing
