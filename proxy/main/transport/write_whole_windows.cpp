#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

#include "proxy/main/transport/peer.h"
#include "proxy/main/transport/write_whole.h"

namespace vesk {

std::size_t writeNow(SocketHandle /*socket*/, std::span<const boost::asio::const_buffer> /*pieces*/,
                     boost::system::error_code& ec) {
  // A send here would wait on a socket that the loop keeps blocking (overlapped I/O needs no
  // other mode), so every write goes through the loop, whose overlapped send starts at once.
  ec = boost::asio::error::would_block;
  return 0;
}

}  // namespace vesk
