/*
 * Turns a host and a port text into the IPv4 address a listener binds: a port of digits is read as
 * a number, other text is looked up as a service name.
 */
#include "proxy/main/transport/sockets.h"

#include <boost/asio/detail/socket_types.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

std::expected<sockaddr_in, ListenError> listenAddress(std::string_view host, std::string_view port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) {
    return std::unexpected(ListenError{.addressInUse = false, .message = "invalid address"});
  }
  const bool numeric = port.find_first_not_of("0123456789") == std::string_view::npos;
  // An empty port counts as numeric, since it holds no other character, and leaves 0: any free
  // port.
  if (numeric) {
    unsigned long number = 0;
    for (const char digit : port) {
      number = number * 10 + static_cast<unsigned long>(digit - '0');
      // Checked after each digit, so that a long text cannot overflow the number.
      if (number > 65535) {
        return std::unexpected(ListenError{.addressInUse = false, .message = "invalid port"});
      }
    }
    address.sin_port = htons(static_cast<std::uint16_t>(number));
    return address;
  }
  const std::optional<std::uint16_t> service = servicePort(std::string(port));
  if (!service) {
    return std::unexpected(ListenError{.addressInUse = false, .message = "unknown port"});
  }
  // Already in network order, so no htons here.
  address.sin_port = *service;
  return address;
}

}  // namespace vesk
