// An OAuth authorization server for tests: a real HTTP server on loopback
// (the fake platform underneath) that answers client-credentials requests
// with the token it is told to hand out, or refuses them, and counts them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"

namespace ostrel::testing {

class FakeTokenServer {
 public:
  FakeTokenServer();
  bool Start();
  void Stop();

  // The token endpoint: "http://127.0.0.1:<port>/oauth/token".
  std::string url() const;

  // Later answers hand out `token`, with `expires_in` when given.
  void Issue(std::string token, std::optional<int> expiresIn = 3600);
  // Later answers hand out `token` with `expiresInJson` written as the
  // expires_in member's JSON text (for example "\"nan\"" or "-5").
  void IssueWithExpiresIn(std::string token, std::string expiresInJson);
  // Later answers are this status with {"error":"invalid_client"}.
  void Refuse(int status);

  size_t RequestCount() const { return http_.RequestCount(); }
  std::vector<RecordedRequest> Requests() const { return http_.Requests(); }
  // The form fields of one request, decoded.
  static std::vector<std::pair<std::string, std::string>> Form(const RecordedRequest& request);

 private:
  Reply Answer();

  FakePlatform http_;
  mutable std::mutex mutex_;  // guards the three fields below
  std::string token_ = "token-1";
  std::optional<std::string> expiresIn_ = "3600";  // JSON text
  int refuse_ = 0;
};

}  // namespace ostrel::testing
