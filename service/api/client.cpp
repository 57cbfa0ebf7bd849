/*
 * Sends the REST calls to the platform's services, each carrying a bearer-style token read from
 * Redis for the project named in the request's headers. A call builds its URL with MakeUrl, then
 * goes through Call: Prepare fills the headers and finds the token, Exchange sends the request and
 * repeats it once with a newer token after a 401, and Send performs one HTTP round trip and
 * decodes the JSON answer. Verb adds the check of the status on top. Threads share the token cache
 * and the table of running fetches, both guarded by token_mu_.
 */
#include "service/api/client.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "service/api/internal/client_impl.h"
#include "service/errors/quote.h"
#include "service/init/redisdb/redisdb.h"
#include "service/metrics/metrics.h"

namespace service::api {

namespace {

// The decoder's text without the fragment of input it quotes ("last read"),
// which for a stored token may be part of the token itself.
std::string WithoutInput(std::string text) {
  // A text without the marker comes back whole; the wording must match the decoder's own, or the
  // quoted input stays in.
  if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  return text;
}

// Unix time in whole seconds, the unit in which FindToken compares the clock with a token's
// ExpiresAt.
int64_t WallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Url::String() const {
  std::string p = raw_path.empty() ? http::EscapePath(path) : raw_path;
  std::string out = scheme + "://" + host;
  if (!p.starts_with('/')) out.push_back('/');
  out += p;
  if (!query.empty()) {
    out.push_back('?');
    out += query;
  }
  return out;
}

std::string_view DefaultEndpoint(Service s) {
  switch (s) {
    case Service::kCore: return "nimbra-core:9000";
    case Service::kEvent: return "nimbra-event:9000";
    case Service::kExt: return "nimbra-extension:9000";
    case Service::kWarning: return "nimbra-warning:9000";
    case Service::kGateway: return "nimbra-gateway:9000";
    case Service::kFlow: return "nimbra-flow:9000";
    case Service::kDriver: return "nimbra-driver:9000";
    case Service::kProject: return "nimbra-project:9000";
    case Service::kDataSource: return "nimbra-datasource:9000";
  }
  // Reached only by a value that matches no case above; such a value goes to the core service.
  return "nimbra-core:9000";
}

// Token ----------------------------------------------------------------------

json::Status FromJson(const json::Value& v, AuthToken& t) {
  // A JSON null counts as success and leaves the target as it was.
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(v, "", "api.AuthToken"));
  // Decoded into a local first, so a failure in a later member leaves the caller's token untouched
  // instead of half filled.
  AuthToken out;
  if (auto s = json::Decode(json::Member(v, "tokenType"), out.TokenType, "tokenType"); !s) return s;
  if (auto s = json::Decode(json::Member(v, "expiresAt"), out.ExpiresAt, "expiresAt"); !s) return s;
  if (auto s = json::Decode(json::Member(v, "accessToken"), out.AccessToken, "accessToken"); !s) return s;
  t = std::move(out);
  return {};
}

json::Value ToJson(const AuthToken& t) {
  return json::Value{{"tokenType", t.TokenType}, {"expiresAt", t.ExpiresAt}, {"accessToken", t.AccessToken}};
}

// Client ---------------------------------------------------------------------

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  return NewClient(std::move(cli), std::move(cfg), WallClockSeconds);
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now) {
  // An empty clock would throw at the first cache check, so it is replaced here.
  if (!now) now = WallClockSeconds;
  return std::make_shared<ClientImpl>(std::move(cli), std::move(cfg), std::move(now));
}

namespace {
Config WithDefaults(Config cfg) {
  if (cfg.Schema.empty()) cfg.Schema = "http";
  // Only zero is filled in here; a negative limit stays in the configuration and is dealt with in
  // RequestTimeout.
  if (cfg.Timeout == 0) cfg.Timeout = 60;
  return cfg;
}
}  // namespace

ClientImpl::ClientImpl(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now)
    : cli_(std::move(cli)),
      default_headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(WithDefaults(std::move(cfg))),
      now_(std::move(now)) {}

// Answers from the cache, joins a fetch already running for the project, or starts one itself. The
// lock is held while choosing, so at most one thread at a time reads a given project's token from
// Redis and the others wait for its outcome, an error included.
errors::Result<std::shared_ptr<const AuthToken>> ClientImpl::FindToken(std::string_view project) {
  std::shared_ptr<TokenFetch> fetch;
  {
    std::unique_lock lock(token_mu_);
    if (auto it = tokens_.find(project); it != tokens_.end()) {
      // A token is served only with at least five seconds left, so that it does not run out on the
      // way. With ExpiresAt 1000 it is used up to 995; at 996 it is read again.
      if (now_() <= it->second->ExpiresAt - 5) return it->second;
    }
    if (auto it = fetching_.find(project); it != fetching_.end()) {
      // Another thread is reading this project's token: share its outcome.
      std::shared_ptr<TokenFetch> running = it->second;
      // The reading thread erases the map entry when it finishes, so the waiter needs its own
      // shared pointer to the fetch. The condition variable serves all projects, which is why a
      // wake-up must check this fetch's own flag.
      token_fetched_.wait(lock, [&] { return running->done; });
      return running->result;
    }
    fetch = std::make_shared<TokenFetch>();
    fetching_.emplace(std::string(project), fetch);
  }
  // The Redis round trip runs without the lock: cached tokens and other
  // projects are served meanwhile.
  auto result = ReadToken(project);
  {
    std::lock_guard lock(token_mu_);
    // Only a success is cached; after an error the next caller asks Redis again. Filling the cache
    // and removing the running fetch happen under one lock, so no thread can find neither and
    // start a second read.
    if (result) tokens_.insert_or_assign(std::string(project), *result);
    fetch->result = result;
    fetch->done = true;
    fetching_.erase(fetching_.find(project));
  }
  token_fetched_.notify_all();
  return result;
}

// Reads the field named after the project from the Redis hash "authToken" and decodes its JSON.
// Touches no shared state of the cache, so FindToken can call it without the lock.
errors::Result<std::shared_ptr<const AuthToken>> ClientImpl::ReadToken(std::string_view project) {
  if (!cli_) return errors::Fail(errors::Errorf("token查询错误: {}", "no redis client"));
  auto raw = cli_->HGet("authToken", project);
  metrics::TokenFetched(raw ? metrics::TokenFetch::kFound
                            : redisdb::IsNil(raw.error()) ? metrics::TokenFetch::kMissing : metrics::TokenFetch::kFailed);
  if (!raw) {
    // A project without a token keeps the nil error unchanged, without the infrastructure kind
    // that other Redis failures get below.
    if (redisdb::IsNil(raw.error())) return errors::Fail(raw.error());
    // Redis's trouble, not the job's: a time limit keeps its kind.
    return errors::Fail(errors::Error(fmt::format("token查询错误: {}", raw.error().message()),
                                      raw.error().is(errors::Kind::kTimeout) ? errors::Kind::kTimeout
                                                                             : errors::Kind::kInfrastructure));
  }
  auto token = std::make_shared<AuthToken>();
  if (auto s = json::Unmarshal(*raw, *token); !s) {
    return errors::Fail(errors::Errorf("token解析错误: {}", WithoutInput(s.error().message())));
  }
  return std::shared_ptr<const AuthToken>(std::move(token));
}

std::chrono::milliseconds RequestTimeout(const Config& cfg) {
  // A negative setting has no meaning of its own; it gets the default limit.
  int64_t sec = cfg.Timeout > 0 ? cfg.Timeout : 60;
  // Keeps the limit in milliseconds within a signed 32-bit integer: the cap is 2147483 seconds, so
  // a setting of 3000000 is cut to that.
  sec = std::min<int64_t>(sec, int64_t{INT32_MAX} / 1000);
  return std::chrono::seconds(sec);
}

std::chrono::milliseconds ClientImpl::RequestTimeout() const { return api::RequestTimeout(cfg_); }

// Completes the caller's headers in place and returns the project with the token used, which
// Replacement needs after a refusal. A request that names no project runs as "default". The token
// is looked up before the other headers are added, so a failure leaves at most the project header
// behind.
errors::Result<ClientImpl::Credentials> ClientImpl::Prepare(Headers& headers, Defaults defaults) {
  static const std::string kProject = "x-request-project";
  auto it = headers.find(kProject);
  if (it == headers.end()) it = headers.emplace(kProject, "default").first;
  auto token = FindToken(it->second);
  if (!token) return errors::Fail(token.error());
  for (const auto& [k, v] : default_headers_) {
    // kReplace overwrites the caller's value with the default; otherwise a value the caller set,
    // such as its own Content-Type, stays.
    if (defaults == Defaults::kReplace) {
      headers[k] = v;
    } else if (!headers.contains(k)) {
      headers.emplace(k, v);
    }
  }
  SetAuthorization(headers, **token);
  return Credentials{it->second, std::move(*token)};
}

// Finds a token worth a repeat after a 401, or returns null if there is none. The refused token
// must leave the cache first, since FindToken would otherwise return it again until it nears its
// expiry.
std::shared_ptr<const AuthToken> ClientImpl::Replacement(const Credentials& refused) {
  {
    // Only the refused token is dropped: a newer one that another request
    // has put into the cache meanwhile is what the repeat should carry.
    std::lock_guard lock(token_mu_);
    if (auto it = tokens_.find(refused.project); it != tokens_.end() && it->second == refused.token) {
      tokens_.erase(it);
    }
  }
  auto current = FindToken(refused.project);
  // A failed look-up also means no repeat, so the caller gets the original 401 rather than a Redis
  // error.
  if (!current) return nullptr;
  const AuthToken& now = **current;
  // The pointers differ after a new read even when Redis still holds the same token, so the
  // contents are compared; repeating with equal credentials would only be refused again.
  if (now.TokenType == refused.token->TokenType && now.AccessToken == refused.token->AccessToken) return nullptr;
  return std::move(*current);
}

errors::Result<Response> ClientImpl::Exchange(const Credentials& creds, std::string_view method, const Url& url,
                                              Headers& headers, const Body* data, json::Value* result,
                                              std::chrono::milliseconds timeout) {
  // Each attempt gets the full timeout, so a call with a repeat can take up to twice the limit. A
  // 401 never writes to result, as Decode stores only 2xx answers.
  auto resp = Send(method, url, headers, data, result, timeout);
  if (!resp || resp->status != 401) return resp;
  // Tokens are replaced in Redis by the platform, sometimes well before the
  // old one's expiry; without this every request of the project would be
  // refused until then. One repeat at most: a second refusal is final.
  auto fresh = Replacement(creds);
  if (fresh == nullptr) return resp;
  SetAuthorization(headers, *fresh);
  return Send(method, url, headers, data, result, timeout);
}

// Replaces whatever authorization the caller had set; the platform token always wins.
void SetAuthorization(Headers& headers, const AuthToken& token) {
  // One Authorization field only, whatever letter case the caller used.
  std::erase_if(headers, [](const auto& kv) { return kv.first != "Authorization" && http::EqualFold(kv.first, "Authorization"); });
  headers.insert_or_assign("Authorization", AuthorizationOf(token));
}

// Stores the body only for a 2xx answer other than 204 with a JSON media type, and only if the
// caller wants it. Otherwise result keeps its old value and the status is still success, so a
// caller cannot tell from this alone that something was decoded.
errors::Status ClientImpl::Decode(const Response& resp, json::Value* result) {
  if (result != nullptr && resp.status >= 200 && resp.status <= 299 && resp.status != 204 &&
      http::IsJsonMediaType(resp.HeaderView("Content-Type"))) {
    auto v = json::Parse(resp.body);
    if (!v) return errors::Fail(v.error());
    *result = std::move(*v);
  }
  return {};
}

// One round trip without any look at the status: a 404 is a response here, and an error means that
// the body could not be built, the exchange failed or the answer's JSON was broken.
errors::Result<Response> ClientImpl::Send(std::string_view method, const Url& url, const Headers& headers,
                                          const Body* data, json::Value* result,
                                          std::chrono::milliseconds timeout) {
  std::string body;
  if (data != nullptr) {
    // Text is sent byte for byte, while a JSON value is serialized first.
    if (const auto* raw = std::get_if<std::string>(&data->v)) {
      body = *raw;
    } else {
      auto text = json::Marshal(std::get<json::Value>(data->v));
      if (!text) return errors::Fail(text.error());
      body = std::move(*text);
    }
  }
  http::Request req;
  req.method = method;
  req.url = url.String();
  req.headers = &headers;
  // A null pointer means no body at all, which differs from a body that is present but empty.
  req.body = data != nullptr ? &body : nullptr;
  req.timeout = timeout;
  const auto started = metrics::Start();
  auto resp = http::Perform(req);
  // The metric gets the route pattern with its %s left in rather than the full URL, so ids do not
  // spread it over many series; status 0 stands for no response.
  metrics::RestRequest(method, url.route, resp ? static_cast<int>(resp->status) : 0, started);
  if (!resp) {
    // The error names the URL, whose user part may hold a password.
    return errors::Fail(
        errors::Error(errors::MaskUrlPasswords(resp.error().message()), resp.error().kind()));
  }
  // A broken JSON answer fails the call even though the server may already have carried out the
  // request.
  if (auto s = Decode(*resp, result); !s) return errors::Fail(s.error());
  return resp;
}

errors::Result<Response> ClientImpl::Call(std::string_view method, const Url& url, Headers& headers,
                                          const Body* data, json::Value* result) {
  auto creds = Prepare(headers, Defaults::kWhereAbsent);
  if (!creds) return errors::Fail(creds.error());
  return Exchange(*creds, method, url, headers, data, result, RequestTimeout());
}

// Narrower than the range Decode accepts: 200 to 204 succeed, while 206 or a redirect becomes an
// error made from the response's text.
errors::Status ClientImpl::StatusOf(const Response& resp) {
  if (resp.status >= 200 && resp.status <= 204) return {};
  errors::Error e = errors::New(resp.ErrorText());
  // The platform's (or a proxy's) trouble, not the request's: it may pass.
  if (IsTransientStatus(resp.status)) e = errors::Rekind(std::move(e), errors::Kind::kInfrastructure);
  return errors::Fail(std::move(e));
}

// For example, 503 and 429 count as passing trouble, 404 and 409 do not.
bool IsTransientStatus(int64_t status) { return status >= 500 || status == 408 || status == 429; }

// Type and token joined by one space: "Bearer" and "abc" give "Bearer abc".
std::string AuthorizationOf(const AuthToken& token) {
  std::string value;
  value.reserve(token.TokenType.size() + 1 + token.AccessToken.size());
  value.append(token.TokenType).append(" ").append(token.AccessToken);
  return value;
}

// Call plus the status check, so a refusal by the platform reaches the caller as an error.
errors::Status ClientImpl::Verb(std::string_view method, const Url& url, Headers& headers, const Body* data,
                                json::Value* result) {
  auto resp = Call(method, url, headers, data, result);
  if (!resp) return errors::Fail(resp.error());
  return StatusOf(*resp);
}

errors::Status ClientImpl::Get(const Url& url, Headers& headers, json::Value* result) {
  return Verb("GET", url, headers, nullptr, result);
}
// The Resp forms skip StatusOf: a 404 comes back as a response for the caller to judge, where Get
// would return an error.
errors::Result<Response> ClientImpl::GetResp(const Url& url, Headers& headers, json::Value* result) {
  return Call("GET", url, headers, nullptr, result);
}
errors::Status ClientImpl::Delete(const Url& url, Headers& headers, json::Value* result) {
  return Verb("DELETE", url, headers, nullptr, result);
}
errors::Result<Response> ClientImpl::DeleteResp(const Url& url, Headers& headers, json::Value* result) {
  return Call("DELETE", url, headers, nullptr, result);
}
errors::Status ClientImpl::Post(const Url& url, Headers& headers, const Body& data, json::Value* result) {
  return Verb("POST", url, headers, &data, result);
}
errors::Result<Response> ClientImpl::PostResp(const Url& url, Headers& headers, const Body& data,
                                              json::Value* result) {
  return Call("POST", url, headers, &data, result);
}
errors::Status ClientImpl::Put(const Url& url, Headers& headers, const Body& data, json::Value* result) {
  return Verb("PUT", url, headers, &data, result);
}
errors::Result<Response> ClientImpl::PutResp(const Url& url, Headers& headers, const Body& data,
                                             json::Value* result) {
  return Call("PUT", url, headers, &data, result);
}
errors::Status ClientImpl::Patch(const Url& url, Headers& headers, const Body& data, json::Value* result) {
  return Verb("PATCH", url, headers, &data, result);
}
errors::Result<Response> ClientImpl::PatchResp(const Url& url, Headers& headers, const Body& data,
                                               json::Value* result) {
  return Call("PATCH", url, headers, &data, result);
}

// Takes the outcome of MakeUrl directly, so a refused path argument ends the call before a token
// is looked up or anything is sent.
errors::Status ClientImpl::UrlVerb(std::string_view method, const errors::Result<Url>& url,
                                   Headers& headers, const Body* data, json::Value* result) {
  if (!url) return errors::Fail(url.error());
  return Verb(method, *url, headers, data, result);
}

// Fills each %s of the pattern with the next argument, escaped as one segment, and escapes the
// literal text between them separately. For "/a/%s/b" the marker is found at index 3: "/a/" is
// copied, the argument follows, literal moves to 5, and the rest, "/b", is added after the loop.
errors::Result<Url> ClientImpl::MakeUrl(Service s, std::string_view pattern,
                                        std::initializer_list<std::string_view> args,
                                        std::string query) const {
  Url url;
  url.scheme = cfg_.Schema;
  // A configured host takes the place of every service's own endpoint.
  url.host = cfg_.Host.empty() ? std::string(DefaultEndpoint(s)) : cfg_.Host;
  auto arg = args.begin();
  std::string path;
  size_t literal = 0;  // start of the pattern text not yet copied
  for (size_t i = 0; i + 1 < pattern.size() && arg != args.end(); ++i) {
    if (pattern[i] == '%' && pattern[i + 1] == 's') {
      // An empty segment would turn the path into another resource (often
      // the whole collection): refused before any request.
      if (arg->empty()) {
        return errors::Fail(
            errors::Errorf("路径参数不能为空: 第{}个参数 ({})", arg - args.begin() + 1, pattern));
      }
      path += http::EscapePath(pattern.substr(literal, i - literal));
      path += http::EscapeSegment(*arg++);
      literal = i + 2;
      // Together with the loop's own step this passes over both characters of the marker.
      ++i;
    }
  }
  path += http::EscapePath(pattern.substr(literal));
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  // Stored as raw_path because it is escaped already; String would escape it a second time if it
  // were put in path.
  url.raw_path = std::move(path);
  url.route = pattern;
  url.query = std::move(query);
  return url;
}

}  // namespace service::api
