// The write-back of one asset's custom map, owned whole by one object: make
// sure the lease covers the request, send exactly one PATCH, classify the
// answer, then release or keep the lease. Every rule about a write's outcome
// lives here.
//
// An answer is one of three things:
// - applied: a 2xx whose body is empty or a JSON object, or a 204;
// - refused: a 4xx that says the server did not apply it (400, 401, 403,
//   404, 409, 422 ...), or a failure before the request went out;
// - unknown: a time limit, a transport failure after the request may have
//   gone out, a 5xx, 408, 429, a 3xx, or a 2xx that is not a JSON object (a
//   proxy's page, a list). The write may still land, so the asset's lease is
//   kept until its time to live runs out: no replica fetches the asset before
//   a late write has landed or died. This rests on the platform ending a
//   request within the request limit (API.Timeout), or the lease's margin
//   covering the rest.
// A 401 is sent once more, and only when the project's token in Redis has
// changed since, after the lease is confirmed again for that one request.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/app/bll/lease.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::bll {

enum class WriteOutcome { kApplied, kRefused, kUnknown };

// What an answer to a write (or its failure) says about the write.
WriteOutcome ClassifyWrite(const service::errors::Result<service::api::Response>& answer);

class WriteBack {
 public:
  // `leases`: the job's leases, null when the deployment runs without;
  // `leaseID`: the asset id the lease was taken on.
  WriteBack(service::api::Client& apiClient, AssetLeases* leases, std::string_view projectID,
            std::string_view leaseID);

  // Writes `custom` to the record `id` as {"custom": ...}. Errors: the
  // lease's ("资产租约错误:..."; nothing written), or "删除资产属性报错:" and
  // the answer's text; an unknown outcome has the kind kUnknownOutcome and
  // asks its job not to run again before the kept lease has run out.
  service::errors::Status Run(std::string_view id, std::map<std::string, service::json::Value> custom);

  // How the last write went (meaningful after Run sent one).
  WriteOutcome outcome() const { return outcome_; }

 private:
  service::api::Client& api_;
  AssetLeases* leases_;
  std::string projectID_;
  std::string leaseID_;
  WriteOutcome outcome_ = WriteOutcome::kRefused;
};

}  // namespace app::bll
