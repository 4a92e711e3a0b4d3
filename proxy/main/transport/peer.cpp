#include "proxy/main/transport/peer.h"

#include <poll.h>

namespace vesk {

bool peerClosed(int fd) {
  // POLLRDHUP reports the peer's FIN even while unread data lies before it.
  pollfd watch{.fd = fd, .events = POLLRDHUP, .revents = 0};
  if (::poll(&watch, 1, 0) <= 0) {
    return false;
  }
  return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace vesk
