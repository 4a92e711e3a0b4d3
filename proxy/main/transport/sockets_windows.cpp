// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "proxy/main/transport/listener_options.h"
#include "proxy/main/transport/peer.h"
#include "proxy/main/transport/sockets.h"

namespace vesk {

namespace {

// Winsock's own numbers, worded by the system (std::system_category there knows only errno's).
std::string lastErrorText() {
  return boost::system::error_code(::WSAGetLastError(), boost::system::system_category()).message();
}

// Overlapped, for the loop's completion port; never inherited by a child process.
SOCKET newSocket(int family) {
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

std::optional<std::uint16_t> servicePort(const std::string& name) {
  // Winsock keeps the entry per thread, so this is safe on any thread.
  const servent* const found = ::getservbyname(name.c_str(), "tcp");
  if (found == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(found->s_port);
}

std::expected<SocketHandle, ListenError> listenOn(std::string_view host, std::string_view port) {
  const auto address = listenAddress(host, port);
  if (!address) {
    return std::unexpected(address.error());
  }
  const SOCKET socket = newSocket(AF_INET);
  if (socket == INVALID_SOCKET) {
    return std::unexpected(ListenError{.addressInUse = false, .message = lastErrorText()});
  }
  if (const std::error_code ec = setListenerOptions(socket)) {
    ::closesocket(socket);
    return std::unexpected(ListenError{.addressInUse = false, .message = "setsockopt: " + ec.message()});
  }
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(socket);
    // A port held exclusively by another socket is refused with WSAEACCES.
    return std::unexpected(ListenError{
        .addressInUse = error == WSAEADDRINUSE || error == WSAEACCES,
        .message = "bind: " + boost::system::error_code(error, boost::system::system_category()).message()});
  }
  return socket;
}

std::uint16_t localPort(SocketHandle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ::ntohs(address.sin_port);
}

std::expected<SocketHandle, boost::system::error_code> openStreamSocket(int family) {
  const SOCKET socket = newSocket(family);
  if (socket == INVALID_SOCKET) {
    return std::unexpected(boost::system::error_code(::WSAGetLastError(), boost::system::system_category()));
  }
  return socket;
}

void closeSocket(SocketHandle socket) {
  ::closesocket(socket);
}

void cutSocket(SocketHandle socket) {
  ::shutdown(socket, SD_BOTH);
  // A shutdown does not end the receives already pending (not under Wine at least); a cancel
  // does, and the shutdown fails every one after it.
  const SOCKET raw = socket;
  ::CancelIoEx(reinterpret_cast<HANDLE>(raw), nullptr);
}

void stopAccepting(SocketHandle socket) {
  // A shutdown does not end a pending AcceptEx; cancelling the socket's I/O does, from any
  // thread, and the accepting loop then sees the stop and closes the socket.
  const SOCKET raw = socket;
  ::CancelIoEx(reinterpret_cast<HANDLE>(raw), nullptr);
}

bool transientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR: return true;
    default: return false;
  }
}

bool outOfResources(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return true;
    default: return false;
  }
}

bool nothingToRead(SocketHandle socket) {
  WSAPOLLFD watch{.fd = socket, .events = POLLRDNORM, .revents = 0};
  return ::WSAPoll(&watch, 1, 0) == 0;
}

void limitUnsent(SocketHandle /*socket*/) {}

void setKeepAliveTimes(SocketHandle socket, int seconds) {
  const auto milliseconds = static_cast<ULONG>(seconds) * 1000U;
  tcp_keepalive times{.onoff = 1, .keepalivetime = milliseconds, .keepaliveinterval = milliseconds};
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace vesk
