// Noticing that the peer of a connection has gone: the seam for it (peer_linux.cpp,
// peer_windows.cpp), the one place that asks the system.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace vesk {

using SocketHandle = boost::asio::ip::tcp::socket::native_handle_type;

// True once the connection on `socket` has been closed by its peer or shut down here, without
// reading anything: bytes the peer sent ahead (a pipelined request) do not count.
bool peerClosed(SocketHandle socket);

// Whether `peerClosed` sees a close that lies behind bytes not read yet. Linux does; Windows
// tells a peer's close only once everything before it was read, so a caller there must read
// such bytes ahead into its own buffer before it can know.
extern const bool peerClosedBehindUnread;

}  // namespace vesk
