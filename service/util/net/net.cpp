/*
 * Parses address text into host and port, and recognises loopback hosts without asking a resolver.
 * The two functions share no state and can be called in either order. Both strip one enclosing
 * pair of brackets, so a host from the split can go straight to the loopback test.
 */
#include "service/util/net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <system_error>

namespace service::net {

std::expected<HostPort, AddressFault> SplitHostPort(std::string_view address) {
  // The last colon separates the port: "[::1]:80" gives "[::1]" and "80". A bare "::1" leaves ":"
  // as its host and is refused below.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(AddressFault::kNoPort);
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected(AddressFault::kUnbracketedIPv6);
  }
  int number = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end check refuses trailing text such as "80x".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
    return std::unexpected(AddressFault::kBadPort);
  }
  return HostPort{std::string(host), number};
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  constexpr std::string_view kLocalhost = "localhost";
  if (std::equal(host.begin(), host.end(), kLocalhost.begin(), kLocalhost.end(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
    return true;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace service::net
