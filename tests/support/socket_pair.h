// Test support: a TCP connection over 127.0.0.1 on a loop of the test's own, both ends held.
// Asio only, so that the Windows build takes it too.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vesk::test {

// `ours` is the end under test (what the proxy would hold), `theirs` its peer; the loop is
// single-threaded, as the proxy's loops are.
struct SocketPair {
  boost::asio::io_context loop{1};
  boost::asio::ip::tcp::socket ours{loop};
  boost::asio::ip::tcp::socket theirs{loop};

  SocketPair() {
    boost::asio::ip::tcp::acceptor acceptor(
        loop, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    theirs.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
  }
};

}  // namespace vesk::test
