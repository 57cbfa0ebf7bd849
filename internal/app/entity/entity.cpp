/*
 * Fills job entries and asset records from parsed JSON, member by member. The first member that
 * fails ends the decoding, and members read before it stay in the output.
 */
#include "internal/app/entity/entity.h"

namespace app::entity {

namespace json = service::json;

// Null succeeds and leaves `out` as it was.
json::Status FromJson(const json::Value& v, DeleteTuple& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(v, "", "entity.DeleteTuple"));
  if (auto s = json::Decode(json::Member(v, "id"), out.DeviceId, "DeleteTuple.id"); !s) return s;
  return json::Decode(json::Member(v, "keys"), out.PropertyKey, "DeleteTuple.keys");
}

json::Status FromJson(const json::Value& v, Device& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::TypeError(v, "", "entity.Device"));
  if (auto s = json::Decode(json::Member(v, "id"), out.Id, "Device.id"); !s) return s;
  if (auto s = json::Decode(json::Member(v, "name"), out.Name, "Device.name"); !s) return s;
  return json::Decode(json::Member(v, "custom"), out.Custom, "Device.custom");
}

}  // namespace app::entity
