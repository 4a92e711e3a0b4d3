#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "proxy/main/transport/loops.h"
#include "proxy/main/transport/splice.h"

namespace vesk {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A pipe holds this much in flight: larger moves mean fewer calls, and the pages are the
// sockets' own, referenced rather than copied.
constexpr int pipeRoom = 1 << 20;
// Empty pipes kept on each loop for the next body, so that most bodies open none.
constexpr std::size_t sparePipes = 8;

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  std::size_t room = 0;
};

void closePipe(const Pipe& pipe) {
  ::close(pipe.readEnd);
  ::close(pipe.writeEnd);
}

// The empty pipes of this loop's thread; each is used by one body at a time.
struct Spares {
  std::vector<Pipe> pipes;
  Spares() = default;
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;
  ~Spares() {
    for (const Pipe& pipe : pipes) {
      closePipe(pipe);
    }
  }
};
thread_local Spares spares;

std::optional<Pipe> borrowPipe() {
  if (!spares.pipes.empty()) {
    const Pipe pipe = spares.pipes.back();
    spares.pipes.pop_back();
    return pipe;
  }
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  Pipe pipe{.readEnd = ends[0], .writeEnd = ends[1], .room = 0};
  // A smaller pipe than asked for (the system's bound) still works, only in smaller moves.
  static_cast<void>(::fcntl(pipe.writeEnd, F_SETPIPE_SZ, pipeRoom));
  const int room = ::fcntl(pipe.writeEnd, F_GETPIPE_SZ);
  if (room <= 0) {
    closePipe(pipe);
    return std::nullopt;
  }
  pipe.room = static_cast<std::size_t>(room);
  return pipe;
}

// An empty pipe goes back for the next body; one that still holds bytes (its reader went
// away) is closed, so that they never reach another.
void givePipeBack(const Pipe& pipe, bool empty) {
  if (empty && spares.pipes.size() < sparePipes) {
    spares.pipes.push_back(pipe);
  } else {
    closePipe(pipe);
  }
}

}  // namespace

Task<std::optional<Spliced>> spliceBetween(tcp::socket& from, tcp::socket& to, std::uint64_t count) {
  const std::optional<Pipe> pipe = borrowPipe();
  if (!pipe) {
    co_return std::nullopt;
  }
  // The waits below are the loop's; the calls themselves must never block it.
  boost::system::error_code ignored;
  from.non_blocking(true, ignored);
  to.non_blocking(true, ignored);
  Spliced out;
  std::uint64_t taken = 0;  // moved from `from` into the pipe
  std::size_t held = 0;     // in the pipe, not yet at `to`
  bool fromEnded = false;
  static constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  while (out.count < count) {
    bool moved = false;
    if (!fromEnded && taken < count && held < pipe->room) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(count - taken, pipe->room - held));
      const ssize_t got = ::splice(from.native_handle(), nullptr, pipe->writeEnd, nullptr, want, flags);
      if (got > 0) {
        taken += static_cast<std::uint64_t>(got);
        held += static_cast<std::size_t>(got);
        moved = true;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Its end or its failure: what the pipe holds still goes out.
        fromEnded = true;
      }
    }
    if (held > 0) {
      const ssize_t sent = ::splice(pipe->readEnd, nullptr, to.native_handle(), nullptr, held, flags);
      if (sent > 0) {
        held -= static_cast<std::size_t>(sent);
        out.count += static_cast<std::uint64_t>(sent);
        moved = true;
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        out.toFailed = true;
        break;
      }
    }
    if (moved) {
      continue;
    }
    if (held == 0 && fromEnded) {
      break;
    }
    // Nothing moved: wait for the side that holds the body up, `to` while the pipe holds
    // bytes it would not take, else `from`.
    // (An if, not a conditional expression: GCC 12 may run both of its co_awaits.)
    const bool waitForTo = held > 0;
    boost::system::error_code ec;
    if (waitForTo) {
      std::tie(ec) = co_await to.async_wait(tcp::socket::wait_write, net::as_tuple(net::use_awaitable));
    } else {
      std::tie(ec) = co_await from.async_wait(tcp::socket::wait_read, net::as_tuple(net::use_awaitable));
    }
    if (ec) {
      // A wait ends in error when its socket was closed or cancelled by someone else.
      if (waitForTo) {
        out.toFailed = true;
      }
      break;
    }
  }
  givePipeBack(*pipe, held == 0);
  co_return out;
}

}  // namespace vesk
