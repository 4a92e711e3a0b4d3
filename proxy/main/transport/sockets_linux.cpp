/*
 * Implements the socket seam with direct Linux system calls on bare descriptors, keeping no state
 * between calls. Opening a listener resolves the address, creates the socket, sets its options,
 * binds and listens, in that order; a failure after creation closes the descriptor before the
 * error is returned. The option setters at the end ignore their results, so a socket that refuses
 * the tuning is used without it.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/system/error_code.hpp>
#include <cerrno>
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

std::optional<std::uint16_t> servicePort(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> scratch{};
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  // The port is already in network order, so no ntohs here: port 80 comes back as 0x5000 on a
  // little-endian machine.
  return static_cast<std::uint16_t>(found->s_port);
}

std::expected<SocketHandle, ListenError> listenOn(std::string_view host, std::string_view port) {
  const auto address = listenAddress(host, port);
  if (!address) {
    return std::unexpected(address.error());
  }
  // SOCK_CLOEXEC acts in the same call, leaving no moment in which a child started by another
  // thread could inherit the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(
        ListenError{.addressInUse = false, .message = std::system_category().message(errno)});
  }
  if (const std::error_code ec = setListenerOptions(fd)) {
    ::close(fd);
    return std::unexpected(ListenError{.addressInUse = false, .message = "setsockopt: " + ec.message()});
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(ListenError{.addressInUse = error == EADDRINUSE,
                                       .message = "bind: " + std::system_category().message(error)});
  }
  return fd;
}

std::uint16_t localPort(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::expected<SocketHandle, boost::system::error_code> openStreamSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  return fd;
}

void closeSocket(SocketHandle socket) {
  ::close(socket);
}

void cutSocket(SocketHandle socket) {
  ::shutdown(socket, SHUT_RDWR);
}

// On Linux this makes a waiting accept fail with EINVAL, which neither classifier below matches.
// The descriptor stays open, so its number cannot be reused while the loop still holds it.
void stopAccepting(SocketHandle socket) {
  ::shutdown(socket, SHUT_RDWR);
}

bool transientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

bool outOfResources(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

bool nothingToRead(SocketHandle socket) {
  char byte = 0;
  // The peek leaves the byte for the real reader. Data (1), the peer's end (0) and errors such as
  // ECONNRESET all give false.
  const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void limitUnsent(SocketHandle socket) {
  // 4 to 32 KiB measured alike; 256 KiB lost most of the gain.
  constexpr int unsentBytes = 16 * 1024;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBytes, sizeof unsentBytes);
}

// With 30, the first probe follows 30 quiet seconds and unanswered ones repeat every 30; the
// number of probes stays the system's.
void setKeepAliveTimes(SocketHandle socket, int seconds) {
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace vesk
