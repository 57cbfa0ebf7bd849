/*
 * Answers token requests by registering one POST route on an inner fake platform, which does the
 * serving and recording. Issue, IssueWithExpiresIn and Refuse set the shared state that Answer
 * turns into a reply for each later request. A mutex guards that state, because tests change it
 * while the server may be answering.
 */
#include "tests/fakes/fake_token_server.h"

#include <cstdlib>
#include <utility>

namespace ostrel::testing {
namespace {

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // "%2F" becomes "/". A "%" with fewer than two characters after it is copied unchanged.
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

FakeTokenServer::FakeTokenServer() {
  http_.On("POST", "/oauth/token", [this](const RecordedRequest&) { return Answer(); });
}

bool FakeTokenServer::Start() { return http_.Start(); }
void FakeTokenServer::Stop() { http_.Stop(); }

std::string FakeTokenServer::url() const { return "http://" + http_.host() + "/oauth/token"; }

void FakeTokenServer::Issue(std::string token, std::optional<int> expiresIn) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  // Without a value the reply has no expires_in member at all.
  expiresIn_ = expiresIn ? std::optional<std::string>(std::to_string(*expiresIn)) : std::nullopt;
  // Issuing a token also ends an earlier Refuse.
  refuse_ = 0;
}

void FakeTokenServer::IssueWithExpiresIn(std::string token, std::string expiresInJson) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  expiresIn_ = std::move(expiresInJson);
  refuse_ = 0;
}

void FakeTokenServer::Refuse(int status) {
  std::lock_guard lock(mutex_);
  refuse_ = status;
}

Reply FakeTokenServer::Answer() {
  std::lock_guard lock(mutex_);
  if (refuse_ != 0) return FakePlatform::Json(refuse_, R"({"error":"invalid_client","error_description":"no"})");
  // The token goes in unescaped, so it must be valid inside a JSON string.
  std::string body = R"({"access_token":")" + token_ + R"(","token_type":"Bearer")";
  if (expiresIn_) body += ",\"expires_in\":" + *expiresIn_;
  return FakePlatform::Json(200, body + "}");
}

std::vector<std::pair<std::string, std::string>> FakeTokenServer::Form(const RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view body = request.body;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view field = body.substr(0, amp);
    const size_t eq = field.find('=');
    // "a=1&b" gives {"a","1"} and {"b",""}: a field without "=" gets an empty value.
    fields.emplace_back(Unescape(field.substr(0, eq)),
                        eq == std::string_view::npos ? "" : Unescape(field.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

}  // namespace ostrel::testing
