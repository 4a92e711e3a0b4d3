#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <span>

#include "proxy/main/transport/peer.h"
#include "proxy/main/transport/write_whole.h"

namespace vesk {

std::size_t writeNow(SocketHandle socket, std::span<const boost::asio::const_buffer> pieces,
                     boost::system::error_code& ec) {
  // As many pieces as writeWhole gathers.
  std::array<iovec, 16> vector{};
  const std::size_t count = std::min(pieces.size(), vector.size());
  for (std::size_t i = 0; i < count; ++i) {
    // writev takes a mutable base; the bytes are only read.
    vector[i] =
        iovec{.iov_base = const_cast<void*>(pieces[i].data()), .iov_len = pieces[i].size()};  // NOLINT
  }
  msghdr message{};
  message.msg_iov = vector.data();
  message.msg_iovlen = count;
  while (true) {
    // MSG_DONTWAIT leaves the socket's own mode alone; MSG_NOSIGNAL: a gone peer is an error, not a signal.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      ec.clear();
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) {
      continue;
    }
    ec = errno == EAGAIN || errno == EWOULDBLOCK
             ? boost::system::error_code(boost::asio::error::would_block)
             : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace vesk
