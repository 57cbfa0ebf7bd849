// The client record behind api::Client (internal to service/api).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/api/http.h"

namespace service::api {

// Sets Authorization to "<TokenType> <AccessToken>", dropping a caller's
// field of the same name in another letter case.
void SetAuthorization(Headers& headers, const AuthToken& token);

// Turns typed operations into HTTP requests, layer by layer: UrlVerb takes a URL built by MakeUrl,
// Verb adds the status test to Call, and Call runs Prepare before Send. That order matters because
// Prepare writes the project, token and default headers into the caller's table, which Send then
// only reads. One instance serves concurrent jobs, so what belongs to a request travels in the
// arguments, while the settings are const members and the token maps change under token_mu_.
class ClientImpl final : public Client {
 public:
  ClientImpl(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now);

  // The token cache's lock, also offered as the client's own operations.
  void Lock() { token_mu_.lock(); }
  // Must run on the thread that called Lock(). The mutex is not recursive, so a thread between the
  // two calls must not enter code that takes token_mu_ itself.
  void Unlock() { token_mu_.unlock(); }

  // The reference lives as long as the client; cfg_ is const, so reading it needs no lock.
  const Config& config() const { return cfg_; }

  // With ExpiresAt 1000 a cached token still serves at 995 and is read again from Redis at 996.
  // The pointer shares ownership of a const record, so a caller can go on using its token after
  // the cache has moved to a newer one.
  errors::Result<std::shared_ptr<const AuthToken>> FindToken(std::string_view project) override;

  errors::Status Get(const Url& url, Headers& headers, json::Value* result) override;
  // For a 404, Get returns an error, while this returns a Response with status 404 and leaves the
  // decision to the caller; result is untouched in both cases.
  errors::Result<Response> GetResp(const Url& url, Headers& headers, json::Value* result) override;
  errors::Status Delete(const Url& url, Headers& headers, json::Value* result) override;
  errors::Result<Response> DeleteResp(const Url& url, Headers& headers, json::Value* result) override;
  // The type put into Body decides the bytes: the std::string abc is sent as those three
  // characters, whereas a json::Value holding the string abc is sent with its quotes, as five.
  errors::Status Post(const Url& url, Headers& headers, const Body& data, json::Value* result) override;
  errors::Result<Response> PostResp(const Url& url, Headers& headers, const Body& data, json::Value* result) override;
  errors::Status Put(const Url& url, Headers& headers, const Body& data, json::Value* result) override;
  errors::Result<Response> PutResp(const Url& url, Headers& headers, const Body& data, json::Value* result) override;
  errors::Status Patch(const Url& url, Headers& headers, const Body& data, json::Value* result) override;
  errors::Result<Response> PatchResp(const Url& url, Headers& headers, const Body& data, json::Value* result) override;

// The signatures are written out again here instead of being taken from the list in client.h.
// Because each one is marked override, a parameter changed on one side only stops the build.
#define OSTREL_API_FAMILY(Name)                                                                            \
  errors::Status Find##Name##Query(Headers& headers, const json::Value& query, json::Value* result) override; \
  errors::Status Find##Name##ById(Headers& headers, std::string_view id, json::Value* result) override;        \
  errors::Status Save##Name(Headers& headers, const Body& data, json::Value* result) override;                 \
  errors::Status Del##Name##ById(Headers& headers, std::string_view id, json::Value* result) override;         \
  errors::Status Update##Name##ById(Headers& headers, std::string_view id, const Body& data,                   \
                                    json::Value* result) override;                                             \
  errors::Status Replace##Name##ById(Headers& headers, std::string_view id, const Body& data,                  \
                                     json::Value* result) override;
  // Only families with the six regular signatures fit the macro. Setting updates without an id,
  // Warn carries an archive flag, Ext needs a table name and FindFlowTaskById returns a
  // CodeStatus, so those are declared by hand below.
  OSTREL_API_FAMILY(Event)
  OSTREL_API_FAMILY(Handler)
  OSTREL_API_FAMILY(Model)
  OSTREL_API_FAMILY(Node)
  OSTREL_API_FAMILY(Table)
  OSTREL_API_FAMILY(User)
  OSTREL_API_FAMILY(Gateway)
  OSTREL_API_FAMILY(Log)
  OSTREL_API_FAMILY(Flow)
  OSTREL_API_FAMILY(SystemVariable)
#undef OSTREL_API_FAMILY

  errors::Status FindTagsById(Headers& headers, std::string_view id, json::Value* result) override;
  errors::Status FindGatewayByType(Headers& headers, std::string_view typeName, json::Value* result) override;

  errors::Status FindSettingQuery(Headers& headers, const json::Value& query, json::Value* result) override;
  errors::Status FindSettingById(Headers& headers, std::string_view id, json::Value* result) override;
  errors::Status SaveSetting(Headers& headers, const Body& data, json::Value* result) override;
  errors::Status DelSettingById(Headers& headers, std::string_view id, json::Value* result) override;
  // Despite the name, the second argument is the body. Body converts implicitly from text, so an
  // id passed here compiles and becomes the request body.
  errors::Status UpdateSettingById(Headers& headers, const Body& data, json::Value* result) override;
  errors::Status ReplaceSettingById(Headers& headers, const Body& data, json::Value* result) override;

  errors::Status FindWarnQuery(Headers& headers, bool archive, const json::Value& query, json::Value* result) override;
  errors::Status FindWarnById(Headers& headers, std::string_view id, bool archive, json::Value* result) override;
  // Here archive comes after data; in the update and replacement below it stands between id and
  // data.
  errors::Status SaveWarn(Headers& headers, const Body& data, bool archive, json::Value* result) override;
  errors::Status DelWarnById(Headers& headers, std::string_view id, bool archive, json::Value* result) override;
  errors::Status UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                json::Value* result) override;
  errors::Status ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                 json::Value* result) override;

  errors::Status FindDepartmentById(Headers& headers, std::string_view id, json::Value* result) override;

  errors::Status FindFlowTaskQuery(Headers& headers, const json::Value& query, json::Value* result) override;
  errors::Status SaveFlowTask(Headers& headers, const Body& data, json::Value* result) override;
  errors::Status DelFlowTaskById(Headers& headers, std::string_view id, json::Value* result) override;
  errors::Status UpdateFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                    json::Value* result) override;
  errors::Status ReplaceFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                     json::Value* result) override;

  // In this group the table name comes before the id. Both are string views, so the compiler does
  // not notice when they are swapped.
  errors::Status FindExtQuery(Headers& headers, std::string_view tableName, const json::Value& query,
                              json::Value* result) override;
  errors::Status SaveExt(Headers& headers, std::string_view tableName, const Body& data, json::Value* result) override;
  errors::Status SaveManyExt(Headers& headers, std::string_view tableName, const Body& data,
                             json::Value* result) override;
  errors::Status FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                             json::Value* result) override;
  errors::Status DelExtById(Headers& headers, std::string_view tableName, std::string_view id,
                            json::Value* result) override;
  // Takes neither id nor query: the table name alone selects what is deleted.
  errors::Status DelExtAll(Headers& headers, std::string_view tableName, json::Value* result) override;
  errors::Status UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id, const Body& data,
                               json::Value* result) override;
  errors::Status UpdateManyExt(Headers& headers, std::string_view tableName, const json::Value& query,
                               const Body& data, json::Value* result) override;
  errors::Status DelManyExt(Headers& headers, std::string_view tableName, const json::Value& query,
                            json::Value* result) override;
  errors::Status ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id, const Body& data,
                                json::Value* result) override;

  errors::Status GetLatest(Headers& headers, const json::Value& query, json::Value* result) override;
  // The query is a Body here, not a json::Value as in GetLatest, so prepared JSON text can be
  // passed and goes out unchanged.
  errors::Status PostLatest(Headers& headers, const Body& query, json::Value* result) override;
  errors::Status GetQuery(Headers& headers, const json::Value& query, json::Value* result) override;
  errors::Status PostQuery(Headers& headers, const Body& query, json::Value* result) override;
  errors::Status ChangeCommand(Headers& headers, std::string_view id, const Body& data, json::Value* result) override;
  errors::Status BatchCommand(Headers& headers, const Body& data, json::Value* result) override;

  errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                           std::string_view serviceId) override;
  // Check status, not just code: an answer of 204 is an error here but a success in
  // FindFlowTaskById. Code 200 with success can also mean that no request was made, so it does not
  // prove that result was filled.
  CodeStatus FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout, const json::Value& query,
                              json::Value* result) override;
  CodeStatus FindFlowTaskById(Headers& headers, std::string_view id, json::Value* result) override;
  // A 302 comes back as an answer here, where the plain verbs would report an error, so the caller
  // has to look at the status itself.
  errors::Result<Response> DataSourceProxy(Headers& headers, std::string_view opName, const Body& data) override;

 private:
  // How the default headers meet the caller's table.
  enum class Defaults { kWhereAbsent, kReplace };

  // Steps before sending: the project (x-request-project, "default" when
  // missing), its token, the default headers and Authorization.
  errors::Status Prepare(Headers& headers, Defaults defaults);
  // Sends one request with the caller's table and decodes a JSON answer into
  // result. Errors are transport or decoding failures only.
  errors::Result<Response> Send(std::string_view method, const Url& url, const Headers& headers, const Body* data,
                                json::Value* result, std::chrono::milliseconds timeout);
  // Prepare + Send with the Timeout setting.
  errors::Result<Response> Call(std::string_view method, const Url& url, Headers& headers, const Body* data,
                                json::Value* result);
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

  // Hides the free function of the same name inside the class; a member that wants that one must
  // qualify it with the namespace. A Timeout of 5 gives 5000 ms, and 0 gives 60000 ms.
  std::chrono::milliseconds RequestTimeout() const;

  std::shared_ptr<redisdb::Client> cli_;
  // Members are initialised in declaration order, so this is built before cfg_ and its initialiser
  // must not read cfg_.
  const Headers default_headers_;
  // Const, so the defaults for Schema and Timeout have to be applied before or while it is
  // initialised.
  const Config cfg_;
  // Compared with ExpiresAt, so a replacement must also count Unix seconds, and it must tolerate
  // calls from several threads.
  const Clock now_;

  // One Redis read of a project's token, shared by the threads that need it
  // while it runs.
  struct TokenFetch {
    // Waiters must test this in a loop under token_mu_, since a wake-up may be spurious or concern
    // another project's read. result has no meaning until it is true.
    bool done = false;
    // Holds a failure as well as a token, so threads that waited can report the same error without
    // a read of their own.
    errors::Result<std::shared_ptr<const AuthToken>> result;
  };
  // The token from Redis, without the cache.
  errors::Result<std::shared_ptr<const AuthToken>> ReadToken(std::string_view project);

  // Guards tokens_, fetching_ and the TokenFetch records; never held during a
  // Redis round trip.
  std::mutex token_mu_;
  // One condition serves all projects, so finishing a read has to wake all waiters; waking one
  // could pick a thread that waits for a different project.
  std::condition_variable token_fetched_;  // a TokenFetch is done
  // Keyed by project. std::less<> lets a string_view be looked up without building a std::string.
  std::map<std::string, std::shared_ptr<const AuthToken>, std::less<>> tokens_;
  // Reads in progress, by project. If three threads need the token of "default" at once, one reads
  // and two wait on its record; shared ownership keeps that record alive for them after the entry
  // is removed.
  std::map<std::string, std::shared_ptr<TokenFetch>, std::less<>> fetching_;
};

}  // namespace service::api
