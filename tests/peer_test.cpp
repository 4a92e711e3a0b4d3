// The closed-peer check on a real loopback connection, at each state a page's connection can
// be in while a handler waits: open and quiet, bytes sent ahead, closed, reset, shut down here.
#include "proxy/main/transport/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

#include "support/socket_pair.h"

namespace vesk {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// A connection over 127.0.0.1: `ours` is what the proxy would watch, `theirs` the page.
using Pair = test::SocketPair;

// Asks until `closed` holds or two seconds passed; loopback delivers well within that.
bool settlesTo(bool closed, const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (check() != closed) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until `count` bytes have arrived on `socket`, so that a "still open" verdict is taken
// with them there rather than before they came.
void awaitBytes(tcp::socket& socket, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (socket.available() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(socket.available(), count);
}

constexpr std::string_view pipelined = "GET /health HTTP/1.1\r\n\r\n";

TEST(PeerClosed, OpenConnectionsAreNotClosedEvenWithBytesSentAhead) {
  Pair quiet;
  EXPECT_FALSE(peerClosed(quiet.ours.native_handle()));

  Pair ahead;
  net::write(ahead.theirs, net::buffer(pipelined));
  awaitBytes(ahead.ours, pipelined.size());
  EXPECT_FALSE(peerClosed(ahead.ours.native_handle()));
  // The check read nothing: the bytes are all still there.
  EXPECT_EQ(ahead.ours.available(), pipelined.size());
}

TEST(PeerClosed, SeesTheEndOfTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> end;
  };
  const Case cases[] = {
      {"peer closed", [](Pair& pair) { pair.theirs.close(); }},
      {"peer shut its sending side", [](Pair& pair) { pair.theirs.shutdown(tcp::socket::shutdown_send); }},
      {"peer reset",
       [](Pair& pair) {
         pair.theirs.set_option(net::socket_base::linger(true, 0));
         pair.theirs.close();
       }},
      {"shut down here", [](Pair& pair) { pair.ours.shutdown(tcp::socket::shutdown_both); }},
  };
  for (const Case& c : cases) {
    Pair pair;
    c.end(pair);
    EXPECT_TRUE(settlesTo(true, [&] { return peerClosed(pair.ours.native_handle()); })) << c.name;
  }
}

// Behind a pipelined request a close is seen where the system can tell it (Linux); where it
// cannot (Windows), the check must not claim a close, so the caller reads ahead instead.
TEST(PeerClosed, ACloseBehindUnreadBytesIsSeenWhereTheSystemTellsIt) {
  Pair pair;
  net::write(pair.theirs, net::buffer(pipelined));
  pair.theirs.close();
  awaitBytes(pair.ours, pipelined.size());
  if (peerClosedBehindUnread) {
    EXPECT_TRUE(settlesTo(true, [&] { return peerClosed(pair.ours.native_handle()); }));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(peerClosed(pair.ours.native_handle()));
  }
  EXPECT_EQ(pair.ours.available(), pipelined.size());
}

}  // namespace
}  // namespace vesk
