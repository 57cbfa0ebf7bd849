#include "service/util/net/net.h"

#include <charconv>
#include <system_error>

namespace service::net {

std::expected<HostPort, AddressFault> SplitHostPort(std::string_view address) {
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
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
    return std::unexpected(AddressFault::kBadPort);
  }
  return HostPort{std::string(host), number};
}

}  // namespace service::net
