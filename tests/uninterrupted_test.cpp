// The system-call helpers of the test support, the fuzz targets and the benchmarks, under a
// signal that reaches the calling thread every millisecond with a handler set up without
// SA_RESTART. Each case first shows the plain call failing with EINTR under the same noise,
// so that a case cannot pass for want of interruptions.
#include "support/uninterrupted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "support/signal_noise.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe both of whose ends close with the case.
struct Pipe {
  Pipe() {
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      ends = {-1, -1};
    }
  }
  ~Pipe() {
    for (const int end : ends) {
      if (end >= 0) {
        ::close(end);
      }
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe(Pipe&&) = delete;
  Pipe& operator=(Pipe&&) = delete;
  [[nodiscard]] int readEnd() const { return ends[0]; }
  [[nodiscard]] int writeEnd() const { return ends[1]; }
  std::array<int, 2> ends{};
};

// Writes one byte to `fd` after `delay`, from a thread of its own.
std::jthread writeLater(int fd, std::chrono::milliseconds delay) {
  return std::jthread([fd, delay] {
    std::this_thread::sleep_for(delay);
    static_cast<void>(uninterrupted([&] { return ::write(fd, "x", 1); }));
  });
}

class Uninterrupted : public ::testing::Test {
 protected:
  SignalNoise noise{1ms, ::pthread_self()};
};

struct PollCase {
  const char* name;
  std::optional<std::chrono::milliseconds> byteAfter;  // none: nothing comes
  int answer;
  std::chrono::milliseconds atLeast;
};

TEST_F(Uninterrupted, PollWaitsOutItsTimeOrItsEvent) {
  {
    const Pipe idle;
    pollfd watch{.fd = idle.readEnd(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&watch, 1, 2000), -1);
    ASSERT_EQ(errno, EINTR);
  }
  const PollCase cases[] = {
      {"nothing to read: the whole time", std::nullopt, 0, 300ms},
      {"a byte written midway: seen", 200ms, 1, 200ms},
  };
  for (const PollCase& c : cases) {
    const Pipe pipe;
    // The clock starts before the writer does: the byte comes no sooner than `atLeast`
    // after `start`, however the threads are scheduled.
    const std::size_t before = SignalNoise::landed();
    const auto start = Clock::now();
    std::optional<std::jthread> writer;
    if (c.byteAfter) {
      writer = writeLater(pipe.writeEnd(), *c.byteAfter);
    }
    pollfd watch{.fd = pipe.readEnd(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(pollFor(&watch, 1, c.byteAfter ? 10000 : 300), c.answer) << c.name;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, c.atLeast + 5s) << c.name;
    EXPECT_GT(SignalNoise::landed(), before) << c.name << ": no signal came during the wait";
  }
}

TEST_F(Uninterrupted, ReadWaitsForItsBytes) {
  {
    const Pipe idle;
    char byte = 0;
    ASSERT_EQ(::read(idle.readEnd(), &byte, 1), -1);
    ASSERT_EQ(errno, EINTR);
  }
  const Pipe pipe;
  const std::jthread writer = writeLater(pipe.writeEnd(), 200ms);
  const std::size_t before = SignalNoise::landed();
  char byte = 0;
  EXPECT_EQ(uninterrupted([&] { return ::read(pipe.readEnd(), &byte, 1); }), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_GT(SignalNoise::landed(), before);
}

// A loopback listener whose accept queue one connection fills: a further connect waits in the
// kernel (its SYNs are dropped) until the queue has room, long enough for signals to land.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0 || ::listen(fd_, 0) != 0) {
      return;
    }
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filled_ = filler_ >= 0 && connectToEnd(filler_, address(), sizeof address_) == 0;
  }
  ~FullListener() {
    close();
    if (filler_ >= 0) {
      ::close(filler_);
    }
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  FullListener(FullListener&&) = delete;
  FullListener& operator=(FullListener&&) = delete;

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  [[nodiscard]] bool filled() const { return filled_; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  [[nodiscard]] static socklen_t length() { return sizeof(sockaddr_in); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  bool filled_ = false;
  sockaddr_in address_{};
};

struct ConnectCase {
  const char* name;
  bool listenerStays;  // else it closes while the attempt waits
  int answer;
  int error;
};

TEST_F(Uninterrupted, ConnectSeesTheAttemptASignalCutShortToItsEnd) {
  const ConnectCase cases[] = {
      {"room in the queue: connected", true, 0, 0},
      {"the listener gone: refused", false, -1, ECONNREFUSED},
  };
  {
    const FullListener full;
    ASSERT_TRUE(full.filled());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, full.address(), FullListener::length()), -1);
    ASSERT_EQ(errno, EINTR);
    ::close(fd);
  }
  for (const ConnectCase& c : cases) {
    FullListener listener;
    ASSERT_TRUE(listener.filled()) << c.name;
    const auto start = Clock::now();
    // A while after the attempt began; the kernel's next SYN meets the change.
    const std::jthread change([&listener, &c](const std::stop_token& stop) {
      std::this_thread::sleep_for(200ms);
      if (!c.listenerStays) {
        listener.close();
        return;
      }
      for (const auto until = Clock::now() + 10s; !stop.stop_requested() && Clock::now() < until;) {
        pollfd watch{.fd = listener.fd(), .events = POLLIN, .revents = 0};
        if (pollFor(&watch, 1, 50) > 0) {
          const int accepted =
              uninterrupted([&] { return ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC); });
          if (accepted >= 0) {
            ::close(accepted);
          }
        }
      }
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::size_t before = SignalNoise::landed();
    const int answer = connectToEnd(fd, listener.address(), FullListener::length());
    const int error = answer == 0 ? 0 : errno;
    EXPECT_EQ(answer, c.answer) << c.name << ": " << std::generic_category().message(error);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_GE(Clock::now() - start, 200ms) << c.name << ": the connect did not wait";
    EXPECT_GT(SignalNoise::landed(), before) << c.name;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0, c.answer == 0) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace vesk::test
