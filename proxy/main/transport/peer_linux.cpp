#include <poll.h>

#include "proxy/main/transport/peer.h"

namespace vesk {

const bool peerClosedBehindUnread = true;

bool peerClosed(SocketHandle socket) {
  // POLLRDHUP reports the peer's FIN even while unread data lies before it.
  pollfd watch{.fd = socket, .events = POLLRDHUP, .revents = 0};
  if (::poll(&watch, 1, 0) <= 0) {
    return false;
  }
  return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace vesk
