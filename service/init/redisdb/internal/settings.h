// How a Redis section of the configuration becomes client settings.
#pragma once

#include <string_view>

#include "service/config/config.h"
#include "service/init/redisdb/redisdb.h"

namespace service::redisdb {

// True when the section selects cluster mode ("CLUSTER" in any letter case).
bool IsClusterType(std::string_view type);
// The client settings a Redis section gives (10-second timeouts).
Options OptionsFromConfig(const config::Redis& cfg);

}  // namespace service::redisdb
