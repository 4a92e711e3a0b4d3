#include "proxy/main/client/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/main/client/http_client.h"
#include "proxy/main/client/tls.h"
#include "proxy/main/transport/loops.h"

namespace vesk {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto connectLimit = std::chrono::seconds(30);
constexpr int keepAliveSeconds = 30;
// A proxy's answer to CONNECT is a short head; anything near this is not one.
constexpr std::uint32_t tunnelHeadLimit = 64U * 1024U;

// Clears the cancel's action when a step ends, so that it never points at a closed connection.
class CancelScope {
 public:
  explicit CancelScope(ClientCancel& cancel) : cancel_(cancel) {}
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { cancel_.onCancel = nullptr; }

 private:
  ClientCancel& cancel_;
};

// Sets what every outgoing socket gets: keep-alive probes, no Nagle delay.
void tune(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
}

// A fresh socket for `protocol`, close-on-exec like every descriptor of the proxy.
error_code openSocket(beast::tcp_stream& stream, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return {errno, boost::system::system_category()};
  }
  error_code ec;
  stream.socket().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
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

// TCP to the first endpoint that takes it, all of them within `deadline`.
Task<std::expected<std::unique_ptr<Connection>, std::string>> connectFirst(
    const std::vector<tcp::endpoint>& endpoints, std::chrono::steady_clock::time_point deadline,
    ClientCancel& cancel) {
  const auto executor = co_await net::this_coro::executor;
  std::string failure = "no address to connect to";
  for (const tcp::endpoint& endpoint : endpoints) {
    beast::tcp_stream stream(executor);
    if (const error_code ec = openSocket(stream, endpoint.protocol()); ec) {
      failure = connectFailure(ec);
      continue;
    }
    const CancelScope scope(cancel);
    cancel.onCancel = [&stream] { stream.close(); };
    stream.expires_at(deadline);
    const auto [ec] = co_await stream.async_connect(endpoint, net::as_tuple(net::use_awaitable));
    if (cancel.cancelled()) {
      co_return std::unexpected("stopped");
    }
    if (!ec) {
      stream.expires_never();
      co_return std::make_unique<Connection>(std::move(stream), endpoint);
    }
    if (ec == beast::error::timeout) {
      co_return std::unexpected("connect timeout");
    }
    failure = connectFailure(ec);
  }
  co_return std::unexpected(failure);
}

// Asks the proxy for a tunnel to `plan.tunnel`; on a 2xx answer the stream is the remote's.
Task<std::expected<void, std::string>> openTunnel(Connection& connection, const ConnectionPlan& plan) {
  std::string head = "CONNECT " + plan.tunnel + " HTTP/1.1\r\nHost: " + plan.tunnel + "\r\n";
  if (!plan.proxyAuthorization.empty()) {
    head.append("Proxy-Authorization: ").append(plan.proxyAuthorization).append("\r\n");
  }
  head.append("\r\n");
  if (const error_code ec = co_await connection.write(net::buffer(head)); ec) {
    co_return std::unexpected("the tunnel request to the proxy failed: " + errorWords(ec));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(tunnelHeadLimit);
  parser.skip(true);  // a tunnel's answer has no body; the remote's bytes follow it
  const auto [ec, ignored] =
      co_await http::async_read_header(connection.tcp(), buffer, parser, net::as_tuple(net::use_awaitable));
  if (ec == beast::error::timeout) {
    co_return std::unexpected("connect timeout");
  }
  if (ec) {
    co_return std::unexpected("the proxy's answer to the tunnel request failed: " + errorWords(ec));
  }
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    co_return std::unexpected("the proxy refused the tunnel with status " + std::to_string(status));
  }
  if (buffer.size() != 0) {
    co_return std::unexpected(std::string("the proxy sent bytes of its own into the tunnel"));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

Connection::Connection(beast::tcp_stream stream, tcp::endpoint remote)
    : plain_(std::move(stream)), remote_(std::move(remote)) {}

Connection::~Connection() {
  if (secure_ && clean_) {
    // Closed without a close_notify of our own, which costs nothing here, but OpenSSL would
    // take it for a broken connection and make the session unusable.
    SSL_set_shutdown(secure_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
}

bool Connection::secure() {
  net::ssl::context* const context = clientTlsContext();
  if (context == nullptr || !plain_) {
    return false;
  }
  try {
    secure_.emplace(std::move(*plain_), *context);
  } catch (const std::exception&) {
    return false;
  }
  plain_.reset();
  return true;
}

Task<std::tuple<error_code, std::size_t>> Connection::readSome(net::mutable_buffer into) {
  if (SecureStream* const tls = secured()) {
    co_return co_await tls->async_read_some(into, net::as_tuple(net::use_awaitable));
  }
  co_return co_await tcp().async_read_some(into, net::as_tuple(net::use_awaitable));
}

Task<error_code> Connection::write(net::const_buffer bytes) {
  if (SecureStream* const tls = secured()) {
    const auto [ec, written] = co_await net::async_write(*tls, bytes, net::as_tuple(net::use_awaitable));
    co_return ec;
  }
  const auto [ec, written] = co_await net::async_write(tcp(), bytes, net::as_tuple(net::use_awaitable));
  co_return ec;
}

void Connection::close() {
  tcp().close();
}

bool Connection::quiet() {
  tcp::socket& socket = tcp().socket();
  if (!socket.is_open()) {
    return false;
  }
  char byte = 0;
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Task<std::expected<std::unique_ptr<Connection>, std::string>> openConnection(const ConnectionPlan& plan,
                                                                             ClientCancel& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + connectLimit;
  auto connected = co_await connectFirst(plan.endpoints, deadline, cancel);
  if (!connected) {
    co_return std::unexpected(std::move(connected.error()));
  }
  std::unique_ptr<Connection> connection = std::move(*connected);
  Connection* const opened = connection.get();
  const CancelScope scope(cancel);
  cancel.onCancel = [opened] { opened->close(); };
  if (!plan.tunnel.empty()) {
    connection->tcp().expires_at(deadline);
    auto tunnel = co_await openTunnel(*connection, plan);
    connection->tcp().expires_never();
    if (!tunnel) {
      co_return std::unexpected(std::move(tunnel.error()));
    }
  }
  if (plan.tls) {
    if (!connection->secure()) {
      co_return std::unexpected(std::string("the TLS state could not be made"));
    }
    auto secured = co_await secureHandshake(*connection->secured(), *plan.tls);
    if (!secured) {
      co_return std::unexpected(std::move(secured.error()));
    }
  }
  co_return std::move(connection);
}

std::string errorWords(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace vesk
