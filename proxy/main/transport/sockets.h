// The plain socket calls that the systems spell differently: opening, listening, cutting and
// closing sockets by their handle. The seam for them (sockets_linux.cpp, sockets_windows.cpp).
#pragma once

#include <boost/asio/detail/socket_types.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "proxy/main/transport/peer.h"

namespace vesk {

// No socket: -1 on Linux, INVALID_SOCKET on Windows.
inline constexpr auto noSocket = boost::asio::detail::invalid_socket;

// Why the listener could not be opened.
struct ListenError {
  bool addressInUse = false;
  std::string message;
};

// A TCP socket bound to `host:port` (a dotted IPv4 address; a port number or a service name,
// the empty text for any free port) and listening, with the listener's options set.
std::expected<SocketHandle, ListenError> listenOn(std::string_view host, std::string_view port);

// The address `listenOn` binds (sockets.cpp, shared by both systems).
std::expected<sockaddr_in, ListenError> listenAddress(std::string_view host, std::string_view port);

// The TCP port of the service `name` in network order; nothing when the system knows none.
std::optional<std::uint16_t> servicePort(const std::string& name);

// The local port `socket` is bound to; 0 when it cannot be told.
std::uint16_t localPort(SocketHandle socket);

// A fresh TCP socket of `family` (AF_INET, AF_INET6) that no child process inherits.
std::expected<SocketHandle, boost::system::error_code> openStreamSocket(int family);

// Closes a socket that no Asio object holds.
void closeSocket(SocketHandle socket);

// Shuts both ways, from any thread: reads see the end, writes fail, pending ones end (on
// Windows as cancelled).
void cutSocket(SocketHandle socket);

// Ends the pending accept on a listening socket at once, from any thread, and refuses the
// connections that come after.
void stopAccepting(SocketHandle socket);

// Whether an accept's failure concerns only the connection it was for (the next accept may
// work), and whether it means the process is out of descriptors or memory for now.
bool transientAcceptError(const boost::system::error_code& ec);
bool outOfResources(const boost::system::error_code& ec);

// True when nothing can be read from `socket` now: no bytes, no close, no failure.
bool nothingToRead(SocketHandle socket);

// Keep-alive probes after `seconds` of quiet and then every `seconds` (keep-alive itself is
// set through Asio).
void setKeepAliveTimes(SocketHandle socket, int seconds);

// Lets a page's socket take more of a reply only once little of what it holds is still
// unsent. Bytes held back by a page that reads slowly then stay with the sender instead of
// being pushed out later from the page's own reads, when its acknowledgements open the
// window: a local page reads a large body faster so. Does nothing where the system has no
// such bound.
void limitUnsent(SocketHandle socket);

}  // namespace vesk
