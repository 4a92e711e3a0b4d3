/*
 * Gives the console code its Linux calls for clock conversion, writing and waiting for room, each
 * a thin layer over one system call.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string_view>

#include "proxy/main/common/console.h"

namespace vesk {

bool localClock(std::time_t now, std::tm& local) {
  return ::localtime_r(&now, &local) != nullptr;
}

bool utcClock(std::time_t now, std::tm& utc) {
  return ::gmtime_r(&now, &utc) != nullptr;
}

std::ptrdiff_t consoleWrite(int fd, std::string_view text) {
  while (true) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    return written;
  }
}

bool consoleRoom(int fd, std::chrono::milliseconds left) {
  pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
  // A positive result can also mean just an error or hang-up, so POLLOUT itself is tested; a
  // timeout counts as no room.
  return ::poll(&room, 1, static_cast<int>(left.count())) > 0 && (room.revents & POLLOUT) != 0;
}

}  // namespace vesk
