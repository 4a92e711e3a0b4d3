/*
 * Sets one socket option before the bind and returns errno as a system error, or an empty code on
 * success.
 */
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "proxy/main/transport/listener_options.h"
#include "proxy/main/transport/peer.h"

namespace vesk {

std::error_code setListenerOptions(SocketHandle socket) {
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace vesk
