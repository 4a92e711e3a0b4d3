#include "proxy/main/transport/write_whole.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <span>

namespace vesk {

std::size_t writeNow(int fd, std::span<const iovec> pieces, boost::system::error_code& ec) {
  msghdr message{};
  message.msg_iov =
      const_cast<iovec*>(pieces.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast): only read
  message.msg_iovlen = pieces.size();
  while (true) {
    // MSG_DONTWAIT leaves the socket's own mode alone; MSG_NOSIGNAL: a gone peer is an error, not a signal.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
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
