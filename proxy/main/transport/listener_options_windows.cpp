/*
 * Sets one Winsock option before the bind; a failure is read from WSAGetLastError, since Winsock
 * does not report through errno.
 */
#include <system_error>
#include <winsock2.h>

#include "proxy/main/transport/listener_options.h"
#include "proxy/main/transport/peer.h"

namespace vesk {

std::error_code setListenerOptions(SocketHandle socket) {
  const BOOL on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

}  // namespace vesk
