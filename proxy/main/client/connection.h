// One connection of the outgoing client, plain or secured, and its opening: TCP to the given
// addresses in turn, a CONNECT tunnel through a proxy, the TLS handshake.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// A connected socket on one loop, with TLS over it or not. Not movable: steps may be pending
// on it. One read and one write may be in progress at once.
class Connection {
 public:
  Connection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint remote);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Puts TLS over the socket; the handshake is still to come. False when OpenSSL cannot make
  // the TLS state, when the client's TLS did not start, or when secured already.
  bool secure();
  // The TLS handshake with `peer`, once secured; the error text on failure.
  Task<std::expected<void, std::string>> handshake(const TlsPeer& peer);
  [[nodiscard]] bool secured() const { return tls_ != nullptr; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The loop whose reactor waits on the socket.
  [[nodiscard]] boost::asio::execution_context& loop();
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
  // As `quiet`, with what this side knows alone: the system is not asked whether anything
  // arrived.
  [[nodiscard]] bool quietAsFarAsKnown() const;
  // A reply was read to its end: the TLS session may be resumed however this connection
  // closes later (OpenSSL drops the session of a connection freed without a TLS shutdown).
  void exchangedCleanly() { clean_ = true; }
  // Hands the socket to the reactor of another loop, so that the steps of a relay there wait
  // on their own loop; what waited on the old one ends as cancelled. Only while nothing else
  // touches the connection. False (the connection then closed) when the system refuses.
  bool moveTo(const boost::asio::any_io_executor& loop);
  // Where the idle pool's watch peeks, kept with the socket it watches.
  char* peekByte() { return &peeked_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsLayer> tls_;  // refers to the socket's descriptor: freed before it closes
  boost::asio::ip::tcp::endpoint remote_;
  bool clean_ = false;
  char peeked_ = 0;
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
