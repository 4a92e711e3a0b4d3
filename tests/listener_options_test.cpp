// The listening socket's options: a port in use is never shared with a second listener, and
// a port whose last run closed its connections first (leaving them in TIME_WAIT) is free for
// the next run at once.
#include "proxy/main/transport/listener_options.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <system_error>

namespace vesk {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
  return {net::ip::make_address("127.0.0.1"), port};
}

// A socket with the proxy's listener options, bound to `port` and listening, or the failure.
boost::system::error_code listenWithOptions(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) {
    return ec;
  }
  if (const std::error_code set = setListenerOptions(acceptor.native_handle())) {
    return {set.value(), boost::system::system_category()};
  }
  acceptor.bind(loopback(port), ec);
  if (!ec) {
    acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  return ec;
}

TEST(ListenerOptions, APortInUseIsNotShared) {
  net::io_context context;
  tcp::acceptor held(context);
  ASSERT_FALSE(listenWithOptions(held, 0));
  const std::uint16_t port = held.local_endpoint().port();

  struct Case {
    const char* second;
    std::function<boost::system::error_code(tcp::acceptor&)> bind;
  };
  const Case cases[] = {
      {"a second listener with the same options",
       [port](tcp::acceptor& a) { return listenWithOptions(a, port); }},
      {"a socket asking to share it (SO_REUSEADDR)",
       [port](tcp::acceptor& a) {
         boost::system::error_code ec;
         a.open(tcp::v4(), ec);
         a.set_option(net::socket_base::reuse_address(true), ec);
         a.bind(loopback(port), ec);
         return ec;
       }},
  };
  for (const Case& c : cases) {
    tcp::acceptor second(context);
    EXPECT_TRUE(c.bind(second)) << c.second;
  }
}

TEST(ListenerOptions, APortIsFreeAtOnceAfterARunThatClosedItsConnectionsFirst) {
  net::io_context context;
  std::uint16_t port = 0;
  {
    tcp::acceptor first(context);
    ASSERT_FALSE(listenWithOptions(first, 0));
    port = first.local_endpoint().port();
    tcp::socket page(context);
    page.connect(loopback(port));
    tcp::socket served(context);
    first.accept(served);
    // The proxy's side closes first, so its end of the connection stays in TIME_WAIT.
    served.shutdown(tcp::socket::shutdown_both);
    served.close();
    char byte = 0;
    boost::system::error_code ec;
    page.read_some(net::buffer(&byte, 1), ec);  // the close arrived
    page.close();
  }
  tcp::acceptor next(context);
  EXPECT_FALSE(listenWithOptions(next, port));
}

}  // namespace
}  // namespace vesk
