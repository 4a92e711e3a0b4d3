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

// Writes all of `buffers` to `socket` (no other write on it meanwhile): a small write at once
// as far as the socket takes it, the rest waiting on the loop. A large one (a body's piece)
// goes through the loop whole, as its completion then gives the loop's other work its turn:
// a sender whose every write went out at once would never let the loop run anything else.
// The error that ended it, if any.
template <class Buffers>
Task<boost::system::error_code> writeWhole(boost::asio::ip::tcp::socket& socket, const Buffers& buffers) {
  // Heads, small bodies and event lines; a body's pieces are larger.
  constexpr std::size_t atOnceLimit = std::size_t{16} * 1024;
  // Enough pieces for every sequence written here; a longer one sends its first pieces now.
  constexpr std::size_t most = 16;
  const std::size_t total = boost::asio::buffer_size(buffers);
  if (total == 0) {
    co_return boost::system::error_code{};
  }
  if (total > atOnceLimit) {
    const auto [failed, written] =
        co_await boost::asio::async_write(socket, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
    static_cast<void>(written);
    co_return failed;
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
    co_return ec;
  }
  if (!ec && taken == total) {
    co_return boost::system::error_code{};
  }
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(taken);
  const auto [failed, written] =
      co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  static_cast<void>(written);
  co_return failed;
}

}  // namespace vesk
