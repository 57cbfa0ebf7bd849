// The resource families and the data, command, driver and proxy operations.
#include <fmt/format.h>

#include "service/api/internal/client_impl.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/http/http.h"

namespace service::api {

namespace {

// The `query` parameter: the JSON text of the search value.
errors::Result<std::string> QueryText(const json::Value& query) { return json::Marshal(query); }

// The flag goes out in both states: false is sent as the text "false", not left out of the URL.
std::string ArchiveText(bool archive) { return archive ? "true" : "false"; }

// Serves the warning calls whose only parameter is the flag. FindWarnQuery can't use it, because
// its two parameters have to be encoded together in one call.
std::string ArchiveQuery(bool archive) { return http::EncodeQuery({{"archive", ArchiveText(archive)}}); }

}  // namespace

// Turns the search value into JSON text first, so a value that can't be serialised ends the call
// before a URL is built or a request goes out. The base must be a path without "%s", since no path
// arguments are passed on.
errors::Status ClientImpl::SearchShape(Service s, std::string_view base, Headers& headers, const json::Value& query,
                                       json::Value* result) {
  auto text = QueryText(query);
  if (!text) return errors::Fail(text.error());
  // UrlVerb takes the unopened result of MakeUrl and returns its error, which is why the one-line
  // operations here have no URL check of their own.
  return UrlVerb("GET", MakeUrl(s, base, {}, http::EncodeQuery({{"query", *text}})), headers, nullptr,
                 result);
}

// The regular families --------------------------------------------------------

#define OSTREL_API_FIND_QUERY(Name, Svc, Base)                                                          \
  errors::Status ClientImpl::Find##Name##Query(Headers& headers, const json::Value& query,             \
                                               json::Value* result) {                                  \
    return SearchShape(Svc, Base, headers, query, result);                                              \
  }
// Pattern needs exactly one "%s" for the id. An empty id is refused by MakeUrl, so the request
// can't slip through to the path of the whole collection.
#define OSTREL_API_FIND_BY_ID(Name, Svc, Pattern)                                    \
  errors::Status ClientImpl::Find##Name##ById(Headers& headers, std::string_view id, \
                                              json::Value* result) {                 \
    return UrlVerb("GET", MakeUrl(Svc, Pattern, {id}), headers, nullptr, result);    \
  }
// Creates through the collection path. The body is passed by address, because a null pointer is
// how the shared calls are told that a request has no body.
#define OSTREL_API_SAVE(Name, Svc, Base)                                                           \
  errors::Status ClientImpl::Save##Name(Headers& headers, const Body& data, json::Value* result) { \
    return UrlVerb("POST", MakeUrl(Svc, Base, {}), headers, &data, result);                        \
  }
// The check for an empty id matters most here: with an empty last segment, a DELETE would no
// longer name one record.
#define OSTREL_API_DEL_BY_ID(Name, Svc, Pattern)                                     \
  errors::Status ClientImpl::Del##Name##ById(Headers& headers, std::string_view id,  \
                                             json::Value* result) {                  \
    return UrlVerb("DELETE", MakeUrl(Svc, Pattern, {id}), headers, nullptr, result); \
  }
// Differs from the replace macro below in the HTTP method alone: PATCH here, PUT there, on the
// same path with the same arguments.
#define OSTREL_API_UPDATE_BY_ID(Name, Svc, Pattern)                                      \
  errors::Status ClientImpl::Update##Name##ById(Headers& headers, std::string_view id,   \
                                                const Body& data, json::Value* result) { \
    return UrlVerb("PATCH", MakeUrl(Svc, Pattern, {id}), headers, &data, result);        \
  }
#define OSTREL_API_REPLACE_BY_ID(Name, Svc, Pattern)                                      \
  errors::Status ClientImpl::Replace##Name##ById(Headers& headers, std::string_view id,   \
                                                 const Body& data, json::Value* result) { \
    return UrlVerb("PUT", MakeUrl(Svc, Pattern, {id}), headers, &data, result);           \
  }
// Base must be a string literal, because the by-id pattern comes from joining adjacent literals:
// "core/user" "/%s" becomes "core/user/%s". A named constant such as kNode would not compile here.
#define OSTREL_API_FAMILY(Name, Svc, Base)        \
  OSTREL_API_FIND_QUERY(Name, Svc, Base)          \
  OSTREL_API_FIND_BY_ID(Name, Svc, Base "/%s")    \
  OSTREL_API_SAVE(Name, Svc, Base)                \
  OSTREL_API_DEL_BY_ID(Name, Svc, Base "/%s")     \
  OSTREL_API_UPDATE_BY_ID(Name, Svc, Base "/%s")  \
  OSTREL_API_REPLACE_BY_ID(Name, Svc, Base "/%s")

// Each of these lines defines six members; this one gives FindEventQuery, FindEventById,
// SaveEvent, DelEventById, UpdateEventById and ReplaceEventById. They have to match the operations
// declared through the list in the client header, or the class won't build.
OSTREL_API_FAMILY(Event, Service::kEvent, "event/event")
OSTREL_API_FAMILY(Handler, Service::kEvent, "event/eventHandler")
OSTREL_API_FAMILY(Model, Service::kCore, "core/model")
OSTREL_API_FAMILY(Table, Service::kExt, "ext/table")
OSTREL_API_FAMILY(User, Service::kCore, "core/user")
OSTREL_API_FAMILY(Gateway, Service::kGateway, "gateway/gateway")
OSTREL_API_FAMILY(Log, Service::kCore, "core/log")
OSTREL_API_FAMILY(Flow, Service::kFlow, "flow/flow")
OSTREL_API_FAMILY(SystemVariable, Service::kCore, "core/systemVariable")

// Assets: the single read has its own path.
namespace {
// Shared by FindNodeById and FindNodeObjectById, so the plain and the strict read of an asset ask
// for the same path.
constexpr char kNodeById[] = "core/node/_id/%s";
// Shared by UpdateNodeById and UpdateNodeOnce, which must address the same record and differ only
// in how they treat the answer.
constexpr char kNode[] = "core/node/%s";
}  // namespace
OSTREL_API_FIND_QUERY(Node, Service::kCore, "core/node")
OSTREL_API_FIND_BY_ID(Node, Service::kCore, kNodeById)
OSTREL_API_SAVE(Node, Service::kCore, "core/node")
OSTREL_API_DEL_BY_ID(Node, Service::kCore, "core/node/%s")
OSTREL_API_UPDATE_BY_ID(Node, Service::kCore, kNode)
OSTREL_API_REPLACE_BY_ID(Node, Service::kCore, "core/node/%s")

errors::Status ClientImpl::FindNodeObjectById(Headers& headers, std::string_view id, json::Value* result) {
  // A stricter FindNodeById: success means that the platform really answered with a JSON object or
  // null. It goes through Call instead of UrlVerb because it needs the response itself to judge
  // the answer.
  auto url = MakeUrl(Service::kCore, kNodeById, {id});
  if (!url) return errors::Fail(url.error());
  // The null result keeps Call from decoding, so the decoding happens below, where an answer that
  // was not decoded can be told from an empty one.
  auto resp = Call("GET", *url, headers, nullptr, nullptr);
  if (!resp) return errors::Fail(resp.error());
  // The status is tested before the body, so a refusal such as 404 is reported as that status and
  // not as a malformed record.
  if (auto s = StatusOf(*resp); !s) return s;
  // A proxy's sign-in page, an empty answer or a list is no record: taking
  // it for an empty one would pass the asset over as if it had nothing to
  // remove. Decode replaces this only with a decoded JSON answer; the
  // parser's own text is left out, it may quote the body.
  json::Value answer(json::Value::value_t::discarded);
  // Decode also succeeds when it writes nothing, for instance on 204 or on a 200 with an HTML
  // page. The discarded marker then survives, and that is what the second test catches.
  if (!Decode(*resp, &answer) || answer.is_discarded()) {
    return errors::Fail(errors::Rekind(errors::Errorf("the answer is not a JSON object: {}", resp->Describe()),
                                       errors::Kind::kInfrastructure));
  }
  // A JSON null passes as an answer without a record, while a list, string, number or boolean is
  // refused. For "[]" the text says "a JSON array, not an object".
  if (!answer.is_object() && !answer.is_null()) {
    return errors::Fail(errors::Rekind(
        errors::Errorf("the answer is a JSON {}, not an object: {}", answer.type_name(), resp->Describe()),
        errors::Kind::kInfrastructure));
  }
  // The caller's value is written only after every check has passed, so it stays as it was on an
  // error. A null result turns the call into a mere check.
  if (result != nullptr) *result = std::move(answer);
  return {};
}

// Uses Send where the other operations use Exchange, so a 401 comes back at once with no second
// attempt, and no status is turned into an error. Prepare leaves the project and Authorization in
// the caller's table, which is what TokenReplaced needs to be asked about a refusal afterwards.
errors::Result<Response> ClientImpl::UpdateNodeOnce(Headers& headers, std::string_view id, const Body& data) {
  auto url = MakeUrl(Service::kCore, kNode, {id});
  if (!url) return errors::Fail(url.error());
  // Default headers only fill gaps in this mode; a field that the caller has set keeps its value.
  auto creds = Prepare(headers, Defaults::kWhereAbsent);
  if (!creds) return errors::Fail(creds.error());
  return Send("PATCH", *url, headers, &data, nullptr, RequestTimeout());
}

// Tells whether the project now has another token than the one these headers carry. It expects the
// table as it was after Prepare; without the project or the Authorization field there is nothing
// to compare and the answer is false.
bool ClientImpl::TokenReplaced(Headers& headers) {
  auto project = headers.find("x-request-project");
  auto auth = headers.find("Authorization");
  if (project == headers.end() || auth == headers.end()) return false;
  std::shared_ptr<const AuthToken> refused;
  {
    // The lock covers just the lookup and the copy of the pointer. It has to be released before
    // the calls below, which may read from Redis, and the copy keeps the token alive if another
    // thread drops it from the cache.
    std::lock_guard lock(token_mu_);
    if (auto it = tokens_.find(project->second); it != tokens_.end()) refused = it->second;
  }
  // The cached token is the refused one only when the request carried it;
  // otherwise another request has already put a newer one there.
  if (refused == nullptr) {
    // With nothing cached, the current token is looked up and compared with the one sent. A failed
    // lookup counts as not replaced.
    auto current = FindToken(project->second);
    return current && AuthorizationOf(**current) != auth->second;
  }
  // For example, the request carried token A and the cache already holds B: the answer is true
  // without a further lookup.
  if (AuthorizationOf(*refused) != auth->second) return true;
  // The cache still holds the refused token. Replacement drops it and reads the current one, so
  // this question changes the cache, and a null answer means that the same token, or none, is
  // still in force.
  return Replacement(Credentials{project->second, std::move(refused)}) != nullptr;
}

errors::Status ClientImpl::FindTagsById(Headers& headers, std::string_view id, json::Value* result) {
  return UrlVerb("GET", MakeUrl(Service::kCore, "core/node/tag/%s", {id}), headers, nullptr,
                 result);
}

// The type name fills one path segment, and an empty one is an error, just like an empty id.
errors::Status ClientImpl::FindGatewayByType(Headers& headers, std::string_view typeName, json::Value* result) {
  return UrlVerb("GET", MakeUrl(Service::kGateway, "gateway/gateway/type/%s", {typeName}), headers,
                 nullptr, result);
}

// Settings: update and replace work on the collection itself.
OSTREL_API_FIND_QUERY(Setting, Service::kCore, "core/setting")
OSTREL_API_FIND_BY_ID(Setting, Service::kCore, "core/setting/%s")
OSTREL_API_SAVE(Setting, Service::kCore, "core/setting")
OSTREL_API_DEL_BY_ID(Setting, Service::kCore, "core/setting/%s")

errors::Status ClientImpl::UpdateSettingById(Headers& headers, const Body& data, json::Value* result) {
  // There is no id argument in spite of the name: the path is that of the collection, so only the
  // body can tell which setting is meant.
  return UrlVerb("PATCH", MakeUrl(Service::kCore, "core/setting", {}), headers, &data, result);
}

errors::Status ClientImpl::ReplaceSettingById(Headers& headers, const Body& data, json::Value* result) {
  // As with the update, the URL names no single setting; the body has to.
  return UrlVerb("PUT", MakeUrl(Service::kCore, "core/setting", {}), headers, &data, result);
}

// Departments: one read only.
OSTREL_API_FIND_BY_ID(Department, Service::kCore, "core/department/%s")

// Flow tasks: the single read is below with the special operations.
OSTREL_API_FIND_QUERY(FlowTask, Service::kFlow, "flow/flowTask")
OSTREL_API_SAVE(FlowTask, Service::kFlow, "flow/flowTask")
OSTREL_API_DEL_BY_ID(FlowTask, Service::kFlow, "flow/flowTask/%s")
OSTREL_API_UPDATE_BY_ID(FlowTask, Service::kFlow, "flow/flowTask/%s")
OSTREL_API_REPLACE_BY_ID(FlowTask, Service::kFlow, "flow/flowTask/%s")

#undef OSTREL_API_FAMILY
#undef OSTREL_API_REPLACE_BY_ID
#undef OSTREL_API_UPDATE_BY_ID
#undef OSTREL_API_DEL_BY_ID
#undef OSTREL_API_SAVE
#undef OSTREL_API_FIND_BY_ID
#undef OSTREL_API_FIND_QUERY

// Warnings: every member carries the archive flag ------------------------------

errors::Status ClientImpl::FindWarnQuery(Headers& headers, bool archive, const json::Value& query,
                                         json::Value* result) {
  // SearchShape sends the search value alone, so this search builds its own URL with the flag
  // beside it.
  auto text = QueryText(query);
  if (!text) return errors::Fail(text.error());
  auto q = http::EncodeQuery({{"archive", ArchiveText(archive)}, {"query", *text}});
  return UrlVerb("GET", MakeUrl(Service::kWarning, "warning/warning", {}, std::move(q)), headers,
                 nullptr, result);
}

errors::Status ClientImpl::FindWarnById(Headers& headers, std::string_view id, bool archive, json::Value* result) {
  return UrlVerb("GET",
                 MakeUrl(Service::kWarning, "warning/warning/%s", {id}, ArchiveQuery(archive)),
                 headers, nullptr, result);
}

// The flag travels in the URL here too, although the request has a body; the body is sent without
// being touched.
errors::Status ClientImpl::SaveWarn(Headers& headers, const Body& data, bool archive, json::Value* result) {
  return UrlVerb("POST", MakeUrl(Service::kWarning, "warning/warning", {}, ArchiveQuery(archive)),
                 headers, &data, result);
}

errors::Status ClientImpl::DelWarnById(Headers& headers, std::string_view id, bool archive, json::Value* result) {
  return UrlVerb("DELETE",
                 MakeUrl(Service::kWarning, "warning/warning/%s", {id}, ArchiveQuery(archive)),
                 headers, nullptr, result);
}

// The flag sits between the id and the body in the update and replace calls, but after the body in
// SaveWarn.
errors::Status ClientImpl::UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                          json::Value* result) {
  return UrlVerb("PATCH",
                 MakeUrl(Service::kWarning, "warning/warning/%s", {id}, ArchiveQuery(archive)),
                 headers, &data, result);
}

errors::Status ClientImpl::ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                           json::Value* result) {
  return UrlVerb("PUT",
                 MakeUrl(Service::kWarning, "warning/warning/%s", {id}, ArchiveQuery(archive)),
                 headers, &data, result);
}

// Extension records --------------------------------------------------------------

errors::Status ClientImpl::FindExtQuery(Headers& headers, std::string_view tableName, const json::Value& query,
                                        json::Value* result) {
  // SearchShape can't be used because the path contains the table name, and that helper passes no
  // path arguments.
  auto text = QueryText(query);
  if (!text) return errors::Fail(text.error());
  return UrlVerb("GET",
                 MakeUrl(Service::kExt, "ext/ext/%s", {tableName}, http::EncodeQuery({{"query", *text}})),
                 headers, nullptr, result);
}

errors::Status ClientImpl::SaveExt(Headers& headers, std::string_view tableName, const Body& data,
                                   json::Value* result) {
  return UrlVerb("POST", MakeUrl(Service::kExt, "ext/ext/%s", {tableName}), headers, &data, result);
}

// The word "many" follows the table here but precedes it in UpdateManyExt and DelManyExt:
// "ext/ext/orders/many" against "ext/ext/many/orders". The patterns can't be merged into one.
errors::Status ClientImpl::SaveManyExt(Headers& headers, std::string_view tableName, const Body& data,
                                       json::Value* result) {
  return UrlVerb("POST", MakeUrl(Service::kExt, "ext/ext/%s/many", {tableName}), headers, &data,
                 result);
}

errors::Status ClientImpl::FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                       json::Value* result) {
  // The arguments fill the "%s" from left to right, table first. Both are plain strings, so
  // swapping them would still compile and address another record.
  return UrlVerb("GET", MakeUrl(Service::kExt, "ext/ext/%s/%s", {tableName, id}), headers, nullptr,
                 result);
}

errors::Status ClientImpl::DelExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                      json::Value* result) {
  return UrlVerb("DELETE", MakeUrl(Service::kExt, "ext/ext/%s/%s", {tableName, id}), headers,
                 nullptr, result);
}

// Sends neither an id nor a search value, so the request addresses the whole table. DelManyExt is
// the call that takes a filter.
errors::Status ClientImpl::DelExtAll(Headers& headers, std::string_view tableName, json::Value* result) {
  return UrlVerb("DELETE", MakeUrl(Service::kExt, "ext/ext/%s", {tableName}), headers, nullptr,
                 result);
}

errors::Status ClientImpl::UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                         const Body& data, json::Value* result) {
  return UrlVerb("PATCH", MakeUrl(Service::kExt, "ext/ext/%s/%s", {tableName, id}), headers, &data,
                 result);
}

// The search value that picks the records goes into the URL, and the change to apply goes into the
// body.
errors::Status ClientImpl::UpdateManyExt(Headers& headers, std::string_view tableName, const json::Value& query,
                                         const Body& data, json::Value* result) {
  auto text = QueryText(query);
  // Stopping here matters: without the text of the search value, the PATCH would go out with no
  // filter.
  if (!text) return errors::Fail(text.error());
  return UrlVerb(
      "PATCH",
      MakeUrl(Service::kExt, "ext/ext/many/%s", {tableName}, http::EncodeQuery({{"query", *text}})),
      headers, &data, result);
}

errors::Status ClientImpl::DelManyExt(Headers& headers, std::string_view tableName, const json::Value& query,
                                      json::Value* result) {
  auto text = QueryText(query);
  // A search value that can't be serialised must end the call, since a DELETE without its filter
  // would no longer be limited to the chosen records.
  if (!text) return errors::Fail(text.error());
  return UrlVerb(
      "DELETE",
      MakeUrl(Service::kExt, "ext/ext/many/%s", {tableName}, http::EncodeQuery({{"query", *text}})),
      headers, nullptr, result);
}

errors::Status ClientImpl::ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                          const Body& data, json::Value* result) {
  return UrlVerb("PUT", MakeUrl(Service::kExt, "ext/ext/%s/%s", {tableName, id}), headers, &data,
                 result);
}

// Data and commands -------------------------------------------------------------

errors::Status ClientImpl::GetLatest(Headers& headers, const json::Value& query, json::Value* result) {
  return SearchShape(Service::kCore, "core/data/latest", headers, query, result);
}

// The same path as GetLatest, but the caller's query is sent as the request body, so its size does
// not add to the length of the URL.
errors::Status ClientImpl::PostLatest(Headers& headers, const Body& query, json::Value* result) {
  return UrlVerb("POST", MakeUrl(Service::kCore, "core/data/latest", {}), headers, &query, result);
}

errors::Status ClientImpl::GetQuery(Headers& headers, const json::Value& query, json::Value* result) {
  return SearchShape(Service::kCore, "core/data/query", headers, query, result);
}

errors::Status ClientImpl::PostQuery(Headers& headers, const Body& query, json::Value* result) {
  return UrlVerb("POST", MakeUrl(Service::kCore, "core/data/query", {}), headers, &query, result);
}

// The driver's id is part of the path here, whereas BatchCommand has no id argument and leaves it
// to the body to say what the commands are for.
errors::Status ClientImpl::ChangeCommand(Headers& headers, std::string_view id, const Body& data,
                                         json::Value* result) {
  return UrlVerb("POST", MakeUrl(Service::kDriver, "driver/driver/%s/command", {id}), headers,
                 &data, result);
}

errors::Status ClientImpl::BatchCommand(Headers& headers, const Body& data, json::Value* result) {
  return UrlVerb("POST", MakeUrl(Service::kDriver, "driver/driver/batchRun", {}), headers, &data,
                 result);
}

// Operations with their own request rules ---------------------------------------

errors::Result<std::string> ClientImpl::DriverConfig(Headers& headers, std::string_view driverId,
                                                     std::string_view serviceId) {
  // The one operation here that lets the default headers overwrite the caller's fields. It also
  // runs before the URL is built, so the table is already changed when an empty id makes the call
  // fail.
  auto creds = Prepare(headers, Defaults::kReplace);
  if (!creds) return errors::Fail(creds.error());
  auto url = MakeUrl(Service::kDriver, "driver/driver/%s/%s/config", {driverId, serviceId});
  if (!url) return errors::Fail(url.error());
  // No result is passed, so the answer is not decoded and the configuration is returned as the raw
  // text of the body.
  auto resp = Exchange(*creds, "GET", *url, headers, nullptr, nullptr, RequestTimeout());
  if (!resp) return errors::Fail(resp.error());
  // Only 200 counts, unlike the plain verbs, which accept 200 to 204. A 204 therefore becomes an
  // error.
  if (resp->status == 200) return std::move(resp->body);
  // The text carries the status and the trimmed body: a 404 with the body "none\n" ends in
  // "404,响应:none".
  return errors::Fail(errors::New(fmt::format("请求状态:{},响应:{}", resp->status, http::TrimSpace(resp->body))));
}

// Works without Prepare: the token comes from the fixed entry "baseToken", and only Authorization
// is set in the caller's table. The code returned is 400 when preparing fails, 500 when the
// exchange fails, and otherwise the platform's own status.
CodeStatus ClientImpl::FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                        const json::Value& query, json::Value* result) {
  auto text = QueryText(query);
  if (!text) return {400, errors::Fail(text.error())};
  Url url = *MakeUrl(Service::kProject, "spm/project", {}, http::EncodeQuery({{"query", *text}}));
  Credentials creds{"baseToken", nullptr};
  auto token = FindToken(creds.project);
  if (!token) {
    // A missing token counts as success: the caller gets 200 with the result untouched, and no
    // request is sent.
    if (redisdb::IsNil(token.error())) return {200, {}};
    return {400, errors::Fail(token.error())};
  }
  // The token stays in the credentials so that Exchange can tell after a 401 whether it has been
  // replaced since.
  creds.token = std::move(*token);
  SetAuthorization(headers, *creds.token);
  // A limit of zero or less would mean no limit at all; the setting applies.
  if (timeout.count() <= 0) timeout = RequestTimeout();
  auto resp = Exchange(creds, "GET", url, headers, nullptr, result, timeout);
  if (!resp) return {500, errors::Fail(resp.error())};
  // Other 2xx codes return their own number together with an error, so a caller must look at the
  // status object and not at the code alone.
  if (resp->status == 200) return {200, {}};
  return {resp->status, errors::Fail(errors::New(resp->ErrorText()))};
}

// Returns the platform's exact status beside the outcome. A bad id, missing credentials and a
// failed exchange are all reported as 400, so that code alone doesn't prove that the platform
// answered.
CodeStatus ClientImpl::FindFlowTaskById(Headers& headers, std::string_view id, json::Value* result) {
  auto url = MakeUrl(Service::kFlow, "flow/flowTask/%s", {id});
  if (!url) return {400, errors::Fail(url.error())};
  auto creds = Prepare(headers, Defaults::kWhereAbsent);
  if (!creds) return {400, errors::Fail(creds.error())};
  auto resp = Exchange(*creds, "GET", *url, headers, nullptr, result, RequestTimeout());
  if (!resp) return {400, errors::Fail(resp.error())};
  if (resp->status >= 200 && resp->status <= 204) return {resp->status, {}};
  return {resp->status, errors::Fail(errors::New(resp->ErrorText()))};
}

errors::Result<Response> ClientImpl::DataSourceProxy(Headers& headers, std::string_view opName, const Body& data) {
  auto url = MakeUrl(Service::kDataSource, "/ds/p/%s", {opName});
  if (!url) return errors::Fail(url.error());
  auto creds = Prepare(headers, Defaults::kWhereAbsent);
  if (!creds) return errors::Fail(creds.error());
  // The body is left undecoded, because the caller gets the whole response and reads it as it
  // needs.
  auto resp = Exchange(*creds, "POST", *url, headers, &data, nullptr, RequestTimeout());
  if (!resp) return resp;
  // Everything below 400 is handed over, so a redirect such as 302 reaches the caller as a
  // response. From 400 up, the response is dropped and only its error text remains.
  if (resp->status < 400) return resp;
  return errors::Fail(errors::New(resp->ErrorText()));
}

}  // namespace service::api
