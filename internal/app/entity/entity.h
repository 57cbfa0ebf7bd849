// Records of the delete-property job: its input entries and the part of an
// asset record that it reads and writes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace app::entity {

// One entry of a job's converted configuration.
struct DeleteTuple {
  std::string DeviceId;                  // "id"
  std::vector<std::string> PropertyKey;  // "keys"
};

// The part of an asset record that the job uses; other members are ignored.
struct Device {
  std::string Id;                                             // "id"
  std::string Name;                                           // "name"
  std::map<std::string, service::json::Value> Custom;         // "custom"
};

service::json::Status FromJson(const service::json::Value& v, DeleteTuple& out);
service::json::Status FromJson(const service::json::Value& v, Device& out);

}  // namespace app::entity
