/*
 * Accepts IPv6 text exactly when inet_pton returns 1 for it.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include "proxy/main/policy/policy.h"

namespace vesk {

bool parseIpv6Text(const char* text, Ipv6Bytes& bytes) {
  return ::inet_pton(AF_INET6, text, bytes.data()) == 1;
}

}  // namespace vesk
