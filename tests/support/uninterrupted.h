// Test support: system calls that carry on when a signal interrupts them. A handler set up
// without SA_RESTART (libFuzzer's timer, an Asio signal set) makes a blocking call fail with
// EINTR, which says nothing about the peer. POSIX and the standard library only, so that the
// fuzz targets and the benchmarks take it too. std::this_thread::sleep_for needs none of it:
// it sleeps on for the time left by itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vesk::test {

// `call()` again for as long as it fails with EINTR, for the calls that answer -1 and set
// errno: read, recv, write, send, accept4, waitpid.
template <typename Call>
auto uninterrupted(Call call) -> decltype(call()) {
  while (true) {
    const auto result = call();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

// poll for at most `timeoutMs`, without end when it is negative; a wait that a signal cuts
// short goes on for the time left.
inline int pollFor(pollfd* fds, nfds_t count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  int left = timeoutMs;
  while (true) {
    const int ready = ::poll(fds, count, left);
    if (ready >= 0 || errno != EINTR) {
      return ready;
    }
    if (timeoutMs >= 0) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      left = static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 0));
    }
  }
}

// connect on a blocking socket: 0, or -1 with errno set. A signal does not stop an attempt
// under way, the kernel goes on with it, and POSIX lets a second connect answer EALREADY
// (Linux waits again); so the attempt is waited out (the socket becomes writable) and its
// outcome read.
inline int connectToEnd(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) {
    return 0;
  }
  if (errno != EINTR) {
    return -1;
  }
  pollfd watch{.fd = fd, .events = POLLOUT, .revents = 0};
  if (pollFor(&watch, 1, -1) < 0) {
    return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return -1;
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace vesk::test
