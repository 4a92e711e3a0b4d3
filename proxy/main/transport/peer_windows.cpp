#include <winsock2.h>

#include "proxy/main/transport/peer.h"

namespace vesk {

// Windows has no POLLRDHUP: WSAPoll reports only readability while bytes lie before the FIN,
// and FD_CLOSE waits for them too (seen under Wine; the documentation says as much).
const bool peerClosedBehindUnread = false;

bool peerClosed(SocketHandle socket) {
  WSAPOLLFD watch{.fd = socket, .events = POLLRDNORM, .revents = 0};
  if (::WSAPoll(&watch, 1, 0) < 0) {
    return false;
  }
  if ((watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    return true;
  }
  if ((watch.revents & POLLRDNORM) != 0) {
    // Readable: a FIN with nothing before it peeks as 0 bytes, a reset or a shutdown here as an
    // error; bytes sent ahead peek as bytes, and whatever follows them stays unknown.
    char byte = 0;
    const int got = ::recv(socket, &byte, 1, MSG_PEEK);
    return got == 0 || (got < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
  }
  // A shutdown here shows in no poll flag (not under Wine at least), but a send of nothing
  // fails after it, and is no-op on an open connection.
  return ::send(socket, "", 0, 0) < 0 && ::WSAGetLastError() == WSAESHUTDOWN;
}

}  // namespace vesk
