/*
 * Fills the caller's buffer from getrandom, asking again for the rest after a short or interrupted
 * call.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "proxy/main/startup/token.h"

namespace vesk {

std::expected<void, std::string> systemRandom(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // A signal came before any byte was delivered: `filled` is unchanged, so the same range is
      // asked for again.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::system_category().message(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace vesk
