// The platform's REST client.
//
// One client is made at start-up and shared by every job. Each call works on
// behalf of the project named by the caller's header "x-request-project"
// (written as "default" when missing), authenticates with that project's
// access token from the Redis hash "authToken" (cached in memory), and sends
// one HTTP request with its own time limit. Connections are kept alive and
// reused between requests; nothing else carries over from one request to the
// next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/util/http/http.h"
#include "service/util/json/json.h"

namespace service::redisdb {
class Client;
}  // namespace service::redisdb

namespace service::api {

// The client's settings: the configuration's "API" section.
using Config = service::config::API;

// The caller's header table. Every operation may write into it
// (x-request-project, the default headers, Authorization), so it must belong
// to the one call.
using Headers = http::Headers;

// A request body: text or bytes sent unchanged, or a JSON value sent as its
// JSON encoding (service/util/json Marshal: sorted keys, compact).
struct Body {
  std::variant<std::string, json::Value> v;

  Body() = default;
  Body(std::string raw) : v(std::move(raw)) {}        // NOLINT: implicit on purpose
  Body(const char* raw) : v(std::string(raw)) {}      // NOLINT
  Body(std::string_view raw) : v(std::string(raw)) {} // NOLINT
  Body(json::Value value) : v(std::move(value)) {}    // NOLINT
};

// An HTTP answer as received (status, reason, header fields, body).
using Response = http::Response;

// A URL of one request. String() gives its text form: scheme "://" host, one
// "/", the path, and "?" query when the query is not empty.
struct Url {
  std::string scheme;
  std::string host;
  std::string path;      // unencoded; String() percent-encodes it (http::EscapePath)
  std::string raw_path;  // already encoded; used instead of path when not empty
  std::string query;     // already form-encoded (http::EncodeQuery)
  std::string_view route;  // the operation's path pattern (a literal), for the metrics

  std::string String() const;
};

// One project's access token as stored in the Redis hash "authToken".
struct AuthToken {
  std::string TokenType;   // tokenType
  int64_t ExpiresAt = 0;   // expiresAt, Unix seconds
  std::string AccessToken; // accessToken
};
json::Status FromJson(const json::Value& v, AuthToken& t);
json::Value ToJson(const AuthToken& t);

// A status code reported beside the outcome (FindProjectQuery,
// FindFlowTaskById).
struct CodeStatus {
  int64_t code = 0;
  errors::Status status;
};

// The services of the platform and their default endpoints (used when
// Config::Host is empty).
enum class Service { kCore, kEvent, kExt, kWarning, kGateway, kFlow, kDriver, kProject, kDataSource };
std::string_view DefaultEndpoint(Service s);

// The six operations of a regular resource family <Name>: a search, a read,
// a save, a delete, an update and a replacement.
#define OSTREL_API_FAMILY_OPERATIONS(X, Name)                                                          \
  X(errors::Status, Find##Name##Query, (Headers& headers, const json::Value& query, json::Value* result)) \
  X(errors::Status, Find##Name##ById, (Headers& headers, std::string_view id, json::Value* result))    \
  X(errors::Status, Save##Name, (Headers& headers, const Body& data, json::Value* result))             \
  X(errors::Status, Del##Name##ById, (Headers& headers, std::string_view id, json::Value* result))     \
  X(errors::Status, Update##Name##ById,                                                                \
    (Headers& headers, std::string_view id, const Body& data, json::Value* result))                    \
  X(errors::Status, Replace##Name##ById,                                                               \
    (Headers& headers, std::string_view id, const Body& data, json::Value* result))

// Every operation of the client, once: X(result type, name, (parameters)).
// Client declares each pure virtual and the implementation overrides each,
// both from this list.
#define OSTREL_API_CLIENT_OPERATIONS(X) \
  /* The token of `project`: from memory while now <= ExpiresAt - 5, else read */ \
  /* from Redis (and cached). Errors: the Redis not-found error ("redis: nil"), */ \
  /* "token查询错误: <reason>", "token解析错误: <reason>". */ \
  X(errors::Result<std::shared_ptr<const AuthToken>>, FindToken, (std::string_view project)) \
  /* The five verbs. Status 200..204 is success; any other status is an error */ \
  /* whose text is the trimmed body, or the status line when that is empty. */ \
  /* The ...Resp variants make no status test and return the answer as */ \
  /* received. Every request refused with 401 is sent once more when the */ \
  /* project's token in Redis has changed since (see ClientImpl::Exchange). */ \
  X(errors::Status, Get, (const Url& url, Headers& headers, json::Value* result)) \
  X(errors::Result<Response>, GetResp, (const Url& url, Headers& headers, json::Value* result)) \
  X(errors::Status, Delete, (const Url& url, Headers& headers, json::Value* result)) \
  X(errors::Result<Response>, DeleteResp, (const Url& url, Headers& headers, json::Value* result)) \
  X(errors::Status, Post, (const Url& url, Headers& headers, const Body& data, json::Value* result)) \
  X(errors::Result<Response>, PostResp, \
    (const Url& url, Headers& headers, const Body& data, json::Value* result)) \
  X(errors::Status, Put, (const Url& url, Headers& headers, const Body& data, json::Value* result)) \
  X(errors::Result<Response>, PutResp, \
    (const Url& url, Headers& headers, const Body& data, json::Value* result)) \
  X(errors::Status, Patch, (const Url& url, Headers& headers, const Body& data, json::Value* result)) \
  X(errors::Result<Response>, PatchResp, \
    (const Url& url, Headers& headers, const Body& data, json::Value* result)) \
  /* Events (event service, event/event). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, Event) \
  /* Event handlers (event service, event/eventHandler). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, Handler) \
  /* Models (core service, core/model). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, Model) \
  /* Assets (core service, core/node). FindNodeById reads core/node/_id/<id>. */ \
  OSTREL_API_FAMILY_OPERATIONS(X, Node) \
  /* The same read for a caller that needs the record: a 2xx answer must be */ \
  /* a JSON object or null; anything else (another or no media type, 204, an */ \
  /* empty body, another JSON value) is an error that describes the answer */ \
  /* (Response::Describe) and leaves result untouched. */ \
  X(errors::Status, FindNodeObjectById, (Headers& headers, std::string_view id, json::Value* result)) \
  /* A write of one asset that its caller owns: one PATCH of core/node/<id>, */ \
  /* never repeated by the client (a 401 included), and the answer as */ \
  /* received, without a status test or decoding. */ \
  X(errors::Result<Response>, UpdateNodeOnce, (Headers& headers, std::string_view id, const Body& data)) \
  /* After a 401 to a request sent with these headers: drops the token it */ \
  /* carried from the cache and tells whether the project's current token */ \
  /* differs (then a repeat with the same headers carries the new one). */ \
  X(bool, TokenReplaced, (Headers& headers)) \
  X(errors::Status, FindTagsById, (Headers& headers, std::string_view id, json::Value* result)) \
  /* Settings (core service, core/setting). Update and Replace take no id. */ \
  X(errors::Status, FindSettingQuery, (Headers& headers, const json::Value& query, json::Value* result)) \
  X(errors::Status, FindSettingById, (Headers& headers, std::string_view id, json::Value* result)) \
  X(errors::Status, SaveSetting, (Headers& headers, const Body& data, json::Value* result)) \
  X(errors::Status, DelSettingById, (Headers& headers, std::string_view id, json::Value* result)) \
  X(errors::Status, UpdateSettingById, (Headers& headers, const Body& data, json::Value* result)) \
  X(errors::Status, ReplaceSettingById, (Headers& headers, const Body& data, json::Value* result)) \
  /* Extension tables (extension service, ext/table). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, Table) \
  /* Users (core service, core/user). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, User) \
  /* Warnings (warning service, warning/warning); every member sends archive. */ \
  X(errors::Status, FindWarnQuery, \
    (Headers& headers, bool archive, const json::Value& query, json::Value* result)) \
  X(errors::Status, FindWarnById, \
    (Headers& headers, std::string_view id, bool archive, json::Value* result)) \
  X(errors::Status, SaveWarn, (Headers& headers, const Body& data, bool archive, json::Value* result)) \
  X(errors::Status, DelWarnById, (Headers& headers, std::string_view id, bool archive, json::Value* result)) \
  X(errors::Status, UpdateWarnById, \
    (Headers& headers, std::string_view id, bool archive, const Body& data, json::Value* result)) \
  X(errors::Status, ReplaceWarnById, \
    (Headers& headers, std::string_view id, bool archive, const Body& data, json::Value* result)) \
  /* Gateways (gateway service, gateway/gateway). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, Gateway) \
  X(errors::Status, FindGatewayByType, (Headers& headers, std::string_view typeName, json::Value* result)) \
  /* Logs (core service, core/log). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, Log) \
  /* Flows (flow service, flow/flow). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, Flow) \
  /* System variables (core service, core/systemVariable). */ \
  OSTREL_API_FAMILY_OPERATIONS(X, SystemVariable) \
  /* Departments (core service, core/department). */ \
  X(errors::Status, FindDepartmentById, (Headers& headers, std::string_view id, json::Value* result)) \
  /* Flow tasks (flow service, flow/flowTask). FindFlowTaskById is below. */ \
  X(errors::Status, FindFlowTaskQuery, (Headers& headers, const json::Value& query, json::Value* result)) \
  X(errors::Status, SaveFlowTask, (Headers& headers, const Body& data, json::Value* result)) \
  X(errors::Status, DelFlowTaskById, (Headers& headers, std::string_view id, json::Value* result)) \
  X(errors::Status, UpdateFlowTaskById, \
    (Headers& headers, std::string_view id, const Body& data, json::Value* result)) \
  X(errors::Status, ReplaceFlowTaskById, \
    (Headers& headers, std::string_view id, const Body& data, json::Value* result)) \
  /* Extension records of one table (extension service, ext/ext/<table>). */ \
  X(errors::Status, FindExtQuery, \
    (Headers& headers, std::string_view tableName, const json::Value& query, json::Value* result)) \
  X(errors::Status, SaveExt, \
    (Headers& headers, std::string_view tableName, const Body& data, json::Value* result)) \
  X(errors::Status, SaveManyExt, \
    (Headers& headers, std::string_view tableName, const Body& data, json::Value* result)) \
  X(errors::Status, FindExtById, \
    (Headers& headers, std::string_view tableName, std::string_view id, json::Value* result)) \
  X(errors::Status, DelExtById, \
    (Headers& headers, std::string_view tableName, std::string_view id, json::Value* result)) \
  X(errors::Status, DelExtAll, (Headers& headers, std::string_view tableName, json::Value* result)) \
  X(errors::Status, UpdateExtById, \
    (Headers& headers, std::string_view tableName, std::string_view id, const Body& data, json::Value* result)) \
  X(errors::Status, UpdateManyExt, \
    (Headers& headers, std::string_view tableName, const json::Value& query, const Body& data, json::Value* result)) \
  X(errors::Status, DelManyExt, \
    (Headers& headers, std::string_view tableName, const json::Value& query, json::Value* result)) \
  X(errors::Status, ReplaceExtById, \
    (Headers& headers, std::string_view tableName, std::string_view id, const Body& data, json::Value* result)) \
  /* Data and commands. */ \
  X(errors::Status, GetLatest, (Headers& headers, const json::Value& query, json::Value* result)) \
  X(errors::Status, PostLatest, (Headers& headers, const Body& query, json::Value* result)) \
  X(errors::Status, GetQuery, (Headers& headers, const json::Value& query, json::Value* result)) \
  X(errors::Status, PostQuery, (Headers& headers, const Body& query, json::Value* result)) \
  X(errors::Status, ChangeCommand, \
    (Headers& headers, std::string_view id, const Body& data, json::Value* result)) \
  X(errors::Status, BatchCommand, (Headers& headers, const Body& data, json::Value* result)) \
  /* The configuration of one driver as raw bytes; only status 200 succeeds, */ \
  /* any other gives "请求状态:<status>,响应:<trimmed body>". The client's default headers */ \
  /* replace the caller's of the same name. */ \
  X(errors::Result<std::string>, DriverConfig, \
    (Headers& headers, std::string_view driverId, std::string_view serviceId)) \
  /* A project search with the token stored under "baseToken", limited by */ \
  /* `timeout` (zero or less: the Timeout setting). No "baseToken" token: code */ \
  /* 200 and success without a request. Token error 400, sending error 500, */ \
  /* otherwise the status (only 200 succeeds). */ \
  X(CodeStatus, FindProjectQuery, \
    (Headers& headers, std::chrono::milliseconds timeout, const json::Value& query, json::Value* result)) \
  /* One flow task with the status code: token or sending error 400, else the */ \
  /* status (200..204 succeed). */ \
  X(CodeStatus, FindFlowTaskById, (Headers& headers, std::string_view id, json::Value* result)) \
  /* Passes a call through to the data-source service: any status below 400 */ \
  /* returns the answer; 400 and above give an error with the trimmed body. */ \
  X(errors::Result<Response>, DataSourceProxy, (Headers& headers, std::string_view opName, const Body& data))

// `result`: the caller's JSON value into which a JSON answer is decoded; null
// means no target. A 204 answer, a non-JSON answer and any answer outside
// 200..299 leave it untouched.
class Client {
 public:
  virtual ~Client() = default;

#define OSTREL_API_DECLARE(R, Name, Params) virtual R Name Params = 0;
  OSTREL_API_CLIENT_OPERATIONS(OSTREL_API_DECLARE)
#undef OSTREL_API_DECLARE
};

// An HTTP status that says the server (or a proxy before it) could not
// handle the request now: 5xx, 408 and 429. A write answered so may still
// have been applied.
bool IsTransientStatus(int64_t status);

// Whole seconds since the Unix epoch; the token cache's clock.
using Clock = std::function<int64_t()>;

// The time limit of one request under these settings: Timeout seconds, 60
// when it is 0 or less.
std::chrono::milliseconds RequestTimeout(const Config& cfg);

// Applies the defaults ("http" for an empty Schema, 60 for a Timeout of 0).
// Does no I/O.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);
// The same with the token cache's clock replaced (tests).
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now);

}  // namespace service::api
