#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "proxy/main/client/tls.h"

namespace vesk {

namespace {

// The descriptor that a BIO of ours reads and writes.
int bioDescriptor(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

}  // namespace

// Sends without SIGPIPE, which the socket BIO of OpenSSL would raise at a reset peer.
int socketBioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(bioDescriptor(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_write(bio);
    }
    return -1;
  }
  return static_cast<int>(sent);
}

int socketBioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(bioDescriptor(bio), data, static_cast<std::size_t>(size), 0);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(bio);
    }
    return -1;
  }
  return static_cast<int>(got);
}

std::expected<void, std::string> trustSystemRoots(SSL_CTX* context) {
  // The roots that OpenSSL's own configuration names: the system's bundle file and folder.
  errno = 0;
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return std::unexpected(errno != 0 ? std::system_category().message(errno)
                                      : std::string("OpenSSL refused them"));
  }
  return {};
}

int lastSocketError() {
  return errno;
}

}  // namespace vesk
