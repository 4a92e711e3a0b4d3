// Noticing that the peer of a connection has gone. The one place that asks the system for
// it: a port to another system changes this file only.
#pragma once

namespace vesk {

// True once the connection on `fd` has been closed by its peer or shut down here, without
// reading anything: bytes the peer sent ahead (a pipelined request) do not count.
bool peerClosed(int fd);

}  // namespace vesk
