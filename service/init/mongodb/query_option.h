// The search record sent as the `query` parameter of the platform's search
// operations. The client never reads it; the platform's services do. Part of
// the service library; this worker's job path sends no search query.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace service::mongodb {

struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  std::map<std::string, json::Value> Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  std::map<std::string, json::Value> Project;
  std::map<std::string, json::Value> GroupFields;
  std::map<std::string, json::Value> GroupBy;
  std::optional<bool> HasForeignKey;
  std::vector<json::Value> QueryLookupList;
  std::optional<bool> SortFirst;
  // Aggregation stages, each one JSON object, sent as a list.
  std::optional<std::vector<json::Value>> Pipeline;
};

// The JSON object of a QueryOption: only the members that are set (an absent
// optional, an empty map or an empty list is left out). Keys: limit, skip,
// sort, filter, withCount, withoutBody, project, groupFields, groupBy,
// hasForeignKey, queryLookupList, sortFirst, pipeline.
json::Value ToJson(const QueryOption& q);

// Reads the members above (names matched without regard to letter case).
json::Status FromJson(const json::Value& v, QueryOption& q);

}  // namespace service::mongodb
