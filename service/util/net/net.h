// Network addresses written as text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace service::net {

struct HostPort {
  std::string host;  // without brackets; empty when the text has none
  int port = 0;      // 0 to 65535
};

// Why a "host:port" text was refused. Each user words its own message.
enum class AddressFault {
  kNoPort,           // no colon at all
  kUnbracketedIPv6,  // more than one colon outside brackets: host and port cannot be told apart
  kBadPort,          // the port is not a number from 0 to 65535
};

// Splits "host:port", "[v6]:port" or ":port". The host is not looked up.
std::expected<HostPort, AddressFault> SplitHostPort(std::string_view address);

// True for a host that is this machine without a lookup: an IPv4 address in
// 127.0.0.0/8, the IPv6 address ::1 (with or without brackets), or
// "localhost" in any letter case (which libcurl never sends to a resolver).
bool IsLoopbackHost(std::string_view host);

}  // namespace service::net
