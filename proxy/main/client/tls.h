// The outgoing client's TLS: one context for the process (the system's trusted roots, peers
// always verified), the check of a server's certificate against the target, and the
// resumption of earlier sessions from a cache that each loop keeps for itself.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <expected>
#include <string>

#include "proxy/main/transport/loops.h"

namespace vesk {

// A TLS connection over a TCP stream with Beast's time limits.
using SecureStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Makes the shared context once (TLS 1.2 at least, the system's default roots, ALPN
// "http/1.1"); later calls return the first outcome. The error text when it could not be made.
std::expected<void, std::string> startClientTls();

// The shared context; null unless `startClientTls` succeeded.
boost::asio::ssl::context* clientTlsContext();

// Whom a handshake must reach.
struct TlsPeer {
  std::string host;        // a name, or an IP literal without brackets
  bool isName = false;     // a name: sent as SNI and checked as a name; else checked as an address
  std::string sessionKey;  // whose sessions may be resumed, e.g. "pub.test:443"
};

// Runs the client handshake on `stream` within 10 seconds: the certificate verified against
// the system's roots and `peer`, a session kept on this loop for `peer.sessionKey` offered,
// and the sessions that the server hands out (TLS 1.3 tickets too) kept for later. The error
// text ("TLS handshake timeout", "certificate verify failed: ...", ...) on failure.
Task<std::expected<void, std::string>> secureHandshake(SecureStream& stream, const TlsPeer& peer);

}  // namespace vesk
