// OAuth client credentials for the gateway: the bearer token every gateway
// call carries, fetched from the authorization server with the client's id
// and secret, kept until shortly before it runs out, and fetched again after
// the gateway refused it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/errors/errors.h"
#include "service/init/zeebe/zeebe.h"

namespace service::zeebe {

// The longest a token request may take (the caller's deadline may cut it
// shorter), and the largest answer taken from the authorization server.
inline constexpr std::chrono::milliseconds kTokenRequestTimeout{10000};
inline constexpr size_t kMaxTokenAnswerBytes = 64 * 1024;
// A token is fetched again this long before it runs out (at most half of
// its lifetime).
inline constexpr std::chrono::seconds kTokenRefreshMargin{30};

// The host name of a gRPC target ("host:port", "dns:///host:port",
// "[::1]:port", ...): the default audience of the token.
std::string GatewayHost(std::string_view address);

// Thread-safe; one fetch at a time, shared by the callers that wait for it.
class TokenSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `settings.audience` must already be filled in. The clock is replaceable
  // for tests of the refresh time.
  explicit TokenSource(OAuthSettings settings, Clock now = &std::chrono::steady_clock::now);

  // The value of the authorization header ("Bearer <token>"): the kept one
  // while it is fresh, else a new one. The error text never holds the
  // secret or a token.
  errors::Result<std::shared_ptr<const std::string>> Get(Deadline deadline);
  // The gateway refused `header`: it is not used again (a newer token that
  // another call fetched meanwhile is kept).
  void Reject(const std::shared_ptr<const std::string>& header);

 private:
  errors::Result<std::shared_ptr<const std::string>> Fetch(Deadline deadline);
  std::shared_ptr<const std::string> Fresh();

  const OAuthSettings settings_;
  const Clock now_;
  std::timed_mutex fetchMutex_;  // held during a fetch
  std::mutex mutex_;             // guards the two fields below
  std::shared_ptr<const std::string> header_;
  std::chrono::steady_clock::time_point refreshAt_;
};

}  // namespace service::zeebe
