#include <io.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <ctime>
#include <string_view>

#include "proxy/main/common/console.h"

namespace vesk {

bool localClock(std::time_t now, std::tm& local) {
  return ::localtime_s(&local, &now) == 0;
}

bool utcClock(std::time_t now, std::tm& utc) {
  return ::gmtime_s(&utc, &now) == 0;
}

std::ptrdiff_t consoleWrite(int fd, std::string_view text) {
  const unsigned size = text.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(text.size());
  return ::_write(fd, text.data(), size);
}

bool consoleRoom(int, std::chrono::milliseconds) {
  // Neither a console nor a pipe can be asked for room with a time limit here: the last line
  // is written as it is, and a console that takes nothing then holds it (not so on Linux).
  return true;
}

}  // namespace vesk
