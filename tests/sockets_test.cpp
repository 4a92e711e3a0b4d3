// The listener's address, read the same way on every system: a dotted IPv4 address and a port
// number (the empty text for any free port) or a service name; and a listener on it, whose port
// is read back.
#include "proxy/main/transport/sockets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {
namespace {

struct AddressCase {
  std::string_view host;
  std::string_view port;
  int expectedPort;  // host order; -1: refused with `error`
  std::string_view error;
};

TEST(ListenAddress, ReadsHostAndPort) {
  const AddressCase cases[] = {
      {"127.0.0.1", "8787", 8787, ""},
      {"127.0.0.1", "0", 0, ""},
      {"127.0.0.1", "", 0, ""},
      {"127.0.0.1", "65535", 65535, ""},
      {"127.0.0.1", "0008787", 8787, ""},
      {"127.0.0.1", "65536", -1, "invalid port"},
      {"127.0.0.1", "99999999999999999999", -1, "invalid port"},
      {"127.0.0.1", "-1", -1, "unknown port"},
      {"127.0.0.1", "no-such-service-here", -1, "unknown port"},
      {"localhost", "8787", -1, "invalid address"},
      {"::1", "8787", -1, "invalid address"},
      {"127.0.0.1 ", "8787", -1, "invalid address"},
      {"", "8787", -1, "invalid address"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " : " + std::string(c.port));
    const auto address = listenAddress(c.host, c.port);
    if (c.expectedPort < 0) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().message, c.error);
      EXPECT_FALSE(address.error().addressInUse);
      continue;
    }
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_EQ(ntohs(address->sin_port), c.expectedPort);
    EXPECT_EQ(address->sin_family, AF_INET);
    EXPECT_EQ(ntohl(address->sin_addr.s_addr), 0x7f000001U);
  }
}

TEST(ListenOn, ListensOnAFreePortAndRefusesASecondListener) {
  const auto first = listenOn("127.0.0.1", "");
  ASSERT_TRUE(first) << first.error().message;
  const std::uint16_t port = localPort(*first);
  EXPECT_NE(port, 0);
  const auto second = listenOn("127.0.0.1", std::to_string(port));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().addressInUse) << second.error().message;
  closeSocket(*first);
}

}  // namespace
}  // namespace vesk
