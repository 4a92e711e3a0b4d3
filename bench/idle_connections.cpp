// Holds many idle keep-alive connections to a server on loopback, to see what they cost it.
// Each connection sends one GET /health and reads its reply whole, then stays open and silent.
// Once all are held it times one more /health on a connection of its own, prints what it
// found, and keeps the connections until HOLD-SECONDS pass or a signal ends it.
//
//   vesk_idle_connections PORT COUNT [HOLD-SECONDS]
//
// Prints "name value" lines: baseline_us (one /health before any is held), held, failed,
// health_us (one /health while they are held), open (held ones the server has not closed),
// then "holding 1". Exits 1 when a connection failed or a /health went unanswered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/uninterrupted.h"

namespace {

using vesk::test::uninterrupted;

using Clock = std::chrono::steady_clock;

// Connections being opened at once: a burst of thousands would overrun the listen backlog and
// leave SYNs to the kernel's retry timers.
constexpr std::size_t window = 64;
constexpr auto openLimit = std::chrono::seconds(60);
constexpr auto healthLimit = std::chrono::seconds(10);
constexpr std::size_t replyLimit = 64UL * 1024UL;

// The monotonic clock cannot fail to be read.
long long nowNs() {
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

std::string healthRequest(unsigned short port) {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

enum class Reply : std::uint8_t { partial, whole, bad };

std::optional<std::size_t> contentLength(std::string_view head) {
  std::string lower(head);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

// Whether `in` holds a whole 200 reply (length-delimited or chunked).
Reply judge(std::string_view in) {
  const std::size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    return in.size() > replyLimit ? Reply::bad : Reply::partial;
  }
  if (!in.starts_with("HTTP/1.1 200")) {
    return Reply::bad;
  }
  const std::string_view body = in.substr(headEnd + 4);
  if (const auto length = contentLength(in.substr(0, headEnd + 2))) {
    return body.size() >= *length ? Reply::whole : Reply::partial;
  }
  if (body.ends_with("0\r\n\r\n")) {
    return Reply::whole;
  }
  return in.size() > replyLimit ? Reply::bad : Reply::partial;
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Room for `count` descriptors and some to spare; as root the hard limit may be raised too.
bool raiseFileLimit(std::size_t count) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return false;
  }
  const auto wanted = static_cast<rlim_t>(count + 64);
  if (files.rlim_cur >= wanted) {
    return true;
  }
  files.rlim_cur = wanted;
  files.rlim_max = std::max(files.rlim_max, wanted);
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// One /health on a connection of its own, in microseconds from connecting to the reply's end.
std::optional<double> timeHealth(unsigned short port) {
  const long long begin = nowNs();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (fd < 0 ||
      vesk::test::connectToEnd(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return std::nullopt;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string request = healthRequest(port);
  std::string in;
  Reply state = Reply::partial;
  if (uninterrupted([&] { return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL); }) ==
      static_cast<ssize_t>(request.size())) {
    const auto deadline = Clock::now() + healthLimit;
    std::array<char, 4096> chunk{};
    while (state == Reply::partial && Clock::now() < deadline) {
      pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
      if (vesk::test::pollFor(&watch, 1, 100) <= 0) {
        continue;
      }
      const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (got == 0) {
        break;
      }
      if (got > 0) {
        in.append(chunk.data(), static_cast<std::size_t>(got));
        state = judge(in);
      }
    }
  }
  const long long end = nowNs();
  ::close(fd);
  if (state != Reply::whole) {
    return std::nullopt;
  }
  return static_cast<double>(end - begin) / 1000.0;
}

struct Connection {
  int fd = -1;
  bool connected = false;
  std::string in;
};

struct Held {
  std::vector<int> fds;
  std::size_t failed = 0;
};

class Opener {
 public:
  Opener(unsigned short port, std::size_t count)
      : port_(port), count_(count), request_(healthRequest(port)) {}

  // Opens `count` connections, each with one /health answered; the ones that failed are closed.
  Held run() {
    Held held;
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) {
      held.failed = count_;
      return held;
    }
    std::vector<Connection> open(window);
    std::vector<std::size_t> freeSlots;
    freeSlots.reserve(window);
    for (std::size_t slot = 0; slot < window; ++slot) {
      freeSlots.push_back(slot);
    }
    std::size_t started = 0;
    const auto deadline = Clock::now() + openLimit;
    while (held.fds.size() + held.failed < count_ && Clock::now() < deadline) {
      while (started < count_ && !freeSlots.empty()) {
        const std::size_t slot = freeSlots.back();
        freeSlots.pop_back();
        ++started;
        if (!start(poller, slot, open[slot])) {
          ++held.failed;
          freeSlots.push_back(slot);
        }
      }
      std::array<epoll_event, window> events{};
      const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < ready; ++i) {
        const std::size_t slot = events[static_cast<std::size_t>(i)].data.u32;
        const Reply state = step(poller, slot, open[slot]);
        if (state == Reply::partial) {
          continue;
        }
        ::epoll_ctl(poller, EPOLL_CTL_DEL, open[slot].fd, nullptr);
        if (state == Reply::whole) {
          held.fds.push_back(open[slot].fd);
        } else {
          ::close(open[slot].fd);
          ++held.failed;
        }
        open[slot] = Connection{};
        freeSlots.push_back(slot);
      }
    }
    for (const Connection& connection : open) {  // out of time
      if (connection.fd >= 0) {
        ::close(connection.fd);
        ++held.failed;
      }
    }
    held.failed += count_ - started;
    ::close(poller);
    return held;
  }

 private:
  bool start(int poller, std::size_t slot, Connection& connection) {
    connection = Connection{};
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
      return false;
    }
    const sockaddr_in address = loopback(port_);
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      ::close(connection.fd);
      connection.fd = -1;
      return false;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u32 = static_cast<std::uint32_t>(slot);
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
      ::close(connection.fd);
      connection.fd = -1;
      return false;
    }
    return true;
  }

  // Advances one connection: the connect's end and the request, then the reply.
  Reply step(int poller, std::size_t slot, Connection& connection) {
    if (!connection.connected) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return Reply::bad;
      }
      // The request is far smaller than a fresh socket's send buffer: one send takes it whole.
      if (::send(connection.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request_.size())) {
        return Reply::bad;
      }
      connection.connected = true;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(slot);
      if (::epoll_ctl(poller, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
        return Reply::bad;
      }
      return Reply::partial;
    }
    std::array<char, 4096> chunk{};
    while (true) {
      const ssize_t got = ::recv(connection.fd, chunk.data(), chunk.size(), 0);
      if (got > 0) {
        connection.in.append(chunk.data(), static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0) {
        return Reply::bad;  // closed: not kept alive
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return judge(connection.in);
      }
      return Reply::bad;
    }
  }

  unsigned short port_;
  std::size_t count_;
  std::string request_;
};

// Held connections the server has not closed: nothing to read yet, no end of stream.
std::size_t stillOpen(const std::vector<int>& fds) {
  std::size_t open = 0;
  for (const int fd : fds) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++open;
    }
  }
  return open;
}

long long argument(const char* text, long long low, long long high) {
  const long long value = std::atoll(text);
  return value < low || value > high ? -1 : value;
}

// One result line, flushed at once; false when it could not be written.
bool print(const char* name, double value) {
  return std::printf("%s %.0f\n", name, value) > 0 && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    static_cast<void>(std::fputs("usage: vesk_idle_connections PORT COUNT [HOLD-SECONDS]\n", stderr));
    return 2;
  }
  const long long port = argument(argv[1], 1, 65535);
  const long long count = argument(argv[2], 1, 50000);
  const long long hold = argc > 3 ? argument(argv[3], 1, 600) : 60;
  if (port < 0 || count < 0 || hold < 0) {
    static_cast<void>(
        std::fputs("vesk_idle_connections: PORT 1-65535, COUNT 1-50000, HOLD-SECONDS 1-600\n", stderr));
    return 2;
  }
  const auto size = static_cast<std::size_t>(count);
  if (!raiseFileLimit(size)) {
    static_cast<void>(std::fprintf(stderr, "vesk_idle_connections: cannot open %zu descriptors\n", size));
    return 1;
  }
  const auto where = static_cast<unsigned short>(port);
  const std::optional<double> baseline = timeHealth(where);
  bool printed = print("baseline_us", baseline.value_or(-1));
  const Held held = Opener(where, size).run();
  printed = print("held", static_cast<double>(held.fds.size())) && printed;
  printed = print("failed", static_cast<double>(held.failed)) && printed;
  const std::optional<double> health = timeHealth(where);
  printed = print("health_us", health.value_or(-1)) && printed;
  printed = print("open", static_cast<double>(stillOpen(held.fds))) && printed;
  printed = print("holding", 1) && printed;
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  for (const int fd : held.fds) {
    ::close(fd);
  }
  return printed && held.failed == 0 && baseline && health ? 0 : 1;
}
