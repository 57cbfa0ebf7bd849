#include "service/init/zeebe/internal/oauth.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "service/util/http/http.h"
#include "service/util/json/json.h"
#include "service/util/net/net.h"

namespace service::zeebe {

using std::chrono::steady_clock;

std::string GatewayHost(std::string_view address) {
  // "scheme:" prefixes of gRPC targets; "dns://authority/host:port" names
  // the resolver's server before the host.
  for (std::string_view scheme : {"dns:", "ipv4:", "ipv6:"}) {
    if (address.starts_with(scheme)) {
      address.remove_prefix(scheme.size());
      if (address.starts_with("//")) {
        const size_t slash = address.find('/', 2);
        address = slash == std::string_view::npos ? std::string_view() : address.substr(slash + 1);
      }
      // ipv4:/ipv6: may list several addresses; the first names the host.
      address = address.substr(0, address.find(','));
      break;
    }
  }
  if (auto split = net::SplitHostPort(address)) return split->host;
  // No port: a host name, or an IPv6 address with or without brackets.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return std::string(address);
}

TokenSource::TokenSource(OAuthSettings settings, Clock now)
    : settings_(std::move(settings)), now_(std::move(now)) {}

std::shared_ptr<const std::string> TokenSource::Fresh() {
  std::lock_guard lock(mutex_);
  if (header_ != nullptr && now_() < refreshAt_) return header_;
  return nullptr;
}

errors::Result<std::shared_ptr<const std::string>> TokenSource::Get(Deadline deadline) {
  if (auto header = Fresh()) return header;
  // One fetch at a time: callers that arrive meanwhile take its token.
  std::unique_lock fetching(fetchMutex_, std::defer_lock);
  if (!fetching.try_lock_until(deadline)) {
    return errors::Fail(errors::Error("OAuth token: the call's deadline passed while another token request ran",
                                      errors::Kind::kTimeout));
  }
  if (auto header = Fresh()) return header;
  return Fetch(deadline);
}

void TokenSource::Reject(const std::shared_ptr<const std::string>& header) {
  std::lock_guard lock(mutex_);
  if (header_ == header) header_.reset();
}

namespace {

bool UsableToken(const std::string& token) {
  if (token.empty()) return false;
  // Printable ASCII without blanks: what a header value and gRPC metadata take.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The longest lifetime taken from an answer; a longer one is no lifetime a
// token server means.
constexpr double kMaxLifetimeSeconds = 10.0 * 365 * 24 * 3600;

// expires_in as a number of seconds (some servers send it as text); absent,
// unreadable, not finite ("nan", "inf"), negative or beyond
// kMaxLifetimeSeconds: no known lifetime.
std::optional<double> ExpiresIn(const json::Value& answer) {
  auto it = answer.find("expires_in");
  if (it == answer.end()) return std::nullopt;
  std::optional<double> seconds;
  if (it->is_number()) seconds = it->get<double>();
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) seconds = v;
  }
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > kMaxLifetimeSeconds) return std::nullopt;
  return seconds;
}

}  // namespace

errors::Result<std::shared_ptr<const std::string>> TokenSource::Fetch(Deadline deadline) {
  auto fail = [](std::string_view why, errors::Kind kind = errors::Kind::kPlain) {
    return errors::Fail(errors::Error(fmt::format("OAuth token: {}", why), kind));
  };
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  if (left.count() <= 0) return fail("the call's deadline passed", errors::Kind::kTimeout);

  std::map<std::string, std::string> form{
      {"grant_type", "client_credentials"},
      {"client_id", settings_.clientId},
      {"client_secret", settings_.clientSecret},
      {"audience", settings_.audience},
  };
  if (!settings_.scope.empty()) form.emplace("scope", settings_.scope);
  const std::string body = http::EncodeQuery(form);
  const http::Headers headers{
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Accept", "application/json"},
  };
  http::Request request;
  request.method = "POST";
  request.url = settings_.authorizationServerUrl;
  request.headers = &headers;
  request.body = &body;
  request.timeout = std::min(left, kTokenRequestTimeout);
  request.max_body = kMaxTokenAnswerBytes;

  const steady_clock::time_point asked = now_();
  auto answer = http::Perform(request);
  // The text names the method and the URL (user information is refused at
  // start-up) and never the form.
  if (!answer) return fail(answer.error().message(), answer.error().kind());
  auto parsed = json::Parse(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    // The server's error code says why (invalid_client, ...); its other
    // texts are left out, they are the server's to word.
    std::string code;
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("error");
      if (it != parsed->end() && it->is_string()) code = it->get<std::string>().substr(0, 100);
    }
    return fail(fmt::format("the authorization server answered status {}{}", answer->status,
                            code.empty() ? "" : " (" + code + ")"));
  }
  if (!parsed || !parsed->is_object()) return fail("the authorization server's answer is not a JSON object");
  auto token = parsed->find("access_token");
  if (token == parsed->end() || !token->is_string() || !UsableToken(token->get_ref<const std::string&>())) {
    return fail("the authorization server's answer holds no usable access_token");
  }

  // Counted from the time of asking, and renewed a margin before the end.
  steady_clock::time_point refreshAt = steady_clock::time_point::max();
  if (std::optional<double> seconds = ExpiresIn(*parsed)) {
    const double lifetime = *seconds;
    const double margin = std::min<double>(kTokenRefreshMargin.count(), lifetime / 2);
    refreshAt = asked + std::chrono::duration_cast<steady_clock::duration>(
                            std::chrono::duration<double>(lifetime - margin));
  }
  auto header = std::make_shared<const std::string>("Bearer " + token->get<std::string>());
  std::lock_guard lock(mutex_);
  header_ = header;
  refreshAt_ = refreshAt;
  return header;
}

}  // namespace service::zeebe
