// One connection of the outgoing client, plain or secured, and its opening: TCP to the given
// addresses in turn, a CONNECT tunnel through a proxy, the TLS handshake.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "proxy/main/client/tls.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

class ClientCancel;

// A connected stream on the loop that opened it. Not movable: steps may be pending on it.
class Connection {
 public:
  Connection(boost::beast::tcp_stream stream, boost::asio::ip::tcp::endpoint remote);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Puts TLS over the plain stream; the handshake is still to come. False when OpenSSL
  // cannot make the TLS state, when the client's TLS did not start, or when secured already.
  bool secure();
  // The TLS stream once `secure` succeeded, else null.
  SecureStream* secured() { return secure_ ? &*secure_ : nullptr; }
  // The TCP layer, under TLS or not.
  boost::beast::tcp_stream& tcp() {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): one of the two always holds it
    return secure_ ? secure_->next_layer() : *plain_;
  }
  // The address and port that this connection reached.
  [[nodiscard]] const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }

  // Reads what has arrived into `into`, waiting for at least one byte.
  Task<std::tuple<boost::system::error_code, std::size_t>> readSome(boost::asio::mutable_buffer into);
  // Writes all of `bytes`.
  Task<boost::system::error_code> write(boost::asio::const_buffer bytes);
  // Closes at once: every pending step ends with an error. Harmless when closed already.
  void close();
  // True while the connection may carry a request: open, nothing has arrived on it and the
  // remote has not closed it.
  [[nodiscard]] bool quiet();
  // A reply was read to its end: the TLS session may be resumed however this connection
  // closes later (OpenSSL drops the session of a connection freed without a TLS shutdown).
  void exchangedCleanly() { clean_ = true; }

 private:
  // Exactly one of the two holds the stream: the plain one until it is secured.
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<SecureStream> secure_;
  boost::asio::ip::tcp::endpoint remote_;
  bool clean_ = false;
};

// How a new connection is to be opened.
struct ConnectionPlan {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // tried in this order, and only these
  std::string tunnel;              // "host:port" to ask of the proxy at `endpoints`; empty: none
  std::string proxyAuthorization;  // the tunnel request's Proxy-Authorization; empty: none
  std::optional<TlsPeer> tls;      // set when the connection is secured
};

// Opens a connection as planned on the calling coroutine's loop: every endpoint in turn
// within 30 seconds for all of them (TCP keep-alive every 30 seconds, no Nagle delay), the
// tunnel within what is left of them, then the TLS handshake. While it runs,
// `cancel` closes the socket at hand. The error text on failure.
Task<std::expected<std::unique_ptr<Connection>, std::string>> openConnection(const ConnectionPlan& plan,
                                                                             ClientCancel& cancel);

// An error in the client's words: the system's text with its first letter in lower case.
std::string errorWords(const boost::system::error_code& ec);

}  // namespace vesk
