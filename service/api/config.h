// Settings of the platform API client (the "API" section of the configuration).
#pragma once

#include <cstdint>
#include <string>

namespace service::api {

struct Config {
  std::string Schema;   // URL scheme; "http" when empty
  std::string Host;     // one host[:port] for every service; empty = each service's own endpoint
  int64_t Timeout = 0;  // seconds for one request; 60 when 0
};

}  // namespace service::api
