#include <cstring>
#include <string_view>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "proxy/main/policy/policy.h"

namespace vesk {

namespace {

// A trailing dotted quad as glibc takes it: four decimal parts of 0..255, none with a leading
// zero. Wine's parser (and perhaps Windows') also takes "203.0.113.05", a form the policy
// refuses on every system.
bool strictDottedQuad(std::string_view quad) {
  int parts = 0;
  while (true) {
    const std::size_t dot = quad.find('.');
    const std::string_view part = quad.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
        part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    int value = 0;
    for (const char digit : part) {
      value = value * 10 + (digit - '0');
    }
    if (value > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) {
      return parts == 4;
    }
    quad.remove_prefix(dot + 1);
  }
}

}  // namespace

bool parseIpv6Text(const char* text, Ipv6Bytes& bytes) {
  const std::string_view whole(text, std::strlen(text));
  if (whole.find('.') != std::string_view::npos) {
    const std::size_t colon = whole.rfind(':');
    if (colon == std::string_view::npos || !strictDottedQuad(whole.substr(colon + 1))) {
      return false;
    }
  }
  return ::inet_pton(AF_INET6, text, bytes.data()) == 1;
}

}  // namespace vesk
