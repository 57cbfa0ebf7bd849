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

#include "service/api/config.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::redisdb {
class Client;
}  // namespace service::redisdb

namespace service::api {

// The caller's header table. Every operation may write into it
// (x-request-project, the default headers, Authorization), so it must belong
// to the one call.
using Headers = std::map<std::string, std::string>;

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

// An HTTP answer as received.
struct Response {
  long status = 0;
  // Header fields in the order received (names as sent by the server).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header field whose name matches without regard to letter case;
  // empty when there is none.
  std::string Header(std::string_view name) const;
};

// A URL of one request. String() gives its text form: scheme "://" host, one
// "/", the path, and "?" query when the query is not empty.
struct Url {
  std::string scheme;
  std::string host;
  std::string path;      // unencoded; String() percent-encodes it (EscapePath)
  std::string raw_path;  // already encoded; used instead of path when not empty
  std::string query;     // already form-encoded (EncodeQuery)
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

// Form encoding (application/x-www-form-urlencoded) of the parameters, keys in
// ascending byte order.
std::string EncodeQuery(const std::map<std::string, std::string>& params);
// Percent-encoding of a URL path: letters, digits and - _ . ~ $ & + , / : ; = @
// stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);
// One argument encoded as exactly one path segment: EscapePath's rules, and
// also "/" as %2F and a whole "." or ".." as %2E / %2E%2E, so an argument can
// neither add a segment nor climb the path.
std::string EscapeSegment(std::string_view arg);

// The services of the platform and their default endpoints (used when
// Config::Host is empty).
enum class Service { kCore, kEvent, kExt, kWarning, kGateway, kFlow, kDriver, kProject, kDataSource };
std::string_view DefaultEndpoint(Service s);

// `result`: the caller's JSON value into which a JSON answer is decoded; null
// means no target. A 204 answer, a non-JSON answer and any answer outside
// 200..299 leave it untouched.
class Client {
 public:
  virtual ~Client() = default;

  // The token of `project`: from memory while now <= ExpiresAt - 5, else read
  // from Redis (and cached). Errors: the Redis not-found error ("redis: nil"),
  // "token查询错误: <reason>", "token解析错误: <reason>".
  virtual errors::Result<std::shared_ptr<const AuthToken>> FindToken(std::string_view project) = 0;

  // The five verbs. Status 200..204 is success; any other status is an error
  // whose text is the trimmed body. The ...Resp variants make no status test
  // and return the answer as received.
  virtual errors::Status Get(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Result<Response> GetResp(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Status Delete(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Result<Response> DeleteResp(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Status Post(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Result<Response> PostResp(const Url& url, Headers& headers, const Body& data,
                                            json::Value* result) = 0;
  virtual errors::Status Put(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Result<Response> PutResp(const Url& url, Headers& headers, const Body& data,
                                           json::Value* result) = 0;
  virtual errors::Status Patch(const Url& url, Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Result<Response> PatchResp(const Url& url, Headers& headers, const Body& data,
                                             json::Value* result) = 0;

  // Events (event service, event/event).
  virtual errors::Status FindEventQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindEventById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveEvent(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelEventById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateEventById(Headers& headers, std::string_view id, const Body& data,
                                         json::Value* result) = 0;
  virtual errors::Status ReplaceEventById(Headers& headers, std::string_view id, const Body& data,
                                          json::Value* result) = 0;

  // Event handlers (event service, event/eventHandler).
  virtual errors::Status FindHandlerQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindHandlerById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveHandler(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelHandlerById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateHandlerById(Headers& headers, std::string_view id, const Body& data,
                                           json::Value* result) = 0;
  virtual errors::Status ReplaceHandlerById(Headers& headers, std::string_view id, const Body& data,
                                            json::Value* result) = 0;

  // Models (core service, core/model).
  virtual errors::Status FindModelQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindModelById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveModel(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelModelById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateModelById(Headers& headers, std::string_view id, const Body& data,
                                         json::Value* result) = 0;
  virtual errors::Status ReplaceModelById(Headers& headers, std::string_view id, const Body& data,
                                          json::Value* result) = 0;

  // Assets (core service, core/node). FindNodeById reads core/node/_id/<id>.
  virtual errors::Status FindNodeQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindNodeById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveNode(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelNodeById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateNodeById(Headers& headers, std::string_view id, const Body& data,
                                        json::Value* result) = 0;
  virtual errors::Status ReplaceNodeById(Headers& headers, std::string_view id, const Body& data,
                                         json::Value* result) = 0;
  virtual errors::Status FindTagsById(Headers& headers, std::string_view id, json::Value* result) = 0;

  // Settings (core service, core/setting). Update and Replace take no id.
  virtual errors::Status FindSettingQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindSettingById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveSetting(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelSettingById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateSettingById(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status ReplaceSettingById(Headers& headers, const Body& data, json::Value* result) = 0;

  // Extension tables (extension service, ext/table).
  virtual errors::Status FindTableQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindTableById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveTable(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelTableById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateTableById(Headers& headers, std::string_view id, const Body& data,
                                         json::Value* result) = 0;
  virtual errors::Status ReplaceTableById(Headers& headers, std::string_view id, const Body& data,
                                          json::Value* result) = 0;

  // Users (core service, core/user).
  virtual errors::Status FindUserQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindUserById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveUser(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelUserById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateUserById(Headers& headers, std::string_view id, const Body& data,
                                        json::Value* result) = 0;
  virtual errors::Status ReplaceUserById(Headers& headers, std::string_view id, const Body& data,
                                         json::Value* result) = 0;

  // Warnings (warning service, warning/warning); every member sends archive.
  virtual errors::Status FindWarnQuery(Headers& headers, bool archive, const json::Value& query,
                                       json::Value* result) = 0;
  virtual errors::Status FindWarnById(Headers& headers, std::string_view id, bool archive, json::Value* result) = 0;
  virtual errors::Status SaveWarn(Headers& headers, const Body& data, bool archive, json::Value* result) = 0;
  virtual errors::Status DelWarnById(Headers& headers, std::string_view id, bool archive, json::Value* result) = 0;
  virtual errors::Status UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                        json::Value* result) = 0;
  virtual errors::Status ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                         json::Value* result) = 0;

  // Gateways (gateway service, gateway/gateway).
  virtual errors::Status FindGatewayQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindGatewayById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveGateway(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelGatewayById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateGatewayById(Headers& headers, std::string_view id, const Body& data,
                                           json::Value* result) = 0;
  virtual errors::Status ReplaceGatewayById(Headers& headers, std::string_view id, const Body& data,
                                            json::Value* result) = 0;
  virtual errors::Status FindGatewayByType(Headers& headers, std::string_view typeName, json::Value* result) = 0;

  // Logs (core service, core/log).
  virtual errors::Status FindLogQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindLogById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveLog(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelLogById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateLogById(Headers& headers, std::string_view id, const Body& data,
                                       json::Value* result) = 0;
  virtual errors::Status ReplaceLogById(Headers& headers, std::string_view id, const Body& data,
                                        json::Value* result) = 0;

  // Flows (flow service, flow/flow).
  virtual errors::Status FindFlowQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status FindFlowById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveFlow(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelFlowById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateFlowById(Headers& headers, std::string_view id, const Body& data,
                                        json::Value* result) = 0;
  virtual errors::Status ReplaceFlowById(Headers& headers, std::string_view id, const Body& data,
                                         json::Value* result) = 0;

  // System variables (core service, core/systemVariable).
  virtual errors::Status FindSystemVariableQuery(Headers& headers, const json::Value& query,
                                                 json::Value* result) = 0;
  virtual errors::Status FindSystemVariableById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status SaveSystemVariable(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelSystemVariableById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                                  json::Value* result) = 0;
  virtual errors::Status ReplaceSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                                   json::Value* result) = 0;

  // Departments (core service, core/department).
  virtual errors::Status FindDepartmentById(Headers& headers, std::string_view id, json::Value* result) = 0;

  // Flow tasks (flow service, flow/flowTask). FindFlowTaskById is below.
  virtual errors::Status FindFlowTaskQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status SaveFlowTask(Headers& headers, const Body& data, json::Value* result) = 0;
  virtual errors::Status DelFlowTaskById(Headers& headers, std::string_view id, json::Value* result) = 0;
  virtual errors::Status UpdateFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                            json::Value* result) = 0;
  virtual errors::Status ReplaceFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                             json::Value* result) = 0;

  // Extension records of one table (extension service, ext/ext/<table>).
  virtual errors::Status FindExtQuery(Headers& headers, std::string_view tableName, const json::Value& query,
                                      json::Value* result) = 0;
  virtual errors::Status SaveExt(Headers& headers, std::string_view tableName, const Body& data,
                                 json::Value* result) = 0;
  virtual errors::Status SaveManyExt(Headers& headers, std::string_view tableName, const Body& data,
                                     json::Value* result) = 0;
  virtual errors::Status FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                     json::Value* result) = 0;
  virtual errors::Status DelExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                    json::Value* result) = 0;
  virtual errors::Status DelExtAll(Headers& headers, std::string_view tableName, json::Value* result) = 0;
  virtual errors::Status UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                       const Body& data, json::Value* result) = 0;
  virtual errors::Status UpdateManyExt(Headers& headers, std::string_view tableName, const json::Value& query,
                                       const Body& data, json::Value* result) = 0;
  virtual errors::Status DelManyExt(Headers& headers, std::string_view tableName, const json::Value& query,
                                    json::Value* result) = 0;
  virtual errors::Status ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                        const Body& data, json::Value* result) = 0;

  // Data and commands.
  virtual errors::Status GetLatest(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status PostLatest(Headers& headers, const Body& query, json::Value* result) = 0;
  virtual errors::Status GetQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Status PostQuery(Headers& headers, const Body& query, json::Value* result) = 0;
  virtual errors::Status ChangeCommand(Headers& headers, std::string_view id, const Body& data,
                                       json::Value* result) = 0;
  virtual errors::Status BatchCommand(Headers& headers, const Body& data, json::Value* result) = 0;

  // The configuration of one driver as raw bytes; only status 200 succeeds,
  // any other gives "请求状态:<status>,响应:<trimmed body>". The client's default headers
  // replace the caller's of the same name.
  virtual errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                                   std::string_view serviceId) = 0;
  // A project search with the token stored under "baseToken", limited by
  // `timeout` (zero or less: the Timeout setting). No "baseToken" token: code
  // 200 and success without a request. Token error 400, sending error 500,
  // otherwise the status (only 200 succeeds).
  virtual CodeStatus FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                      const json::Value& query, json::Value* result) = 0;
  // One flow task with the status code: token or sending error 400, else the
  // status (200..204 succeed).
  virtual CodeStatus FindFlowTaskById(Headers& headers, std::string_view id, json::Value* result) = 0;
  // Passes a call through to the data-source service: any status below 400
  // returns the answer; 400 and above give an error with the trimmed body.
  virtual errors::Result<Response> DataSourceProxy(Headers& headers, std::string_view opName,
                                                   const Body& data) = 0;
};

// Whole seconds since the Unix epoch; the token cache's clock.
using Clock = std::function<int64_t()>;

// Applies the defaults ("http" for an empty Schema, 60 for a Timeout of 0).
// Does no I/O.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);
// The same with the token cache's clock replaced (tests).
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now);

}  // namespace service::api
