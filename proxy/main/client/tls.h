// The outgoing client's TLS: one context for the process (the system's trusted roots, peers
// always verified), the check of a server's certificate against the target, the resumption
// of earlier sessions from one cache that every loop shares, and OpenSSL run straight on the
// connection's socket: records are read from and written to the descriptor itself, with no
// buffer pair in between, and the state belongs to no loop, so a kept connection can move to
// whichever loop takes it next.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <tuple>

#include "proxy/main/transport/loops.h"

namespace vesk {

// Makes the shared context once (TLS 1.2 at least, the system's default roots, ALPN
// "http/1.1"); later calls return the first outcome. The error text when it could not be made.
std::expected<void, std::string> startClientTls();

// The shared context; null unless `startClientTls` succeeded.
boost::asio::ssl::context* clientTlsContext();

// The system's part of this module (tls_linux.cpp, tls_windows.cpp), for tls.cpp alone.
// Adds the system's trusted roots to `context`; the reason when they cannot be had.
std::expected<void, std::string> trustSystemRoots(SSL_CTX* context);
// The socket calls of the BIO that OpenSSL reads and writes a socket through, as BIO_read and
// BIO_write want them: never waiting (the socket is non-blocking), never raising SIGPIPE, and
// asking for a retry when the socket would wait.
int socketBioWrite(BIO* bio, const char* data, int size);
int socketBioRead(BIO* bio, char* data, int size);
// Why the last socket call of this thread failed, as the system numbers it.
int lastSocketError();

// Whom a handshake must reach.
struct TlsPeer {
  std::string host;        // a name, or an IP literal without brackets
  bool isName = false;     // a name: sent as SNI and checked as a name; else checked as an address
  std::string sessionKey;  // whose sessions may be resumed, e.g. "pub.test:443"
};

// TLS over one connected socket. The socket stays the caller's; this holds the OpenSSL state,
// which refers to the socket's descriptor, so it must never outlive the descriptor's use: the
// socket is only closed by its owner, and no step runs once it is closed. One read and one
// write may be in progress at the same time, on the socket's loop.
class TlsLayer {
 public:
  // The state for the socket's descriptor; empty when OpenSSL cannot make it.
  static std::unique_ptr<TlsLayer> over(boost::asio::ip::tcp::socket& socket);
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;
  ~TlsLayer();

  // The client handshake within 10 seconds: the certificate verified against the system's
  // roots and `peer`, a kept session for `peer.sessionKey` offered, and the sessions that the
  // server hands out (TLS 1.3 tickets too) kept for later. The error text ("TLS handshake
  // timeout", "certificate verify failed: ...", ...) on failure.
  Task<std::expected<void, std::string>> handshake(boost::asio::ip::tcp::socket& socket, const TlsPeer& peer);
  // Decrypts what has arrived into `into`, waiting for at least one byte; several records
  // when they are at hand. `eof` at the peer's close_notify, `stream_truncated` at a close
  // without one.
  Task<std::tuple<boost::system::error_code, std::size_t>> readSome(boost::asio::ip::tcp::socket& socket,
                                                                    boost::asio::mutable_buffer into);
  // Encrypts and writes all of `bytes`.
  Task<boost::system::error_code> write(boost::asio::ip::tcp::socket& socket,
                                        boost::asio::const_buffer bytes);
  // True when decrypted or undecrypted bytes wait inside OpenSSL.
  [[nodiscard]] bool pending() const;
  // The exchange ended cleanly: the session stays resumable however the socket closes later
  // (OpenSSL drops the session of a connection freed without a TLS shutdown).
  void keepSessionResumable();

 private:
  explicit TlsLayer(SSL* state) : state_(state) {}
  SSL* state_;
};

}  // namespace vesk
