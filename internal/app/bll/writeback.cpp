#include "internal/app/bll/internal/writeback.h"

#include <fmt/format.h>

#include "service/errors/quote.h"
#include "service/logger/logger.h"

namespace app::bll {

namespace api = service::api;
namespace errors = service::errors;
namespace json = service::json;
using errors::Error;
using errors::Kind;
using errors::Result;
using errors::Status;

namespace {

constexpr std::string_view kPrefix = "删除资产属性报错:";

// A 2xx body that confirms a write: nothing, or a JSON object.
bool ConfirmsWrite(const api::Response& resp) {
  if (resp.status == 204 || service::http::TrimSpace(resp.body).empty()) return true;
  auto parsed = json::Parse(resp.body);
  return parsed && parsed->is_object();
}

// A transport failure that may have happened after the request went out.
bool MayHaveGoneOut(const Error& e) { return e.is(Kind::kTimeout) || e.is(Kind::kUnknownOutcome); }

api::Body CustomBody(std::map<std::string, json::Value> custom) {
  json::Value::object_t members;
  for (auto& [key, value] : custom) members.emplace_hint(members.end(), key, std::move(value));
  json::Value body = json::Value::object();
  body["custom"] = json::Value(std::move(members));
  return api::Body(std::move(body));
}

}  // namespace

WriteOutcome ClassifyWrite(const Result<api::Response>& answer) {
  if (!answer) return MayHaveGoneOut(answer.error()) ? WriteOutcome::kUnknown : WriteOutcome::kRefused;
  const int64_t status = answer->status;
  if (status >= 200 && status <= 299) return ConfirmsWrite(*answer) ? WriteOutcome::kApplied : WriteOutcome::kUnknown;
  if (status >= 400 && status <= 499 && !api::IsTransientStatus(status)) return WriteOutcome::kRefused;
  return WriteOutcome::kUnknown;
}

WriteBack::WriteBack(api::Client& apiClient, AssetLeases* leases, std::string_view projectID,
                     std::string_view leaseID)
    : api_(apiClient), leases_(leases), projectID_(projectID), leaseID_(leaseID) {}

Status WriteBack::Run(std::string_view id, std::map<std::string, json::Value> custom) {
  const api::Body body = CustomBody(std::move(custom));
  api::Headers headers{{"x-request-project", projectID_}};
  Result<api::Response> answer = errors::Fail(Error("no write sent"));
  for (bool repeated = false;; repeated = true) {
    // Never a write without a live lease that outlasts it.
    if (leases_ != nullptr) {
      if (auto held = leases_->Confirm(leaseID_); !held) return held;
    }
    answer = api_.UpdateNodeOnce(headers, id, body);
    // A refused token was not used: one repeat with the project's new one.
    if (!repeated && answer && answer->status == 401 && api_.TokenReplaced(headers)) continue;
    break;
  }
  outcome_ = ClassifyWrite(answer);
  switch (outcome_) {
    case WriteOutcome::kApplied:
      return {};
    case WriteOutcome::kRefused: {
      if (!answer) return errors::Fail(errors::Wrap(std::move(answer.error()), kPrefix));
      return errors::Fail(errors::Wrap(errors::New(answer->ErrorText()), kPrefix));
    }
    case WriteOutcome::kUnknown:
      break;
  }
  // What came, without the body of a 2xx page (a proxy's sign-in form,
  // say); an error status's body is the platform's own text.
  std::string what;
  if (!answer) {
    what = answer.error().message();
  } else if (answer->status >= 200 && answer->status <= 299) {
    what = "the answer is not a JSON object: " + answer->Describe();
  } else {
    what = answer->Describe() + ": " + errors::Cut(answer->ErrorText());
  }
  const std::chrono::milliseconds kept = leases_ != nullptr ? leases_->Keep(leaseID_) : std::chrono::milliseconds(0);
  service::logger::Warnf("asset {}: the write's outcome is unknown ({}); its lease is kept for {} ms", id,
                         errors::Cut(what), kept.count());
  Error e(fmt::format("{}{}; the write may still land, the asset's lease is kept for {} ms", kPrefix, what,
                      kept.count()),
          Kind::kUnknownOutcome);
  return errors::Fail(errors::RetryAfter(std::move(e), kept));
}

}  // namespace app::bll
