/*
 * Opens outgoing connections and carries bytes over them, plain or through TLS. openConnection
 * runs the steps in order: TCP to the first endpoint that accepts, a CONNECT tunnel if the plan
 * names one, then the TLS handshake. The socket starts inside a Beast stream, whose timer bounds
 * the first two steps, and then moves into a Connection, which picks the TLS or the plain path by
 * whether tls_ is set. All steps share one ClientCancel, whose action is pointed at whatever holds
 * the socket at that moment. Failures travel as text in the returned value.
 */
#include "proxy/main/client/connection.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/main/client/http_client.h"
#include "proxy/main/client/tls.h"
#include "proxy/main/transport/loops.h"
#include "proxy/main/transport/peer.h"
#include "proxy/main/transport/sockets.h"
#include "proxy/main/transport/write_whole.h"

namespace vesk {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// One budget for all TCP attempts and the tunnel together, not per endpoint: a connect that takes
// 12 seconds leaves the tunnel 18.
constexpr auto connectLimit = std::chrono::seconds(30);
constexpr int keepAliveSeconds = 30;
// A proxy's answer to CONNECT is a short head; anything near this is not one.
constexpr std::uint32_t tunnelHeadLimit = 64U * 1024U;

// Clears the cancel's action when a step ends, so that it never points at a closed connection.
class CancelScope {
 public:
  // Must be declared after the object that the action closes, so that it is destroyed first. Two
  // scopes on one cancel must not overlap, since there is a single action and the inner one's end
  // would clear the outer one's.
  explicit CancelScope(ClientCancel& cancel) : cancel_(cancel) {}
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { cancel_.onCancel = nullptr; }

 private:
  ClientCancel& cancel_;
};

// Sets what every outgoing socket gets: keep-alive probes, no Nagle delay.
void tune(tcp::socket& socket) {
  // Failures are dropped on purpose: the connection still works without these options.
  error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  setKeepAliveTimes(socket.native_handle(), keepAliveSeconds);
}

// A fresh socket for `protocol`, close-on-exec like every descriptor of the proxy.
error_code openSocket(beast::tcp_stream& stream, const tcp& protocol) {
  const auto fd = openStreamSocket(protocol.family());
  if (!fd) {
    return fd.error();
  }
  error_code ec;
  stream.socket().assign(protocol, *fd, ec);
  if (ec) {
    // A failed assign leaves the descriptor without an owner, so it is closed by hand; after a
    // successful one the stream closes it.
    closeSocket(*fd);
    return ec;
  }
  tune(stream.socket());
  return {};
}

std::string connectFailure(const error_code& ec) {
  if (ec == net::error::connection_refused) {
    return "connection refused";
  }
  return "connect failed: " + errorWords(ec);
}

// A connected stream and the endpoint it reached.
struct Connected {
  beast::tcp_stream stream;
  tcp::endpoint remote;
};

// TCP to the first endpoint that takes it, all of them within `deadline`.
Task<std::expected<Connected, std::string>> connectFirst(const std::vector<tcp::endpoint>& endpoints,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         ClientCancel& cancel) {
  const auto executor = co_await net::this_coro::executor;
  // Returned as it stands when the plan has no endpoints; otherwise each failed attempt overwrites
  // it and the last one is reported.
  std::string failure = "no address to connect to";
  for (const tcp::endpoint& endpoint : endpoints) {
    beast::tcp_stream stream(executor);
    if (const error_code ec = openSocket(stream, endpoint.protocol()); ec) {
      failure = connectFailure(ec);
      continue;
    }
    const CancelScope scope(cancel);
    cancel.onCancel = [&stream] { stream.close(); };
    // The same absolute time for every endpoint. If the first is refused after 2 seconds, the
    // second has 28 left.
    stream.expires_at(deadline);
    const auto [ec] = co_await stream.async_connect(endpoint, net::as_tuple(net::use_awaitable));
    // Asked before ec, because the cancel's close also ends the connect with an error, which would
    // otherwise count as this endpoint's failure and send the loop on to the next.
    if (cancel.cancelled()) {
      co_return std::unexpected("stopped");
    }
    if (!ec) {
      stream.expires_never();
      co_return Connected{.stream = std::move(stream), .remote = endpoint};
    }
    // A timeout means the shared deadline has passed, so the remaining endpoints are not tried.
    if (ec == beast::error::timeout) {
      co_return std::unexpected("connect timeout");
    }
    failure = connectFailure(ec);
  }
  co_return std::unexpected(failure);
}

// Asks the proxy for a tunnel to `plan.tunnel`; on a 2xx answer the stream is the remote's.
Task<std::expected<void, std::string>> openTunnel(beast::tcp_stream& stream, const ConnectionPlan& plan) {
  std::string head = "CONNECT " + plan.tunnel + " HTTP/1.1\r\nHost: " + plan.tunnel + "\r\n";
  if (!plan.proxyAuthorization.empty()) {
    head.append("Proxy-Authorization: ").append(plan.proxyAuthorization).append("\r\n");
  }
  head.append("\r\n");
  if (const auto [ec, written] =
          co_await net::async_write(stream, net::buffer(head), net::as_tuple(net::use_awaitable));
      ec) {
    co_return std::unexpected("the tunnel request to the proxy failed: " + errorWords(ec));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A longer head ends the read with an error, which bounds what a proxy can make this side
  // buffer.
  parser.header_limit(tunnelHeadLimit);
  parser.skip(true);  // a tunnel's answer has no body; the remote's bytes follow it
  const auto [ec, ignored] =
      co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  if (ec == beast::error::timeout) {
    co_return std::unexpected("connect timeout");
  }
  if (ec) {
    co_return std::unexpected("the proxy's answer to the tunnel request failed: " + errorWords(ec));
  }
  const unsigned status = parser.get().result_int();
  // A 407, for example, is reported as a refusal with that status; the request is not repeated.
  if (status < 200 || status > 299) {
    co_return std::unexpected("the proxy refused the tunnel with status " + std::to_string(status));
  }
  // The read may take in more than the head. This buffer is dropped on return, so any surplus
  // would be missing from the stream handed on; the tunnel is given up instead.
  if (buffer.size() != 0) {
    co_return std::unexpected(std::string("the proxy sent bytes of its own into the tunnel"));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

Connection::Connection(tcp::socket socket, tcp::endpoint remote)
    : socket_(std::move(socket)), remote_(std::move(remote)) {}

// The body runs while tls_ still exists. The members then go in reverse order of declaration, so
// tls_ is freed before socket_ closes the descriptor.
Connection::~Connection() {
  if (tls_ && clean_) {
    // Closed without a close_notify of our own, which costs nothing here, but OpenSSL would
    // take it for a broken connection and make the session unusable.
    tls_->keepSessionResumable();
  }
}

// A second call is refused so that it cannot replace TLS state already in use. After a failed
// first call tls_ stays null and reads and writes would go out plain, so the caller must give the
// connection up.
bool Connection::secure() {
  if (tls_) {
    return false;
  }
  tls_ = TlsLayer::over(socket_);
  return tls_ != nullptr;
}

Task<std::expected<void, std::string>> Connection::handshake(const TlsPeer& peer) {
  if (!tls_) {
    co_return std::unexpected(std::string("the TLS state could not be made"));
  }
  co_return co_await tls_->handshake(socket_, peer);
}

net::execution_context& Connection::loop() {
  return net::query(socket_.get_executor(), net::execution::context);
}

// No coroutine of its own: the read's awaitable holds all it needs (the buffer by value).
Task<std::tuple<error_code, std::size_t>> Connection::readSome(net::mutable_buffer into) {
  if (tls_) {
    return tls_->readSome(socket_, into);
  }
  // as_tuple puts an error, end of stream included, into the result instead of throwing it.
  return socket_.async_read_some(into, net::as_tuple(net::use_awaitable));
}

Task<error_code> Connection::write(net::const_buffer bytes) {
  if (tls_) {
    co_return co_await tls_->write(socket_, bytes);
  }
  co_return co_await writeWhole(socket_, bytes);
}

// tls_ is kept, so secured() still answers true afterwards, while quiet() turns false because the
// socket is no longer open.
void Connection::close() {
  error_code ignored;
  socket_.close(ignored);
}

bool Connection::quiet() {
  // The order matters: a closed socket stops at the first test, and its invalid handle is not
  // passed on.
  return quietAsFarAsKnown() && nothingToRead(socket_.native_handle());
}

bool Connection::quietAsFarAsKnown() const {
  return socket_.is_open() && !(tls_ && tls_->pending());
}

bool Connection::moveTo(const net::any_io_executor& loop) {
  error_code ec;
  // Ends the operations pending on the old loop and gives up ownership: until the assign below
  // succeeds, no object would close fd.
  const SocketHandle fd = socket_.release(ec);
  if (ec) {
    close();
    return false;
  }
  // The descriptor stays the same, so the TLS state that refers to it carries on as it was.
  socket_ = tcp::socket(loop);
  // remote_ supplies the protocol, IPv4 or IPv6, which the bare descriptor does not carry along.
  socket_.assign(remote_.protocol(), fd, ec);
  if (ec) {
    closeSocket(fd);
    return false;
  }
  socket_.non_blocking(true, ec);
  return !ec;
}

Task<std::expected<std::unique_ptr<Connection>, std::string>> openConnection(const ConnectionPlan& plan,
                                                                             ClientCancel& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + connectLimit;
  auto connected = co_await connectFirst(plan.endpoints, deadline, cancel);
  if (!connected) {
    co_return std::unexpected(std::move(connected.error()));
  }
  beast::tcp_stream& stream = connected->stream;
  if (!plan.tunnel.empty()) {
    const CancelScope scope(cancel);
    cancel.onCancel = [&stream] { stream.close(); };
    stream.expires_at(deadline);
    auto tunnel = co_await openTunnel(stream, plan);
    stream.expires_never();
    // Checked before the tunnel's own result, since a cancel closes the stream and would otherwise
    // be reported as a proxy failure.
    if (cancel.cancelled()) {
      co_return std::unexpected(std::string("stopped"));
    }
    if (!tunnel) {
      co_return std::unexpected(std::move(tunnel.error()));
    }
  }
  // Takes the socket out of the stream, leaving its timer behind. The Connection lives on the heap
  // because it cannot be moved, so pointers to it stay valid when the unique_ptr is handed to the
  // caller.
  auto connection = std::make_unique<Connection>(stream.release_socket(), connected->remote);
  if (plan.tls) {
    Connection* const opened = connection.get();
    const CancelScope scope(cancel);
    // The stream no longer holds the socket, so the cancel must now close the Connection itself.
    cancel.onCancel = [opened] { opened->close(); };
    if (!connection->secure()) {
      co_return std::unexpected(std::string("the TLS state could not be made"));
    }
    auto secured = co_await connection->handshake(*plan.tls);
    if (!secured) {
      co_return std::unexpected(std::move(secured.error()));
    }
  }
  co_return std::move(connection);
}

std::string errorWords(const error_code& ec) {
  std::string text = ec.message();
  // Tests for ASCII capitals directly, independent of the locale; the empty check guards text[0].
  // "Connection reset by peer" becomes "connection reset by peer", which reads on after a prefix
  // such as "connect failed: ".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace vesk
