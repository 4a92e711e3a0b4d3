// Moving a body from one socket to another inside the kernel, through a pipe, without a
// copy through this process. The one place that asks the system for it (splice_linux.cpp,
// splice_windows.cpp): Windows has no splice(2) and answers "cannot" here, and callers copy.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "proxy/main/transport/loops.h"

namespace vesk {

struct Spliced {
  std::uint64_t count = 0;  // bytes that reached `to`
  bool toFailed = false;    // `to` refused a write (its peer went away)
};

// Moves exactly `count` bytes from `from` to `to`, both sockets of the calling coroutine's
// loop, waiting on the loop for either side as it must: a slow `to` holds `from` back, and
// no more than one pipe's worth is ever in flight. Ends early when `from` ends or fails,
// when `to` fails, or when a wait is cancelled (a socket closed by someone else). Nothing is
// read from `from` beyond `count`. Nullopt, with nothing moved, when no pipe can be had.
Task<std::optional<Spliced>> spliceBetween(boost::asio::ip::tcp::socket& from,
                                           boost::asio::ip::tcp::socket& to, std::uint64_t count);

}  // namespace vesk
