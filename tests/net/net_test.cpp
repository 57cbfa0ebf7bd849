/*
 * Checks the splitting of a host:port string and the recognition of loopback hosts by running
 * tables of inputs. Accepted and refused addresses have separate tables, because a result holds
 * either an address or a fault. The ASSERT on the kind of result comes first in each loop, so the
 * wrong half is not read.
 */
#include "service/util/net/net.h"

#include <gtest/gtest.h>

namespace {

using service::net::AddressFault;
using service::net::SplitHostPort;

TEST(SplitHostPortTest, AcceptsHostsAndPorts) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  };
  // Brackets are dropped from the host but a zone stays: "[fe80::1%eth0]:80" gives "fe80::1%eth0".
  // An empty host is accepted, and ports 0 and 65535 are both in range.
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1", 7000}, {"redis.local:6380", "redis.local", 6380},
      {"[::1]:6379", "::1", 6379},           {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {":9600", "", 9600},                   {"localhost:0", "localhost", 0},
      {"h:65535", "h", 65535},               {"[]:1", "", 1},
  };
  for (const auto& tc : cases) {
    auto a = SplitHostPort(tc.in);
    ASSERT_TRUE(a.has_value()) << tc.in;
    EXPECT_EQ(a->host, tc.host) << tc.in;
    EXPECT_EQ(a->port, tc.port) << tc.in;
  }
}

TEST(SplitHostPortTest, RefusesWithTheReason) {
  struct Case {
    const char* in;
    AddressFault fault;
  };
  // "host" has no port, while "host:" has an empty one, which is a different fault. 99999999999
  // does not fit a 32-bit int, so overflow must be refused, not wrapped.
  const Case cases[] = {
      {"", AddressFault::kNoPort},
      {"host", AddressFault::kNoPort},
      {"[::1]", AddressFault::kUnbracketedIPv6},
      {"::1:9600", AddressFault::kUnbracketedIPv6},
      {"fe80::1:80", AddressFault::kUnbracketedIPv6},
      {"host:", AddressFault::kBadPort},
      {"host:http", AddressFault::kBadPort},
      {"host:12ab", AddressFault::kBadPort},
      {"host:-1", AddressFault::kBadPort},
      {"host:+80", AddressFault::kBadPort},
      {"host:65536", AddressFault::kBadPort},
      {"host:99999999999", AddressFault::kBadPort},
      {"[::1]:", AddressFault::kBadPort},
  };
  for (const auto& tc : cases) {
    auto a = SplitHostPort(tc.in);
    ASSERT_FALSE(a.has_value()) << tc.in;
    EXPECT_EQ(a.error(), tc.fault) << tc.in;
  }
}

}  // namespace

namespace {

TEST(IsLoopbackHostTest, OnlyThisMachineWithoutALookup) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},    {"127.255.0.9", true},  {"::1", true},
      {"[::1]", true},        {"localhost", true},    {"LocalHost", true},
      {"128.0.0.1", false},   {"10.0.0.1", false},    {"0.0.0.0", false},
      {"::", false},          {"[::2]", false},       {"::ffff:8.8.8.8", false},
      {"localhost.example", false}, {"127.0.0.1.example", false}, {"auth.example", false},
      {"", false},            {"[]", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(service::net::IsLoopbackHost(host), loopback) << host;
}

}  // namespace
