// The client record behind api::Client.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/util/http/http.h"

namespace service::api {

// Sets Authorization to "<TokenType> <AccessToken>", dropping a caller's
// field of the same name in another letter case.
void SetAuthorization(Headers& headers, const AuthToken& token);
// "<TokenType> <AccessToken>".
std::string AuthorizationOf(const AuthToken& token);

class ClientImpl final : public Client {
 public:
  ClientImpl(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now);

  // The token cache's lock, also offered as the client's own operations.
  void Lock() { token_mu_.lock(); }
  void Unlock() { token_mu_.unlock(); }

  const Config& config() const { return cfg_; }

#define OSTREL_API_OVERRIDE(R, Name, Params) R Name Params override;
  OSTREL_API_CLIENT_OPERATIONS(OSTREL_API_OVERRIDE)
#undef OSTREL_API_OVERRIDE

 private:
  // How the default headers meet the caller's table.
  enum class Defaults { kWhereAbsent, kReplace };

  // The project of a call and the token its request carries.
  struct Credentials {
    std::string project;
    std::shared_ptr<const AuthToken> token;
  };
  // Steps before sending: the project (x-request-project, "default" when
  // missing), its token, the default headers and Authorization.
  errors::Result<Credentials> Prepare(Headers& headers, Defaults defaults);
  // Sends one request with the caller's table and decodes a JSON answer into
  // result. Errors are transport or decoding failures only.
  errors::Result<Response> Send(std::string_view method, const Url& url, const Headers& headers, const Body* data,
                                json::Value* result, std::chrono::milliseconds timeout);
  // Send, and once more when the platform refused the token (401) and the
  // project's token has been replaced since: the refused token is dropped
  // from the cache, the current one read and, when it differs, put into
  // Authorization for the repeat. A refused request was not carried out, so
  // repeating it is safe for every method.
  errors::Result<Response> Exchange(const Credentials& creds, std::string_view method, const Url& url,
                                    Headers& headers, const Body* data, json::Value* result,
                                    std::chrono::milliseconds timeout);
  // The token to repeat a refused request with: the project's current one
  // when it differs from `refused`, else none.
  std::shared_ptr<const AuthToken> Replacement(const Credentials& refused);
  // Prepare + Exchange with the Timeout setting.
  errors::Result<Response> Call(std::string_view method, const Url& url, Headers& headers, const Body* data,
                                json::Value* result);
  // A JSON answer with a 2xx status other than 204 into result (when there
  // is one); any other answer leaves it untouched.
  static errors::Status Decode(const Response& resp, json::Value* result);
  // The plain verbs' status test: 200..204, else an error with ErrorText.
  static errors::Status StatusOf(const Response& resp);
  // Call + the status test of the plain verbs.
  errors::Status Verb(std::string_view method, const Url& url, Headers& headers, const Body* data,
                      json::Value* result);

  // A URL on one service: pattern's "%s" take the arguments, each as one
  // path segment. An empty argument is an error.
  errors::Result<Url> MakeUrl(Service s, std::string_view pattern,
                              std::initializer_list<std::string_view> args,
                              std::string query = {}) const;
  // Verb on a URL from MakeUrl: its error, or the request.
  errors::Status UrlVerb(std::string_view method, const errors::Result<Url>& url, Headers& headers,
                         const Body* data, json::Value* result);

  // Shapes shared by the resource families.
  errors::Status SearchShape(Service s, std::string_view base, Headers& headers, const json::Value& query,
                             json::Value* result);

  std::chrono::milliseconds RequestTimeout() const;

  std::shared_ptr<redisdb::Client> cli_;
  const Headers default_headers_;
  const Config cfg_;
  const Clock now_;

  // One Redis read of a project's token, shared by the threads that need it
  // while it runs.
  struct TokenFetch {
    bool done = false;
    errors::Result<std::shared_ptr<const AuthToken>> result;
  };
  // The token from Redis, without the cache.
  errors::Result<std::shared_ptr<const AuthToken>> ReadToken(std::string_view project);

  // Guards tokens_, fetching_ and the TokenFetch records; never held during a
  // Redis round trip.
  std::mutex token_mu_;
  std::condition_variable token_fetched_;  // a TokenFetch is done
  std::map<std::string, std::shared_ptr<const AuthToken>, std::less<>> tokens_;
  std::map<std::string, std::shared_ptr<TokenFetch>, std::less<>> fetching_;
};

}  // namespace service::api
