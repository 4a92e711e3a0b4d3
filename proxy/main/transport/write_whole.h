// Writing a whole buffer sequence to a socket, a small one trying the socket first: a head or
// a small body that fits the socket's send buffer goes out in one system call,
// without an operation queued on the reactor, its completion posted, and a poll of the
// reactor before the coroutine goes on. The try is the seam (write_whole_linux.cpp,
// write_whole_windows.cpp).
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

#include "proxy/main/transport/loops.h"
#include "proxy/main/transport/peer.h"

namespace vesk {

// Writes what the socket takes at once of `pieces` (none of them empty), never waiting: the
// bytes taken. `ec` is set on a failure, and to would_block when the socket takes nothing now.
// Windows takes nothing here: Winsock has no send that leaves a blocking socket's mode alone
// and never waits, and on its completion port an overlapped write starts at once anyway.
std::size_t writeNow(SocketHandle socket, std::span<const boost::asio::const_buffer> pieces,
                     boost::system::error_code& ec);

// What a write at once left to do.
struct AtOnce {
  bool done = false;             // all went out, or the write failed (`ec`)
  boost::system::error_code ec;  // the failure, when done
  std::size_t taken = 0;         // what went out, when not done
};

// The first part of `writeWhole`, without a coroutine: a small write at once as far as the
// socket takes it. A large one (a body's piece) is not tried: it goes through the loop whole,
// as its completion then gives the loop's other work its turn, and a sender whose every write
// went out at once would never let the loop run anything else.
template <class Buffers>
AtOnce writeAtOnce(boost::asio::ip::tcp::socket& socket, const Buffers& buffers) {
  // Heads, small bodies and event lines; a body's pieces are larger.
  constexpr std::size_t atOnceLimit = std::size_t{16} * 1024;
  // Enough pieces for every sequence written here; a longer one sends its first pieces now.
  constexpr std::size_t most = 16;
  const std::size_t total = boost::asio::buffer_size(buffers);
  if (total == 0) {
    return AtOnce{.done = true, .ec = {}, .taken = 0};
  }
  if (total > atOnceLimit) {
    return AtOnce{.done = false, .ec = {}, .taken = 0};
  }
  std::array<boost::asio::const_buffer, most> pieces{};
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && count < most; ++it) {
    const boost::asio::const_buffer piece(*it);
    if (piece.size() != 0) {
      pieces[count++] = piece;
    }
  }
  boost::system::error_code ec;
  const std::size_t taken = writeNow(socket.native_handle(), std::span(pieces.data(), count), ec);
  if (ec && ec != boost::asio::error::would_block) {
    return AtOnce{.done = true, .ec = ec, .taken = 0};
  }
  if (!ec && taken == total) {
    return AtOnce{.done = true, .ec = {}, .taken = taken};
  }
  return AtOnce{.done = false, .ec = {}, .taken = taken};
}

// The rest of `buffers` after the first `taken` bytes, written on the loop: the error that
// ended it, if any.
template <class Buffers>
Task<boost::system::error_code> writeRest(boost::asio::ip::tcp::socket& socket, const Buffers& buffers,
                                          std::size_t taken) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(taken);
  const auto [failed, written] =
      co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  static_cast<void>(written);
  co_return failed;
}

// Writes all of `buffers` to `socket` (no other write on it meanwhile): `writeAtOnce`, then
// `writeRest` for what it left. The error that ended it, if any. A caller on the hot path
// calls the two itself, so that a write that goes out at once costs no coroutine.
template <class Buffers>
Task<boost::system::error_code> writeWhole(boost::asio::ip::tcp::socket& socket, const Buffers& buffers) {
  const AtOnce once = writeAtOnce(socket, buffers);
  if (once.done) {
    co_return once.ec;
  }
  co_return co_await writeRest(socket, buffers, once.taken);
}

}  // namespace vesk
