// The idle pool's watch on a loop of the test's own: a wake-up that the reactor had in hand
// before the connection was filed (bytes read outside its sight, as a body that was spliced)
// keeps the connection; a remote that closes or sends takes it away.
#include "proxy/main/client/connection_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "proxy/main/client/connection.h"
#include "support/socket_pair.h"
#include "support/uninterrupted.h"

namespace vesk {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using test::uninterrupted;

struct WakeCase {
  const char* name;
  bool remoteSendsMore;  // besides the byte read outside the reactor
  bool remoteCloses;
  bool kept;
};

TEST(ConnectionPool, AWakeUpWithNothingToReadKeepsTheConnection) {
  const WakeCase cases[] = {
      {"old news only", false, false, true},
      {"the remote sent more", true, false, false},
      {"the remote closed", false, true, false},
  };
  for (const WakeCase& c : cases) {
    test::SocketPair pair;
    net::io_context& loop = pair.loop;
    tcp::socket& ours = pair.ours;
    tcp::socket& theirs = pair.theirs;
    ours.non_blocking(true);
    const int fd = ours.native_handle();
    const std::string key = std::string("test ") + c.name;
    auto connection = std::make_unique<Connection>(std::move(ours), theirs.local_endpoint());
    // The reactor learns of the byte in its first round; the handler below runs after that
    // round and before the reactor hands on what it learnt.
    bool filed = false;
    net::post(loop, [&] {
      char byte = 0;
      ASSERT_EQ(uninterrupted([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT); }), 1);
      if (c.remoteSendsMore) {
        ASSERT_EQ(uninterrupted([&] { return ::send(theirs.native_handle(), "y", 1, MSG_NOSIGNAL); }), 1);
      }
      if (c.remoteCloses) {
        theirs.close();
      }
      keepIdle(key, std::move(connection));
      filed = true;
    });
    ASSERT_EQ(::send(theirs.native_handle(), "x", 1, MSG_NOSIGNAL), 1);
    loop.run_for(200ms);
    ASSERT_TRUE(filed) << c.name;
    loop.restart();
    auto taken = takeIdle(loop.get_executor(), key);
    EXPECT_EQ(taken != nullptr, c.kept) << c.name;
    taken.reset();
    loop.run_for(50ms);
  }
}

// A close or bytes that came together with the last bytes read, before the connection was
// filed, are no news to the reactor afterwards; the pool still finds them, and drops the
// connection without waiting for a taker.
TEST(ConnectionPool, WhatCameWithTheLastBytesReadIsFoundWithoutATaker) {
  const struct {
    const char* name;
    const char* sent;  // the first byte is read before the filing
    bool closes;
  } cases[] = {
      {"a close behind the last byte", "x", true},
      {"a byte behind the last one", "xy", false},
  };
  for (const auto& c : cases) {
    test::SocketPair pair;
    net::io_context& loop = pair.loop;
    pair.ours.non_blocking(true);
    const int fd = pair.ours.native_handle();
    const std::string key = std::string("test ") + c.name;
    auto connection = std::make_unique<Connection>(std::move(pair.ours), pair.theirs.local_endpoint());
    ASSERT_EQ(
        ::send(pair.theirs.native_handle(), c.sent, std::char_traits<char>::length(c.sent), MSG_NOSIGNAL),
        static_cast<ssize_t>(std::char_traits<char>::length(c.sent)));
    if (c.closes) {
      pair.theirs.shutdown(tcp::socket::shutdown_send);
    }
    std::size_t filed = 0;
    // Run once the reactor has learnt of everything that came and handed it on: the first
    // handler runs before that, the one it posts after.
    net::post(loop, [&] {
      net::post(loop, [&] {
        char byte = 0;
        ASSERT_EQ(uninterrupted([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT); }), 1);
        keepIdle(key, std::move(connection));
        filed = idleCount();
      });
    });
    loop.run_for(50ms);
    ASSERT_GT(filed, 0U) << c.name;
    for (int round = 0; round < 60 && idleCount() == filed; ++round) {
      loop.restart();
      loop.run_for(50ms);
    }
    EXPECT_EQ(idleCount(), filed - 1) << c.name << ": still kept";
    loop.restart();
    loop.run_for(10ms);
  }
}

}  // namespace
}  // namespace vesk
