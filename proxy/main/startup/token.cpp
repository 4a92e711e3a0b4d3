#include "proxy/main/startup/token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>

namespace vesk {

std::expected<std::string, std::string> newToken() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::system_category().message(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    token += hex[byte >> 4U];
    token += hex[byte & 0x0FU];
  }
  return token;
}

}  // namespace vesk
